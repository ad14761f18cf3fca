#include "Lumra/FitHeight.h"

#include <QEvent>
#include <QLayout>
#include <QWidget>

namespace lumra {

namespace {

class HeightForWidth : public QObject {
public:
    explicit HeightForWidth(QWidget *window) : QObject(window), window_(window) { window->installEventFilter(this); }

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
        const int h = layout->hasHeightForWidth() ? layout->totalHeightForWidth(window_->width())
                                                  : layout->totalSizeHint().height();
        if (window_->minimumHeight() != h || window_->maximumHeight() != h) window_->setFixedHeight(h);
    }

    QWidget *window_;
};

}  // namespace

void keepHeightForWidth(QWidget *window) { new HeightForWidth(window); }

}  // namespace lumra
