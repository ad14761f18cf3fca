// Audio output for the headless stream.
#include "audio_out.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <mutex>
#include <vector>

#if KX_STREAM_HAVE_AUDIO_PLAYER
#include "KxCore/AudioPlayer.h"
#endif

namespace kxstream {
namespace {
constexpr uint32_t kMaxQueuedMs = 200;  // SDL's queue is trimmed beyond this
constexpr uint32_t kPrimeMs = 30;       // silence queued ahead when the queue ran dry

#if KX_STREAM_HAVE_AUDIO_PLAYER
class PlayerOut final : public AudioOut {
public:
    void configure(int64_t channels, double rate) override { player_.configure(channels, rate); }
    void push(const int16_t *samples, int64_t frames) override { player_.push(samples, frames); }
    void setVideoDelay(double seconds) override { player_.setVideoDelay(seconds); }
    void stop() override { player_.stop(); }
    AudioFigures figures() override {
        const kx::AudioStatus s = player_.snapshot();
        return {s.framesReceived, s.underruns, true, s.running};
    }

private:
    kx::AudioPlayer player_;
};
#endif

class QueueOut final : public AudioOut {
public:
    QueueOut() { ready_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }
    ~QueueOut() override {
        stop();
        if (ready_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    void configure(int64_t channels, double rate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        close_locked();
        if (!ready_ || channels < 1 || channels > 8 || rate < 8000 || rate > 192000) return;
        SDL_AudioSpec want{}, have{};
        want.freq = int(rate);
        want.format = AUDIO_S16SYS;
        want.channels = uint8_t(channels);
        want.samples = 512;
        device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!device_) return;
        bytes_per_frame_ = uint32_t(channels) * 2;
        rate_ = uint32_t(rate);
        SDL_PauseAudioDevice(device_, 0);
    }
    void push(const int16_t *samples, int64_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_ += frames;
        if (!device_) return;
        const uint32_t queued = SDL_GetQueuedAudioSize(device_);
        if (queued == 0) {
            // Dry: count it (after the first push) and keep a little silence ahead again.
            if (frames_ > frames) underruns_++;
            const std::vector<uint8_t> silence(rate_ * bytes_per_frame_ * kPrimeMs / 1000, 0);
            SDL_QueueAudio(device_, silence.data(), uint32_t(silence.size()));
        }
        if (queued > rate_ * bytes_per_frame_ * kMaxQueuedMs / 1000) SDL_ClearQueuedAudio(device_);
        SDL_QueueAudio(device_, samples, uint32_t(frames) * bytes_per_frame_);
    }
    void setVideoDelay(double) override {}
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        close_locked();
    }
    AudioFigures figures() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return {frames_, underruns_, false, device_ != 0};
    }

private:
    void close_locked() {
        if (device_) SDL_CloseAudioDevice(device_);
        device_ = 0;
    }
    bool ready_ = false;
    std::mutex mutex_;
    SDL_AudioDeviceID device_ = 0;
    uint32_t bytes_per_frame_ = 4, rate_ = 48000;
    int64_t frames_ = 0, underruns_ = 0;
};
}  // namespace

std::unique_ptr<AudioOut> make_audio_out() {
#if KX_STREAM_HAVE_AUDIO_PLAYER
    return std::make_unique<PlayerOut>();
#else
    return std::make_unique<QueueOut>();
#endif
}

}  // namespace kxstream
