/*
 * Turns times in seconds into waits, hand-over times and vsyncs; only VsyncClock keeps state, the
 * index of the vsync it last gave out.
 */
#include "PresentTiming.h"

#include <algorithm>
#include <cmath>

#include "PresentTuning.h"

namespace kx::PresentTiming {

double refreshEstimate(double current, double interval) {
    if (!(interval > kMinTick && interval < kMaxTick)) return current;
    // From 16.7 ms, an 18 ms interval replaces the estimate; a 33.3 ms one nudges it to about
    // 16.68 ms.
    if (interval < kDropRatio * current) return interval;
    return current * (1 - kSmoothing) + interval * kSmoothing;
}

double chooseWait(double target, double refresh, double chooseAfter, double now) {
    // Negated comparisons also catch NaN.
    if (!(chooseAfter > 0) || !std::isfinite(target) || !(refresh > 0)) return 0;
    const double share = std::min(chooseAfter, 1.0);
    // With share 0.25 and a 16 ms refresh, choosing starts 12 ms before target.
    const double wait = target - refresh * (1 - share) - now;
    if (!(wait > 0)) return 0;
    return std::min(wait, refresh);
}

std::optional<double> handoverAt(double vsync, double handover, double refresh) {
    if (!(handover > 0)) return std::nullopt;
    return vsync - handover * refresh;
}

bool isMiss(double presented, double vsync) { return presented - vsync > PresentTuning::kMissSeconds; }

VsyncClock::VsyncClock(double phase, double period) : phase_(phase), period_(period > 0 ? period : kDefaultRefresh) {}

double VsyncClock::next(double now) {
    int64_t k = int64_t(std::ceil((now - phase_) / period_));
    // Called again before the vsync just given out, ceil yields the same index.
    if (k <= last_) k = last_ + 1;
    last_ = k;
    return phase_ + double(k) * period_;
}

}  // namespace kx::PresentTiming
