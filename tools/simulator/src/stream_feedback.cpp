// The simulated console's side of the controller feedback: the client's state and history
// packets change the console's controller state (shown in the picture), and R1 and L1 answer
// with rumble and a trigger effect.
#include "stream_impl.h"

namespace kxsim {
using namespace stream_detail;

void StreamService::Impl::record_arrival_locked(uint64_t now_us) {
    input.strip_word = controller_signature(input.buttons, input.l2, input.r2, input.left_x, input.left_y,
                                            input.right_x, input.right_y);
    InputArrival a;
    a.at_us = now_us;
    a.buttons = input.buttons;
    a.l2 = input.l2;
    a.r2 = input.r2;
    a.left_x = input.left_x;
    a.left_y = input.left_y;
    a.right_x = input.right_x;
    a.right_y = input.right_y;
    a.signature = input.strip_word;
    arrivals.push_back(a);
    cond.notify_all();
}

void StreamService::Impl::handle_packet(const uint8_t *data, size_t size) {
    if (!keys_ready || in_outage()) return;
    const uint64_t now_us = velnor_time_now_monotonic_us();
    UplinkDecoder::Packet packet;
    bool mac_failed = false;
    if (!uplink.open(data, size, &packet, &mac_failed)) {
        if (mac_failed) {
            std::lock_guard<std::mutex> lock(mutex);
            counts.mac_failures++;
        }
        return;
    }
    uint32_t pressed = 0, released = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        switch (packet.kind) {
            case UplinkDecoder::Kind::Congestion: counts.congestion_reports++; return;
            case UplinkDecoder::Kind::FeedbackState: counts.feedback_states++; break;
            case UplinkDecoder::Kind::FeedbackHistory: counts.feedback_histories++; break;
            default: return;
        }
        if (uplink.apply(packet, &input, &pressed, &released)) record_arrival_locked(now_us);
    }
    // R1 rumbles while held; L1 sets a trigger effect.
    if (pressed & 0x200) endpoint->send_message(kChannelControl, {0, 200, 100}, kDataTypeRumble);
    if (released & 0x200) endpoint->send_message(kChannelControl, {0, 0, 0}, kDataTypeRumble);
    if (pressed & 0x100) {
        std::vector<uint8_t> effect(25, 0);
        effect[1] = 0x21;
        effect[2] = 0x25;
        for (size_t i = 5; i < 25; i++) effect[i] = uint8_t(i);
        endpoint->send_message(kChannelControl, effect, kDataTypeTriggerEffects);
    }
}

}  // namespace kxsim
