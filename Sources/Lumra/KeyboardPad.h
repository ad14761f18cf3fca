// The keyboard adapter: bound keys of the player's own windows drive the input mixer's
// keyboard state. Lives on the GUI thread; every member is called there.
#pragma once

#include <QString>
#include <cstdint>
#include <map>
#include <vector>

#include "KxCore/KeyboardGate.h"

namespace lumra {

// One row of the fixed keyboard table. `id` is the evdev key code (X keycode - 8).
struct KeyBinding {
    uint16_t id;
    QString key;    // the key's name as shown to the user
    kx::KeyAction action;
    QString label;  // what the key does on the controller
};

class KeyboardPad {
public:
    // The 28 rows, in the order the keyboard help shows them.
    static const std::vector<KeyBinding> &bindings();
    // Key code -> action, built once from bindings().
    static const std::map<uint16_t, kx::KeyAction> &byCode();
};

}  // namespace lumra
