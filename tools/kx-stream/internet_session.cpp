// kx-stream's engine session on the internet route.
#include "internet_session.h"

#include <cstring>

#include "KxCore/PixelUtil.h"

namespace kxstream {

InternetSession::InternetSession(std::shared_ptr<kx::FramePipeline> pipeline, std::shared_ptr<kx::AudioPlayer> audio)
    : pipeline_(std::move(pipeline)), audio_(std::move(audio)) {}

InternetSession::~InternetSession() { close(); }

// Builds the decoder, then the engine session, then the audio decoder and callbacks, and starts
// the engine last, because its threads may call back at once. Set onEvent before calling this,
// since those threads read it without a lock.
bool InternetSession::start(const InternetSessionParams &p, VelnorHolepunchSession *holepunch, VelnorLog *log,
                            std::string *error) {
    decoder_ = std::make_unique<kx::VideoDecoder>(p.profile.codec == VELNOR_CODEC_HEVC ? kx::VideoCodec::hevc
                                                                                       : kx::VideoCodec::h264);
    fps_ = double(p.profile.max_fps);
    decoder_->onFrame = [this](const kx::PixelBufferRef &picture, const kx::FrameContext &context, double ms) {
        // Pictures that come out of the decoder during close() are dropped here, before they touch
        // the statistics or the pipeline.
        if (!pipeline_ || closing_) return;
        pipeline_->stats().sample("decode", ms);
        pipeline_->ingest(picture, context);
    };
    decoder_->onError = [this](int32_t) {
        if (pipeline_) pipeline_->stats().update([](kx::StatsSnapshot &s) { s.decodeErrors += 1; });
    };
    VelnorConnectParams params = {};
    params.ps5 = p.ps5;
    params.host = nullptr;  // the punch chose the console's address
    memcpy(params.regist_key, p.regist_key, sizeof(params.regist_key));
    memcpy(params.morning, p.morning, sizeof(params.morning));
    params.video_profile = p.profile;
    params.allow_profile_downgrade = true;
    params.psn_regist_only = false;
    params.holepunch_session = holepunch;
    memcpy(params.psn_account_id, p.account_id, sizeof(params.psn_account_id));
    params.packet_loss_cap = 0.05;
    params.request_idr_on_fec_failure = true;
    const VelnorErrorCode err = velnor_session_init(&session_, &params, log);
    // Wipes this stack copy of the keys on both the success and the failure path, so it has to
    // come before the error check.
    explicit_bzero(&params, sizeof(params));
    if (err != VELNOR_ERR_SUCCESS) {
        // No engine session exists to own the punched connection yet, and initialised_ is still
        // false, so close() would not end it either.
        velnor_holepunch_session_fini(holepunch);
        *error = std::string("the engine session could not be made: ") + velnor_error_string(err);
        return false;
    }
    // From here close() releases the session and the audio decoder, even if the start below fails.
    initialised_ = true;
    velnor_opus_decoder_init(&opus_, log);
    velnor_opus_decoder_set_cb(&opus_, audioSettings, audioFrame, this);
    velnor_opus_decoder_get_sink(&opus_, &session_.audio_sink);
    session_.video_cb = video;
    session_.video_cb_user = this;
    session_.event_cb = event;
    session_.event_cb_user = this;
    const VelnorErrorCode started = velnor_session_start(&session_);
    if (started != VELNOR_ERR_SUCCESS) {
        *error = std::string("the engine session did not start: ") + velnor_error_string(started);
        // started_ stays false, so close() skips stop and join but still runs both fini calls,
        // which also end the holepunch session.
        return false;
    }
    started_ = true;
    return true;
}

// The flags let this run again from the destructor after an explicit call, or after a start() that
// failed at any point.
void InternetSession::close() {
    // Set before stopping, so callbacks still arriving while the engine winds down turn away
    // instead of feeding the pipeline or the audio player.
    closing_ = true;
    if (started_) {
        velnor_session_stop(&session_);
        // The engine's threads use session_, opus_ and this object through the callbacks, so they
        // must have ended before anything below is torn down.
        velnor_session_join(&session_);
        started_ = false;
    }
    if (initialised_) {
        velnor_session_fini(&session_);  // ends the holepunch session it owns
        velnor_opus_decoder_fini(&opus_);
        initialised_ = false;
    }
    if (decoder_) decoder_->invalidate();
}

void InternetSession::setController(const VelnorControllerState &state) {
    // States that arrive before the start has succeeded or once closing has begun are dropped
    // without notice.
    if (started_ && !closing_) velnor_session_set_controller_state(&session_, &state);
}

double InternetSession::roundTripMs() const {
    // The engine's threads may update the value meanwhile, hence the atomic load; relaxed order is
    // enough for a figure read on its own. 12500 microseconds become 12.5 ms, and 0 means not
    // started.
    return started_ ? double(__atomic_load_n(&session_.rtt_us, __ATOMIC_RELAXED)) / 1000.0 : 0.0;
}

void InternetSession::event(VelnorEvent *e, void *user) {
    auto *self = static_cast<InternetSession *>(user);
    if (!e || !self->onEvent) return;
    switch (e->type) {
        case VELNOR_EVENT_CONNECTED: self->onEvent(kx::SessionEvent::connected()); break;
        case VELNOR_EVENT_QUIT: {
            const VelnorQuitReason reason = e->quit.reason;
            // Only a stop asked for on this side or a shutdown by the console counts as a normal
            // end; every other reason is reported as an error.
            const bool error = reason != VELNOR_QUIT_REASON_STOPPED && reason != VELNOR_QUIT_REASON_SERVER_SHUTDOWN;
            self->onEvent(kx::SessionEvent::quit(e->quit.reason_text ? e->quit.reason_text
                                                                      : velnor_quit_reason_string(reason),
                                                 error));
            break;
        }
        case VELNOR_EVENT_FEC_FAILURE:
            if (self->pipeline_ && !self->closing_)
                self->pipeline_->stats().update([](kx::StatsSnapshot &s) { s.fecFailures += 1; });
            break;
        default: break;
    }
}

bool InternetSession::video(uint8_t *buf, size_t size, int32_t framesLost, bool, void *user) {
    auto *self = static_cast<InternetSession *>(user);
    const double now = kx::Clock::now();
    if (framesLost >= 1) {
        // Lost frames use up indices too, so the gap stays visible downstream: with the counter at
        // 10 and 2 frames lost, this frame gets 12 and the next one 13.
        self->frameIndex_ += framesLost;
        if (self->pipeline_)
            self->pipeline_->stats().update([framesLost](kx::StatsSnapshot &s) { s.networkFramesLost += framesLost; });
    }
    const int64_t index = self->frameIndex_++;
    if (self->closing_) return false;
    kx::FrameContext context;
    context.index = index;
    // The rate asked for in the profile, not a measured one.
    context.streamFPS = self->fps_;
    context.arrival = now;
    context.encodedBytes = int64_t(size);
    return self->decoder_->decode(buf, size, context);
}

void InternetSession::audioSettings(uint32_t channels, uint32_t rate, void *user) {
    auto *self = static_cast<InternetSession *>(user);
    // The format reaches the player through this callback, separately from the samples that
    // audioFrame pushes; both stop once closing_ is set.
    if (self->audio_ && !self->closing_) self->audio_->configure(int64_t(channels), double(rate));
}

void InternetSession::audioFrame(int16_t *pcm, size_t frames, void *user) {
    auto *self = static_cast<InternetSession *>(user);
    if (self->audio_ && !self->closing_) self->audio_->push(pcm, int64_t(frames));
}

}  // namespace kxstream
