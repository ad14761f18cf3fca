/*
 * Checks how keyboard keys become a controller state and when keyboard input may reach the
 * controller at all. Key codes in a held set are looked up in a binding map and summed into one
 * state. KeyboardFocus decides from six flags whether input is allowed, and KeyboardGate uses that
 * answer for each key event to update its held set and report what happened. The gate tests write
 * the held set directly, so each case starts from a known state and checks both the result and the
 * set left behind.
 */
#include <gtest/gtest.h>

#include "KxCore/KeyboardGate.h"

using namespace kx;

namespace {
// The baseline that allows input. Tests make a blocked state by changing one field of a copy.
KeyboardFocus open() { return {true, true, true, true, false, false}; }
}  // namespace

TEST(KeyAction, StateValueTable) {
    const std::map<uint16_t, KeyAction> bindings = {
        {1, KeyAction::leftStick(0, -1)}, {2, KeyAction::leftStick(1, 0)}, {3, KeyAction::leftStick(0, 1)},
        {4, KeyAction::rightStick(-1, 0)}, {5, KeyAction::l2()},           {6, KeyAction::r2()},
        {7, KeyAction::button(PadButton::cross)}, {8, KeyAction::button(PadButton::ps)},
    };
    struct Case {
        std::set<uint16_t> held;
        // The values run buttons, L2, R2, left x, left y, right x, right y. For a right angle,
        // 32767 / sqrt(2) is 23169.77, and the fraction is cut off to give 23169.
        ControllerState expected;
        const char *why;
    } cases[] = {
        {{}, {}, "nothing held"},
        {{99, 100}, {}, "unbound keys are skipped"},
        {{1}, {0, 0, 0, 0, -32767, 0, 0}, "one direction gives full deflection"},
        {{1, 2}, {0, 0, 0, 23169, -23169, 0, 0}, "right angles give 23169 each"},
        {{1, 2, 3}, {0, 0, 0, 32767, 0, 0, 0}, "opposite keys cancel"},
        {{1, 3}, {}, "opposites alone cancel to zero"},
        {{4}, {0, 0, 0, 0, 0, -32767, 0}, "right stick"},
        {{5}, {0, 255, 0, 0, 0, 0, 0}, "l2 fully pressed"},
        {{6, 7, 8}, {0x8001, 0, 255, 0, 0, 0, 0}, "buttons OR and r2"},
    };
    for (const auto &c : cases) EXPECT_EQ(KeyAction::state(c.held, bindings), c.expected) << c.why;
}

TEST(KeyAction, EqualityByCaseAndPayload) {
    EXPECT_EQ(KeyAction::leftStick(1, 0), KeyAction::leftStick(1, 0));
    EXPECT_FALSE(KeyAction::leftStick(1, 0) == KeyAction::rightStick(1, 0));
    EXPECT_FALSE(KeyAction::leftStick(1, 0) == KeyAction::leftStick(0, 1));
    EXPECT_FALSE(KeyAction::button(PadButton::cross) == KeyAction::button(PadButton::circle));
    EXPECT_EQ(KeyAction::l2(), KeyAction::l2());
}

TEST(KeyboardFocus, AllowsInputOnlyWhenEverythingAgrees) {
    EXPECT_TRUE(open().allowsInput());
    // Each pass starts from a fresh open() and flips one flag, so every flag is shown to block
    // input by itself.
    for (int flag = 0; flag < 6; flag++) {
        KeyboardFocus f = open();
        bool *fields[] = {&f.streaming, &f.appActive, &f.appFrontmost, &f.windowIsKey, &f.sheetOpen, &f.typing};
        *fields[flag] = !*fields[flag];
        EXPECT_FALSE(f.allowsInput()) << "flag " << flag;
    }
}

// The first value of a result says that the key event is swallowed, the second that the held set
// changed. A release forced by lost focus or a shortcut therefore gives {false, true}: the set is
// emptied, but the event still passes on. A key-up for a key that is not held passes, while a
// modifier going up in the same state is swallowed.
TEST(KeyboardGate, DecisionTable) {
    using E = KeyboardGate::Event;
    using R = KeyboardGate::Result;
    KeyboardFocus blur = open();
    blur.windowIsKey = false;
    struct Case {
        std::set<uint16_t> before;
        uint16_t code;
        E event;
        bool bound, shortcut;
        KeyboardFocus focus;
        R result;
        std::set<uint16_t> after;
        const char *why;
    } cases[] = {
        {{1, 2}, 3, E::down(false), true, false, blur, {false, true}, {}, "focus lost releases everything"},
        {{1}, 3, E::down(false), true, true, open(), {false, true}, {}, "a shortcut modifier releases everything"},
        {{}, 3, E::down(false), true, false, blur, {false, false}, {}, "blocked with nothing held passes"},
        {{}, 3, E::up(), true, true, open(), {false, false}, {}, "blocked key-up passes"},
        {{1}, 3, E::down(false), false, false, open(), {false, false}, {1}, "unbound keys pass untouched"},
        {{3}, 3, E::down(true), true, false, open(), {true, false}, {3}, "auto-repeat is swallowed"},
        {{}, 3, E::down(true), true, false, open(), {true, false}, {}, "auto-repeat of an unheld key too"},
        {{}, 3, E::down(false), true, false, open(), {true, true}, {3}, "first press"},
        {{3}, 3, E::down(false), true, false, open(), {true, false}, {3}, "already held"},
        {{}, 3, E::modifier(true), true, false, open(), {true, true}, {3}, "bound modifier down"},
        {{3}, 3, E::modifier(false), true, false, open(), {true, true}, {}, "bound modifier up"},
        {{}, 3, E::modifier(false), true, false, open(), {true, false}, {}, "modifier up not held"},
        {{3, 4}, 3, E::up(), true, false, open(), {true, true}, {4}, "key-up of a held key"},
        {{4}, 3, E::up(), true, false, open(), {false, false}, {4}, "key-up of a key pressed while blocked"},
    };
    for (const auto &c : cases) {
        KeyboardGate g;
        g.held = c.before;
        EXPECT_EQ(g.handle(c.code, c.event, c.bound, c.shortcut, c.focus), c.result) << c.why;
        EXPECT_EQ(g.held, c.after) << c.why;
    }
}

// Both calls return true only when they emptied a set that held something, so a repeated check
// with blocked focus reports the release once.
TEST(KeyboardGate, ReleaseAllAndWatchdog) {
    KeyboardGate g;
    EXPECT_FALSE(g.releaseAll());
    g.held = {1, 2};
    EXPECT_TRUE(g.releaseAll());
    EXPECT_TRUE(g.held.empty());

    g.held = {1};
    EXPECT_FALSE(g.check(open())) << "focus allows input: nothing released";
    EXPECT_EQ(g.held.size(), 1u);
    KeyboardFocus typing = open();
    typing.typing = true;
    EXPECT_TRUE(g.check(typing));
    EXPECT_TRUE(g.held.empty());
    EXPECT_FALSE(g.check(typing)) << "nothing left to release";
}
