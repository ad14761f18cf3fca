// The arithmetic of one display refresh: the refresh estimate, when to choose a frame, the
// vsync it is chosen for and when it is handed to the display; and the presentation thread's
// own vsync clock for displays that report no vsync times. Pure functions of their arguments,
// so that tests drive them with a fake clock. Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace kx::PresentTiming {

constexpr double kMinTick = 0.0025;   // tick intervals at or below this are ignored (seconds)
constexpr double kMaxTick = 0.05;     // and at or above this
constexpr double kDropRatio = 1.2;    // an interval below this times the estimate replaces it
constexpr double kSmoothing = 0.001;  // weight of a longer interval
constexpr double kDefaultRefresh = 1.0 / 60;

// The refresh interval after a tick `interval` seconds after the previous one.
double refreshEstimate(double current, double interval);

// Seconds to sleep before choosing the frame for the refresh displayed at `target`:
// at `chooseAfter` (0...1) of the interval `refresh` that ends at `target`. Never negative,
// never more than one interval.
double chooseWait(double target, double refresh, double chooseAfter, double now);

// The vsync a frame is chosen for: `ahead` refresh intervals after `target`.
inline double vsyncFor(double target, double ahead, double refreshAtEntry) { return target + ahead * refreshAtEntry; }

// When to hand the picture for `vsync` to the display: `handover` intervals before it, or
// nothing (at once) when `handover` is 0 or less.
std::optional<double> handoverAt(double vsync, double handover, double refresh);

// Presentation error of a picture meant for `vsync` and shown at `presented`: late when more
// than 4 ms after.
bool isMiss(double presented, double vsync);

// Vsync times every `period` seconds from `phase`. next() hands out the first vsync after the
// last one handed out that is not yet past: time lost to a long draw skips vsyncs, it is
// never made up with a burst.
class VsyncClock {
public:
    VsyncClock(double phase, double period);
    double period() const { return period_; }
    // The next vsync at or after `now`, always later than the previous one.
    double next(double now);

private:
    double phase_;
    double period_;
    int64_t last_ = INT64_MIN;
};

}  // namespace kx::PresentTiming
