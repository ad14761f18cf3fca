#include "KxRemote/RemoteSession.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "CVelnorShim/shim.h"
#include "KxCore/PixelUtil.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/Text.h"
#include "velnor/common.h"
#include "velnor/constants.h"

namespace kx {

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kAccountIDBytes = 8;
constexpr int32_t kLogError = 1;
constexpr int32_t kLogWarning = 2;

int32_t profileValue(int64_t value, const char *field) {
    if (value < 0 || value > INT32_MAX)
        throw RemoteError(std::string("The stream profile's ") + field + " (" + std::to_string(value) +
                          ") is out of range.");
    return int32_t(value);
}

}  // namespace

// The five bridge slots; `user` is the session.
struct RemoteSession::Bridge {
    static bool video(const uint8_t *buf, size_t size, int32_t framesLost, bool, void *user) {
        return static_cast<RemoteSession *>(user)->frame(buf, size, framesLost);
    }

    static void audioSettings(uint32_t channels, uint32_t rate, void *user) {
        auto *self = static_cast<RemoteSession *>(user);
        // A late header after close() began would restart audio that the owner stopped.
        if (self->audio_ && !self->closing()) self->audio_->configure(int64_t(channels), double(rate));
    }

    static void audioFrame(const int16_t *pcm, size_t frames, void *user) {
        auto *self = static_cast<RemoteSession *>(user);
        if (self->audio_ && !self->closing()) self->audio_->push(pcm, int64_t(frames));
    }

    static void event(kx_event_type type, int32_t value, bool flag, const char *text, void *user) {
        auto *self = static_cast<RemoteSession *>(user);
        const std::string message = text ? textFromBytes(text, strlen(text)) : std::string();
        std::optional<SessionEvent> event;
        switch (type) {
            case KX_EVENT_CONNECTED: event = SessionEvent::connected(); break;
            case KX_EVENT_LOGIN_PIN_REQUEST: event = SessionEvent::loginPinRequested(value != 0); break;
            case KX_EVENT_QUIT: event = SessionEvent::quit(message, flag); break;
            case KX_EVENT_NICKNAME_RECEIVED: event = SessionEvent::nickname(message); break;
            case KX_EVENT_FEC_FAILURE:
                if (self->pipeline_ && !self->closing())
                    self->pipeline_->stats().update([](StatsSnapshot &s) { s.fecFailures += 1; });
                break;
            default: break;  // rumble and hole punching: nothing for the player
        }
        if (event && self->onEvent) self->onEvent(*event);
    }

    static void probeStep(int32_t step, int32_t code, double ms, void *user) {
        auto *self = static_cast<RemoteSession *>(user);
        if (self->probe_.onStep) self->probe_.onStep(step, code, ms);
    }

    static void log(int32_t level, const char *message, void *user) {
        auto *self = static_cast<RemoteSession *>(user);
        if (!message || (level != kLogError && level != kLogWarning)) return;
        if (self->onLog) self->onLog(textFromBytes(message, strlen(message)));
    }
};

RemoteSession::RemoteSession(const RegisteredConsole &console, const std::string &accountID,
                             const StreamProfile &profile, std::shared_ptr<FramePipeline> pipeline,
                             std::shared_ptr<AudioPlayer> audio, std::optional<InternetRoute> internet)
    : profile_(profile),
      isInternet_(internet.has_value()),
      pipeline_(std::move(pipeline)),
      audio_(std::move(audio)),
      decoder_(std::make_unique<VideoDecoder>(profile.codec)) {
    const auto account = base64DecodeStrict(accountID);
    if (!account || account->size() != kAccountIDBytes || console.registKey.size() != kKeyBytes ||
        console.morning.size() != kKeyBytes)
        throw RemoteError("Pairing data is incomplete. Pair with the console again.");

    // The session outlives the bridge session (close() destroys it first), so the callbacks
    // use `this` unretained: an engine thread never holds the last reference.
    decoder_->onFrame = [this](const PixelBufferRef &picture, const FrameContext &context, double decodeMs) {
        if (!pipeline_ || closing()) return;
        pipeline_->stats().sample("decode", decodeMs);
        hardwareDecoding_.store(decoder_->isHardwareAccelerated(), std::memory_order_relaxed);
        pipeline_->ingest(picture, context);
    };
    decoder_->onError = [this](int32_t) {
        if (pipeline_) pipeline_->stats().update([](StatsSnapshot &s) { s.decodeErrors += 1; });
    };

    // The constants file is read here, on the caller's thread, before any engine thread
    // starts: a bad or incomplete file fails now with its one line, not later as a key error.
    // The internet route also needs the account service's hosts for its connect steps.
    std::vector<const char *> needed =
        velnor_constants_session_names(console.isPS5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0);
    if (internet) needed.insert(needed.end(), {"psn_api_host", "psn_push_host"});
    std::string constantsError;
    if (velnor_constants_load(&constantsError) != VELNOR_ERR_SUCCESS ||
        velnor_constants_require(needed, &constantsError) != VELNOR_ERR_SUCCESS)
        throw RemoteError(constantsError);

    kx_connect connect{};
    connect.ps5 = console.isPS5;
    connect.width = profileValue(profile.width, "width");
    connect.height = profileValue(profile.height, "height");
    connect.fps = profileValue(profile.fps, "frame rate");
    connect.bitrate_kbps = profileValue(profile.bitrateKbps, "bitrate");
    connect.codec = profile.codec == VideoCodec::hevc ? 1 : 0;
    memcpy(connect.regist_key, console.registKey.data(), kKeyBytes);
    memcpy(connect.morning, console.morning.data(), kKeyBytes);
    memcpy(connect.psn_account_id, account->data(), kAccountIDBytes);
    connect.enable_dualsense = false;
    connect.host = console.address.c_str();
    std::string duid;
    if (internet) {
        duid = internet->consoleDUID;
        // Test switch: a DUID the account service does not know, still 64 characters long.
        if (getenv("KX_TEST_UNREACHABLE_CONSOLE") && duid.size() >= 8) std::reverse(duid.end() - 8, duid.end());
        connect.psn_token = internet->token.c_str();
        connect.console_duid = duid.c_str();
        connect.port_guessing = internet->portGuessing;
    }

    kx_callbacks callbacks{};
    callbacks.user = this;
    callbacks.video = Bridge::video;
    callbacks.audio_settings = Bridge::audioSettings;
    callbacks.audio_frame = Bridge::audioFrame;
    callbacks.event = Bridge::event;
    callbacks.log = Bridge::log;

    int32_t err = 0;
    kx_session *handle = kx_session_create(&connect, &callbacks, &err);
    explicit_bzero(&connect, sizeof(connect));
    if (!handle) throw RemoteError(std::string("Could not create the session: ") + kx_error_string(err));
    handle_ = handle;
}

RemoteSession::~RemoteSession() { close(); }

void RemoteSession::start() {
    std::lock_guard<std::mutex> lock(handleLock_);
    if (!handle_) return;
    if (isInternet_) {
        {
            std::lock_guard<std::mutex> state(connect_->lock);
            connect_->connecting = true;
        }
        // Detached: close() waits for its end through `connecting`, never by a join, so the
        // thread may end while the owner is anywhere.
        kx_session *handle = handle_;
        std::shared_ptr<ConnectState> state = connect_;
        std::thread([this, handle, state] { connectThread(handle, state); }).detach();
        return;
    }
    const int32_t err = kx_session_start(handle_);
    if (err != 0) throw RemoteError(std::string("Could not start the session: ") + kx_error_string(err));
}

InternetFailure internetFailureFor(int32_t code, int32_t step, bool randomPorts, int64_t increment,
                                   const std::string &text) {
    if (code == VELNOR_ERR_SUCCESS) return InternetFailure::network("Could not start the session: " + text);
    const auto network = [&] {
        return InternetFailure::network("step " + std::to_string(step + 1) + " of 5 failed: " + text);
    };
    if (code == VELNOR_ERR_HOST_DOWN) return InternetFailure::consoleSilent();
    if (code == VELNOR_ERR_TIMEOUT) {
        if (step == KX_PSN_STEP_PUNCH) return InternetFailure::blocked(randomPorts, increment);
        if (step == KX_PSN_STEP_SESSION_START) return InternetFailure::consoleSilent();
        return network();
    }
    if (code == VELNOR_ERR_CANCELED) return InternetFailure::canceled();
    if (step == KX_PSN_STEP_SESSION_START) return InternetFailure::refused(text);
    if (step == KX_PSN_STEP_PUNCH) return InternetFailure::blocked(randomPorts, increment);
    return network();
}

void RemoteSession::connectThread(kx_session *handle, const std::shared_ptr<ConnectState> &state) {
    int32_t step = KX_PSN_STEP_UPNP;
    const int32_t code = kx_session_psn_connect(handle, &step);
    int32_t increment = -1;
    bool random = false;
    kx_session_psn_nat(handle, &increment, &random);
    if (probe_.onDone) probe_.onDone(step, code, increment, random);
    int32_t startCode = 0;
    if (code == 0) startCode = kx_session_start(handle);

    std::optional<SessionEvent> event;
    if (code == 0 && startCode == 0) {
        event = SessionEvent::progress("Opening the video connection\u2026");
    } else {
        const int32_t failing = code == 0 ? startCode : code;
        event = SessionEvent::internetFailed(
            internetFailureFor(code, step, random, increment, kx_error_string(failing)));
    }
    // The report is made before `connecting` is cleared, so close() (which waits for that)
    // cannot release the session under it; once closing, nothing is reported. After the
    // clear, only the shared state is touched.
    if (!closing() && onEvent) onEvent(*event);
    std::lock_guard<std::mutex> guard(state->lock);
    state->connecting = false;
    state->done.notify_all();
}

bool RemoteSession::setConnectProbe(ConnectProbe probe) {
    std::lock_guard<std::mutex> lock(handleLock_);
    if (!handle_ || !isInternet_) return false;
    probe_ = std::move(probe);
    return kx_session_psn_probe(handle_, Bridge::probeStep, this, probe_.notificationWaitMs);
}

void RemoteSession::close() {
    std::lock_guard<std::mutex> closeLock(closeLock_);
    // From here on no callback feeds the pipeline or the audio player.
    closing_.store(true, std::memory_order_release);
    kx_session *handle;
    {
        std::lock_guard<std::mutex> lock(handleLock_);
        handle = handle_;
        handle_ = nullptr;
        // The last state the console gets has nothing held: a state the input thread was about
        // to pass on can no longer follow it, and the engine sends it before its threads stop.
        if (handle) kx_session_set_controller(handle, 0, 0, 0, 0, 0, 0, 0);
    }
    if (!handle) return;
    if (isInternet_) {
        // A running connect step returns canceled soon; the connect thread ends (with any
        // session start it made) before the handle goes.
        kx_session_psn_cancel(handle);
        std::unique_lock<std::mutex> guard(connect_->lock);
        connect_->done.wait(guard, [this] { return !connect_->connecting; });
    }
    // Outside the handle lock: the input thread never waits for this join.
    kx_session_destroy(handle);
    decoder_->invalidate();
}

void RemoteSession::setController(const ControllerState &state) {
    std::lock_guard<std::mutex> lock(handleLock_);
    if (handle_)
        kx_session_set_controller(handle_, state.buttons, state.l2, state.r2, state.lx, state.ly, state.rx, state.ry);
}

void RemoteSession::setLoginPin(const std::string &pin) {
    std::lock_guard<std::mutex> lock(handleLock_);
    if (handle_) kx_session_set_login_pin(handle_, pin.c_str());
}

double RemoteSession::roundTripMs() const {
    std::lock_guard<std::mutex> lock(handleLock_);
    return handle_ ? double(kx_session_rtt_us(handle_)) / 1000.0 : 0.0;
}

bool RemoteSession::frame(const uint8_t *buf, size_t size, int32_t framesLost) {
    const double now = Clock::now();
    if (framesLost >= 1) {
        frameIndex_ += framesLost;
        if (pipeline_) pipeline_->stats().update([framesLost](StatsSnapshot &s) { s.networkFramesLost += framesLost; });
    }
    const int64_t index = frameIndex_++;
    if (closing()) return false;
    FrameContext context;
    context.index = index;
    context.streamFPS = double(profile_.fps);
    context.arrival = now;
    context.encodedBytes = int64_t(size);
    return decoder_->decode(buf, size, context);
}

}  // namespace kx
