// The console's controller messages on the stream: rumble, adaptive-trigger effects and pad
// info (LED, player index, motion reset, haptic and trigger intensity), turned into session
// events. Transport receive thread only.
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"

struct VelnorEvent;
// The session's event callback type (VelnorEventCb); declared here without the session.
typedef void (*VelnorStreamEventCb)(VelnorEvent *event, void *user);

constexpr size_t VELNOR_RUMBLE_SIZE_MIN = 3;
constexpr size_t VELNOR_TRIGGER_EFFECTS_SIZE_MIN = 25;
constexpr size_t VELNOR_PAD_INFO_SHORT_SIZE = 17;
constexpr size_t VELNOR_PAD_INFO_LONG_SIZE = 25;

// What pad info set last; an event goes out only for a value that changed.
struct VelnorPadInfoState {
    uint8_t led_r, led_g, led_b;
    uint8_t player_index;
    uint32_t haptic_intensity;
    uint32_t trigger_intensity;
};

// LED and player index 0, both intensities 1 (strong).
void velnor_pad_info_state_init(VelnorPadInfoState *pad);
// "Off", "Strong", "Medium", "Weak", or "Invalid" for any other value.
const char *velnor_pad_intensity_name(uint32_t intensity);

// One DATA chunk of type 7 (rumble), 9 (pad info) or 11 (trigger effects). Short or
// odd-sized packets are logged and dropped; events go to cb (may be null).
void velnor_stream_handle_pad_data(VelnorLog *log, VelnorPadInfoState *pad, uint8_t data_type, const uint8_t *buf,
                                   size_t size, VelnorStreamEventCb cb, void *cb_user);
