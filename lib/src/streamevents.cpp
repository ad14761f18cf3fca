// Rumble, trigger effects and pad info from the console.
#include "velnor/byteorder.h"
#include "velnor/streamevents.h"

#include <cstring>

#include "velnor/session.h"

namespace {
// These three values are compared with the data_type argument of velnor_stream_handle_pad_data;
// any other value is dropped there without a log line.
constexpr uint8_t kDataTypeRumble = 7;
constexpr uint8_t kDataTypePadInfo = 9;
constexpr uint8_t kDataTypeTriggerEffects = 11;
constexpr size_t kTriggerEffectSize = 10;
// The two effect blocks lie back to back: the left one covers bytes 5 to 14 and the right one
// bytes 15 to 24, so 25 bytes are needed to read both.
constexpr size_t kTriggerLeftOffset = 5;
constexpr size_t kTriggerRightOffset = 15;

// Where each value lies in the two pad-info layouts.
struct PadInfoLayout {
    // Each member is a byte offset into the packet. led is the offset of the first of three
    // consecutive bytes, read as red, green and blue.
    size_t player_index, led, motion_reset, haptic, trigger;
};
constexpr PadInfoLayout kShortLayout = {0, 1, 4, 12, 13};
// Each offset is the short one plus 8, for example motion_reset 4 + 8 = 12, because the long
// layout puts eight more bytes in front. A change to one table normally needs the same change in
// the other.
constexpr PadInfoLayout kLongLayout = {8, 9, 12, 20, 21};
constexpr size_t kLongSeqNumOffset = 0;
constexpr size_t kLongSecondsOffset = 4;

// A null callback is allowed and drops the event. The event lives on the caller's stack, so a
// callback that needs it later must copy it before returning.
void emit(VelnorStreamEventCb cb, void *user, VelnorEvent *event) {
    if (cb) cb(event, user);
}

// Turns one state packet into change events: it picks the layout by size, compares the values with
// those kept in pad, stores the new ones, then emits one event for each difference. The events go
// out in a fixed order: motion reset, haptic, trigger, LED, player index.
void handle_pad_info(VelnorLog *log, VelnorPadInfoState *pad, const uint8_t *buf, size_t size, VelnorStreamEventCb cb,
                     void *user) {
    VELNOR_LOGV(log, "Pad info packet: ");
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, size);
    const PadInfoLayout *layout;
    // The size must match exactly, since it is the only thing that tells the layouts apart. A
    // packet of another size is logged and leaves pad untouched.
    if (size == VELNOR_PAD_INFO_SHORT_SIZE) {
        layout = &kShortLayout;
    } else if (size == VELNOR_PAD_INFO_LONG_SIZE) {
        layout = &kLongLayout;
    } else {
        VELNOR_LOGE(log, "StreamConnection got pad info with size %#llx not equal to 0x19 or 0x11",
                    (unsigned long long)size);
        return;
    }
    // Motion reset is a request and not a state, so it is not compared with an earlier value: each
    // packet with a nonzero byte here raises the event again.
    const bool motion_reset = buf[layout->motion_reset] != 0;
    // The sequence number and the seconds exist only in the long layout's leading bytes; in a
    // short packet the same offsets hold other values.
    if (motion_reset && layout == &kLongLayout)
        VELNOR_LOGV(log,
                    "StreamConnection received motion reset request in response to feedback packet with seqnum "
                    "%hux , %u seconds after stream began",
                    velnor_load_be16(buf + kLongSeqNumOffset), unsigned(velnor_load_be16(buf + kLongSecondsOffset)));

    const uint32_t haptic = buf[layout->haptic];
    const uint32_t trigger = buf[layout->trigger];
    const uint8_t *led = buf + layout->led;
    const uint8_t player_index = buf[layout->player_index];
    // The differences must be taken before pad is overwritten below. With a stored haptic value of
    // 1, a packet with 1 raises nothing, while one with 3 raises an event and logs "Weak".
    const bool haptic_changed = haptic != pad->haptic_intensity;
    const bool trigger_changed = trigger != pad->trigger_intensity;
    const bool led_changed = led[0] != pad->led_r || led[1] != pad->led_g || led[2] != pad->led_b;
    const bool player_changed = player_index != pad->player_index;
    // The state is stored before the first callback runs, and also when there is no callback, so a
    // value counts as seen once its packet has been handled.
    pad->haptic_intensity = haptic;
    pad->trigger_intensity = trigger;
    pad->led_r = led[0];
    pad->led_g = led[1];
    pad->led_b = led[2];
    pad->player_index = player_index;

    VelnorEvent event;
    if (motion_reset) {
        VELNOR_LOGI(log, "Setting motion control origin to current position");
        // The same event variable serves all five cases and is cleared each time, so that no field
        // of the previous event is carried into the next.
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_MOTION_RESET;
        emit(cb, user, &event);
    }
    if (haptic_changed) {
        VELNOR_LOGI(log, "Set haptic intensity to: %s", velnor_pad_intensity_name(haptic));
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_HAPTIC_INTENSITY;
        event.intensity.intensity = haptic;
        emit(cb, user, &event);
    }
    if (trigger_changed) {
        VELNOR_LOGI(log, "Set adaptive trigger intensity to: %s", velnor_pad_intensity_name(trigger));
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_ADAPTIVE_TRIGGER_INTENSITY;
        event.intensity.intensity = trigger;
        emit(cb, user, &event);
    }
    if (led_changed) {
        VELNOR_LOGV(log, "Set LED state to - red: %x, green: %x, blue: %x", led[0], led[1], led[2]);
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_LED_STATE;
        event.led_state.r = led[0];
        event.led_state.g = led[1];
        event.led_state.b = led[2];
        emit(cb, user, &event);
    }
    if (player_changed) {
        VELNOR_LOGV(log, "Set player index to - %d", player_index);
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_PLAYER_INDEX;
        event.player_index.player_index = player_index;
        emit(cb, user, &event);
    }
}
}  // namespace

// Must run before the first pad-info packet, because that packet is compared with these values.
// Both intensities start at 1 ("Strong"), so a first packet that reports 1 raises no intensity
// event, and LED or player index bytes of zero raise none either.
void velnor_pad_info_state_init(VelnorPadInfoState *pad) {
    memset(pad, 0, sizeof(*pad));
    pad->haptic_intensity = 1;
    pad->trigger_intensity = 1;
}

// Gives a static string for the log, which the caller must not free. Values above 3 are named
// "Invalid" here, but handle_pad_info still stores and reports them as numbers.
const char *velnor_pad_intensity_name(uint32_t intensity) {
    switch (intensity) {
        case 0: return "Off";
        case 1: return "Strong";
        case 2: return "Medium";
        case 3: return "Weak";
        default: return "Invalid";
    }
}

// Entry point for pad packets. Rumble and trigger effects are passed on each time they arrive,
// without comparison; only pad info reads or changes pad.
void velnor_stream_handle_pad_data(VelnorLog *log, VelnorPadInfoState *pad, uint8_t data_type, const uint8_t *buf,
                                   size_t size, VelnorStreamEventCb cb, void *cb_user) {
    VelnorEvent event;
    memset(&event, 0, sizeof(event));
    switch (data_type) {
        case kDataTypeRumble:
            // This is a minimum, unlike the exact sizes of pad info: bytes after the third are
            // ignored.
            if (size < VELNOR_RUMBLE_SIZE_MIN) {
                VELNOR_LOGE(log, "StreamConnection got rumble packet with size %#llx < 3", (unsigned long long)size);
                return;
            }
            event.type = VELNOR_EVENT_RUMBLE;
            event.rumble.unknown = buf[0];
            event.rumble.left = buf[1];
            event.rumble.right = buf[2];
            emit(cb, cb_user, &event);
            return;
        case kDataTypeTriggerEffects:
            if (size < VELNOR_TRIGGER_EFFECTS_SIZE_MIN) {
                VELNOR_LOGE(log, "StreamConnection got trigger effects packet with size %#llx < 25",
                            (unsigned long long)size);
                return;
            }
            event.type = VELNOR_EVENT_TRIGGER_EFFECTS;
            // Bytes 0, 3 and 4 of the packet are not read.
            event.trigger_effects.type_left = buf[1];
            event.trigger_effects.type_right = buf[2];
            memcpy(event.trigger_effects.left, buf + kTriggerLeftOffset, kTriggerEffectSize);
            memcpy(event.trigger_effects.right, buf + kTriggerRightOffset, kTriggerEffectSize);
            emit(cb, cb_user, &event);
            return;
        case kDataTypePadInfo:
            handle_pad_info(log, pad, buf, size, cb, cb_user);
            return;
        default:
            return;
    }
}
