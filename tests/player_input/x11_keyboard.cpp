// Xlib's names clash with Qt's, so its one use in these tests lives alone here.
#include <X11/XKBlib.h>

bool setKeyRepeat(int delayMs, int intervalMs) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    const bool ok = XkbSetAutoRepeatRate(d, XkbUseCoreKbd, unsigned(delayMs), unsigned(intervalMs));
    XCloseDisplay(d);
    return ok;
}
