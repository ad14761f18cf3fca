// Keeps the GPU clocked up around the times the frame pipeline expects its next
// interpolation job: small OpenGL work (mipmap generation on a 512 x 512 texture, awaited)
// from a thread of its own, as much as the generation speed asks for. Without an OpenGL
// context (no EGL display, or only a software renderer, which would compete with the CPU
// interpolator for the same cores) the thread runs the same schedule without any load.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace kx {

enum class GenerationSpeed { normal, fast, fastest };

const char *toString(GenerationSpeed speed);
// Exactly "normal", "fast" or "fastest".
std::optional<GenerationSpeed> generationSpeedFromString(std::string_view text);

class GPUKeepAwake {
public:
    static constexpr double kLeadSeconds = 0.012;     // warm-up starts this long before an expected job
    static constexpr double kTailSeconds = 0.04;      // and lasts at most this long after it
    static constexpr double kPendingPause = 0.0002;   // poll while a window is pending or open
    static constexpr double kIdlePause = 0.002;       // poll after the window
    static constexpr double kNormalSleep = 0.05;      // poll in mode normal
    static constexpr int kTextureSize = 512;

    struct Options {
        // Put load on a software renderer too (tests only: on a real system it would take the
        // interpolator's cores).
        bool allowSoftwareRenderer = false;
    };

    // Creates no thread and no context yet. Any thread.
    GPUKeepAwake();
    explicit GPUKeepAwake(Options options);
    // Stops the thread (if started) and waits for it.
    ~GPUKeepAwake();
    GPUKeepAwake(const GPUKeepAwake &) = delete;
    GPUKeepAwake &operator=(const GPUKeepAwake &) = delete;

    // Stores the mode; the first mode other than normal starts the thread, which then runs
    // until destruction. Any thread (the pipeline's settings).
    void setMode(GenerationSpeed mode);
    // The next job is expected at `at` (Clock::now() time): window from at - kLeadSeconds to
    // at + kTailSeconds, replacing any earlier one. The ingest thread, under the ingest lock.
    void expectJob(double at);
    // Around every interpolation job. The generation worker.
    void jobStarted();
    void jobFinished();
    // jobFinished calls without a running job (each job ends once). Any thread.
    int64_t unmatchedFinishes() const;
    // Forgets the window. Any thread.
    void idle();

    // What the loop does at `now`: whether to put load on the GPU, and how long to pause
    // otherwise (mode normal sleeps kNormalSleep instead).
    struct Decision {
        bool work;
        double pause;
    };
    static Decision decide(GenerationSpeed mode, double now, double from, double until, bool busy);

    // Seconds spent on load so far. Any thread.
    double activeSeconds() const;
    GenerationSpeed mode() const;
    bool threadStarted() const;
    // Whether the thread found an OpenGL context for its load; absent until it has looked.
    std::optional<bool> hasLoad() const;

private:
    class Load;
    void run();

    const Options options_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    GenerationSpeed mode_ = GenerationSpeed::normal;
    double from_ = std::numeric_limits<double>::infinity();
    double until_ = 0;
    bool busy_ = false;
    int64_t unmatchedFinishes_ = 0;
    bool stop_ = false;
    std::optional<bool> hasLoad_;
    double activeSeconds_ = 0;
    std::thread thread_;
};

}  // namespace kx
