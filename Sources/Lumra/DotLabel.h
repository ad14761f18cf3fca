// A status label drawn as a small coloured dot before its title. A title wider than the label
// (a connection step naming a console of 63 letters) ends in "…", with the whole title as the
// label's tooltip. GUI thread.
#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

namespace lumra {

class DotLabel : public QWidget {
    Q_OBJECT
public:
    // The widest the title asks for; a longer one is elided rather than pushing the toolbar's
    // controls into its More menu.
    static constexpr int kMaxTitleWidth = 320;

    explicit DotLabel(QColor color = Qt::gray, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    QColor color() const { return color_; }
    void setText(const QString &text);
    // The whole title, elided or not.
    QString text() const { return text_; }
    // What the title shows now.
    QString shownText() const { return title_->text(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void place();
    int titleWidth() const;

    QColor color_;
    QString text_;
    QLabel *dot_;
    QLabel *title_;
};

}  // namespace lumra
