// The headless stream's audio output: the audio player when the tree has it, else SDL's queue
// (its dummy driver consumes it in real time). Configure and push run on engine threads.
#pragma once

#include <cstdint>
#include <memory>

namespace kxstream {

struct AudioFigures {
    int64_t frames = 0;     // PCM frames taken
    int64_t underruns = 0;  // times the output ran dry
    bool running = false;
};

class AudioOut {
public:
    virtual ~AudioOut() = default;
    virtual void configure(int64_t channels, double rate) = 0;
    virtual void push(const int16_t *samples, int64_t frames) = 0;
    virtual void setVideoDelay(double seconds) = 0;
    virtual void stop() = 0;
    virtual AudioFigures figures() = 0;
};

std::unique_ptr<AudioOut> make_audio_out();

}  // namespace kxstream
