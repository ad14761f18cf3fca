// Feedback state payloads and history events of the controller uplink.
#include "velnor/byteorder.h"
#include "velnor/feedback.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// Gyro values from -30 to 30 map onto 0 to 65535: -30 gives 0, and 0 gives 30 * 65535 / 60 =
// 32767.5, sent as 32767.
constexpr float kGyroOffset = 30.0f;
constexpr float kGyroRange = 60.0f;
// Same scheme for acceleration from -5 to 5: 1 gives 6 * 65535 / 10 = 39321.
constexpr float kAccelOffset = 5.0f;
constexpr float kAccelRange = 10.0f;
constexpr float kUnitScale = 65535.0f;

// Quaternion packing: the three smaller components lie within +-1/sqrt(2).
constexpr float kOrientMin = 0.7071067811865476f;
// Twice kOrientMin: the width of the range once it has been shifted to start at zero.
constexpr float kOrientMaxShifted = 1.4142135502714779f;
// 511 divided by kOrientMaxShifted, so the shifted range fills nine bits.
constexpr float kOrientScale = 361.33156518632575f;
constexpr uint32_t kOrientValueMax = 511;

// First byte of a button event; touch events start with one of the next two constants instead.
constexpr uint8_t kButtonPrefix = 0x80;
constexpr uint8_t kTouchDown = 0xd0;
constexpr uint8_t kTouchUp = 0xc0;

// One entry per history event code.
enum class ButtonKind { Value, Trigger, Codes };
// The kind decides which code fields are read and how long the event is: three bytes with a value,
// two without.
struct ButtonEvent {
    uint64_t bit;
    ButtonKind kind;
    uint8_t code;           // Value and Trigger: the code before the value byte
    uint8_t pressed_code;   // Codes
    uint8_t released_code;  // Codes
};
// Searched by bit, so the order of entries doesn't matter. A button without an entry makes
// velnor_feedback_history_event_set_button fail.
constexpr ButtonEvent kButtonEvents[] = {
    {VELNOR_CONTROLLER_BUTTON_CROSS, ButtonKind::Value, 0x88, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_CIRCLE, ButtonKind::Value, 0x89, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_SQUARE, ButtonKind::Value, 0x8a, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_TRIANGLE, ButtonKind::Value, 0x8b, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_DPAD_UP, ButtonKind::Value, 0x80, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_DPAD_DOWN, ButtonKind::Value, 0x81, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_DPAD_LEFT, ButtonKind::Value, 0x82, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_DPAD_RIGHT, ButtonKind::Value, 0x83, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_L1, ButtonKind::Value, 0x84, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_R1, ButtonKind::Value, 0x85, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_L2, ButtonKind::Trigger, 0x86, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_R2, ButtonKind::Trigger, 0x87, 0, 0},
    {VELNOR_CONTROLLER_BUTTON_L3, ButtonKind::Codes, 0, 0xaf, 0x8f},
    {VELNOR_CONTROLLER_BUTTON_R3, ButtonKind::Codes, 0, 0xb0, 0x90},
    {VELNOR_CONTROLLER_BUTTON_OPTIONS, ButtonKind::Codes, 0, 0xac, 0x8c},
    {VELNOR_CONTROLLER_BUTTON_CREATE, ButtonKind::Codes, 0, 0xad, 0x8d},
    {VELNOR_CONTROLLER_BUTTON_TOUCHPAD, ButtonKind::Codes, 0, 0xb1, 0x91},
    {VELNOR_CONTROLLER_BUTTON_PS, ButtonKind::Codes, 0, 0xae, 0x8e},
};

// trunc(v), low 16 bits; values no integer can hold (NaN, huge) give 0 or the clamp.
uint16_t trunc_low16(float v) {
    if (!std::isfinite(v)) return 0;
    // As a float this limit is 2147483648, which still fits the int64_t used below.
    if (v > 2147483647.0f) v = 2147483647.0f;
    if (v < -2147483648.0f) v = -2147483648.0f;
    // Going through int64_t keeps negative input defined, since converting a negative float
    // straight to unsigned is not. -1.5 truncates to -1 and yields 0xffff; 65536 yields 0.
    return uint16_t(uint32_t(int64_t(v)) & 0xffff);
}

// Motion values go out low byte first, unlike the sticks, which are stored big-endian.
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Maps a component to nine bits. Zero, and anything not finite, gives 0.7071 * 361.33 = 255.5,
// truncated to 255.
uint32_t quantise_orientation(float v) {
    if (!std::isfinite(v)) v = 0.0f;
    float shifted = v + kOrientMin;
    if (shifted < 0.0f) shifted = 0.0f;
    if (shifted > kOrientMaxShifted) shifted = kOrientMaxShifted;
    const auto q = uint32_t(shifted * kOrientScale);
    // A result above 511 would spill into the neighbouring component's bits in the packed word.
    return q > kOrientValueMax ? kOrientValueMax : q;
}

// The callback runs after each push, so it finds the new event at the front of the ring. It may
// shorten the ring, as the feedback sender's does.
void push_and_notify(VelnorFeedbackHistoryBuffer *buf, const VelnorFeedbackHistoryEvent *event,
                     VelnorFeedbackHistoryPushedCb cb, void *user) {
    velnor_feedback_history_buffer_push(buf, event);
    if (cb) cb(buf, user);
}

// Pushes one event per set bit of changed, lowest bit first, with the callback run for each.
void record_buttons(VelnorFeedbackHistoryBuffer *buf, VelnorLog *log, uint32_t changed, bool pressed,
                    VelnorFeedbackHistoryPushedCb cb, void *user) {
    for (unsigned i = 0; i < VELNOR_CONTROLLER_DIGITAL_BUTTONS; i++) {
        const uint64_t bit = uint64_t(1) << i;
        if (!(changed & bit)) continue;
        VelnorFeedbackHistoryEvent event;
        if (velnor_feedback_history_event_set_button(&event, bit, pressed ? 0xff : 0) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Feedback Sender failed to format button history event for button id %llu",
                        (unsigned long long)bit);
            // A failed lookup leaves the event unfilled, so it must not be pushed; the remaining
            // buttons are still handled.
            continue;
        }
        push_and_notify(buf, &event, cb, user);
    }
}
}  // namespace

// Only motion, orientation and sticks are copied. Buttons, touches and trigger levels travel as
// history events instead.
void velnor_feedback_state_from_controller(VelnorFeedbackState *out, const VelnorControllerState *state) {
    out->gyro_x = state->gyro_x;
    out->gyro_y = state->gyro_y;
    out->gyro_z = state->gyro_z;
    out->accel_x = state->accel_x;
    out->accel_y = state->accel_y;
    out->accel_z = state->accel_z;
    out->orient_x = state->orient_x;
    out->orient_y = state->orient_y;
    out->orient_z = state->orient_z;
    out->orient_w = state->orient_w;
    out->left_x = state->left_x;
    out->left_y = state->left_y;
    out->right_x = state->right_x;
    out->right_y = state->right_y;
}

// Packs the quaternion into 30 bits: the sign of the largest component in bit 0, its index in bits
// 1 and 2, then the other three at bits 3, 12 and 21. The largest is left out because unit length
// determines its magnitude. For (0, 0, 0, 1) the index is 3 and the others are 255, giving
// 0x1feff7fe.
uint32_t velnor_feedback_orientation_word(float x, float y, float z, float w) {
    const float q[4] = {x, y, z, w};
    // NaN never wins; a later component wins only when strictly larger.
    auto magnitude = [](float v) { return std::isnan(v) ? -1.0f : std::fabs(v); };
    // Four NaNs all compare as -1, so index 0 stays selected. On a tie the earlier component wins
    // too.
    unsigned largest = 0;
    float largest_abs = magnitude(q[0]);
    for (unsigned i = 1; i < 4; i++) {
        if (magnitude(q[i]) > largest_abs) {
            largest = i;
            largest_abs = magnitude(q[i]);
        }
    }
    uint32_t word = (q[largest] < 0.0f ? 1u : 0u) | (largest << 1);
    unsigned shift = 3;
    for (unsigned i = 0; i < 4; i++) {
        // The rest keep their x, y, z, w order, so the index alone tells which component each
        // field holds.
        if (i == largest) continue;
        word |= quantise_orientation(q[i]) << shift;
        shift += 9;
    }
    return word;
}

// Layout: marker at 0, gyro at 1 to 6, acceleration at 7 to 12, orientation at 13 to 16, sticks at
// 17 to 24.
void velnor_feedback_state_format_v9(uint8_t out[VELNOR_FEEDBACK_STATE_V9_SIZE], const VelnorFeedbackState *state) {
    out[0] = VELNOR_FEEDBACK_STATE_MARKER;
    const float gyro[3] = {state->gyro_x, state->gyro_y, state->gyro_z};
    const float accel[3] = {state->accel_x, state->accel_y, state->accel_z};
    for (int i = 0; i < 3; i++)
        put_le16(out + 1 + 2 * i, trunc_low16((gyro[i] + kGyroOffset) * kUnitScale / kGyroRange));
    for (int i = 0; i < 3; i++)
        put_le16(out + 7 + 2 * i, trunc_low16((accel[i] + kAccelOffset) * kUnitScale / kAccelRange));
    const uint32_t orient =
        velnor_feedback_orientation_word(state->orient_x, state->orient_y, state->orient_z, state->orient_w);
    // The orientation word is stored least significant byte first.
    out[13] = uint8_t(orient);
    out[14] = uint8_t(orient >> 8);
    out[15] = uint8_t(orient >> 16);
    out[16] = uint8_t(orient >> 24);
    // The cast keeps the two's complement bits, so a stick at -1 is sent as ff ff.
    velnor_store_be16(out + 17, uint16_t(state->left_x));
    velnor_store_be16(out + 19, uint16_t(state->left_y));
    velnor_store_be16(out + 21, uint16_t(state->right_x));
    velnor_store_be16(out + 23, uint16_t(state->right_y));
}

// The first 25 bytes are the v9 payload, so a change to that layout changes this one too. The
// three bytes after it are fixed.
void velnor_feedback_state_format_v12(uint8_t out[VELNOR_FEEDBACK_STATE_V12_SIZE], const VelnorFeedbackState *state) {
    velnor_feedback_state_format_v9(out, state);
    out[25] = 0x00;
    out[26] = 0x00;
    out[27] = 0x01;
}

// Fills the event from the table entry for a single button bit, and leaves it untouched when there
// is none. CROSS with 0xff becomes 80 88 ff; L3 becomes 80 af when pressed and 80 8f when
// released.
VelnorErrorCode velnor_feedback_history_event_set_button(VelnorFeedbackHistoryEvent *event, uint64_t button_bit,
                                                         uint8_t value) {
    for (const ButtonEvent &b : kButtonEvents) {
        if (b.bit != button_bit) continue;
        event->buf[0] = kButtonPrefix;
        switch (b.kind) {
            case ButtonKind::Value:
            case ButtonKind::Trigger:
                event->buf[1] = b.code;
                event->buf[2] = value;
                event->len = 3;
                break;
            case ButtonKind::Codes:
                // These events carry no level: any nonzero value counts as pressed.
                event->buf[1] = value ? b.pressed_code : b.released_code;
                event->len = 2;
                break;
        }
        return VELNOR_ERR_SUCCESS;
    }
    return VELNOR_ERR_INVALID_DATA;
}

// Packs x and y as 12 bits each into three bytes, dropping higher bits. For x = 0x123 and y =
// 0x456 they are 12 34 56.
void velnor_feedback_history_event_set_touchpad(VelnorFeedbackHistoryEvent *event, bool down, uint8_t id, uint16_t x,
                                                uint16_t y) {
    event->buf[0] = down ? kTouchDown : kTouchUp;
    event->buf[1] = id;
    event->buf[2] = uint8_t(x >> 4);
    event->buf[3] = uint8_t(((x & 0x0f) << 4) | ((y >> 8) & 0x0f));
    event->buf[4] = uint8_t(y);
    event->len = 5;
}

// A size of 0 is reported as a memory error, the same as a failed allocation. On success the
// caller owns the ring until velnor_feedback_history_buffer_fini.
VelnorErrorCode velnor_feedback_history_buffer_init(VelnorFeedbackHistoryBuffer *buf, size_t size) {
    buf->events = size ? static_cast<VelnorFeedbackHistoryEvent *>(calloc(size, sizeof(*buf->events))) : nullptr;
    if (!buf->events) {
        buf->size = 0;
        return VELNOR_ERR_MEMORY;
    }
    buf->size = size;
    buf->begin = 0;
    buf->len = 0;
    return VELNOR_ERR_SUCCESS;
}

void velnor_feedback_history_buffer_fini(VelnorFeedbackHistoryBuffer *buf) {
    free(buf->events);
    buf->events = nullptr;
    // With size zero later pushes return early, and with len zero formatting yields no bytes.
    buf->size = buf->begin = buf->len = 0;
}

// The ring grows backwards, so begin is always the newest event and older ones follow it. Once
// full, the slot before begin holds the oldest event, which is overwritten.
void velnor_feedback_history_buffer_push(VelnorFeedbackHistoryBuffer *buf, const VelnorFeedbackHistoryEvent *event) {
    // Guards the modulo below against division by zero.
    if (!buf->size) return;
    // Adding size first avoids unsigned underflow: with size 4, begin 0 moves to 3.
    buf->begin = (buf->begin + buf->size - 1) % buf->size;
    buf->events[buf->begin] = *event;
    if (buf->len < buf->size) buf->len++;
}

// Drops the oldest events, as begin stays put; a len above the current one changes nothing.
void velnor_feedback_history_buffer_truncate(VelnorFeedbackHistoryBuffer *buf, size_t len) {
    if (len < buf->len) buf->len = len;
}

// Concatenates the events newest first, without separators or a count.
VelnorErrorCode velnor_feedback_history_buffer_format(const VelnorFeedbackHistoryBuffer *buf, uint8_t *out,
                                                      size_t *inout_size) {
    size_t written = 0;
    for (size_t i = 0; i < buf->len; i++) {
        const VelnorFeedbackHistoryEvent &event = buf->events[(buf->begin + i) % buf->size];
        // Only whole events are written. On failure *inout_size keeps the capacity, though out may
        // already hold the newer events.
        if (written + event.len > *inout_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
        memcpy(out + written, event.buf, event.len);
        written += event.len;
    }
    *inout_size = written;
    return VELNOR_ERR_SUCCESS;
}

// Turns the difference between two states into events: releases, touches, presses, then triggers.
// Formatting is newest first, so later pushes come earlier in the payload.
void velnor_feedback_history_buffer_record_state(VelnorFeedbackHistoryBuffer *buf, VelnorLog *log,
                                                 const VelnorControllerState *old_state,
                                                 const VelnorControllerState *new_state,
                                                 VelnorFeedbackHistoryPushedCb pushed_cb, void *pushed_user) {
    // Bits set before and clear now: old 0110 and new 0011 give release 0100 here and press 0001
    // further down.
    record_buttons(buf, log, old_state->buttons & ~new_state->buttons, false, pushed_cb, pushed_user);

    for (int i = 0; i < VELNOR_CONTROLLER_TOUCHES_MAX; i++) {
        const VelnorControllerTouch &was = old_state->touches[i];
        const VelnorControllerTouch &now = new_state->touches[i];
        VelnorFeedbackHistoryEvent event;
        // A negative id marks an empty touch slot. The release carries the old id and last
        // position, since the new state no longer holds them.
        if (was.id >= 0 && was.id != now.id) {
            velnor_feedback_history_event_set_touchpad(&event, false, uint8_t(was.id), was.x, was.y);
        } else if (now.id >= 0 && (was.id != now.id || was.x != now.x || was.y != now.y)) {
            // A new finger and a moved one share the down event; an unchanged slot produces
            // nothing.
            velnor_feedback_history_event_set_touchpad(&event, true, uint8_t(now.id), now.x, now.y);
        } else {
            continue;
        }
        push_and_notify(buf, &event, pushed_cb, pushed_user);
    }

    record_buttons(buf, log, ~old_state->buttons & new_state->buttons, true, pushed_cb, pushed_user);

    const struct {
        uint64_t bit;
        uint8_t was, now;
    } triggers[] = {{VELNOR_CONTROLLER_BUTTON_L2, old_state->l2_state, new_state->l2_state},
                    {VELNOR_CONTROLLER_BUTTON_R2, old_state->r2_state, new_state->r2_state}};
    // Triggers are compared by level, so each change is recorded with its new value, down to 0 on
    // full release.
    for (const auto &t : triggers) {
        if (t.was == t.now) continue;
        VelnorFeedbackHistoryEvent event;
        // The result can be ignored because both trigger bits have table entries.
        velnor_feedback_history_event_set_button(&event, t.bit, t.now);
        push_and_notify(buf, &event, pushed_cb, pushed_user);
    }
}
