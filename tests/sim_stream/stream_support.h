// A whole stream against the simulated console, for the end-to-end tests: a session that
// plays the console link's part (video frames decoded, Opus audio counted, events kept).
#pragma once

#include <atomic>
#include <memory>

#include "../engine_session/e2e_support.h"
#include "KxCore/Decoder.h"
#include "kxsim/stream.h"
#include "velnor/opusdecoder.h"

namespace kxtest {

struct StreamRun {
    std::unique_ptr<SessionRun> session_run = std::make_unique<SessionRun>();
    SessionRun &run = *session_run;
    std::unique_ptr<kx::VideoDecoder> decoder;
    VelnorOpusDecoder opus{};
    std::atomic<int> headers{0}, frames{0}, decoded{0}, decode_failures{0}, audio_frames{0};
    std::atomic<int> frames_lost{0};
    std::mutex strip_mutex;
    std::vector<uint16_t> strip_words;  // the console's strip word of each decoded picture
    std::vector<uint64_t> decode_times_us;  // when each picture came out (monotonic)
    int64_t index = 0;

    explicit StreamRun(kx::VideoCodec codec) : decoder(std::make_unique<kx::VideoDecoder>(codec)) {
        velnor_opus_decoder_init(&opus, nullptr);
        decoder->onFrame = [this](const kx::PixelBufferRef &pic, const kx::FrameContext &, double) {
            decoded++;
            uint16_t fi = 0, word = 0;
            if (kxsim::read_picture_strip(pic->plane(0), int(pic->bytesPerRow(0)), pic->width(), pic->height(), &fi,
                                          &word)) {
                std::lock_guard<std::mutex> lock(strip_mutex);
                strip_words.push_back(word);
                decode_times_us.push_back(velnor_time_now_monotonic_us());
            }
        };
        decoder->onError = [this](int32_t) { decode_failures++; };
    }
    ~StreamRun() {
        // The session ends (and with it every engine callback) before the decoders go.
        session_run.reset();
        velnor_opus_decoder_fini(&opus);
    }

    VelnorErrorCode start(const VelnorConnectParams &params) {
        const VelnorErrorCode err = run.init(params);
        if (err != VELNOR_ERR_SUCCESS) return err;
        run.session.video_cb = [](uint8_t *buf, size_t size, int32_t lost, bool, void *user) {
            auto *self = static_cast<StreamRun *>(user);
            self->frames_lost += lost;
            kx::FrameContext ctx;
            ctx.index = self->index++;
            ctx.streamFPS = 30;
            self->frames++;
            return self->decoder->decode(buf, size, ctx);
        };
        run.session.video_cb_user = this;
        velnor_opus_decoder_set_cb(
            &opus, nullptr, [](int16_t *, size_t, void *user) { static_cast<StreamRun *>(user)->audio_frames++; },
            this);
        velnor_opus_decoder_get_sink(&opus, &run.session.audio_sink);
        return run.start();
    }
};

// Small pictures keep the encoder and decoder cheap in tests.
inline VelnorConnectParams stream_params(const char *host, bool ps5, VelnorCodec codec = VELNOR_CODEC_H264) {
    VelnorConnectParams p = default_params(host, ps5);
    p.video_profile.width = 640;
    p.video_profile.height = 360;
    p.video_profile.max_fps = 30;
    p.video_profile.bitrate = 2000;
    p.video_profile.codec = codec;
    return p;
}

inline kxsim::Config stream_config(const std::string &address, bool ps5) {
    kxsim::Config c = sim_config(address, ps5);
    c.stream.enabled = true;
    c.heartbeat_interval_ms = 0;
    return c;
}

}  // namespace kxtest
