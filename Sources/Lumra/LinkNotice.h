// The banner that warns that the network is interrupting the stream. It is a real widget that
// is never shown: no widget can blend over the video's native window, so it renders itself to
// a premultiplied RGBA image whenever its text or width changes, and the main window hands
// that image to the video view, whose presenter slides and fades it in and out. Clicks and
// hover on the image reach this widget's children through the view. GUI thread.
#pragma once

#include <QImage>
#include <QWidget>
#include <functional>

#include "KxCore/LinkHealth.h"

class QLabel;
class QToolButton;

namespace lumra {

class LinkNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 440;  // the row with its padding, at most
    static constexpr int kPadding = 12;    // inside the rounded rectangle
    static constexpr int kTopMargin = 12;  // above it, away from the toolbar
    static constexpr int kRadius = 12;

    LinkNotice(kx::LinkHealth health, std::function<void()> dismiss, QWidget *parent = nullptr);

    // Renders anew when the text changes.
    void setHealth(const kx::LinkHealth &health);
    // Fits the banner in a view `width` wide at `pixelRatio`; renders anew when that changes.
    void fitTo(int width, qreal pixelRatio);

    const QImage &image() const { return image_; }
    // Where it rests in a view of `view`: centred, kTopMargin from the top.
    QRect placeIn(const QSize &view) const;
    QToolButton *dismissButton() const { return dismiss_; }
    QString bodyText() const;
    static QString bodyText(int64_t stalls);
    int renders() const { return renders_; }

signals:
    void rendered();  // image() is new

protected:
    void paintEvent(QPaintEvent *event) override;
    // The "xmark" button's hover and press, which reach it through the video view: the
    // image is rendered again with its highlight.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render();

    kx::LinkHealth health_;
    QLabel *title_;
    QLabel *body_;
    QToolButton *dismiss_;
    QImage image_;
    int width_ = kMaxWidth;
    qreal ratio_ = 1;
    int renders_ = 0;
    bool hoverDrawn_ = false;  // the image shows the "xmark" under the pointer
};

}  // namespace lumra
