// The console link's part in one headless stream: an engine session whose video goes through
// the decoder into the frame pipeline and whose Opus audio goes to the audio player.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KxCore/Decoder.h"
#include "audio_out.h"
#include "frame_path.h"
#include "velnor/opusdecoder.h"
#include "velnor/session.h"

namespace kxstream {

struct ClientOptions {
    std::string host = "127.0.0.2";
    bool ps5 = true;
    VelnorConnectVideoProfile profile{1920, 1080, 60, 15000, VELNOR_CODEC_H264};
    uint8_t regist_key[16] = {};
    uint8_t morning[16] = {};
    std::string log_path;  // the engine's log (KX_SESSION_LOG), or nothing
};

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

    bool start(std::string *error);
    // Stops and joins the session (blocks).
    void close();
    void set_controller(const VelnorControllerState &state);

    bool connected() const { return connected_.load(); }
    bool quit() const { return quit_.load(); }
    std::string quit_text() const;
    bool quit_is_error() const { return quit_error_.load(); }

    // Counters, any thread.
    int64_t frames_received() const { return frames_received_.load(); }
    int64_t frames_lost() const { return frames_lost_.load(); }
    int64_t frames_decoded() const { return frames_decoded_.load(); }
    int64_t decode_errors() const { return decode_errors_.load(); }
    int64_t fec_recovered() const { return fec_recovered_.load(); }
    int64_t fec_failures() const { return fec_failures_.load(); }
    int64_t audio_frames() const { return audio_frames_.load(); }
    double max_stall_ms() const;
    std::vector<StripSighting> sightings() const;

private:
    static void on_log(uint32_t level, const char *text, void *user);
    static void on_event(VelnorEvent *event, void *user);
    static bool on_video(uint8_t *buf, size_t size, int32_t frames_lost, bool recovered, void *user);
    static void on_audio_settings(uint32_t channels, uint32_t rate, void *user);
    static void on_audio_frame(int16_t *pcm, size_t frames, void *user);

    ClientOptions options_;
    FramePath &path_;
    AudioOut &audio_;
    std::unique_ptr<kx::VideoDecoder> decoder_;
    VelnorLog log_{};
    VelnorOpusDecoder opus_{};
    std::unique_ptr<VelnorSession> session_;
    bool started_ = false;
    int64_t frame_index_ = 0;  // transport thread only

    std::atomic<bool> connected_{false}, quit_{false}, quit_error_{false};
    std::atomic<int64_t> frames_received_{0}, frames_lost_{0}, frames_decoded_{0}, decode_errors_{0};
    std::atomic<int64_t> fec_recovered_{0}, fec_failures_{0}, audio_frames_{0};
    mutable std::mutex mutex_;
    std::string quit_text_;
    std::vector<StripSighting> sightings_;
    double last_decoded_at_ = 0;
    double max_stall_ = 0;
};

}  // namespace kxstream
