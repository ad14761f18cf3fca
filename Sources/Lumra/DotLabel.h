// A status label drawn as a small coloured dot before its title. GUI thread.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

namespace lumra {

class DotLabel : public QWidget {
    Q_OBJECT
public:
    explicit DotLabel(QColor color = Qt::gray, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    QColor color() const { return color_; }
    void setText(const QString &text);
    QString text() const { return title_->text(); }

private:
    QColor color_;
    QLabel *dot_;
    QLabel *title_;
};

}  // namespace lumra
