/*
 * Holds frames sorted by due time and decides at each display refresh whether the head is shown,
 * kept waiting or dropped. enqueue inserts in order and trims an overfull queue; dequeue first
 * sheds late heads, then tests the new head against the time since the last presentation. Both
 * share the entries and the last presented target under the pipeline's lock, and report drops to
 * the statistics while holding it. Methods ending in Locked, and removeFront, rely on the caller
 * holding that lock.
 */
#include "KxCore/PresentationQueue.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "KxCore/Stats.h"

namespace kx {

namespace {
constexpr double kDefaultOutputFPS = 60;

bool usableRate(double fps) { return std::isfinite(fps) && fps > 0; }
}  // namespace

PresentationQueue::PresentationQueue(std::mutex &lock, PipelineStats &stats, bool enhancement, double outputFPS)
    : lock_(lock), stats_(stats), enhancement_(enhancement),
      outputFPS_(usableRate(outputFPS) ? outputFPS : kDefaultOutputFPS) {}

// Shifts the survivors down to index 0 and blanks the vacated slots, so that dropped pictures are
// released now and not when a slot is next written.
void PresentationQueue::removeFront(size_t n) {
    n = std::min(n, count_);
    std::move(entries_.begin() + ptrdiff_t(n), entries_.begin() + ptrdiff_t(count_), entries_.begin());
    for (size_t i = count_ - n; i < count_; i++) entries_[i] = ScheduledFrame{};  // release the pictures
    count_ -= n;
}

bool PresentationQueue::enqueue(PixelBufferRef buffer, double target, bool generated, double arrival) {
    // A frame without a usable time could never be ordered or judged.
    if (!std::isfinite(target) || !std::isfinite(arrival)) return false;
    std::lock_guard<std::mutex> guard(lock_);
    // An equal target counts as late too. After clearLocked there is no last target, so nothing is
    // refused here.
    if (generated && lastPresentedTarget_ && target <= *lastPresentedTarget_) {
        stats_.update([](StatsSnapshot &s) { s.droppedLate += 1; });
        return false;
    }
    serial_ += 1;
    size_t at = 0;
    while (at < count_ && entries_[at].target <= target) at++;
    // The bound below keeps count_ < kCapacity before every insertion.
    std::move_backward(entries_.begin() + ptrdiff_t(at), entries_.begin() + ptrdiff_t(count_),
                       entries_.begin() + ptrdiff_t(count_ + 1));
    entries_[at] = ScheduledFrame{std::move(buffer), target, generated, arrival, serial_};
    count_ += 1;
    const size_t bound = outputFPS_ > kHighRateFPS ? kMaxEntriesHighRate : kMaxEntries;
    if (count_ > bound) {
        // An overflow cuts down to the latest two at once: a seventh entry at a normal rate drops
        // five. The new frame may be among them if its target is early, and enqueue still returns
        // true.
        const size_t dropped = count_ - kKeptOnOverflow;
        removeFront(dropped);
        stats_.update([&](StatsSnapshot &s) { s.droppedOverflow += int64_t(dropped); });
    }
    return true;
}

std::optional<ScheduledFrame> PresentationQueue::dequeue(double vsync, double refreshInterval) {
    const double interval = refreshInterval;
    if (!std::isfinite(vsync) || !std::isfinite(interval) || !(interval > 0)) return std::nullopt;
    std::lock_guard<std::mutex> guard(lock_);

    // A frame is late only once the frame behind it is due; a lone frame is never dropped.
    size_t late = 0;
    while (count_ - late >= 2 && entries_[late + 1].target <= vsync + kLateShare * interval) late++;
    if (late > 0) removeFront(late);

    // Taken after the late drops but before the head leaves, so a frame handed out by this call is
    // still counted.
    const int64_t depth = int64_t(count_);
    if (count_ == 0) {
        stats_.update([&](StatsSnapshot &s) {
            s.droppedLate += int64_t(late);
            s.queueDepth = 0;
        });
        return std::nullopt;
    }

    // With enhancement on, 60 output frames per second on a 120 Hz display give a cadence of 2.
    // The max keeps it at 1 when the display is slower than the output rate.
    const ScheduledFrame &head = entries_[0];
    // Refreshes per output frame; std::round rounds halves away from zero. Kept as doubles so
    // that no quotient, however large, overflows an integer.
    const double cadence = enhancement_ ? std::max(1.0, std::round((1.0 / outputFPS_) / interval)) : 1.0;
    bool present;
    if (!lastPresentTick_) {
        present = head.target <= vsync + kCatchUpShare * interval;
    } else {
        // Whole refreshes since the last presentation; rounding absorbs small jitter in vsync. At
        // 60 Hz the head may be due up to 10 ms after vsync when on the cadence, and 8.3 ms when
        // behind it.
        const double refreshes = std::round((vsync - *lastPresentTick_) / interval);
        if (refreshes == cadence) {
            present = head.target <= vsync + kOnCadenceShare * interval;
        } else if (refreshes > cadence) {
            present = head.target <= vsync + kCatchUpShare * interval;
        } else {
            // Ahead of the cadence the head waits unless it is well overdue. Needing at least one
            // refresh stops a second frame from going out for the same tick.
            present = refreshes >= 1 && vsync - head.target > kOverdueShare * interval;
        }
    }
    stats_.update([&](StatsSnapshot &s) {
        s.droppedLate += int64_t(late);
        s.queueDepth = depth;
    });
    if (!present) return std::nullopt;

    std::optional<ScheduledFrame> out(std::move(entries_[0]));
    removeFront(1);
    lastPresentTick_ = vsync;
    lastPresentedTarget_ = out->target;
    latestPresented_ = out->buffer;
    return out;
}

void PresentationQueue::setPresentLead(double lead) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        const double bounded = std::isnan(lead) ? 0.0 : std::clamp(lead, 0.0, kMaxPresentLead);
        // A rise is taken at once, a fall slowly: from 0.020 towards 0.010 the first step gives
        // 0.01995.
        if (presentLead_ < bounded) {
            presentLead_ = bounded;
        } else {
            presentLead_ = kLeadDecay * presentLead_ + (1.0 - kLeadDecay) * bounded;
        }
    }
    // The raw lead; a non-finite one is refused by the statistics.
    stats_.sample("lead", lead * 1000.0);
}

// The serial, the present lead and the latest presented picture survive. With no last tick, the
// next dequeue judges its head as a first frame.
void PresentationQueue::clearLocked() {
    removeFront(count_);
    lastPresentTick_.reset();
    lastPresentedTarget_.reset();
}

void PresentationQueue::setOutputFPSLocked(double fps) {
    if (usableRate(fps)) outputFPS_ = fps;
}

}  // namespace kx
