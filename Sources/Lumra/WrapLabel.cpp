/*
 * Lays out and paints a label's plain text itself with QTextLayout, so that long words can break
 * inside. layOut() serves both sides: the size hints and heightForWidth() measure with it and
 * withMargins() adds the margins, while paintEvent() draws the lines it made. Measuring and
 * painting must take the same margins off the width, or the label would get a height for other
 * line breaks than it shows.
 */
#include "Lumra/WrapLabel.h"

#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace lumra {

namespace {
// How narrow the label may become: no glyph is wider than this.
constexpr const char *kNarrowest = "MMMM";
// A line width no text of a label reaches.
constexpr qreal kOneLine = 1e7;
}  // namespace

WrapLabel::WrapLabel(QWidget *parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);  // as QLabel's own users (and the window tests) read it: height follows width
}

QSizeF WrapLabel::layOut(QTextLayout &layout, qreal width) const {
    QString text = this->text();
    // QTextLayout breaks lines at a line separator, not at a newline character.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout.setText(text);
    layout.setFont(font());
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(width < 0 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    const qreal leading = fontMetrics().leading();
    qreal height = 0, widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width >= 0 ? width : kOneLine);
        // Leading goes between lines only: the first line starts at 0.
        if (height > 0) height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, height};
}

QSize WrapLabel::withMargins(QSizeF text) const {
    const QMargins m = contentsMargins();
    return QSize(int(std::ceil(text.width())) + m.left() + m.right() + 2 * margin(),
                 int(std::ceil(text.height())) + m.top() + m.bottom() + 2 * margin());
}

QSize WrapLabel::sizeHint() const {
    QTextLayout layout;
    const QSize line = withMargins(layOut(layout, -1));
    if (line.width() <= maximumWidth()) return line;
    return {maximumWidth(), heightForWidth(maximumWidth())};
}

QSize WrapLabel::minimumSizeHint() const {
    const QSize line = sizeHint();
    const int narrowest = withMargins(QSizeF(fontMetrics().horizontalAdvance(QLatin1String(kNarrowest)), 0)).width();
    // A text shorter than the four letters needs only its own width.
    return {std::min(line.width(), narrowest), withMargins(QSizeF(0, fontMetrics().height())).height()};
}

int WrapLabel::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    QTextLayout layout;
    // At least 1, since a negative width would make layOut() put everything on one line.
    const qreal room = std::max(1, width - m.left() - m.right() - 2 * margin());
    return withMargins(layOut(layout, room)).height();
}

void WrapLabel::paintEvent(QPaintEvent *) {
    const QRect box = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    QTextLayout layout;
    const QSizeF size = layOut(layout, box.width());
    qreal y = box.top();
    // Shifts the block by the spare height: text 30 high in a box of 40 starts 5 down when centred
    // and 10 down at the bottom. With any other alignment it starts at the top.
    if (alignment() & Qt::AlignVCenter) y += (box.height() - size.height()) / 2;
    else if (alignment() & Qt::AlignBottom) y += box.height() - size.height();
    QPainter p(this);
    p.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
    layout.draw(&p, QPointF(box.left(), y));
}

}  // namespace lumra
