/*
 * Keeps the presentation settings as atomics that may hold any number and brings them into range
 * at each read. The late-frame counts sit under a mutex instead, because the two change together.
 * When a window fills with too many misses, its verdict lowers chooseAfter, which later reads pick
 * up.
 */
#include "PresentTuning.h"

#include <algorithm>
#include <cmath>

namespace kx {

std::atomic<double> PresentTuning::ahead{PresentTuning::kDefaultAhead};
std::atomic<double> PresentTuning::chooseAfter{PresentTuning::kDefaultChooseAfter};
std::atomic<bool> PresentTuning::sharpScaling{true};
std::atomic<double> PresentTuning::handover{PresentTuning::kDefaultHandover};
std::mutex PresentTuning::lock_;
PresentTuning::Counters PresentTuning::counters_;

namespace {
double clampOr(double v, double lo, double hi, double fallback) {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}
}  // namespace

double PresentTuning::aheadInUse() { return clampOr(ahead.load(), 0, kMaxAhead, kDefaultAhead); }

double PresentTuning::chooseAfterInUse() { return clampOr(chooseAfter.load(), 0, 1, kDefaultChooseAfter); }

// With ahead at 1, the default 1.3 comes back as 1.
double PresentTuning::handoverInUse() {
    const double h = handover.load();
    const double a = aheadInUse();
    // Below zero only "at once" matters; the upper bound keeps the hand-over after the choice.
    return std::isfinite(h) ? std::min(h, a) : std::min(kDefaultHandover, a);
}

bool PresentTuning::countPresentation(bool late) {
    std::lock_guard<std::mutex> guard(lock_);
    counters_.presented += 1;
    if (late) counters_.misses += 1;
    if (counters_.presented < kWindow) return false;
    bool stepped = false;
    if (counters_.misses > kMaxMisses) {
        // The exchange needs the raw value, as the clamped one would not match: a stored 7 counts
        // as 1 and steps to 0.9.
        double seen = chooseAfter.load();
        const double current = clampOr(seen, 0, 1, kDefaultChooseAfter);
        if (current > 0) {
            // A value written meanwhile by the model, a picker or the control channel wins.
            stepped = chooseAfter.compare_exchange_strong(seen, std::max(current - kChooseStep, 0.0));
        }
    }
    // Every full window starts afresh, stepped or not, so misses don't carry over.
    counters_ = {};
    return stepped;
}

PresentTuning::Counters PresentTuning::counters() {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

void PresentTuning::reset() {
    ahead = kDefaultAhead;
    chooseAfter = kDefaultChooseAfter;
    sharpScaling = true;
    handover = kDefaultHandover;
    std::lock_guard<std::mutex> guard(lock_);
    counters_ = {};
}

}  // namespace kx
