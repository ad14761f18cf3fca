// The simulated console's media: the video thread (the test picture encoded at the agreed
// profile, packetised with FEC), the audio thread (an Opus tone), outages and DISCONNECT.
#include <chrono>
#include <cstdlib>

#include "stream_impl.h"

namespace kxsim {
using namespace stream_detail;

namespace {
// A floor for small MTUs: an mtu of 300 would leave 220 bytes, and video_loop raises that to 500.
constexpr unsigned kMinUnitPayload = 500;
constexpr unsigned kMtuOverhead = 80;  // IP, UDP and video headers, with room to spare
constexpr int kAudioPeriodMs = 10;
constexpr float kTone = 440.0f, kToneHigh = 880.0f;

using Clock = std::chrono::steady_clock;
}  // namespace

// Both media loops ask this per packet or frame and drop what they made while it holds. It takes
// mutex, so a caller must not already hold it.
bool StreamService::Impl::in_outage() {
    std::lock_guard<std::mutex> lock(mutex);
    return velnor_time_now_monotonic_us() < outage_until_us;
}

// Starts both threads once the keys are ready and an encoder is waiting; otherwise it does
// nothing, so it may be called whenever one of these changes. media_running stays set even if a
// thread ends by itself, which keeps a joinable std::thread from being overwritten before
// stop_media has joined it.
void StreamService::Impl::start_media() {
    std::lock_guard<std::mutex> media_lock(media_mutex);
    if (media_closed || media_running || !keys_ready || !pending_encoder) return;
    media_stop = false;
    media_running = true;
    {
        // Set before the threads exist, because video_loop measures the outage and disconnect
        // times from streaming_since_us.
        std::lock_guard<std::mutex> lock(mutex);
        counts.streaming = true;
        streaming_since_us = velnor_time_now_monotonic_us();
        force_idr = false;
        cond.notify_all();
    }
    send_pad_info();
    // Taking pending_encoder leaves it empty, so the next start needs a new encoder. The lambda's
    // copy keeps this one alive as long as the video thread uses it.
    std::shared_ptr<VideoEncoder> encoder(std::move(pending_encoder));
    video_thread = std::thread([this, encoder] { video_loop(*encoder); });
    audio_thread = std::thread([this] { audio_loop(); });
    log.note("stream: media started");
}

// Joins under media_mutex, so no start can slip in between. It must not run on a media thread,
// which would then join itself. Calling it with nothing running is harmless: neither thread is
// joinable.
void StreamService::Impl::stop_media() {
    {
        std::lock_guard<std::mutex> media_lock(media_mutex);
        media_stop = true;
        if (video_thread.joinable()) video_thread.join();
        if (audio_thread.joinable()) audio_thread.join();
        media_running = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    counts.streaming = false;
}

// Sets the flag before stopping: a start that came earlier is stopped here, a later one finds
// media_closed. The lock is released first because stop_media takes it again.
void StreamService::Impl::close_media() {
    {
        std::lock_guard<std::mutex> media_lock(media_mutex);
        media_closed = true;
    }
    stop_media();
}

void StreamService::Impl::send_pad_info() {
    // Player 1, a blue light bar, strong haptics and triggers.
    std::vector<uint8_t> pad(17, 0);
    pad[0] = 1;
    pad[3] = 0xff;
    pad[12] = 1;
    pad[13] = 1;
    endpoint->send_message(kChannelControl, pad, kDataTypePadInfo);
}

// Both media threads come through here. Each packet gets its own key stream range for its payload,
// and the same key_pos serves the encryption and then the MAC that send_media adds, so the MAC
// covers the encrypted bytes.
void StreamService::Impl::send_media_packet(std::vector<uint8_t> &packet) {
    const size_t payload = packet.size() - media_payload_offset(version, packet);
    const uint64_t key_pos = endpoint->reserve_key_pos(payload);
    if (!encrypt_media(&send_crypt, version, &packet, key_pos)) return;
    endpoint->send_media(packet.data(), packet.size(), key_pos);
}

void StreamService::Impl::video_loop(VideoEncoder &encoder) {
    // 60 fps gives 16666 us; the max keeps an fps of 0 from dividing by zero.
    const auto period = std::chrono::microseconds(1000000 / std::max(1u, profile.fps));
    // The comparison comes first because the subtraction is unsigned and would wrap. An mtu of
    // 1454 leaves 1374 bytes for each unit.
    const unsigned payload = std::max(kMinUnitPayload, mtu > kMtuOverhead ? mtu - kMtuOverhead : 0);
    VideoPacketizer packetizer(payload, config.stream.fec_ratio);
    std::vector<uint8_t> frame;
    std::vector<std::vector<uint8_t>> packets;
    uint16_t frame_index = 1;
    auto next = Clock::now();
    bool outage_done = false;
    bool disconnect_done = false;
    int disconnect_ms = -1;
    std::string disconnect_reason;
    // "5000:bye" gives 5000 and "bye": atoi stops at the colon, and only the first colon splits,
    // so the reason may contain others. -1 stands for no disconnect.
    if (!config.stream.disconnect_after.empty()) {
        const size_t colon = config.stream.disconnect_after.find(':');
        disconnect_ms = atoi(config.stream.disconnect_after.c_str());
        disconnect_reason = colon == std::string::npos ? "" : config.stream.disconnect_after.substr(colon + 1);
    }
    while (!media_stop) {
        std::this_thread::sleep_until(next);
        next += period;
        // next is already one period ahead, so the schedule restarts only when the loop wakes more
        // than two periods late, over 33 ms at 60 fps. A smaller delay is made up by shorter
        // sleeps.
        if (Clock::now() > next + period) next = Clock::now();  // fell behind: no burst
        // The input is copied under the lock, so encoding runs without blocking the threads that
        // update it. A force_idr set during the encoding waits for the next frame.
        PictureInput snapshot;
        bool idr = false;
        uint64_t since_ms = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            snapshot = input;
            snapshot.still = config.stream.still_picture;
            idr = force_idr;
            force_idr = false;
            since_ms = (velnor_time_now_monotonic_us() - streaming_since_us) / 1000;
        }
        // Comes before the encoding, so the frame of this very pass already falls into the outage.
        if (!outage_done && config.stream.outage_at_ms >= 0 && since_ms >= uint64_t(config.stream.outage_at_ms)) {
            outage_done = true;
            outage(config.stream.outage_ms);
        }
        if (!disconnect_done && disconnect_ms >= 0 && since_ms >= uint64_t(disconnect_ms)) {
            disconnect_done = true;
            send_disconnect(disconnect_reason);
            break;
        }
        bool is_idr = false;
        std::string error;
        if (!encoder.encode(snapshot, idr, &frame, &is_idr, &error)) {
            refuse("video encoder: " + error);
            break;
        }
        // The index and the encoder move on during an outage, so the client sees a gap in the
        // numbers afterwards. After 65535 the index wraps to 0.
        const uint16_t index = frame_index++;
        if (in_outage()) continue;
        packetizer.packetize(index, frame.data(), frame.size(), &packets);
        for (auto &packet : packets) send_media_packet(packet);
        const uint64_t sent_us = velnor_time_now_monotonic_us();
        // Walks from the newest arrival back to the first one already shown. If A was shown and B
        // and C were not, a frame with C's signature stamps C; B keeps 0 and is not looked at
        // again, as later walks stop at C.
        std::lock_guard<std::mutex> lock(mutex);
        // The first frame that shows a state the console received: its time of leaving.
        for (auto it = arrivals.rbegin(); it != arrivals.rend() && it->shown_us == 0; ++it)
            if (it->signature == snapshot.strip_word) it->shown_us = sent_us;
        counts.frames_sent++;
        counts.video_packets += packets.size();
        if (is_idr) counts.idr_frames++;
        cond.notify_all();
    }
}

// Sends one packet every 10 ms with the same catch-up rule as the video. A failure to open or
// encode ends only this thread, after refuse has been told.
void StreamService::Impl::audio_loop() {
    AudioSource audio;
    std::string error;
    if (!audio.open(&error)) {
        refuse(error);
        return;
    }
    uint16_t frame_index = 1;
    std::vector<uint8_t> packet;
    auto next = Clock::now();
    while (!media_stop) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(kAudioPeriodMs);
        if (Clock::now() > next + std::chrono::milliseconds(kAudioPeriodMs)) next = Clock::now();
        float pitch;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Button bit 0x1 raises the tone from 440 to 880 Hz, so a press can be heard as well
            // as seen.
            pitch = input.buttons & 1 ? kToneHigh : kTone;
        }
        if (!audio.next_packet(version, frame_index++, pitch, &packet, &error)) {
            refuse(error);
            return;
        }
        if (in_outage()) continue;
        send_media_packet(packet);
        std::lock_guard<std::mutex> lock(mutex);
        counts.audio_packets++;
    }
}

void StreamService::Impl::outage(int ms) {
    std::lock_guard<std::mutex> lock(mutex);
    // Widened before multiplying: a day is 86400000 ms, and a thousand times that does not fit an
    // int. A new outage replaces the end of a running one.
    outage_until_us = velnor_time_now_monotonic_us() + uint64_t(ms) * 1000;
    counts.outages++;
    log.note("stream: outage of " + std::to_string(ms) + " ms");
}

// Returns false when nothing could be encoded or the endpoint is not connected. True means the
// message was queued for acknowledgement, not that it arrived.
bool StreamService::Impl::send_disconnect(const std::string &reason) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_DISCONNECT;
    msg.has_disconnect_payload = true;
    msg.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
    // The message only borrows the text, so reason must outlive encode, which runs the callback.
    msg.disconnect_payload.reason.arg = const_cast<char *>(reason.c_str());
    const std::vector<uint8_t> bytes = encode(msg);
    log.note("stream: DISCONNECT \"" + reason + "\"");
    return !bytes.empty() && endpoint->send_message(kChannelControl, bytes);
}

}  // namespace kxsim
