#include "KxCore/AudioPlayer.h"

#include <SDL2/SDL.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

namespace kx {

namespace {
// Drift correction: the average follows the fill slowly; inside the band nothing is corrected.
constexpr double kSmoothing = 0.02;
constexpr double kBandSeconds = 0.008;
constexpr double kWideBandFactor = 4;
constexpr int64_t kSlowPeriod = 256;
constexpr int64_t kFastPeriod = 64;
// Beyond this much over target the excess is dropped at once.
constexpr double kResyncSeconds = 0.12;
// Delays past this are treated as this (the ring holds one second anyway).
constexpr double kMaxDelaySeconds = 3600;
// Frames per SDL callback asked of the device (about 10 ms at 48 kHz).
constexpr Uint16 kDeviceFrames = 512;
constexpr float kSampleScale = 1.0f / 32768.0f;

// SDL keeps its open devices in one table without a lock: every open and close of any player
// goes through this.
std::mutex &sdlDeviceLock() {
    static std::mutex lock;
    return lock;
}

bool playableFormat(int64_t channels, double rate) {
    return std::isfinite(rate) && rate >= 1 && rate <= AudioPlayer::maxSampleRate && channels <= AudioPlayer::maxChannels;
}
}  // namespace

nlohmann::ordered_json toJSON(const AudioStatus &s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["running"] = s.running;
    j["sampleRate"] = s.sampleRate;
    j["channels"] = s.channels;
    j["bufferedMs"] = s.bufferedMs;
    j["targetMs"] = s.targetMs;
    j["underruns"] = s.underruns;
    j["framesDropped"] = s.framesDropped;
    j["framesInserted"] = s.framesInserted;
    j["hardResyncs"] = s.hardResyncs;
    j["framesReceived"] = s.framesReceived;
    return j;
}

AudioPlayer::AudioPlayer() {
    sdlReady_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!sdlReady_) initError_ = SDL_GetError();  // SDL keeps its message per thread
    releaseThreadState();
    status_.outputError = initError_;
}

AudioPlayer::~AudioPlayer() {
    stop();
    {
        std::lock_guard<std::mutex> g(closeLock_);
        closerStop_ = true;
    }
    closeWake_.notify_all();
    if (closer_.joinable()) closer_.join();  // every device is closed: no callback can reach us
    if (sdlReady_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void AudioPlayer::releaseThreadState() {
    // SDL keeps its error text in storage of the calling thread, which it frees only for threads
    // it made itself. configure() runs on the engine's session thread and the closer on its own:
    // without this each failed open left that storage behind when the thread ended. The open's
    // message has been copied by now; SDL makes new storage if this thread calls it again.
    SDL_TLSCleanup();
}

void AudioPlayer::closeOutput() {
    // Closing waits for a running callback to finish, so the ring lock must not be held here.
    if (device_ != 0) {
        std::lock_guard<std::mutex> sdl(sdlDeviceLock());
        SDL_CloseAudioDevice(device_);
        device_ = 0;
    }
}

void AudioPlayer::closeLater(SDL_AudioDeviceID device) {
    // Paused, the device's thread no longer calls the callback; pausing waits only for a
    // callback in progress, while closing joins the thread (tens of milliseconds).
    SDL_PauseAudioDevice(device, 1);
    std::lock_guard<std::mutex> g(closeLock_);
    closing_.push_back(device);
    if (!closer_.joinable()) closer_ = std::thread([this] { closerLoop(); });
    closeWake_.notify_all();
}

void AudioPlayer::closerLoop() {
    pthread_setname_np(pthread_self(), "audio.close");
    std::unique_lock<std::mutex> g(closeLock_);
    for (;;) {
        closeWake_.wait(g, [this] { return closerStop_ || !closing_.empty(); });
        if (closing_.empty()) {  // stopping, nothing left
            releaseThreadState();
            return;
        }
        const SDL_AudioDeviceID device = closing_.front();
        closing_.pop_front();
        g.unlock();
        {
            std::lock_guard<std::mutex> sdl(sdlDeviceLock());
            SDL_CloseAudioDevice(device);
        }
        g.lock();
    }
}

void AudioPlayer::configure(int64_t channels, double sampleRate) {
    const uint64_t stopsAtCall = stopCount_.load();
    std::lock_guard<std::mutex> engine(engineLock_);
    closeOutput();

    const bool playable = playableFormat(channels, sampleRate);
    {
        std::lock_guard<std::mutex> g(lock_);
        channels_ = std::max<int64_t>(1, channels);
        // A header that cannot be played leaves the player unconfigured: no ring, no NaN later.
        rate_ = playable ? sampleRate : 0;
        capacityFrames_ = playable ? int64_t(sampleRate) : 0;
        ring_.assign(size_t(capacityFrames_ * (playable ? channels_ : 0)), 0);
        primed_ = false;
        writeIndex_ = filled_ = readIndex_ = 0;
        status_ = AudioStatus{};
        status_.sampleRate = std::isfinite(sampleRate) ? sampleRate : 0;
        status_.channels = channels;
        status_.outputError = initError_;
    }
    setVideoDelay(0);
    if (!playable || !sdlReady_) return;
    // A stop() called while this configure waited or ran wins: output stays off.
    if (stopCount_.load() != stopsAtCall) return;

    SDL_AudioSpec want{}, have{};
    want.freq = int(sampleRate);
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = kDeviceFrames;
    want.callback = &AudioPlayer::sdlCallback;
    want.userdata = this;
    // No allowed changes: SDL converts to whatever the device runs at.
    std::string error;
    {
        std::lock_guard<std::mutex> sdl(sdlDeviceLock());
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (device_ == 0) error = SDL_GetError();  // this thread's message of the open
    }
    releaseThreadState();
    if (device_ != 0) SDL_PauseAudioDevice(device_, 0);
    std::lock_guard<std::mutex> g(lock_);
    status_.running = device_ != 0;
    if (device_ == 0) status_.outputError = error.empty() ? "The audio output could not be opened." : error;
}

void AudioPlayer::stop() {
    stopCount_.fetch_add(1);
    std::lock_guard<std::mutex> engine(engineLock_);
    if (device_ != 0) closeLater(std::exchange(device_, 0));
    std::lock_guard<std::mutex> g(lock_);
    status_.running = false;
    status_.outputError = initError_;
    primed_ = false;
    writeIndex_ = filled_ = readIndex_ = 0;
}

void AudioPlayer::setVideoDelay(double seconds) {
    double d = seconds >= 0 ? seconds : 0;  // NaN too
    double total = d + baseBufferMs_.load() / 1000;
    if (!(total >= 0)) total = 0;
    total = std::min(total, kMaxDelaySeconds);
    std::lock_guard<std::mutex> g(lock_);
    targetFrames_ = int64_t(std::trunc(rate_ * total));
    status_.targetMs = rate_ > 0 ? double(targetFrames_) / rate_ * 1000 : 0;
}

void AudioPlayer::push(const int16_t *samples, int64_t frames) {
    std::lock_guard<std::mutex> g(lock_);
    if (capacityFrames_ < 1 || frames <= 0 || samples == nullptr) return;
    // Saturates rather than wrapping on an absurd count.
    status_.framesReceived += std::min(frames, std::numeric_limits<int64_t>::max() - status_.framesReceived);
    const int64_t taken = std::min(frames, capacityFrames_ - filled_);
    const int64_t size = int64_t(ring_.size());
    int64_t left = taken * channels_;
    const int16_t *src = samples;
    while (left > 0) {
        const int64_t run = std::min(left, size - writeIndex_);
        std::memcpy(ring_.data() + writeIndex_, src, size_t(run) * sizeof(int16_t));
        src += run;
        left -= run;
        writeIndex_ += run;
        if (writeIndex_ == size) writeIndex_ = 0;
    }
    filled_ += taken;

    const int64_t limit = targetFrames_ + int64_t(std::trunc(rate_ * kResyncSeconds));
    if (filled_ > limit) {
        const int64_t excess = filled_ - targetFrames_;
        readIndex_ = (readIndex_ + excess * channels_) % size;
        filled_ = targetFrames_;
        status_.framesDropped += excess;
        status_.hardResyncs += 1;
    }
}

AudioStatus AudioPlayer::snapshot() const {
    AudioStatus s;
    int64_t filled;
    double rate;
    {
        std::lock_guard<std::mutex> g(lock_);
        s = status_;
        filled = filled_;
        rate = rate_;
    }
    s.bufferedMs = rate > 0 ? double(filled) / rate * 1000 : 0;
    return s;
}

void AudioPlayer::sdlCallback(void *user, Uint8 *stream, int len) {
    auto *self = static_cast<AudioPlayer *>(user);
    float *out = reinterpret_cast<float *>(stream);
    self->render(out, out + 1, int64_t(len) / int64_t(2 * sizeof(float)), 2);
}

void AudioPlayer::render(float *left, float *right, int64_t frameCount, int64_t stride) {
    if (frameCount < 0 || (frameCount > 0 && left == nullptr)) return;
    auto silence = [&](int64_t from) {
        if (stride == 1) {
            std::fill(left + from, left + frameCount, 0.0f);
            if (right) std::fill(right + from, right + frameCount, 0.0f);
            return;
        }
        for (int64_t i = from; i < frameCount; i++) {
            left[i * stride] = 0;
            if (right) right[i * stride] = 0;
        }
    };
    auto put = [&](int64_t i, float l, float r) {
        left[i * stride] = l;
        if (right) right[i * stride] = r;
        else left[i * stride] = r;
    };
    const float gain = muted_.load() ? 0.0f : kSampleScale;

    std::lock_guard<std::mutex> g(lock_);
    if (!primed_) {
        if (filled_ < targetFrames_) {
            silence(0);
            return;
        }
        primed_ = true;
    }
    if (filled_ == 0) {
        silence(0);
        return;
    }
    smoothedFill_ += (double(filled_) - smoothedFill_) * kSmoothing;
    const double error = smoothedFill_ - double(targetFrames_);
    const double band = rate_ * kBandSeconds;
    const int64_t period = std::fabs(error) > kWideBandFactor * band ? kFastPeriod : std::fabs(error) > band ? kSlowPeriod : 0;
    const bool dropping = error > 0;

    const int16_t *ring = ring_.data();
    const int64_t size = int64_t(ring_.size());
    const int64_t ch = channels_;
    int64_t r = readIndex_;
    int64_t i = 0;
    while (i < frameCount) {
        if (filled_ == 0) {
            silence(i);
            status_.underruns += 1;
            primed_ = false;
            break;
        }
        const float l = float(ring[r]) * gain;
        const float rr = ch >= 2 ? float(ring[r + 1]) * gain : l;
        put(i, l, rr);
        const bool correction = period != 0 && (i + 1) % period == 0;
        if (correction && !dropping && i + 1 < frameCount) {
            put(i + 1, l, rr);
            status_.framesInserted += 1;
            i += 2;
        } else {
            i += 1;
        }
        const int64_t before = filled_;
        r += ch;
        if (r >= size) r = 0;
        filled_ -= 1;
        if (correction && dropping && before >= 2) {
            r += ch;
            if (r >= size) r = 0;
            filled_ -= 1;
            status_.framesDropped += 1;
        }
    }
    readIndex_ = r;
}

}  // namespace kx
