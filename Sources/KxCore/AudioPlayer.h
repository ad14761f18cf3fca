// Plays the console's decoded audio: 16-bit interleaved PCM is pushed into a one-second ring,
// the SDL audio thread pulls float stereo from it. The ring is held at the picture's delay plus a
// small base buffer, with drift corrected by dropping or repeating single frames.
#pragma once

#include <SDL2/SDL_audio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace kx {

// The audio player's status record; its JSON keys are the field names in this order, all but
// outputError, which is for the player's own window.
struct AudioStatus {
    bool running = false;
    double sampleRate = 0;
    int64_t channels = 0;
    double bufferedMs = 0;
    double targetMs = 0;
    int64_t underruns = 0;
    int64_t framesDropped = 0;
    int64_t framesInserted = 0;
    int64_t hardResyncs = 0;
    int64_t framesReceived = 0;
    // Why there is no sound: the audio system's message when it could not start, or the output
    // of the session under way could not be opened (no device, for example); empty otherwise.
    std::string outputError;

    bool operator==(const AudioStatus &) const = default;
};

nlohmann::ordered_json toJSON(const AudioStatus &status);

class AudioPlayer {
public:
    // Headers asking for more than this are not played (the ring size follows from them).
    static constexpr double maxSampleRate = 384000;
    static constexpr int64_t maxChannels = 32;

    // Brings up SDL's audio subsystem; nothing is opened. Construct on the main thread.
    AudioPlayer();
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer &) = delete;
    AudioPlayer &operator=(const AudioPlayer &) = delete;

    // The engine thread that delivers the stream's audio header: resets the ring and (re)starts
    // output. Never throws; a failure shows as running false. Safe against a concurrent stop():
    // a configure that was called before that stop() never starts output after it.
    void configure(int64_t channels, double sampleRate);
    // The engine's transport thread: copies `frames` interleaved frames into the ring.
    void push(const int16_t *samples, int64_t frames);
    // Main thread (refresh): the picture's presentation delay in seconds.
    void setVideoDelay(double seconds);
    // Main thread: silence while still consuming the ring.
    void setMuted(bool muted) { muted_.store(muted); }
    bool muted() const { return muted_.load(); }
    // Buffer kept on top of the video delay, in milliseconds (default 30).
    void setBaseBufferMs(double ms) { baseBufferMs_.store(ms); }
    double baseBufferMs() const { return baseBufferMs_.load(); }
    // Main thread (teardown): stops output and empties the ring; the counters stay, and so does
    // a failure of the audio system to start (not that of the output just stopped). Returns at
    // once: the device is paused here and closed (its thread joined) on the player's own
    // closing thread.
    void stop();
    // Any thread.
    AudioStatus snapshot() const;

    // The render routine, on the SDL audio thread (tests call it directly): writes frameCount
    // frames to left[i * stride] and right[i * stride]; a null right writes both channels into
    // left, the right sample last.
    void render(float *left, float *right, int64_t frameCount, int64_t stride = 1);

private:
    static void sdlCallback(void *user, Uint8 *stream, int len);
    void closeOutput();  // engine lock held, ring lock not
    void closeLater(SDL_AudioDeviceID device);  // engine lock held
    void closerLoop();  // the thread "audio.close"
    // Frees what SDL keeps for the calling thread, after that thread's SDL calls.
    static void releaseThreadState();

    // Serialises the output device's open and close (configure and stop on different threads).
    std::mutex engineLock_;
    std::atomic<uint64_t> stopCount_{0};
    bool sdlReady_ = false;
    std::string initError_;  // set once, by the constructor
    SDL_AudioDeviceID device_ = 0;
    // Devices paused by stop() and waiting to be closed; the closing thread starts on first use
    // and is joined by the destructor.
    std::mutex closeLock_;
    std::condition_variable closeWake_;
    std::deque<SDL_AudioDeviceID> closing_;
    bool closerStop_ = false;
    std::thread closer_;

    mutable std::mutex lock_;  // everything below
    std::vector<int16_t> ring_;
    int64_t readIndex_ = 0;
    int64_t writeIndex_ = 0;
    int64_t filled_ = 0;
    int64_t capacityFrames_ = 0;
    int64_t channels_ = 2;
    double rate_ = 48000;
    int64_t targetFrames_ = 1440;
    bool primed_ = false;
    AudioStatus status_;
    double smoothedFill_ = 0;

    std::atomic<double> baseBufferMs_{30.0};
    std::atomic<bool> muted_{false};
};

}  // namespace kx
