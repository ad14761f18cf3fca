/*
 * Places a dot and a title by hand, with no layout. text_ keeps the whole title while the title
 * label holds what fits, so each change of text, size or font goes back to text_ and elides it
 * again in place().
 */
#include "Lumra/DotLabel.h"

#include <QEvent>
#include <algorithm>
#include <cmath>

#include "Lumra/Icons.h"

namespace lumra {

namespace {
constexpr int kDot = 10, kSpacing = 6;
}

DotLabel::DotLabel(QColor color, QWidget *parent) : QWidget(parent), dot_(new QLabel(this)), title_(new QLabel(this)) {
    dot_->setFixedSize(kDot, kDot);
    title_->setTextFormat(Qt::PlainText);
    title_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setColor(color);
}

void DotLabel::setColor(const QColor &color) {
    color_ = color;
    dot_->setPixmap(icons::drawn("circle.fill", kDot, color));
}

// The new text changes the size hint, so the parent layout is told; place() still runs at once,
// because the new hint may leave the width as it was and then no resize follows.
void DotLabel::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    place();
}

// The title's whole width, rounded up as eliding measures it.
int DotLabel::titleWidth() const { return int(std::ceil(QFontMetricsF(title_->font()).horizontalAdvance(text_))); }

QSize DotLabel::sizeHint() const {
    // One line's height as the title label measures it (glyphs of a fallback font may reach
    // past the font's own height).
    const int line = std::max({title_->fontMetrics().height(), title_->fontMetrics().boundingRect(text_).height(),
                               title_->sizeHint().height()});
    // A title of 500 pixels asks for 10 + 6 + 320 = 336 in width.
    return {kDot + kSpacing + std::min(titleWidth(), kMaxTitleWidth), std::max(kDot, line)};
}

// The label may shrink to about three letters and the ellipsis, but a title shorter than that is
// never asked to take more than its own width.
QSize DotLabel::minimumSizeHint() const {
    const int few = title_->fontMetrics().horizontalAdvance(QStringLiteral("MMM\u2026"));
    return {kDot + kSpacing + std::min(titleWidth(), few), sizeHint().height()};
}

void DotLabel::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

void DotLabel::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        place();
    }
}

void DotLabel::place() {
    dot_->move(0, (height() - kDot) / 2);
    // Clamped at 0, since a label narrower than 16 pixels would give a negative width.
    const int room = std::max(0, width() - kDot - kSpacing);
    const QString shown = title_->fontMetrics().elidedText(text_, Qt::ElideRight, room);
    title_->setText(shown);
    title_->setGeometry(kDot + kSpacing, 0, room, height());
    setToolTip(shown == text_ ? QString() : text_);
}

}  // namespace lumra
