/*
 * Pins down the controller state as data: button names and bit positions, the idle test, the
 * merging of two states, and the JSON form. The button's index ties the first group together,
 * since it selects both the wire name and the bit in the word. The table rows fill a state by
 * position, in the order buttons, l2, r2, lx, ly, rx, ry, which is also the order of the JSON
 * keys. Reordering the fields would therefore change what the rows mean.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "KxCore/ControllerState.h"

using namespace kx;

// The order of this list is part of the contract: entry i owns bit i, so "r1" at index 9 has mask
// 0x200. Moving a name would change the meaning of button words already in use.
TEST(PadButton, WireNamesMasksAndLookup) {
    const char *expected[] = {"cross",   "circle", "square", "triangle", "dpad_left", "dpad_right",
                              "dpad_up", "dpad_down", "l1",  "r1",       "l3",        "r3",
                              "options", "create", "touchpad", "ps"};
    ASSERT_EQ(PadButton::allCases().size(), 16u);
    for (int i = 0; i < 16; i++) {
        PadButton b = PadButton::allCases()[i];
        EXPECT_EQ(b.rawValue(), expected[i]);
        EXPECT_EQ(b.mask(), 1u << i);
        auto back = PadButton::fromRawValue(expected[i]);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value, b.value);
    }
    EXPECT_FALSE(PadButton::fromRawValue("Cross")) << "lookup is case-sensitive";
    EXPECT_FALSE(PadButton::fromRawValue(""));
    EXPECT_FALSE(PadButton::fromRawValue("l2")) << "triggers are not buttons";
}

// 0x8001 has bits 0 and 15 set, which gives "cross" and then "ps". Names come out from the lowest
// bit up, and a word with only higher bits gives an empty list.
TEST(PadButton, NamesOfAWord) {
    struct Case {
        uint32_t word;
        std::vector<std::string> names;
        const char *why;
    } cases[] = {
        {0x8001, {"cross", "ps"}, "index order"},
        {0x10000, {}, "bits above 15 are ignored"},
        {0, {}, "empty word"},
        {0xffffffff, {"cross", "circle", "square", "triangle", "dpad_left", "dpad_right", "dpad_up", "dpad_down", "l1",
                      "r1", "l3", "r3", "options", "create", "touchpad", "ps"},
         "all sixteen"},
    };
    for (const auto &c : cases) EXPECT_EQ(PadButton::names(c.word), c.names) << c.why;
}

// Triggers have a fixed limit, idle up to 11, while axes must be strictly inside the deadzone
// passed in. The magnitude of -32768 doesn't fit in 16 bits, so it has to be taken in a wider type
// to compare correctly with 32767.
TEST(ControllerState, IsIdleTable) {
    struct Case {
        ControllerState s;
        int16_t deadzone;
        bool idle;
        const char *why;
    } cases[] = {
        {{}, 5000, true, "neutral"},
        {{0, 11, 11, 4999, -4999, 4999, -4999}, 5000, true, "light triggers and sticks inside the deadzone"},
        {{0, 12, 0, 0, 0, 0, 0}, 5000, false, "l2 above 11"},
        {{0, 0, 12, 0, 0, 0, 0}, 5000, false, "r2 above 11"},
        {{1, 0, 0, 0, 0, 0, 0}, 5000, false, "a button"},
        {{0x10000, 0, 0, 0, 0, 0, 0}, 5000, false, "any bit of the word counts"},
        {{0, 0, 0, 5000, 0, 0, 0}, 5000, false, "an axis at the deadzone"},
        {{0, 0, 0, 0, -5000, 0, 0}, 5000, false, "a negative axis at the deadzone"},
        {{0, 0, 0, 0, 0, 0, -32768}, 32767, false, "-32768 has magnitude 32768"},
        {{0, 0, 0, 0, 0, 32766, 0}, 32767, true, "just inside the largest deadzone"},
        {{}, 0, false, "nothing is strictly inside a zero deadzone"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.s.isIdle(c.deadzone), c.idle) << c.why;
}

// Buttons are ORed, triggers take the larger value, and each axis is chosen by magnitude with its
// sign kept. Nothing is summed. Because a tie goes to the receiver, swapping a and b can change
// the result: 100 against -100 gives 100 one way and -100 the other.
TEST(ControllerState, CombinedTable) {
    struct Case {
        ControllerState a, b, expected;
        const char *why;
    } cases[] = {
        {{1, 0, 0, 100, 0, 0, 0}, {2, 0, 0, -100, 0, 0, 0}, {3, 0, 0, 100, 0, 0, 0}, "a tie keeps the receiver's axis"},
        {{0, 0, 0, 100, 0, 0, 0}, {0, 0, 0, -101, 0, 0, 0}, {0, 0, 0, -101, 0, 0, 0}, "the further deflection wins"},
        {{0, 10, 200, 0, 0, 0, 0}, {0, 20, 100, 0, 0, 0, 0}, {0, 20, 200, 0, 0, 0, 0}, "triggers take the maximum"},
        {{0, 0, 0, 30000, 5, 0, 0}, {0, 0, 0, 10, -6, 0, 0}, {0, 0, 0, 30000, -6, 0, 0}, "axes of one stick are independent"},
        {{0, 0, 0, 0, 0, 32767, 0}, {0, 0, 0, 0, 0, -32768, 0}, {0, 0, 0, 0, 0, -32768, 0}, "-32768 beats 32767"},
        {{0, 0, 0, 0, 0, 0, 7}, {}, {0, 0, 0, 0, 0, 0, 7}, "neutral changes nothing"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.a.combined(c.b), c.expected) << c.why;
}

// The whole text is compared, so key order counts as well as values. The word 0x8001 appears as
// decimal 32769, and both 16-bit limits must survive with their sign.
TEST(ControllerState, JsonKeysInOrder) {
    ControllerState s{0x8001, 1, 2, -3, 4, -32768, 32767};
    EXPECT_EQ(toJSON(s).dump(), R"({"buttons":32769,"l2":1,"r2":2,"lx":-3,"ly":4,"rx":-32768,"ry":32767})");
    EXPECT_EQ(ControllerState::neutral(), ControllerState{});
}
