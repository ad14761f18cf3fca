// What bound keyboard keys do, and the gate that decides event by event whether the keyboard
// belongs to the game. Value types: the keyboard adapter owns one gate and uses it on its own
// thread (the GUI thread).
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "KxCore/ControllerState.h"

namespace kx {

// What one bound key does.
struct KeyAction {
    enum class Kind : uint8_t { button, leftStick, rightStick, l2, r2 };

    Kind kind = Kind::button;
    PadButton pad;   // for Kind::button
    int32_t x = 0;   // direction for the stick kinds (small unit steps)
    int32_t y = 0;

    static KeyAction button(PadButton b) { return {Kind::button, b, 0, 0}; }
    static KeyAction leftStick(int32_t x, int32_t y) { return {Kind::leftStick, PadButton(), x, y}; }
    static KeyAction rightStick(int32_t x, int32_t y) { return {Kind::rightStick, PadButton(), x, y}; }
    static KeyAction l2() { return {Kind::l2, PadButton(), 0, 0}; }
    static KeyAction r2() { return {Kind::r2, PadButton(), 0, 0}; }

    // Compared by case and payload.
    bool operator==(const KeyAction &o) const;

    // The controller state of the held keys: buttons ORed, triggers fully pressed, each stick's
    // direction sum scaled to full deflection (right angles give 23169 per axis, opposites
    // cancel). Codes without a binding are skipped; the order of the set does not matter.
    static ControllerState state(const std::set<uint16_t> &held, const std::map<uint16_t, KeyAction> &bindings);
};

// Focus facts gathered by the keyboard adapter for each key event and watchdog tick.
struct KeyboardFocus {
    bool streaming = false;
    bool appActive = false;
    bool appFrontmost = false;
    bool windowIsKey = false;
    bool sheetOpen = false;
    bool typing = false;

    bool allowsInput() const {
        return streaming && appActive && appFrontmost && windowIsKey && !sheetOpen && !typing;
    }
};

// The set of bound keys currently held, kept so that keys never stick when focus moves away.
struct KeyboardGate {
    struct Event {
        enum class Kind : uint8_t { down, modifier, up };
        Kind kind = Kind::up;
        bool flag = false;  // down: isRepeat; modifier: went down

        static Event down(bool isRepeat) { return {Kind::down, isRepeat}; }
        static Event modifier(bool wentDown) { return {Kind::modifier, wentDown}; }
        static Event up() { return {Kind::up, false}; }
    };

    struct Result {
        bool consumed = false;  // swallow the event instead of passing it to the application
        bool changed = false;   // `held` changed: recompute the keyboard state
        bool operator==(const Result &) const = default;
    };

    std::set<uint16_t> held;

    // One key event. A shortcut modifier or a loss of focus releases every held key at once
    // and lets the event through.
    Result handle(uint16_t code, Event event, bool bound, bool shortcutModifier, const KeyboardFocus &focus);
    // Empties `held`; true when something was held.
    bool releaseAll();
    // The watchdog: releases everything when the focus no longer allows input; true when keys
    // were released.
    bool check(const KeyboardFocus &focus);
};

}  // namespace kx
