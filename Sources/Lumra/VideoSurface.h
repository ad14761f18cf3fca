// The video view embedded in a widget layout, with the host's `active` flag: the main window
// makes it active while a session connects or streams. Main thread.
#pragma once

#include <QWidget>

#include "VideoView.h"

namespace kx {

class VideoSurface : public QWidget {
    Q_OBJECT
public:
    // `pipeline` must outlive the surface.
    explicit VideoSurface(FramePipeline &pipeline, bool active, QWidget *parent = nullptr,
                          VideoView::Options options = {});
    ~VideoSurface() override;

    void setActive(bool active);
    bool isActive() const { return view_->isActive(); }
    VideoView *view() const { return view_; }

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    VideoView *view_;  // owned by the window container
    QWidget *container_;
};

}  // namespace kx
