// The headless stream's audio output: the audio player, which the remote session feeds on the
// engine's threads (SDL's dummy driver consumes it in real time when there is no sound device).
#pragma once

#include <cstdint>
#include <memory>

#include "KxCore/AudioPlayer.h"

namespace kxstream {

struct AudioFigures {
    int64_t frames = 0;     // PCM frames taken (samples per channel)
    int64_t underruns = 0;  // times the output ran dry
    bool running = false;
};

class AudioOut {
public:
    virtual ~AudioOut() = default;
    virtual std::shared_ptr<kx::AudioPlayer> player() = 0;
    virtual void setVideoDelay(double seconds) = 0;
    virtual void stop() = 0;
    virtual AudioFigures figures() = 0;
};

std::unique_ptr<AudioOut> make_audio_out();

}  // namespace kxstream
