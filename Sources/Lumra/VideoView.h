// The window the stream is shown in: a QWindow with an OpenGL 3.3 core surface whose
// context belongs to its presentation thread "video.present" (PresentLoop). The view makes
// a new presentation thread whenever it gets a new native window or screen, and ends it when
// the native window goes away. Everything here is called on the main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <QWindow>
#include <memory>

#include "PresentLoop.h"

namespace kx {

class FramePipeline;

struct VideoViewOptions {
    bool forceSoftware = false;  // never try OpenGL
    GLPresenter::Options gl;
    PresentLoop::Diagnostics diagnostics;
};

class VideoView : public QWindow {
    Q_OBJECT
public:
    using Options = VideoViewOptions;

    // The surface format asked for: OpenGL 3.3 core, no depth, vsync'd swaps.
    static QSurfaceFormat surfaceFormat();

    // `pipeline` must outlive the view.
    explicit VideoView(FramePipeline &pipeline, Options options = {});
    ~VideoView() override;

    // Paused while inactive: no ticks run. The last frame survives a pause.
    void setActive(bool active);
    bool isActive() const { return active_; }

    // The view now lives in another top-level window: a new presentation thread.
    void windowChanged();
    // The view's size in logical pixels is now `size`. Its container calls this on every
    // resize: a child window's own resize event does not come for every change.
    void sizeChanged(const QSize &size);

    // Lays `image` (drawn at this view's device pixel ratio) over the video at `rect` (logical
    // pixels, at rest) with `opacity`; the presenter slides it in from the top edge and fades
    // it, and slides it out when the opacity is 0 or clearOverlay() is called. Clicks and
    // hover inside `rect` go to `owner` and its children, as if it were shown there.
    void setOverlay(const QImage &image, const QRect &rect, double opacity, QWidget *owner);
    void clearOverlay();
    QRect overlayRect() const { return overlayRect_; }
    bool overlayShown() const { return overlayShown_; }
    // The image of the overlay now set (tests compare the screen with it).
    QImage overlayImage() const;

    bool hasPresentationThread() const { return loop_ != nullptr; }
    int64_t ticks() const { return shared_.ticks.load(); }
    // Why the software presenter draws, empty while OpenGL does.
    QString softwareReason() const { return softwareReason_; }

signals:
    // Once per view, when the software presenter takes over, with the reason.
    void softwarePresenterTookOver(const QString &reason);

protected:
    bool event(QEvent *event) override;
    void exposeEvent(QExposeEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    void start();
    void stop();
    void noteSoftware(const QString &reason);
    void updateSize(QSize size = {});
    // Hands a mouse event inside the overlay to its owner; false when it is not the owner's.
    bool forwardToOverlay(QMouseEvent *event);
    void hover(QWidget *target, const QPointF &local, const QPointF &global);

    FramePipeline &pipeline_;
    Options options_;
    bool active_ = false;
    bool glSurface_ = true;
    QString softwareReason_;
    ViewShared shared_;
    std::unique_ptr<PresentLoop> loop_;
    uint64_t overlaySerial_ = 0;
    QRect overlayRect_;
    bool overlayShown_ = false;
    QPointer<QWidget> overlayOwner_;
    QPointer<QWidget> pressed_;  // takes the moves and the release of a press
    QPointer<QWidget> hovered_;
};

}  // namespace kx
