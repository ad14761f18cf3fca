// Measures input-to-picture latency: armed when a synthetic input is sent, it records when
// the first decoded frame showing a change arrives and when that frame is first presented.
// Armed on a still picture, the first new picture is the change; armed on motion, only a
// picture difference above a threshold learned from the recent motion counts.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace kx {

class LatencyProbe {
public:
    static constexpr size_t kMotionHistory = 20;     // differences of the last new frames kept
    static constexpr size_t kMinMotionSamples = 12;  // needed before motion arming
    static constexpr double kMaxMotion = 6;          // largest difference motion arming accepts
    static constexpr double kMotionMargin = 3;       // threshold at least baseline + this
    static constexpr double kMotionFactor = 3;       // and at least this times the largest difference
    static constexpr double kPollSeconds = 0.002;    // wait() looks this often, without the lock

    struct Result {
        std::optional<double> decodedMs;    // change arrival - arming; absent when no change arrived
        std::optional<double> displayedMs;  // presentation - arming; absent when not presented
        double stillBeforeMs = 0;           // how long the picture had been still (0 for motion arming)
    };

    LatencyProbe() = default;
    LatencyProbe(const LatencyProbe &) = delete;
    LatencyProbe &operator=(const LatencyProbe &) = delete;

    // Seconds since the last new picture (while not measuring); 0 while the stream has shown
    // no picture at all, so its first picture is never taken for an input's effect.
    // Control client thread.
    double stillFor();

    // A new stream begins: none of its pictures has been seen yet. The model, on a new session.
    void restart();

    // Arms on the next new picture. Control client thread.
    void arm();

    // Arms against a threshold learned from the recent motion; false when fewer than
    // kMinMotionSamples differences are known or the picture moves too much.
    // Control client thread.
    bool armMotion();

    // One decoded frame: its arrival time, whether it shows a new picture and its picture
    // difference to the previous frame (absent when unknown; a non-finite one counts as
    // absent). A frame without a finite arrival time is ignored. The pipeline's ingest, on
    // the engine's transport thread.
    void frame(double arrival, bool distinct, std::optional<double> mad);

    // The display confirmed the presentation at `at` of the frame that arrived at `arrival`
    // (ignored unless both are finite).
    // The video view's presentation-confirmed callback.
    void shown(double arrival, double at);

    // Blocks until the change is presented, `timeout` seconds pass (a negative or non-finite
    // timeout does not wait) or `stop` returns true, then disarms. Returns at once with no
    // measurement when the probe is not armed. Polls without holding the lock. Control client
    // thread.
    Result wait(double timeout, const std::function<bool()> &stop = nullptr);

    // Median difference at the last motion arming. Any thread.
    double motionBaseline();

private:
    std::mutex lock_;
    std::optional<double> armedAt_;
    std::optional<double> changedArrival_;
    std::optional<double> shownAt_;
    double lastChange_ = 0;
    bool pictureSeen_ = false;  // a new picture arrived since construction or restart()
    double stillBefore_ = 0;
    std::array<double, kMotionHistory> recentMotion_{};  // oldest first
    size_t motionCount_ = 0;
    std::optional<double> motionThreshold_;
    double motionBaseline_ = 0;
};

}  // namespace kx
