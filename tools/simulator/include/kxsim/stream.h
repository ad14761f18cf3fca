// The simulated console's stream on UDP 9296: it answers BIG after checking the launch text
// the client sends, agrees on the stream keys, announces the stream, and then sends real video
// (the test picture, encoded at the requested profile, with FEC) and Opus audio while it
// decodes the client's controller feedback and shows it in the picture. It answers IDR
// requests and corrupt-frame reports with a key frame, sends pad info, rumble and trigger
// effects, and can end the stream or pause it (an outage). All its datagrams pass through
// the console's link impairment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/console.h"
#include "kxsim/encoder.h"
#include "kxsim/media.h"
#include "kxsim/stream_options.h"
#include "kxsim/takion.h"

namespace kxsim {

// The controller state as the console holds it, and when a change of it arrived.
struct InputArrival {
    uint64_t at_us = 0;  // monotonic
    uint32_t buttons = 0;
    uint8_t l2 = 0, r2 = 0;
    int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    uint16_t signature = 0;
    uint64_t shown_us = 0;  // monotonic: when the first frame showing this state left (0: none yet)
};

struct StreamCounts {
    bool launch_spec_ok = false;
    bool streaming = false;
    uint64_t frames_sent = 0;
    uint64_t idr_frames = 0;
    uint64_t video_packets = 0;
    uint64_t audio_packets = 0;
    uint64_t idr_requests = 0;
    uint64_t corrupt_reports = 0;
    uint64_t heartbeats = 0;
    uint64_t feedback_states = 0;
    uint64_t feedback_histories = 0;
    uint64_t congestion_reports = 0;
    uint64_t mac_failures = 0;  // client packets whose MAC did not match
    uint64_t outages = 0;
    std::string client_disconnect_reason;  // the client's DISCONNECT, once it came
    std::string launch_spec;               // the decrypted text
    std::string error;                     // the first thing the console refused
};

class StreamService : public Service {
public:
    explicit StreamService(Console &console);
    ~StreamService() override;

    bool start(Console &console, std::string *error) override;
    void stop() override;

    // Any thread.
    StreamCounts counts() const;
    std::vector<InputArrival> input_arrivals() const;
    bool wait_streaming(int timeout_ms) const;
    bool wait_frames(uint64_t frames, int timeout_ms) const;
    // Ends the stream with a DISCONNECT carrying `reason`.
    bool disconnect(const std::string &reason);
    // Sends nothing and ignores everything for `ms`.
    void outage(int ms);
    // The client's messages the console saw, by type (tkproto message types).
    size_t messages_of_type(uint32_t type) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kxsim
