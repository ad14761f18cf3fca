// Dialogs of a fixed width whose wrapped texts decide their height. Qt sizes a window by its
// size hint, which lays wrapped text out at a width of its own choosing, and lets the user
// shrink it to a minimum that ignores wrapping: either cuts the last lines. Where the screen
// is shorter than such a dialog, its body scrolls. GUI thread.
#pragma once

#include <QScrollArea>

class QWidget;

namespace lumra {

// Keeps `window` (its width fixed) exactly as tall as its layout needs at that width: from its
// first showing and whenever its content changes (a text, a row shown or hidden); never taller
// than its screen leaves room for, where a FitScrollArea in it scrolls instead.
void keepHeightForWidth(QWidget *window);

// A frameless vertical scroll area that asks for its content's whole height at its width (a
// plain scroll area asks for a fixed guess), so a dialog holding it is as tall as the content
// wherever the screen has room. The content widget is widget(); give it its layout.
class FitScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit FitScrollArea(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    // A change of the content's layout is one of this area's size: the dialog fits it again.
    bool eventFilter(QObject *watched, QEvent *event) override;
};

}  // namespace lumra
