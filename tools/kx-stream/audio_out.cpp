// Audio output for the headless stream: the player's own audio path, on SDL's dummy driver
// when there is no sound device.
#include "audio_out.h"

#include "KxCore/AudioPlayer.h"

namespace kxstream {
namespace {

class PlayerOut final : public AudioOut {
public:
    std::shared_ptr<kx::AudioPlayer> player() override { return player_; }
    void setVideoDelay(double seconds) override { player_->setVideoDelay(seconds); }
    void stop() override { player_->stop(); }
    AudioFigures figures() override {
        const kx::AudioStatus s = player_->snapshot();
        return {s.framesReceived, s.underruns, s.running};
    }

private:
    std::shared_ptr<kx::AudioPlayer> player_ = std::make_shared<kx::AudioPlayer>();
};
}  // namespace

std::unique_ptr<AudioOut> make_audio_out() { return std::make_unique<PlayerOut>(); }

}  // namespace kxstream
