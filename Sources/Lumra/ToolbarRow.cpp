#include "Lumra/ToolbarRow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QToolButton>
#include <algorithm>

namespace lumra {

namespace {
constexpr int kSpacing = 2;  // between the controls
}

ToolbarRow::ToolbarRow(QWidget *pills, QWidget *parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), pills_(pills), more_(new QToolButton), menu_(new QMenu(this)) {
    setObjectName("toolbarRow");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(kSpacing);
    row_->addWidget(pills_);
    row_->addStretch(1);
    more_->setObjectName("toolbarMore");
    more_->setText(QString::fromUtf8("\u00bb"));
    more_->setAccessibleName(QStringLiteral("More"));
    more_->setToolTip(QStringLiteral("More controls"));
    more_->setAutoRaise(true);
    more_->setFocusPolicy(Qt::NoFocus);
    more_->hide();
    menu_->setObjectName("toolbarMoreMenu");
    // Opened without a loop of its own, as the menu bar's menus open.
    connect(more_, &QToolButton::clicked, this, [this] {
        fillMenu();
        // Its right edge under the button's, at the window's edge.
        menu_->popup(more_->mapToGlobal(QPoint(more_->width() - menu_->sizeHint().width(), more_->height())));
    });
    row_->addWidget(more_);
}

void ToolbarRow::addControl(QWidget *control, std::function<void(QMenu *)> inMenu) {
    row_->insertWidget(row_->indexOf(more_), control);
    controls_.push_back({control, std::move(inMenu)});
    fit();
}

QSize ToolbarRow::sizeHint() const { return minimumSizeHint(); }

QSize ToolbarRow::minimumSizeHint() const {
    int height = std::max(pills_->sizeHint().height(), more_->sizeHint().height());
    for (const Control &c : controls_) height = std::max(height, c.widget->sizeHint().height());
    return {pills_->minimumSizeHint().width() + kSpacing + more_->sizeHint().width(), height};
}

bool ToolbarRow::event(QEvent *event) {
    const bool done = QWidget::event(event);
    // A pill or a control changed its width.
    if (event->type() == QEvent::LayoutRequest) fit();
    return done;
}

void ToolbarRow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    fit();
}

void ToolbarRow::fit() {
    // From the widths the pieces want, which do not depend on what is shown, so fitting again
    // finds the same answer.
    int need = pills_->sizeHint().width();
    for (const Control &c : controls_) need += kSpacing + c.widget->sizeHint().width();
    size_t shown = controls_.size();
    if (need > width()) {
        need += kSpacing + more_->sizeHint().width();
        while (shown > 0 && need > width()) {
            --shown;
            need -= kSpacing + controls_[shown].widget->sizeHint().width();
        }
    }
    shown_ = shown;
    for (size_t i = 0; i < controls_.size(); i++)
        if (controls_[i].widget->isVisibleTo(this) != (i < shown)) controls_[i].widget->setVisible(i < shown);
    if (more_->isVisibleTo(this) != (shown < controls_.size())) more_->setVisible(shown < controls_.size());
}

void ToolbarRow::fillMenu() {
    menu_->clear();
    for (size_t i = shown_; i < controls_.size(); i++) controls_[i].inMenu(menu_);
}

}  // namespace lumra
