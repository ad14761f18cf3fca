// Byte layouts of the controller uplink: the feedback state payload (sticks and motion, v9 and
// v12) and the feedback history events (buttons, triggers, touches) with the ring that keeps
// the newest of them. The formatters keep no state; a history buffer belongs to one owner
// (the feedback sender, under its mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/controller.h"
#include "velnor/log.h"

constexpr size_t VELNOR_FEEDBACK_STATE_V9_SIZE = 25;
constexpr size_t VELNOR_FEEDBACK_STATE_V12_SIZE = 28;
constexpr uint8_t VELNOR_FEEDBACK_STATE_MARKER = 0xa0;
constexpr size_t VELNOR_FEEDBACK_HISTORY_EVENT_SIZE_MAX = 5;

// What a feedback state packet carries: the ten motion floats and the four sticks.
struct VelnorFeedbackState {
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    float orient_x, orient_y, orient_z, orient_w;
    int16_t left_x, left_y, right_x, right_y;
};

void velnor_feedback_state_from_controller(VelnorFeedbackState *out, const VelnorControllerState *state);
void velnor_feedback_state_format_v9(uint8_t out[VELNOR_FEEDBACK_STATE_V9_SIZE], const VelnorFeedbackState *state);
// The v9 layout followed by 00 00 01.
void velnor_feedback_state_format_v12(uint8_t out[VELNOR_FEEDBACK_STATE_V12_SIZE], const VelnorFeedbackState *state);
// The 32-bit orientation word: the largest quaternion component's sign and index and the
// other three quantised to 9 bits each.
uint32_t velnor_feedback_orientation_word(float x, float y, float z, float w);

struct VelnorFeedbackHistoryEvent {
    uint8_t buf[VELNOR_FEEDBACK_HISTORY_EVENT_SIZE_MAX];
    size_t len;
};

// A button's change: value 0xff pressed, 0 released; the new trigger value for L2 and R2.
// VELNOR_ERR_INVALID_DATA for a bit outside the event table.
VelnorErrorCode velnor_feedback_history_event_set_button(VelnorFeedbackHistoryEvent *event, uint64_t button_bit,
                                                         uint8_t value);
// A touch that went down or moved (down = true), or was lifted (its last position).
void velnor_feedback_history_event_set_touchpad(VelnorFeedbackHistoryEvent *event, bool down, uint8_t id, uint16_t x,
                                                uint16_t y);

// The newest events, newest first; when full the oldest falls out.
struct VelnorFeedbackHistoryBuffer {
    VelnorFeedbackHistoryEvent *events;
    size_t size;
    size_t begin;  // the newest event
    size_t len;
};

// Called after every event pushed while recording a state change.
typedef void (*VelnorFeedbackHistoryPushedCb)(VelnorFeedbackHistoryBuffer *buf, void *user);

VelnorErrorCode velnor_feedback_history_buffer_init(VelnorFeedbackHistoryBuffer *buf, size_t size);
void velnor_feedback_history_buffer_fini(VelnorFeedbackHistoryBuffer *buf);
void velnor_feedback_history_buffer_push(VelnorFeedbackHistoryBuffer *buf, const VelnorFeedbackHistoryEvent *event);
// Keeps only the newest `len` events.
void velnor_feedback_history_buffer_truncate(VelnorFeedbackHistoryBuffer *buf, size_t len);
// Writes the events newest to oldest, back to back; inout_size is the capacity in and the
// length out. VELNOR_ERR_BUFFER_TOO_SMALL when they do not fit.
VelnorErrorCode velnor_feedback_history_buffer_format(const VelnorFeedbackHistoryBuffer *buf, uint8_t *out,
                                                      size_t *inout_size);
// Pushes the events that lead from old to new: released buttons, touches, pressed buttons,
// then L2 and R2; pushed_cb (may be null) runs after each push.
void velnor_feedback_history_buffer_record_state(VelnorFeedbackHistoryBuffer *buf, VelnorLog *log,
                                                 const VelnorControllerState *old_state,
                                                 const VelnorControllerState *new_state,
                                                 VelnorFeedbackHistoryPushedCb pushed_cb, void *pushed_user);
