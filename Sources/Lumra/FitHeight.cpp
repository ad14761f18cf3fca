#include "Lumra/FitHeight.h"

#include <QEvent>
#include <QLayout>
#include <QScrollBar>
#include <QStyle>
#include <QWidget>
#include <algorithm>

#include "Lumra/OnScreen.h"

namespace lumra {

namespace {

// How short a scrolling body may become: a few lines still show.
constexpr int kFewLines = 120;
// How much taller than its content a window may be made, so that it never counts as fixed.
constexpr int kLeeway = 1;

class HeightForWidth : public QObject {
public:
    explicit HeightForWidth(QWidget *window) : QObject(window), window_(window), width_(window->maximumWidth()) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        // A content change reaches the window as a layout request; this runs before the layout
        // takes it, so the layout is laid out once, at the new height.
        if (watched == window_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show)) fit();
        return QObject::eventFilter(watched, event);
    }

private:
    void fit() {
        QLayout *layout = window_->layout();
        if (!layout) return;
        layout->activate();
        auto heightAt = [&](int width) {
            return layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
        };
        int width = width_, h = heightAt(width);
        // No taller than the screen has room for: the scrolling body takes the difference, its
        // scroll bar added beside it rather than taken from its width. Where it has room, the
        // body shows no scroll bar at all (QScrollArea keeps one it once showed until the content
        // fits a pixel narrower than the area).
        const int room = onscreen::room(window_).height();
        auto *body = window_->findChild<FitScrollArea *>();
        const bool scrolls = body && h > room;
        if (scrolls) {
            width = width_ + window_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, window_);
            h = std::max(layout->totalMinimumHeightForWidth(width), room);
        }
        if (body) body->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        if (window_->minimumWidth() != width || window_->maximumWidth() != width) window_->setFixedWidth(width);
        // Its height kept, not fixed: a window manager draws a fixed window's frame otherwise
        // (openbox leaves out the resize handle), and changes it on each change of the height,
        // after the frame was measured: a window as tall as the screen then ran past it.
        if (window_->minimumHeight() != h || window_->maximumHeight() != h + kLeeway) {
            window_->setMinimumHeight(std::min(h, window_->minimumHeight()));
            window_->setMaximumHeight(h + kLeeway);
            window_->setMinimumHeight(h);
            window_->resize(window_->width(), h);
            if (window_->isVisible()) onscreen::fit(window_);  // its frame kept on the screen
        }
    }

    QWidget *window_;
    const int width_;  // the window's fixed width, its body's width
};

}  // namespace

void keepHeightForWidth(QWidget *window) { new HeightForWidth(window); }

FitScrollArea::FitScrollArea(QWidget *parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    auto *body = new QWidget;
    body->setObjectName("scrollingBody");
    // Its height follows its width alone: the area would otherwise scroll to the body's minimum,
    // which a wrapped label makes as tall as its text is at the narrowest.
    body->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    setWidget(body);
    // The dialog's own background through both.
    viewport()->setAutoFillBackground(false);
    body->setAutoFillBackground(false);
}

bool FitScrollArea::eventFilter(QObject *watched, QEvent *event) {
    const bool done = QScrollArea::eventFilter(watched, event);
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return done;
}

int FitScrollArea::heightForWidth(int width) const {
    const QWidget *body = widget();
    if (!body) return 0;
    return body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
}

QSize FitScrollArea::sizeHint() const {
    const QWidget *body = widget();
    return body ? body->sizeHint() : QSize();
}

QSize FitScrollArea::minimumSizeHint() const {
    const QWidget *body = widget();
    if (!body) return {};
    // As wide as the content must be beside the scroll bar, a few lines tall.
    return {body->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width(),
            std::min(kFewLines, body->sizeHint().height())};
}

}  // namespace lumra
