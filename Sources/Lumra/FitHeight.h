// Dialogs of a fixed width whose wrapped texts decide their height. Qt sizes a window by its
// size hint, which lays wrapped text out at a width of its own choosing, and lets the user
// shrink it to a minimum that ignores wrapping: either cuts the last lines. GUI thread.
#pragma once

class QWidget;

namespace lumra {

// Keeps `window` (its width fixed) exactly as tall as its layout needs at that width: from its
// first showing and whenever its content changes (a text, a row shown or hidden).
void keepHeightForWidth(QWidget *window);

}  // namespace lumra
