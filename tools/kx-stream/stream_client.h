// The headless stream's console link: one RemoteSession (LAN or internet), which decodes the console's video
// into the frame pipeline and plays its audio through the audio player, plus the figures the
// summary reports, read from the pipeline's statistics and from the decoded pictures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KxRemote/RemoteSession.h"
#include "audio_out.h"
#include "client_options.h"
#include "frame_path.h"
#include "velnor/controller.h"
#include "velnor/session.h"

namespace kxstream {

// One picture's strip, read back when it was decoded.
struct StripSighting {
    double at = 0;  // Clock::now()
    uint16_t word = 0;
    uint16_t frame_index = 0;  // the console's, low 16 bits
};

class StreamClient {
public:
    StreamClient(const ClientOptions &options, FramePath &path, AudioOut &audio);
    ~StreamClient();

    // LAN, or the internet route when given: the session's connect thread then runs the
    // account-service steps and reports them through `probe` before the stream starts.
    bool start(std::string *error, const std::optional<kx::InternetRoute> &internet = std::nullopt,
               kx::RemoteSession::ConnectProbe probe = {});
    // Stops and joins the session (blocks).
    void close();
    void set_controller(const VelnorControllerState &state);

    bool connected() const { return connected_.load(); }
    bool quit() const { return quit_.load(); }
    std::string quit_text() const;
    bool quit_is_error() const { return quit_error_.load(); }

    // Counters, any thread.
    int64_t frames_received() const { return frames_decoded() + decode_errors(); }
    int64_t frames_lost() const;
    int64_t frames_decoded() const { return frames_decoded_.load(); }
    int64_t decode_errors() const;
    // Repaired frames, counted in the engine's log file; -1 without one (the session passes
    // only errors and warnings on).
    int64_t fec_recovered() const;
    int64_t fec_failures() const;
    int64_t audio_frames() const;
    double round_trip_ms() const;
    // The longest time without a new picture, the gap still open at the end included.
    double max_stall_ms() const;
    std::vector<StripSighting> sightings() const;
    // Clock::now() of the first decoded picture, 0 before it.
    double first_decoded_at() const;

private:
    // Transport thread, inside the pipeline's ingest of picture i: the picture before it is the
    // pipeline's latest source now, decoded when the previous call came.
    void verdict();

    ClientOptions options_;
    FramePath &path_;
    AudioOut &audio_;
    void on_event(const kx::SessionEvent &e);

    std::unique_ptr<kx::RemoteSession> session_;

    std::atomic<bool> connected_{false}, quit_{false}, quit_error_{false};
    std::atomic<int64_t> frames_decoded_{0};
    double previous_at_ = 0;  // transport thread only
    mutable std::mutex mutex_;
    std::string quit_text_;
    std::vector<StripSighting> sightings_;
    double last_decoded_at_ = 0;
    double first_decoded_at_ = 0;
    double max_stall_ = 0;
    double connected_at_ = 0;  // Clock::now() of the connected event
    double ended_at_ = 0;      // of the quit event or close(), whichever came first
};

}  // namespace kxstream
