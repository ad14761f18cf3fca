// Audio output for the headless stream: the player's own audio path, on SDL's dummy driver
// when there is no sound device.
#include "audio_out.h"

#include "KxCore/AudioPlayer.h"

namespace kxstream {
namespace {

class PlayerOut final : public AudioOut {
public:
    void configure(int64_t channels, double rate) override { player_.configure(channels, rate); }
    void push(const int16_t *samples, int64_t frames) override { player_.push(samples, frames); }
    void setVideoDelay(double seconds) override { player_.setVideoDelay(seconds); }
    void stop() override { player_.stop(); }
    AudioFigures figures() override {
        const kx::AudioStatus s = player_.snapshot();
        return {s.framesReceived, s.underruns, s.running};
    }

private:
    kx::AudioPlayer player_;
};
}  // namespace

std::unique_ptr<AudioOut> make_audio_out() { return std::make_unique<PlayerOut>(); }

}  // namespace kxstream
