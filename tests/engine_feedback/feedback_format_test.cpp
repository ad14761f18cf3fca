// Feedback state payloads, history events and the recorder that turns a controller change
// into events. Expected bytes are written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "velnor/feedback.h"

namespace {
using Bytes = std::vector<uint8_t>;

// The engine's own idle setter is the baseline, because idle is not all zeros: accel_y is 1.0,
// orient_w is the largest orientation part, and a touch id of 0 already counts as a difference.
VelnorControllerState idle() {
    VelnorControllerState s;
    velnor_controller_state_set_idle(&s);
    return s;
}

// Goes through both engine steps, controller to feedback state and state to bytes. The formatter
// gets no length, so the buffer must have the full V9 size: 1 marker, 12 motion, 4 orientation and
// 8 stick bytes, 25 in all.
Bytes format_v9(const VelnorControllerState &c) {
    VelnorFeedbackState f;
    velnor_feedback_state_from_controller(&f, &c);
    Bytes out(VELNOR_FEEDBACK_STATE_V9_SIZE);
    velnor_feedback_state_format_v9(out.data(), &f);
    return out;
}

// Same path as format_v9() with the longer layout: the 25 bytes of V9 and three more, 28 in all.
Bytes format_v12(const VelnorControllerState &c) {
    VelnorFeedbackState f;
    velnor_feedback_state_from_controller(&f, &c);
    Bytes out(VELNOR_FEEDBACK_STATE_V12_SIZE);
    velnor_feedback_state_format_v12(out.data(), &f);
    return out;
}

// Every event the recorder pushes, in push order.
std::vector<Bytes> record(const VelnorControllerState &from, const VelnorControllerState &to) {
    VelnorFeedbackHistoryBuffer buf;
    // EXPECT and not ASSERT, since this function returns a value. Sixteen slots are more than the
    // seven events of the longest case, so nothing falls out while recording.
    EXPECT_EQ(velnor_feedback_history_buffer_init(&buf, 16), VELNOR_ERR_SUCCESS);
    std::vector<Bytes> events;
    // The callback has no captures so that it converts to a C function pointer; the vector reaches
    // it through the user argument.
    velnor_feedback_history_buffer_record_state(
        &buf, nullptr, &from, &to,
        [](VelnorFeedbackHistoryBuffer *b, void *user) {
            // The callback runs after each push, when the newest event sits at begin. Reading that
            // slot every time yields push order, although the buffer itself is kept newest first.
            const VelnorFeedbackHistoryEvent &e = b->events[b->begin];
            static_cast<std::vector<Bytes> *>(user)->push_back(Bytes(e.buf, e.buf + e.len));
        },
        &events);
    velnor_feedback_history_buffer_fini(&buf);
    return events;
}
}  // namespace

// Motion values are little-endian and truncated: gyro 0 gives 30 x 65535 / 60 = 32767.5, so 32767,
// stored as ff 7f. The orientation word is 0x1feff7fe, also low byte first.
TEST(FeedbackState, IdleV9Golden) {
    const Bytes expected = {0xa0,                                // marker
                            0xff, 0x7f, 0xff, 0x7f, 0xff, 0x7f,  // gyro midpoint 32767
                            0xff, 0x7f, 0x99, 0x99, 0xff, 0x7f,  // accel: 32767, y = 1.0 -> 39321, 32767
                            0xfe, 0xf7, 0xef, 0x1f,              // w largest (index 3), x y z = 255
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(format_v9(idle()), expected);
}

// Uses a different value in each field, so that swapped axes or a wrong byte order change the
// result. Motion values and the orientation word are little-endian (0x8443 becomes 43 84), while
// the sticks are big-endian (0x1234 stays 12 34).
TEST(FeedbackState, ValuesV9AndV12Golden) {
    VelnorControllerState s = idle();
    s.gyro_x = 1.0f;    // 31 x 65535 / 60 = 33859.75 -> 0x8443
    s.gyro_y = -2.5f;   // 27.5 x 65535 / 60 = 30036.875 -> 0x7554
    s.gyro_z = 30.0f;   // top of the range: 0xffff
    s.accel_x = -5.0f;  // bottom: 0
    s.accel_y = 0.5f;   // 5.5 x 65535 / 10 = 36044.25 -> 0x8ccc
    s.accel_z = 6.0f;   // beyond the range: 72088 keeps its low 16 bits, 0x1998
    s.orient_x = 0.1f;  // (0.1 + 0.7071) x 361.33 = 291.6 -> 291
    s.orient_y = -0.2f;  // 183.2 -> 183
    s.orient_z = -0.8f;  // largest, negative: sign 1, index 2
    s.orient_w = 0.5f;   // 436.2 -> 436
    s.left_x = 0x1234;
    s.left_y = -1;
    s.right_x = -32768;
    s.right_y = 32767;
    // 5 | 291 << 3 | 183 << 12 | 436 << 21 = 0x368b791d
    const Bytes v9 = {0xa0, 0x43, 0x84, 0x54, 0x75, 0xff, 0xff, 0x00, 0x00, 0xcc, 0x8c, 0x98, 0x19,
                      0x1d, 0x79, 0x8b, 0x36, 0x12, 0x34, 0xff, 0xff, 0x80, 0x00, 0x7f, 0xff};
    EXPECT_EQ(format_v9(s), v9);
    // V12 starts with the same 25 bytes, so the expectation is derived from the V9 one and a
    // change to a shared field is made once.
    Bytes v12 = v9;
    v12.insert(v12.end(), {0x00, 0x00, 0x01});
    EXPECT_EQ(format_v12(s), v12);
}

// Bit 0 is the sign of the largest component and bits 1 and 2 are its index. The other three
// follow in x, y, z, w order as 9-bit steps at bits 3, 12 and 21. A component of 0 gives 0.7071 x
// 361.33 = 255.5, so 255.
TEST(FeedbackState, OrientationWord) {
    EXPECT_EQ(velnor_feedback_orientation_word(0, 0, 0, 1), 0x1feff7feu);
    // Differs from the line above in bit 0 alone: the largest component is not packed, just its
    // sign and index 3.
    EXPECT_EQ(velnor_feedback_orientation_word(0, 0, 0, -1), 0x1feff7ffu);
    // x largest: index 0; y z w = 255 255 255.
    EXPECT_EQ(velnor_feedback_orientation_word(1, 0, 0, 0), 0x1feff7f8u);
    // Four equal components: x (index 0) wins; the others 0.5 -> 436.
    EXPECT_EQ(velnor_feedback_orientation_word(0.5f, 0.5f, 0.5f, 0.5f), (436u << 3) | (436u << 12) | (436u << 21));
    // Beyond 1/sqrt(2) the packed components clamp at 511 (and at 0 below -1/sqrt(2)).
    EXPECT_EQ(velnor_feedback_orientation_word(0.9f, -0.9f, 0, 1), (511u << 3) | (0u << 12) | (255u << 21) | 6u);
    // NaN never wins and packs as 0.
    EXPECT_EQ(velnor_feedback_orientation_word(NAN, 0, 0, 1), 0x1feff7feu);
}

// Two event shapes. The first group carries the value as a third byte, which for L2 and R2 is the
// analogue position. The others have two bytes and put the state into the code: pressed is
// released plus 0x20, as in 0x8f and 0xaf for L3.
TEST(FeedbackHistoryEvent, ButtonTable) {
    struct Case {
        uint64_t bit;
        uint8_t value;
        Bytes expected;
    };
    const Case cases[] = {
        {VELNOR_CONTROLLER_BUTTON_CROSS, 0xff, {0x80, 0x88, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_CIRCLE, 0x00, {0x80, 0x89, 0x00}},
        {VELNOR_CONTROLLER_BUTTON_SQUARE, 0xff, {0x80, 0x8a, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_TRIANGLE, 0xff, {0x80, 0x8b, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_DPAD_UP, 0xff, {0x80, 0x80, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_DPAD_DOWN, 0xff, {0x80, 0x81, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_DPAD_LEFT, 0xff, {0x80, 0x82, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_DPAD_RIGHT, 0x00, {0x80, 0x83, 0x00}},
        {VELNOR_CONTROLLER_BUTTON_L1, 0xff, {0x80, 0x84, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_R1, 0xff, {0x80, 0x85, 0xff}},
        {VELNOR_CONTROLLER_BUTTON_L2, 0x42, {0x80, 0x86, 0x42}},
        {VELNOR_CONTROLLER_BUTTON_R2, 0x00, {0x80, 0x87, 0x00}},
        {VELNOR_CONTROLLER_BUTTON_L3, 0xff, {0x80, 0xaf}},
        {VELNOR_CONTROLLER_BUTTON_L3, 0x00, {0x80, 0x8f}},
        {VELNOR_CONTROLLER_BUTTON_R3, 0xff, {0x80, 0xb0}},
        {VELNOR_CONTROLLER_BUTTON_R3, 0x00, {0x80, 0x90}},
        {VELNOR_CONTROLLER_BUTTON_OPTIONS, 0xff, {0x80, 0xac}},
        {VELNOR_CONTROLLER_BUTTON_OPTIONS, 0x00, {0x80, 0x8c}},
        {VELNOR_CONTROLLER_BUTTON_CREATE, 0xff, {0x80, 0xad}},
        {VELNOR_CONTROLLER_BUTTON_CREATE, 0x00, {0x80, 0x8d}},
        {VELNOR_CONTROLLER_BUTTON_TOUCHPAD, 0xff, {0x80, 0xb1}},
        {VELNOR_CONTROLLER_BUTTON_TOUCHPAD, 0x00, {0x80, 0x91}},
        {VELNOR_CONTROLLER_BUTTON_PS, 0xff, {0x80, 0xae}},
        {VELNOR_CONTROLLER_BUTTON_PS, 0x00, {0x80, 0x8e}},
    };
    for (const Case &c : cases) {
        VelnorFeedbackHistoryEvent event;
        // ASSERT, because event is uninitialised and must not be read unless the call filled it.
        ASSERT_EQ(velnor_feedback_history_event_set_button(&event, c.bit, c.value), VELNOR_ERR_SUCCESS) << c.bit;
        EXPECT_EQ(Bytes(event.buf, event.buf + event.len), c.expected) << std::hex << c.bit;
    }
    VelnorFeedbackHistoryEvent event;
    // The function takes one known button bit: no bit, a bit without a button and two bits at once
    // are refused.
    EXPECT_EQ(velnor_feedback_history_event_set_button(&event, 0, 0xff), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(velnor_feedback_history_event_set_button(&event, 0x40000, 0xff), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(velnor_feedback_history_event_set_button(&event, 0x3, 0xff), VELNOR_ERR_INVALID_DATA);
}

// Each case is a pair of states and the exact events expected between them, in order. A touch
// event is a type byte (0xd0 down or moved, 0xc0 lifted), the touch id, then x and y as 12 bits
// each.
TEST(FeedbackHistoryRecorder, Table) {
    struct Case {
        const char *why;
        VelnorControllerState from, to;
        std::vector<Bytes> expected;
    };
    std::vector<Case> cases;
    // Builds a state that differs from idle just by what f changes, so a row shows nothing but the
    // fields that matter to it.
    auto with = [](auto f) {
        VelnorControllerState s = idle();
        f(s);
        return s;
    };
    cases.push_back({"cross pressed", idle(), with([](auto &s) { s.buttons = VELNOR_CONTROLLER_BUTTON_CROSS; }),
                     {{0x80, 0x88, 0xff}}});
    cases.push_back({"cross released", with([](auto &s) { s.buttons = VELNOR_CONTROLLER_BUTTON_CROSS; }), idle(),
                     {{0x80, 0x88, 0x00}}});
    cases.push_back({"no change", idle(), idle(), {}});
    cases.push_back({"sticks and motion make no history", idle(), with([](auto &s) {
                         s.left_x = 1000;
                         s.gyro_z = 2.0f;
                     }),
                     {}});
    // x = 101 is 0x065 and y = 200 is 0x0c8, which join to 06 50 c8.
    cases.push_back({"touch moves by one in x", with([](auto &s) { s.touches[0] = {100, 200, 3}; }),
                     with([](auto &s) { s.touches[0] = {101, 200, 3}; }), {{0xd0, 0x03, 0x06, 0x50, 0xc8}}});
    // The new state has no touch any more, so the position in the lift event has to come from the
    // old state.
    cases.push_back({"touch lifted: its last position", with([](auto &s) { s.touches[0] = {101, 200, 3}; }), idle(),
                     {{0xc0, 0x03, 0x06, 0x50, 0xc8}}});
    cases.push_back({"touch held still", with([](auto &s) { s.touches[1] = {5, 5, 1}; }),
                     with([](auto &s) { s.touches[1] = {5, 5, 1}; }), {}});
    // 0xabc and 0x3de become ab c3 de; three different digits in each show a misplaced half byte.
    // The slot number is not part of the event, just the id 7.
    cases.push_back({"new touch on slot 1", idle(), with([](auto &s) { s.touches[1] = {0xabc, 0x3de, 7}; }),
                     {{0xd0, 0x07, 0xab, 0xc3, 0xde}}});
    // The id in the slot changes from 1 to 2. The event carries the old id and the old position,
    // 16 and 16.
    cases.push_back({"a touch replaced in one update: only the lift", with([](auto &s) { s.touches[0] = {16, 16, 1}; }),
                     with([](auto &s) { s.touches[0] = {32, 32, 2}; }), {{0xc0, 0x01, 0x01, 0x00, 0x10}}});
    cases.push_back({"L2 pull: trigger value, no button event", idle(), with([](auto &s) { s.l2_state = 128; }),
                     {{0x80, 0x86, 0x80}}});
    // Changes everything at once to pin the order between the groups. A reordering in the recorder
    // would alter what the console sees even if the same events were sent.
    cases.push_back({"order: released, touches, pressed, L2, R2",
                     with([](auto &s) {
                         s.buttons = VELNOR_CONTROLLER_BUTTON_SQUARE | VELNOR_CONTROLLER_BUTTON_PS;
                         s.touches[0] = {1, 1, 0};
                         s.r2_state = 9;
                     }),
                     with([](auto &s) {
                         s.buttons = VELNOR_CONTROLLER_BUTTON_CIRCLE | VELNOR_CONTROLLER_BUTTON_L3;
                         s.touches[0] = {2, 1, 0};
                         s.l2_state = 1;
                         s.r2_state = 0;
                     }),
                     {{0x80, 0x8a, 0x00},
                      {0x80, 0x8e},
                      {0xd0, 0x00, 0x00, 0x20, 0x01},
                      {0x80, 0x89, 0xff},
                      {0x80, 0xaf},
                      {0x80, 0x86, 0x01},
                      {0x80, 0x87, 0x00}}});
    // L2 history comes from l2_state, as in the pull case above, so its bit in buttons must not
    // produce a second event.
    cases.push_back({"bits above the digital buttons are ignored", idle(),
                     with([](auto &s) { s.buttons = VELNOR_CONTROLLER_BUTTON_L2 | 0x80000000u; }), {}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(record(c.from, c.to), c.expected);
    }
}

// Six pushes into four slots: 1 and 2 fall out, and 6, 5, 4, 3 remain. L2 events are used because
// their third byte carries the counter and so identifies each push.
TEST(FeedbackHistoryBuffer, NewestFirstAndOldestFallsOut) {
    VelnorFeedbackHistoryBuffer buf;
    ASSERT_EQ(velnor_feedback_history_buffer_init(&buf, 4), VELNOR_ERR_SUCCESS);
    for (uint8_t i = 1; i <= 6; i++) {
        VelnorFeedbackHistoryEvent e;
        velnor_feedback_history_event_set_button(&e, VELNOR_CONTROLLER_BUTTON_L2, i);
        velnor_feedback_history_buffer_push(&buf, &e);
    }
    uint8_t out[32];
    // size is the room on entry and the length written on return, so it is set again before each
    // format call.
    size_t size = sizeof(out);
    ASSERT_EQ(velnor_feedback_history_buffer_format(&buf, out, &size), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + size),
              (Bytes{0x80, 0x86, 6, 0x80, 0x86, 5, 0x80, 0x86, 4, 0x80, 0x86, 3}));
    // Four events of three bytes need 12, so this is one byte too few.
    size = 11;
    EXPECT_EQ(velnor_feedback_history_buffer_format(&buf, out, &size), VELNOR_ERR_BUFFER_TOO_SMALL);
    // Truncation keeps the newest two and drops from the old end.
    velnor_feedback_history_buffer_truncate(&buf, 2);
    size = sizeof(out);
    ASSERT_EQ(velnor_feedback_history_buffer_format(&buf, out, &size), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(Bytes(out, out + size), (Bytes{0x80, 0x86, 6, 0x80, 0x86, 5}));
    velnor_feedback_history_buffer_fini(&buf);
}

TEST(ControllerState, EqualsTable) {
    struct Case {
        const char *why;
        // A function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(VelnorControllerState &);
        bool equal;
    };
    const Case cases[] = {
        {"identical", [](VelnorControllerState &) {}, true},
        {"button", [](VelnorControllerState &s) { s.buttons = 1; }, false},
        {"trigger", [](VelnorControllerState &s) { s.r2_state = 1; }, false},
        {"stick", [](VelnorControllerState &s) { s.right_y = -1; }, false},
        {"position of an absent touch is ignored", [](VelnorControllerState &s) { s.touches[0].x = 9; }, true},
        {"touch id", [](VelnorControllerState &s) { s.touches[1].id = 0; }, false},
        {"motion within 1e-7", [](VelnorControllerState &s) { s.gyro_x = 5e-8f; }, true},
        {"motion beyond 1e-7", [](VelnorControllerState &s) { s.gyro_x = 1e-6f; }, false},
        {"NaN motion always differs", [](VelnorControllerState &s) { s.orient_x = NAN; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Both start idle and just b is changed, so a row tests one field. Every comparison with
        // NaN is false, which is why such a state can never count as equal, not even to itself.
        VelnorControllerState a = idle(), b = idle();
        c.change(b);
        EXPECT_EQ(velnor_controller_state_equals(&a, &b), c.equal);
    }
}
