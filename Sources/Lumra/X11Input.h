// What the keyboard adapter asks of the X server itself, past Qt: where the input focus is, and
// key repeats without release halves. Without an X11 connection both fall back to Qt's view.
#pragma once

namespace lumra::x11 {

// GUI thread: the server's input focus is in one of the application's windows. Qt learns of a
// lost focus only after a grace period, which would leave keys held for that long.
bool holdsInputFocus();

// GUI thread, once a QGuiApplication exists: the server reports a held key's repeats as
// presses alone. Qt tells a repeat's release half from a real release by looking ahead in its
// queue, which misses when the press has not been read yet. False when this is no X11 session.
bool useDetectableAutoRepeat();

}  // namespace lumra::x11
