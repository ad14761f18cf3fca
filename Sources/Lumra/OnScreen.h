// Every window of the application opens inside the available area of its screen, frame
// included, however large a scale factor makes it: shrunk as far as its minimum size, and its
// minimum itself where the screen is smaller still. A window not framed yet is fitted to the
// frame the window manager says it will give it. GUI thread.
#pragma once

class QRect;
class QWidget;

namespace lumra::onscreen {

// From now on, every window the application shows (not popups or tooltips) is fitted as it
// shows. Once per application; later calls do nothing.
void watchWindows();

// The area `window`'s client part may take: its screen's available area less the window's
// frame (not framed yet: the frame the window manager will give it, or failing that the
// frame of another window of the application).
QRect room(const QWidget *window);

// Shrinks `window` (and its minimum) to the room where it is larger, and moves it inside the
// room where it was placed, by the program or the window manager.
void fit(QWidget *window);

}  // namespace lumra::onscreen
