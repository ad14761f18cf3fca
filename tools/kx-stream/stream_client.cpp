// The headless stream's console link.
#include "stream_client.h"

#include <cstdio>
#include <cstring>

#include "KxCore/PixelUtil.h"
#include "kxsim/encoder.h"

namespace kxstream {
namespace {
constexpr uint32_t kLogMask = VELNOR_LOG_ERROR | VELNOR_LOG_WARNING | VELNOR_LOG_INFO;
constexpr uint32_t kFileLogMask = kLogMask | VELNOR_LOG_VERBOSE;
constexpr double kPacketLossCap = 0.05;

// The parameter sets the engine hands over at a profile switch, told from a frame by the
// first NAL unit: an H.264 SPS (7) or an HEVC VPS (32).
bool is_codec_header(VelnorCodec codec, const uint8_t *buf, size_t size) {
    for (size_t i = 0; i + 3 < size && i < 8; i++) {
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) {
            const uint8_t b = buf[i + 3];
            return codec == VELNOR_CODEC_H264 ? (b & 0x1f) == 7 : ((b >> 1) & 0x3f) == 32;
        }
    }
    return false;
}
}  // namespace

StreamClient::StreamClient(const ClientOptions &options, FramePath &path, AudioOut &audio)
    : options_(options), path_(path), audio_(audio) {
    const kx::VideoCodec codec =
        options.profile.codec == VELNOR_CODEC_H264 ? kx::VideoCodec::h264 : kx::VideoCodec::hevc;
    decoder_ = std::make_unique<kx::VideoDecoder>(codec);
    decoder_->onFrame = [this](const kx::PixelBufferRef &picture, const kx::FrameContext &context, double ms) {
        frames_decoded_++;
        path_.decodeSample(ms);
        uint16_t index = 0, word = 0;
        const double now = kx::Clock::now();
        const bool strip = kxsim::read_picture_strip(picture->plane(0), int(picture->bytesPerRow(0)),
                                                     picture->width(), picture->height(), &index, &word);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (strip) sightings_.push_back({now, word, index});
            if (last_decoded_at_ > 0 && now - last_decoded_at_ > max_stall_) max_stall_ = now - last_decoded_at_;
            last_decoded_at_ = now;
        }
        path_.ingest(picture, context);
    };
    decoder_->onError = [this](int32_t) {
        decode_errors_++;
        path_.countDecodeError();
    };
    velnor_log_init(&log_, options.log_path.empty() ? kLogMask : kFileLogMask, on_log, this);
    velnor_opus_decoder_init(&opus_, &log_);
    velnor_opus_decoder_set_cb(&opus_, on_audio_settings, on_audio_frame, this);
}

StreamClient::~StreamClient() {
    close();
    velnor_opus_decoder_fini(&opus_);
    if (decoder_) decoder_->invalidate();
}

bool StreamClient::start(std::string *error) {
    static const VelnorErrorCode lib = velnor_lib_init();
    if (lib != VELNOR_ERR_SUCCESS) {
        *error = std::string("engine init: ") + velnor_error_string(lib);
        return false;
    }
    VelnorConnectParams params{};
    params.ps5 = options_.ps5;
    params.host = options_.host.c_str();
    memcpy(params.regist_key, options_.regist_key, 16);
    memcpy(params.morning, options_.morning, 16);
    params.video_profile = options_.profile;
    params.allow_profile_downgrade = true;
    params.packet_loss_cap = kPacketLossCap;
    params.request_idr_on_fec_failure = true;
    session_ = std::make_unique<VelnorSession>();
    const VelnorErrorCode err = velnor_session_init(session_.get(), &params, &log_);
    if (err != VELNOR_ERR_SUCCESS) {
        *error = std::string("session: ") + velnor_error_string(err);
        session_.reset();
        return false;
    }
    session_->event_cb = on_event;
    session_->event_cb_user = this;
    session_->video_cb = on_video;
    session_->video_cb_user = this;
    velnor_opus_decoder_get_sink(&opus_, &session_->audio_sink);
    path_.discontinuity();
    if (velnor_session_start(session_.get()) != VELNOR_ERR_SUCCESS) {
        *error = "cannot start the session thread";
        velnor_session_fini(session_.get());
        session_.reset();
        return false;
    }
    started_ = true;
    return true;
}

void StreamClient::close() {
    if (!session_) return;
    if (started_) {
        velnor_session_stop(session_.get());
        velnor_session_join(session_.get());
        started_ = false;
    }
    velnor_session_fini(session_.get());
    session_.reset();
    audio_.stop();
    path_.discontinuity();
}

void StreamClient::set_controller(const VelnorControllerState &state) {
    if (session_) velnor_session_set_controller_state(session_.get(), &state);
}

std::string StreamClient::quit_text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return quit_text_;
}

double StreamClient::max_stall_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_stall_ * 1000.0;
}

std::vector<StripSighting> StreamClient::sightings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sightings_;
}

void StreamClient::on_log(uint32_t level, const char *text, void *user) {
    auto *self = static_cast<StreamClient *>(user);
    // The frame processor's one line per repaired frame is the count of FEC recoveries.
    if (level == VELNOR_LOG_INFO && strcmp(text, "FEC successful") == 0) self->fec_recovered_++;
    if (!self->options_.log_path.empty()) {
        if (FILE *f = fopen(self->options_.log_path.c_str(), "a")) {
            fprintf(f, "[%d] %s\n", int(level), text);
            fclose(f);
        }
    } else if (level & (VELNOR_LOG_ERROR)) {
        fprintf(stderr, "\r\033[K[engine] %s\n", text);
    }
}

void StreamClient::on_event(VelnorEvent *event, void *user) {
    auto *self = static_cast<StreamClient *>(user);
    switch (event->type) {
        case VELNOR_EVENT_CONNECTED: self->connected_ = true; break;
        case VELNOR_EVENT_FEC_FAILURE:
            self->fec_failures_++;
            self->path_.countFecFailure();
            break;
        case VELNOR_EVENT_QUIT: {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->quit_text_ = event->quit.reason_text ? event->quit.reason_text
                                                       : velnor_quit_reason_string(event->quit.reason);
            self->quit_error_ = event->quit.reason != VELNOR_QUIT_REASON_STOPPED &&
                                event->quit.reason != VELNOR_QUIT_REASON_SERVER_SHUTDOWN;
            self->quit_ = true;
            break;
        }
        default: break;
    }
}

bool StreamClient::on_video(uint8_t *buf, size_t size, int32_t frames_lost, bool, void *user) {
    auto *self = static_cast<StreamClient *>(user);
    const double arrival = kx::Clock::now();
    kx::FrameContext context;
    context.streamFPS = self->options_.profile.max_fps ? double(self->options_.profile.max_fps) : 60.0;
    context.arrival = arrival;
    context.encodedBytes = int64_t(size);
    if (is_codec_header(self->options_.profile.codec, buf, size)) {
        context.index = self->frame_index_;
        return self->decoder_->decode(buf, size, context);  // parameter sets: no frame of the stream
    }
    if (frames_lost > 0) {
        self->frame_index_ += frames_lost;
        self->frames_lost_ += frames_lost;
        self->path_.countFramesLost(frames_lost);
    }
    context.index = self->frame_index_++;
    self->frames_received_++;
    return self->decoder_->decode(buf, size, context);
}

void StreamClient::on_audio_settings(uint32_t channels, uint32_t rate, void *user) {
    static_cast<StreamClient *>(user)->audio_.configure(channels, rate);
}

void StreamClient::on_audio_frame(int16_t *pcm, size_t frames, void *user) {
    auto *self = static_cast<StreamClient *>(user);
    self->audio_frames_++;
    self->audio_.push(pcm, int64_t(frames));
}

}  // namespace kxstream
