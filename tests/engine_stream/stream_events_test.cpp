// Rumble, trigger effects and pad info: the size table and the events each packet makes.
#include <gtest/gtest.h>

#include <vector>

#include "../media_receiver/log_capture.h"
#include "velnor/session.h"
#include "velnor/streamevents.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Collects events for the tests. The callback is static so that it fits a plain function pointer,
// and it reaches its object through the user argument. It stores a copy of the event, so the list
// does not depend on the pointer staying valid after the call.
struct Events {
    std::vector<VelnorEvent> list;
    static void cb(VelnorEvent *event, void *user) { static_cast<Events *>(user)->list.push_back(*event); }
    std::vector<VelnorEventType> types() const {
        std::vector<VelnorEventType> out;
        for (const VelnorEvent &e : list) out.push_back(e.type);
        return out;
    }
};

// Builds the 17-byte form of pad info. Bytes not set here stay zero.
Bytes pad_short(uint8_t player, uint8_t r, uint8_t g, uint8_t b, uint8_t reset, uint8_t haptic, uint8_t trigger) {
    Bytes p(17, 0);
    p[0] = player;
    p[1] = r;
    p[2] = g;
    p[3] = b;
    p[4] = reset;
    p[12] = haptic;
    p[13] = trigger;
    return p;
}
}  // namespace

TEST(StreamPadData, SizeTable) {
    struct Case {
        uint8_t data_type;
        size_t size;
        size_t events;
        // Null means that nothing at error level may be logged. That includes type 5, which is
        // ignored without an event or a complaint. Sizes in the messages are in hex, so 24 reads
        // 0x18.
        const char *error;
    };
    const Case cases[] = {
        {7, 2, 0, "StreamConnection got rumble packet with size 0x2 < 3"},
        {7, 3, 1, nullptr},
        {7, 8, 1, nullptr},
        {11, 24, 0, "StreamConnection got trigger effects packet with size 0x18 < 25"},
        {11, 25, 1, nullptr},
        {9, 16, 0, "StreamConnection got pad info with size 0x10 not equal to 0x19 or 0x11"},
        {9, 17, 1, nullptr},  // haptic intensity 0 differs from the initial 1
        {9, 18, 0, "StreamConnection got pad info with size 0x12 not equal to 0x19 or 0x11"},
        {9, 25, 1, nullptr},
        {9, 0, 0, "not equal to 0x19 or 0x11"},
        {5, 30, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.data_type) << "/" << c.size);
        LogCapture log;
        Events events;
        VelnorPadInfoState pad;
        velnor_pad_info_state_init(&pad);
        // The zero-filled packets would otherwise also report a changed trigger intensity. With
        // this at 0, the haptic intensity is the one value that differs, which gives the single
        // event expected for sizes 17 and 25.
        pad.trigger_intensity = 0;
        Bytes buf(c.size, 0);
        velnor_stream_handle_pad_data(&log.log, &pad, c.data_type, buf.data(), buf.size(), Events::cb, &events);
        EXPECT_EQ(events.list.size(), c.events);
        if (c.error)
            EXPECT_TRUE(log.has(c.error, VELNOR_LOG_ERROR));
        else
            EXPECT_TRUE(log.none_at_or_above(VELNOR_LOG_ERROR));
    }
}

TEST(StreamPadData, RumbleAndTriggerEffectsCarryTheirBytes) {
    Events events;
    VelnorPadInfoState pad;
    velnor_pad_info_state_init(&pad);
    const Bytes rumble = {0x01, 0x80, 0xff};
    // The null log shows that these packets can be handled without one.
    velnor_stream_handle_pad_data(nullptr, &pad, 7, rumble.data(), rumble.size(), Events::cb, &events);
    Bytes trigger(25);
    // Each byte equals its own offset, so a wrong slice shows at once: the types come from bytes 1
    // and 2, the left data from 5 to 14 and the right data from 15 to 24.
    for (size_t i = 0; i < trigger.size(); i++) trigger[i] = uint8_t(i);
    velnor_stream_handle_pad_data(nullptr, &pad, 11, trigger.data(), trigger.size(), Events::cb, &events);
    ASSERT_EQ(events.list.size(), 2u);
    EXPECT_EQ(events.list[0].type, VELNOR_EVENT_RUMBLE);
    EXPECT_EQ(events.list[0].rumble.unknown, 0x01);
    EXPECT_EQ(events.list[0].rumble.left, 0x80);
    EXPECT_EQ(events.list[0].rumble.right, 0xff);
    EXPECT_EQ(events.list[1].type, VELNOR_EVENT_TRIGGER_EFFECTS);
    EXPECT_EQ(events.list[1].trigger_effects.type_left, 1);
    EXPECT_EQ(events.list[1].trigger_effects.type_right, 2);
    EXPECT_EQ(Bytes(events.list[1].trigger_effects.left, events.list[1].trigger_effects.left + 10),
              Bytes(trigger.begin() + 5, trigger.begin() + 15));
    EXPECT_EQ(Bytes(events.list[1].trigger_effects.right, events.list[1].trigger_effects.right + 10),
              Bytes(trigger.begin() + 15, trigger.begin() + 25));
}

TEST(StreamPadData, PadInfoEventsInOrderAndOnlyOnChange) {
    LogCapture log;
    Events events;
    // One state is kept through the three packets below, because what a packet reports depends on
    // the values stored by those before it.
    VelnorPadInfoState pad;
    velnor_pad_info_state_init(&pad);

    Bytes first = pad_short(2, 0x10, 0x20, 0x30, 1, 3, 2);
    velnor_stream_handle_pad_data(&log.log, &pad, 9, first.data(), first.size(), Events::cb, &events);
    // The order is fixed and differs from the byte order: motion reset comes first although its
    // byte follows the player index and LED colours.
    EXPECT_EQ(events.types(),
              (std::vector<VelnorEventType>{VELNOR_EVENT_MOTION_RESET, VELNOR_EVENT_HAPTIC_INTENSITY,
                                            VELNOR_EVENT_ADAPTIVE_TRIGGER_INTENSITY, VELNOR_EVENT_LED_STATE,
                                            VELNOR_EVENT_PLAYER_INDEX}));
    EXPECT_EQ(events.list[1].intensity.intensity, 3u);
    EXPECT_EQ(events.list[2].intensity.intensity, 2u);
    EXPECT_EQ(events.list[3].led_state.g, 0x20);
    EXPECT_EQ(events.list[4].player_index.player_index, 2);
    EXPECT_TRUE(log.has("Set haptic intensity to: Weak"));
    EXPECT_TRUE(log.has("Set adaptive trigger intensity to: Medium"));
    // Colours are logged in hex without a prefix, so 0x10 appears as 10.
    EXPECT_TRUE(log.has("Set LED state to - red: 10, green: 20, blue: 30"));

    // The same values again with the motion-reset flag: only the motion reset.
    events.list.clear();
    // Motion reset is a request and not a stored value, so it is reported again while the four
    // unchanged values stay silent.
    velnor_stream_handle_pad_data(&log.log, &pad, 9, first.data(), first.size(), Events::cb, &events);
    EXPECT_EQ(events.types(), (std::vector<VelnorEventType>{VELNOR_EVENT_MOTION_RESET}));

    // The long form: values at 8 and on; an intensity out of the scale is "Invalid".
    events.list.clear();
    // The long form holds the same fields 8 bytes further on: player index 0 moves to 8, reset 4
    // to 12, and the intensities 12 and 13 to 20 and 21.
    Bytes long_form(25, 0);
    long_form[0] = 0x01;  // feedback sequence number 0x0102
    long_form[1] = 0x02;
    long_form[5] = 7;     // seconds since the stream began
    long_form[8] = 2;     // same player index
    long_form[9] = 0x10;  // same LED
    long_form[10] = 0x20;
    long_form[11] = 0x30;
    long_form[12] = 1;    // motion reset
    // 9 differs from the stored 3, so an event is still raised even though the log calls the value
    // "Invalid".
    long_form[20] = 9;    // haptic intensity out of the scale
    long_form[21] = 2;    // same trigger intensity
    // Clears the earlier lines so that the matches below can come from this packet alone.
    log.clear();
    velnor_stream_handle_pad_data(&log.log, &pad, 9, long_form.data(), long_form.size(), Events::cb, &events);
    EXPECT_EQ(events.types(),
              (std::vector<VelnorEventType>{VELNOR_EVENT_MOTION_RESET, VELNOR_EVENT_HAPTIC_INTENSITY}));
    EXPECT_TRUE(log.has("Set haptic intensity to: Invalid"));
    // The sequence number is read high byte first and logged in decimal: 1 * 256 + 2 = 258.
    EXPECT_TRUE(log.has("in response to feedback packet with seqnum 258x , 7 seconds after stream began"));
}
