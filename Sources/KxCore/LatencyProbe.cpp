/*
 * Times how long after arming a picture change arrives and is shown. arm() or armMotion() stores
 * the start, frame() the arrival of the first picture that qualifies, and shown() the first
 * presentation that follows from it. wait() polls for that presentation, converts the times to
 * milliseconds and disarms, so each measurement needs its own arming. The threads meet only in the
 * state under lock_.
 */
#include "KxCore/LatencyProbe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "KxCore/PixelUtil.h"

namespace kx {

double LatencyProbe::stillFor() {
    std::lock_guard<std::mutex> guard(lock_);
    return pictureSeen_ ? Clock::now() - lastChange_ : 0.0;
}

void LatencyProbe::restart() {
    std::lock_guard<std::mutex> guard(lock_);
    pictureSeen_ = false;
}

void LatencyProbe::arm() {
    std::lock_guard<std::mutex> guard(lock_);
    const double now = Clock::now();
    armedAt_ = now;
    stillBefore_ = now - lastChange_;
    // shown() fills shownAt_ only while it is empty, so a leftover would block the new time and
    // end wait() at once.
    changedArrival_.reset();
    shownAt_.reset();
}

bool LatencyProbe::armMotion() {
    std::lock_guard<std::mutex> guard(lock_);
    if (motionCount_ < kMinMotionSamples) return false;
    std::array<double, kMotionHistory> sorted = recentMotion_;
    std::sort(sorted.begin(), sorted.begin() + ptrdiff_t(motionCount_));
    // Only the first motionCount_ entries are samples, hence the partial sort; with 12 of them
    // this takes the seventh smallest.
    motionBaseline_ = sorted[motionCount_ / 2];
    const double largest = sorted[motionCount_ - 1];
    if (largest >= kMaxMotion) return false;
    // With a median of 1 and a largest difference of 1.5, this is max(4, 4.5) = 4.5.
    motionThreshold_ = std::max(motionBaseline_ + kMotionMargin, kMotionFactor * largest);
    armedAt_ = Clock::now();
    stillBefore_ = 0;
    changedArrival_.reset();
    shownAt_.reset();
    return true;
}

void LatencyProbe::frame(double arrival, bool distinct, std::optional<double> mad) {
    if (!distinct) return;  // repeated pictures are ignored entirely
    if (!std::isfinite(arrival)) return;
    // A non-finite difference would poison the sort of armMotion.
    if (mad && !std::isfinite(*mad)) mad.reset();
    std::lock_guard<std::mutex> guard(lock_);
    pictureSeen_ = true;
    // While armed on motion, a new picture neither joins the history nor moves lastChange_.
    if (motionThreshold_ && armedAt_) {
        if (!changedArrival_ && arrival >= *armedAt_ && mad && *mad > *motionThreshold_) changedArrival_ = arrival;
        return;
    }
    if (mad) {
        if (motionCount_ == kMotionHistory) {
            std::move(recentMotion_.begin() + 1, recentMotion_.end(), recentMotion_.begin());
            motionCount_ -= 1;
        }
        recentMotion_[motionCount_++] = *mad;
    }
    if (!armedAt_ || changedArrival_) {
        lastChange_ = arrival;
    } else if (arrival >= *armedAt_) {
        changedArrival_ = arrival;  // the first new picture after arming is the change
    }
}

void LatencyProbe::shown(double arrival, double at) {
    if (!std::isfinite(arrival) || !std::isfinite(at)) return;
    std::lock_guard<std::mutex> guard(lock_);
    // A later frame counts too, so a changed frame that never reaches the display still leads to a
    // time.
    if (!shownAt_ && changedArrival_ && arrival >= *changedArrival_) shownAt_ = at;
}

LatencyProbe::Result LatencyProbe::wait(double timeout, const std::function<bool()> &stop) {
    const double deadline = Clock::now() + (std::isfinite(timeout) ? timeout : 0.0);
    // `stop` runs without the lock, so it may call the probe's own methods without deadlock.
    while (Clock::now() < deadline && !(stop && stop())) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Unarmed, nothing can arrive; a shown time of an earlier measurement is no answer.
            if (!armedAt_ || shownAt_) break;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
    }
    std::lock_guard<std::mutex> guard(lock_);
    Result result;
    if (armedAt_) {
        // Only a measurement of this arming is reported: never times of an earlier one, never
        // differences against the clock's origin.
        if (changedArrival_) result.decodedMs = (*changedArrival_ - *armedAt_) * 1000.0;
        if (shownAt_) result.displayedMs = (*shownAt_ - *armedAt_) * 1000.0;
        result.stillBeforeMs = stillBefore_ * 1000.0;
    }
    armedAt_.reset();
    // Stillness is counted from here, even when no change came, so the measured change does not
    // enter the next stillFor().
    lastChange_ = Clock::now();
    motionThreshold_.reset();
    // The history starts over: armMotion() fails until kMinMotionSamples new differences have come
    // in.
    motionCount_ = 0;
    return result;
}

double LatencyProbe::motionBaseline() {
    std::lock_guard<std::mutex> guard(lock_);
    return motionBaseline_;
}

}  // namespace kx
