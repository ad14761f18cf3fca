#include "VideoView.h"

#include "Lumra/MainHop.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QExposeEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>
#include <QOpenGLContext>
#include <QPlatformSurfaceEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>

#include "KxCore/Pipeline.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

namespace kx {

namespace {

constexpr int kToolTipDelayMs = 700;

// The deepest child of `owner` that would be under `pos` (owner coordinates) if it were shown.
QWidget *childAt(QWidget *owner, QPoint pos, QPoint *local) {
    QWidget *at = owner;
    for (;;) {
        QWidget *next = nullptr;
        const QObjectList &children = at->children();
        for (auto it = children.rbegin(); it != children.rend() && !next; ++it) {
            auto *w = qobject_cast<QWidget *>(*it);
            if (w && !w->isWindow() && w->isVisibleTo(owner) && w->geometry().contains(pos)) next = w;
        }
        if (!next) break;
        pos -= next->pos();
        at = next;
    }
    *local = pos;
    return at;
}

// The X server fills what it exposes of the window with black at once, so nothing that was
// on screen before shows through while the presenter starts up.
void blackUnderneath(QWindow *window) {
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c) return;
    const uint32_t black = 0;  // black in every TrueColor visual
    const auto id = xcb_window_t(window->winId());
    xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXEL, &black);
    xcb_clear_area(c, 0, id, 0, 0, 0, 0);
    xcb_flush(c);
}

// Whether a 3.3 core context can be had at all; otherwise the window is made a raster surface.
QString probeOpenGL() {
    QOpenGLContext probe;
    probe.setFormat(VideoView::surfaceFormat());
    if (!probe.create()) return QStringLiteral("no OpenGL context could be created");
    const QSurfaceFormat got = probe.format();
    if (got.version() < qMakePair(3, 3) || got.profile() != QSurfaceFormat::CoreProfile)
        return QStringLiteral("OpenGL 3.3 core profile unavailable (got %1.%2)")
            .arg(got.majorVersion())
            .arg(got.minorVersion());
    return {};
}

}  // namespace

QSurfaceFormat VideoView::surfaceFormat() {
    QSurfaceFormat f;
    f.setRenderableType(QSurfaceFormat::OpenGL);
    f.setVersion(3, 3);
    f.setProfile(QSurfaceFormat::CoreProfile);
    f.setDepthBufferSize(0);
    f.setStencilBufferSize(0);
    f.setAlphaBufferSize(0);
    f.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    f.setSwapInterval(1);
    return f;
}

VideoView::VideoView(FramePipeline &pipeline, Options options) : pipeline_(pipeline), options_(std::move(options)) {
    lumra::prepareMainHop();  // on the GUI thread, before the loop's thread can post
    const QString reason = options_.forceSoftware ? QStringLiteral("software presentation was asked for") : probeOpenGL();
    glSurface_ = reason.isEmpty();
    setSurfaceType(glSurface_ ? QSurface::OpenGLSurface : QSurface::RasterSurface);
    if (glSurface_) setFormat(surfaceFormat());
    if (!glSurface_) noteSoftware(reason);
    connect(this, &QWindow::screenChanged, this, [this](QScreen *) {
        if (loop_) start();
    });
}

VideoView::~VideoView() { stop(); }

void VideoView::setActive(bool active) {
    active_ = active;
    if (loop_) loop_->setActive(active);
}

void VideoView::windowChanged() {
    if (handle()) start();
}

void VideoView::noteSoftware(const QString &reason) {
    if (!softwareReason_.isEmpty()) return;
    softwareReason_ = reason;
    qWarning("video: the software presenter draws the picture: %s", qPrintable(reason));
    // Queued, so that it also reaches those who connect right after construction.
    QMetaObject::invokeMethod(this, [this, reason] { emit softwarePresenterTookOver(reason); }, Qt::QueuedConnection);
}

void VideoView::sizeChanged(const QSize &size) {
    updateSize(size);
    if (loop_ && shared_.needsRedraw.load()) loop_->requestRedraw();  // also while paused
}

void VideoView::updateSize(QSize size) {
    if (size.isEmpty()) size = this->size();
    const qreal dpr = devicePixelRatio();
    const int w = std::max(1, int(std::lround(size.width() * dpr)));
    const int h = std::max(1, int(std::lround(size.height() * dpr)));
    shared_.pixelRatio = dpr;
    const bool wider = shared_.width.exchange(w) != w;
    const bool taller = shared_.height.exchange(h) != h;
    if (wider || taller) shared_.needsRedraw = true;
}

void VideoView::setOverlay(const QImage &image, const QRect &rect, double opacity, QWidget *owner) {
    auto o = std::make_shared<ViewOverlay>();
    o->image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    o->rect = rect;
    o->opacity = std::clamp(opacity, 0.0, 1.0);
    o->serial = ++overlaySerial_;
    overlayRect_ = rect;
    overlayShown_ = o->opacity > 0;
    overlayOwner_ = owner;
    if (!overlayShown_) hover(nullptr, {}, {});
    shared_.setOverlay(std::move(o));
    shared_.needsRedraw = true;
    if (loop_) loop_->requestRedraw();
}

void VideoView::clearOverlay() {
    overlayShown_ = false;
    overlayOwner_ = nullptr;
    hover(nullptr, {}, {});
    pressed_ = nullptr;
    shared_.setOverlay(nullptr);
    shared_.needsRedraw = true;
    if (loop_) loop_->requestRedraw();
}

QImage VideoView::overlayImage() const {
    auto o = const_cast<ViewShared &>(shared_).currentOverlay();
    return o ? o->image : QImage();
}

void VideoView::hover(QWidget *target, const QPointF &local, const QPointF &global) {
    if (target == hovered_) return;
    if (hovered_) {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(hovered_, &leave);
        QToolTip::hideText();
    }
    hovered_ = target;
    if (!target) return;
    QEnterEvent enter(local, local, global);
    QCoreApplication::sendEvent(target, &enter);
    // The owner is never shown, so Qt makes no tool tip for it: the view does.
    QTimer::singleShot(kToolTipDelayMs, this, [this, target = QPointer<QWidget>(target)] {
        if (target && target == hovered_ && !target->toolTip().isEmpty())
            QToolTip::showText(QCursor::pos(), target->toolTip());
    });
}

bool VideoView::forwardToOverlay(QMouseEvent *e) {
    QWidget *owner = overlayOwner_;
    if (!owner || !overlayShown_) {
        hover(nullptr, {}, {});
        pressed_ = nullptr;
        return false;
    }
    const QPoint inOwner = e->position().toPoint() - overlayRect_.topLeft();
    QPoint local;
    QWidget *under = overlayRect_.contains(e->position().toPoint()) ? childAt(owner, inOwner, &local) : nullptr;
    if (e->type() == QEvent::MouseMove) hover(under, local, e->globalPosition());
    QWidget *target = under;
    if (pressed_ && e->type() != QEvent::MouseButtonPress) {
        target = pressed_;  // a press owns its moves and its release
        local = target->mapFrom(owner, inOwner);
    }
    if (!target) return false;
    QMouseEvent forwarded(e->type(), QPointF(local), QPointF(local), e->globalPosition(), e->button(), e->buttons(),
                          e->modifiers());
    QCoreApplication::sendEvent(target, &forwarded);
    if (e->type() == QEvent::MouseButtonPress) pressed_ = target;
    else if (e->type() == QEvent::MouseButtonRelease && e->buttons() == Qt::NoButton) pressed_ = nullptr;
    e->accept();
    return true;
}

void VideoView::mousePressEvent(QMouseEvent *e) {
    if (!forwardToOverlay(e)) QWindow::mousePressEvent(e);
}
void VideoView::mouseReleaseEvent(QMouseEvent *e) {
    if (!forwardToOverlay(e)) QWindow::mouseReleaseEvent(e);
}
void VideoView::mouseDoubleClickEvent(QMouseEvent *e) {
    if (!forwardToOverlay(e)) QWindow::mouseDoubleClickEvent(e);
}
void VideoView::mouseMoveEvent(QMouseEvent *e) {
    if (!forwardToOverlay(e)) QWindow::mouseMoveEvent(e);
}

void VideoView::start() {
    stop();
    updateSize();
    PresentLoop::Config config;
    config.window = this;
    config.pipeline = &pipeline_;
    config.shared = &shared_;
    config.refreshRate = screen() ? screen()->refreshRate() : 60;
    config.software = !glSurface_;
    config.gl = options_.gl;
    config.diagnostics = options_.diagnostics;
    // Called on the loop's thread; the loop is joined before the view goes, so `this` is alive
    // here, but the hop may arrive after the view is gone. The closure is the main hop's (built
    // here, run and destroyed on the GUI thread), not a queued Qt functor, whose hand-over hides
    // behind Qt's own atomics.
    config.onSoftware = [view = QPointer<VideoView>(this)](const std::string &reason) {
        lumra::postToMain([view, r = QString::fromStdString(reason)] {
            if (view) view->noteSoftware(r);
        });
    };
    loop_ = std::make_unique<PresentLoop>(std::move(config), active_);
}

void VideoView::stop() { loop_.reset(); }

bool VideoView::event(QEvent *e) {
    if (e->type() == QEvent::PlatformSurface) {
        switch (static_cast<QPlatformSurfaceEvent *>(e)->surfaceEventType()) {
        case QPlatformSurfaceEvent::SurfaceCreated:
            blackUnderneath(this);
            start();
            break;
        case QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed:
            // The thread draws into the native window: it ends before the window does.
            stop();
            break;
        }
    }
    if (e->type() == QEvent::Leave) hover(nullptr, {}, {});
    return QWindow::event(e);
}

void VideoView::exposeEvent(QExposeEvent *e) {
    shared_.exposed = isExposed();
    // X keeps no copy of a window's pixels: what was hidden is drawn again.
    if (isExposed()) {
        shared_.needsRedraw = true;
        if (loop_) loop_->requestRedraw();  // also while paused
    }
    QWindow::exposeEvent(e);
}

void VideoView::resizeEvent(QResizeEvent *e) {
    sizeChanged(e->size());
    QWindow::resizeEvent(e);
}

}  // namespace kx
