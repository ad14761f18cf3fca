/*
 * Embeds the native video window in a widget layout through a window container. Resizes of the
 * container and a move to another parent are passed to the view, which then updates its drawing
 * size or restarts its present loop.
 */
#include "VideoSurface.h"

#include <QEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace kx {

VideoSurface::VideoSurface(FramePipeline &pipeline, bool active, QWidget *parent, VideoView::Options options)
    : QWidget(parent), view_(new VideoView(pipeline, std::move(options))) {
    // No native window exists yet, so no loop runs and the view only stores the flag; its start()
    // hands it to the loop later.
    view_->setActive(active);
    container_ = QWidget::createWindowContainer(view_, this);
    container_->setFocusPolicy(Qt::NoFocus);
    container_->installEventFilter(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container_);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
}

VideoSurface::~VideoSurface() = default;

void VideoSurface::setActive(bool active) { view_->setActive(active); }

bool VideoSurface::eventFilter(QObject *watched, QEvent *e) {
    if (watched == container_ && e->type() == QEvent::Resize)
        view_->sizeChanged(static_cast<QResizeEvent *>(e)->size());
    return QWidget::eventFilter(watched, e);
}

bool VideoSurface::event(QEvent *e) {
    const bool handled = QWidget::event(e);
    // Moved into another top-level window: the view's native window now lives there.
    if (e->type() == QEvent::ParentChange) view_->windowChanged();
    return handled;
}

}  // namespace kx
