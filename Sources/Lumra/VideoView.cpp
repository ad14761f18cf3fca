#include "VideoView.h"

#include <QExposeEvent>
#include <QOpenGLContext>
#include <QPlatformSurfaceEvent>
#include <QResizeEvent>
#include <QScreen>

#include "KxCore/Pipeline.h"

namespace kx {

namespace {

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

void VideoView::updateSize() {
    const qreal dpr = devicePixelRatio();
    const int w = std::max(1, int(std::lround(width() * dpr)));
    const int h = std::max(1, int(std::lround(height() * dpr)));
    const bool wider = shared_.width.exchange(w) != w;
    const bool taller = shared_.height.exchange(h) != h;
    if (wider || taller) shared_.needsRedraw = true;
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
    config.onSoftware = [this](const std::string &reason) {
        QMetaObject::invokeMethod(this, [this, r = QString::fromStdString(reason)] { noteSoftware(r); },
                                  Qt::QueuedConnection);
    };
    loop_ = std::make_unique<PresentLoop>(std::move(config), active_);
}

void VideoView::stop() { loop_.reset(); }

bool VideoView::event(QEvent *e) {
    if (e->type() == QEvent::PlatformSurface) {
        switch (static_cast<QPlatformSurfaceEvent *>(e)->surfaceEventType()) {
        case QPlatformSurfaceEvent::SurfaceCreated:
            start();
            break;
        case QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed:
            // The thread draws into the native window: it ends before the window does.
            stop();
            break;
        }
    }
    return QWindow::event(e);
}

void VideoView::exposeEvent(QExposeEvent *e) {
    shared_.exposed = isExposed();
    // X keeps no copy of a window's pixels: what was hidden is drawn again.
    if (isExposed()) shared_.needsRedraw = true;
    QWindow::exposeEvent(e);
}

void VideoView::resizeEvent(QResizeEvent *e) {
    updateSize();
    QWindow::resizeEvent(e);
}

}  // namespace kx
