// The player window's toolbar content: the status pills at the leading edge and the controls at
// the trailing one. Controls that do not fit go, the last one first, into the menu of a "More"
// button at the end. (The toolbar's own overflow unfolds the bar over the video, whose native
// window covers it: its button showed nothing.) GUI thread.
#pragma once

#include <QWidget>
#include <functional>
#include <vector>

class QHBoxLayout;
class QMenu;
class QToolButton;

namespace lumra {

class ToolbarRow : public QWidget {
    Q_OBJECT
public:
    ToolbarRow(QWidget *pills, QWidget *parent = nullptr);

    // Adds a control after the ones before it; `inMenu` puts its entries into the More menu
    // while it does not fit.
    void addControl(QWidget *control, std::function<void(QMenu *)> inMenu);
    QToolButton *moreButton() const { return more_; }
    QMenu *moreMenu() const { return menu_; }
    // Controls shown on the bar, from the first; the others are in the menu.
    size_t shownControls() const { return shown_; }

    // The pills and More: the rest of the width is the controls' as far as it goes, so the
    // toolbar itself never overflows.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Control {
        QWidget *widget;
        std::function<void(QMenu *)> inMenu;
    };
    void fit();
    void fillMenu();

    QHBoxLayout *row_;
    QWidget *pills_;
    QToolButton *more_;
    QMenu *menu_;
    std::vector<Control> controls_;
    size_t shown_ = 0;
};

}  // namespace lumra
