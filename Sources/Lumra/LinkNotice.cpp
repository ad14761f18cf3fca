/*
 * Draws a small banner off screen: widgets in a row layout are measured, sized to their text and
 * painted into image_. A new stall count, a new width or pixel ratio, and the dismiss button's
 * hover or press lead to render(), which replaces the image and then emits rendered(). The
 * constructor already renders once, before anyone can be connected, so the first picture has to be
 * fetched through image().
 */
#include "Lumra/LinkNotice.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "Lumra/Icons.h"
#include "Lumra/UiText.h"

namespace lumra {

namespace {

QString tr8(const char *s) { return QString::fromUtf8(s); }

// Text styles: title 3 for the symbol, callout semibold and caption.
constexpr double kTitle3 = 15, kCallout = 10, kCaption = 9;
constexpr int kSymbol = 22;     // pixels
constexpr int kProbeHeight = 400;  // taller than the banner ever is
constexpr int kTextSpacing = 2;
constexpr double kMaterial = 0.92;  // the translucent material's opacity
const QColor kYellow(255, 204, 0);

}  // namespace

LinkNotice::LinkNotice(kx::LinkHealth health, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), health_(health), title_(new QLabel(tr8(text::bannerTitle))), body_(new QLabel),
      dismiss_(new QToolButton) {
    setObjectName("linkNotice");
    // Never on screen itself: the video view shows its picture.
    setAttribute(Qt::WA_DontShowOnScreen);
    setAttribute(Qt::WA_TranslucentBackground);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignTop);
    auto *symbol = new QLabel;
    symbol->setPixmap(icons::drawn("wifi.exclamationmark", kSymbol, kYellow));
    symbol->setFixedSize(kSymbol, kSymbol);
    row->addWidget(symbol, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(kTextSpacing);
    QFont f = QApplication::font();
    f.setPointSizeF(kCallout);
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    title_->setWordWrap(true);
    f.setPointSizeF(kCaption);
    f.setWeight(QFont::Normal);
    body_->setFont(f);
    body_->setWordWrap(true);
    QPalette secondary = body_->palette();
    QColor c = secondary.color(QPalette::WindowText);
    // This dimmed colour also tints the "xmark" below.
    c.setAlphaF(0.6);
    secondary.setColor(QPalette::WindowText, c);
    body_->setPalette(secondary);
    texts->addWidget(title_);
    texts->addWidget(body_);
    row->addLayout(texts, 1);
    dismiss_->setObjectName("dismiss");
    dismiss_->setAutoRaise(true);
    dismiss_->setIcon(QIcon(icons::drawn("xmark", 16, c)));
    dismiss_->setToolTip(tr8(text::bannerHideTip));
    dismiss_->setFocusPolicy(Qt::NoFocus);
    connect(dismiss_, &QToolButton::clicked, this, [dismiss = std::move(dismiss)] {
        if (dismiss) dismiss();
    });
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    dismiss_->installEventFilter(this);
    (void)kTitle3;
    // The text has to be in place before render(), which measures its height.
    body_->setText(bodyText());
    render();
}

// The number runs straight into the text: 3 stalls give "3" followed by text::bannerBody, so any
// space between them must come from that text.
QString LinkNotice::bodyText(int64_t stalls) {
    return QString::asprintf("%lld", static_cast<long long>(stalls)) + tr8(text::bannerBody);
}

QString LinkNotice::bodyText() const { return bodyText(health_.stalls); }

void LinkNotice::setHealth(const kx::LinkHealth &health) {
    // Compared before health_ is overwritten; the stall count is the only part of the health that
    // the text shows.
    const bool changed = health.stalls != health_.stalls;
    health_ = health;
    if (!changed) return;
    body_->setText(bodyText());
    render();
}

void LinkNotice::fitTo(int width, qreal pixelRatio) {
    // At least 1, so the width is never zero or negative: 0 gives 1, 300 stays 300, 1000 gives
    // 440.
    const int w = std::clamp(width, 1, kMaxWidth);
    if (w == width_ && pixelRatio == ratio_) return;
    width_ = w;
    ratio_ = pixelRatio;
    render();
}

// Uses the size the last render() left, so fitTo() goes first. A 440 wide banner in a 1000 wide
// view starts at x = 280.
QRect LinkNotice::placeIn(const QSize &view) const {
    return QRect((view.width() - width()) / 2, kTopMargin, width(), height());
}

bool LinkNotice::eventFilter(QObject *watched, QEvent *event) {
    if (watched == dismiss_) {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::Leave: {
            const bool under = event->type() == QEvent::Enter;
            // The style reads this attribute to draw the hover look.
            dismiss_->setAttribute(Qt::WA_UnderMouse, under);
            if (under != hoverDrawn_) {
                hoverDrawn_ = under;
                render();
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease: {
            // A filter runs before its target handles the event, so this is still the button's
            // earlier state.
            const bool wasDown = dismiss_->isDown();
            const bool handled = QWidget::eventFilter(watched, event);
            // After the button has taken the event: its pressed look is drawn as it is now.
            QMetaObject::invokeMethod(this, [this, wasDown] {
                if (dismiss_->isDown() != wasDown) render();
            }, Qt::QueuedConnection);
            return handled;
        }
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Reached through QWidget::render(). Only the rounded shape is filled, so the image's corners stay
// transparent.
void LinkNotice::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(kMaterial);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    p.fillPath(shape, material);
}

void LinkNotice::render() {
    // Fonts and style are otherwise settled on first show, too late for the measuring below.
    ensurePolished();
    // Laid out once at the width to learn the texts' width, then as tall as the texts need
    // there: the nested layout's own height-for-width comes out a line short.
    resize(width_, kProbeHeight);
    // Applies the new size now; without it the label widths read next would be stale.
    layout()->activate();
    const int textWidth = body_->width();
    // With a title 18 high and a body 30 high: 24 + max(22, 18 + 2 + 30) = 74.
    const int h = 2 * kPadding + std::max(kSymbol, title_->heightForWidth(textWidth) + kTextSpacing +
                                                       body_->heightForWidth(textWidth));
    resize(width_, h);
    layout()->activate();
    // Allocated in device pixels: 440 x 74 at ratio 2 is 880 x 148, while painting goes on in
    // logical units.
    QImage image(QSize(width_, h) * ratio_, QImage::Format_RGBA8888_Premultiplied);
    image.setDevicePixelRatio(ratio_);
    // A new QImage holds undefined pixels.
    image.fill(Qt::transparent);
    // Qualified because this class's own render() hides it. Leaving out DrawWindowBackground keeps
    // an opaque background from being painted under the rounded shape.
    QWidget::render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    image_ = std::move(image);
    renders_++;
    emit rendered();
}

}  // namespace lumra
