// The symbols of the windows: the freedesktop icon theme's icon when the desktop has one, else
// a simple drawing of our own. Never the console maker's logo. GUI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace lumra::icons {

// By symbol name: "play.fill", "stop.fill", "arrow.up.left.and.arrow.down.right", "keyboard",
// "waveform.path.ecg", "gamecontroller.fill", "globe", "wifi", "wifi.exclamationmark", "xmark",
// "console" (the idle card's device picture), "circle.fill".
QIcon icon(const char *symbol);
// A drawn symbol in one colour, `size` pixels square (the theme is not asked).
QPixmap drawn(const char *symbol, int size, const QColor &color);

}  // namespace lumra::icons
