#include "Lumra/DotLabel.h"

#include <QHBoxLayout>

#include "Lumra/Icons.h"

namespace lumra {

DotLabel::DotLabel(QColor color, QWidget *parent) : QWidget(parent), dot_(new QLabel(this)), title_(new QLabel(this)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    setColor(color);
}

void DotLabel::setColor(const QColor &color) {
    color_ = color;
    dot_->setPixmap(icons::drawn("circle.fill", 10, color));
}

void DotLabel::setText(const QString &text) { title_->setText(text); }

}  // namespace lumra
