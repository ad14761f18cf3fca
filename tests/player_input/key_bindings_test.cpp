/*
 * Checks the keyboard's binding table and the lookup built on it, without a window or key events.
 * The first test compares bindings() row by row with a list written out here, order included. The
 * second checks that no key code occurs twice and that byCode() has as many entries, then passes
 * held keys through that map to KeyAction::state.
 */
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <set>

#include "Lumra/KeyboardPad.h"

using namespace kx;
using lumra::KeyboardPad;

// A binding that is added, moved or renamed needs the same change here. Keys are unique but
// actions are not: K and Return both press cross.
TEST(KeyBindings, TableRowsInOrder) {
    // Codes from the kernel's own key table, so a slip in the table cannot hide in the test.
    struct Row {
        uint16_t code;
        const char *key;
        // Stick directions are x, then y with down positive, so up is (0, -1).
        KeyAction action;
        const char *label;
    } rows[] = {
        {KEY_W, "W", KeyAction::leftStick(0, -1), "Left stick up"},
        {KEY_A, "A", KeyAction::leftStick(-1, 0), "Left stick left"},
        {KEY_S, "S", KeyAction::leftStick(0, 1), "Left stick down"},
        {KEY_D, "D", KeyAction::leftStick(1, 0), "Left stick right"},
        {KEY_UP, "\u2191", KeyAction::rightStick(0, -1), "Right stick up"},
        {KEY_LEFT, "\u2190", KeyAction::rightStick(-1, 0), "Right stick left"},
        {KEY_DOWN, "\u2193", KeyAction::rightStick(0, 1), "Right stick down"},
        {KEY_RIGHT, "\u2192", KeyAction::rightStick(1, 0), "Right stick right"},
        {KEY_K, "K", KeyAction::button(PadButton::cross), "Cross"},
        {KEY_ENTER, "Return", KeyAction::button(PadButton::cross), "Cross"},
        {KEY_L, "L", KeyAction::button(PadButton::circle), "Circle"},
        {KEY_BACKSPACE, "Backspace", KeyAction::button(PadButton::circle), "Circle"},
        {KEY_J, "J", KeyAction::button(PadButton::square), "Square"},
        {KEY_I, "I", KeyAction::button(PadButton::triangle), "Triangle"},
        {KEY_Q, "Q", KeyAction::button(PadButton::l1), "L1"},
        {KEY_E, "E", KeyAction::button(PadButton::r1), "R1"},
        {KEY_LEFTSHIFT, "Left Shift", KeyAction::l2(), "L2"},
        {KEY_SPACE, "Space", KeyAction::r2(), "R2"},
        {KEY_C, "C", KeyAction::button(PadButton::l3), "L3 (press left stick)"},
        {KEY_V, "V", KeyAction::button(PadButton::r3), "R3 (press right stick)"},
        {KEY_T, "T", KeyAction::button(PadButton::dpadUp), "D-pad up"},
        {KEY_F, "F", KeyAction::button(PadButton::dpadLeft), "D-pad left"},
        {KEY_G, "G", KeyAction::button(PadButton::dpadDown), "D-pad down"},
        {KEY_H, "H", KeyAction::button(PadButton::dpadRight), "D-pad right"},
        {KEY_ESC, "Esc", KeyAction::button(PadButton::options), "Options"},
        {KEY_B, "B", KeyAction::button(PadButton::create), "Create"},
        {KEY_TAB, "Tab", KeyAction::button(PadButton::touchpad), "Touchpad click"},
        {KEY_P, "P", KeyAction::button(PadButton::ps), "PS button"},
    };
    const auto &table = KeyboardPad::bindings();
    // Stops the test on a different size, since the loop indexes rows by the table's length.
    ASSERT_EQ(table.size(), std::size(rows));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].id, rows[i].code) << "row " << i + 1;
        EXPECT_EQ(table[i].key.toStdString(), rows[i].key) << "row " << i + 1;
        EXPECT_EQ(table[i].action, rows[i].action) << "row " << i + 1;
        EXPECT_EQ(table[i].label.toStdString(), rows[i].label) << "row " << i + 1;
    }
}

TEST(KeyBindings, LookupCoversEveryRowOnce) {
    std::set<uint16_t> ids;
    // insert() reports false for a code already seen. In a map such a row would share one entry
    // with another, and one of the two actions would be lost.
    for (const auto &b : KeyboardPad::bindings()) EXPECT_TRUE(ids.insert(b.id).second) << b.id;
    EXPECT_EQ(KeyboardPad::byCode().size(), ids.size());
    // Only the left Shift is bound, to L2.
    EXPECT_FALSE(KeyboardPad::byCode().count(KEY_RIGHTSHIFT));
    // W and D together point up-right at 23169 per axis.
    const ControllerState s = KeyAction::state({KEY_W, KEY_D}, KeyboardPad::byCode());
    EXPECT_EQ(s.lx, 23169);
    EXPECT_EQ(s.ly, -23169);
}
