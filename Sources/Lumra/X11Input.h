// What the player asks of the X server itself, past Qt: where the input focus is and key repeats
// without release halves (the keyboard adapter), and the frame a window will have (windows kept
// on the screen). Without an X11 connection each falls back to Qt's view, or to nothing.
#pragma once

#include <QMargins>

class QWindow;

namespace lumra::x11 {

// GUI thread: the server's input focus is in one of the application's windows. Qt learns of a
// lost focus only after a grace period, which would leave keys held for that long.
bool holdsInputFocus();

// GUI thread, once a QGuiApplication exists: the server reports a held key's repeats as
// presses alone. Qt tells a repeat's release half from a real release by looking ahead in its
// queue, which misses when the press has not been read yet. False when this is no X11 session.
bool useDetectableAutoRepeat();

// GUI thread: the frame the window manager gives `window`, in the window's own (scaled) pixels,
// asked of it before the window is mapped (_NET_REQUEST_FRAME_EXTENTS), waiting at most
// `waitMs` for its answer. Null without a window manager that says, or without X11.
QMargins frameExtents(QWindow *window, int waitMs);

}  // namespace lumra::x11
