#include "Lumra/KeyboardPad.h"

namespace lumra {

using kx::KeyAction;
using kx::PadButton;

const std::vector<KeyBinding> &KeyboardPad::bindings() {
    static const std::vector<KeyBinding> table = {
        {17, QStringLiteral("W"), KeyAction::leftStick(0, -1), QStringLiteral("Left stick up")},
        {30, QStringLiteral("A"), KeyAction::leftStick(-1, 0), QStringLiteral("Left stick left")},
        {31, QStringLiteral("S"), KeyAction::leftStick(0, 1), QStringLiteral("Left stick down")},
        {32, QStringLiteral("D"), KeyAction::leftStick(1, 0), QStringLiteral("Left stick right")},
        {103, QStringLiteral("\u2191"), KeyAction::rightStick(0, -1), QStringLiteral("Right stick up")},
        {105, QStringLiteral("\u2190"), KeyAction::rightStick(-1, 0), QStringLiteral("Right stick left")},
        {108, QStringLiteral("\u2193"), KeyAction::rightStick(0, 1), QStringLiteral("Right stick down")},
        {106, QStringLiteral("\u2192"), KeyAction::rightStick(1, 0), QStringLiteral("Right stick right")},
        {37, QStringLiteral("K"), KeyAction::button(PadButton::cross), QStringLiteral("Cross")},
        {28, QStringLiteral("Return"), KeyAction::button(PadButton::cross), QStringLiteral("Cross")},
        {38, QStringLiteral("L"), KeyAction::button(PadButton::circle), QStringLiteral("Circle")},
        {14, QStringLiteral("Backspace"), KeyAction::button(PadButton::circle), QStringLiteral("Circle")},
        {36, QStringLiteral("J"), KeyAction::button(PadButton::square), QStringLiteral("Square")},
        {23, QStringLiteral("I"), KeyAction::button(PadButton::triangle), QStringLiteral("Triangle")},
        {16, QStringLiteral("Q"), KeyAction::button(PadButton::l1), QStringLiteral("L1")},
        {18, QStringLiteral("E"), KeyAction::button(PadButton::r1), QStringLiteral("R1")},
        {42, QStringLiteral("Left Shift"), KeyAction::l2(), QStringLiteral("L2")},
        {57, QStringLiteral("Space"), KeyAction::r2(), QStringLiteral("R2")},
        {46, QStringLiteral("C"), KeyAction::button(PadButton::l3), QStringLiteral("L3 (press left stick)")},
        {47, QStringLiteral("V"), KeyAction::button(PadButton::r3), QStringLiteral("R3 (press right stick)")},
        {20, QStringLiteral("T"), KeyAction::button(PadButton::dpadUp), QStringLiteral("D-pad up")},
        {33, QStringLiteral("F"), KeyAction::button(PadButton::dpadLeft), QStringLiteral("D-pad left")},
        {34, QStringLiteral("G"), KeyAction::button(PadButton::dpadDown), QStringLiteral("D-pad down")},
        {35, QStringLiteral("H"), KeyAction::button(PadButton::dpadRight), QStringLiteral("D-pad right")},
        {1, QStringLiteral("Esc"), KeyAction::button(PadButton::options), QStringLiteral("Options")},
        {48, QStringLiteral("B"), KeyAction::button(PadButton::create), QStringLiteral("Create")},
        {15, QStringLiteral("Tab"), KeyAction::button(PadButton::touchpad), QStringLiteral("Touchpad click")},
        {25, QStringLiteral("P"), KeyAction::button(PadButton::ps), QStringLiteral("PS button")},
    };
    return table;
}

const std::map<uint16_t, KeyAction> &KeyboardPad::byCode() {
    static const std::map<uint16_t, KeyAction> map = [] {
        std::map<uint16_t, KeyAction> m;
        for (const KeyBinding &b : bindings()) m.emplace(b.id, b.action);
        return m;
    }();
    return map;
}

}  // namespace lumra
