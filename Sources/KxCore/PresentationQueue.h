// The presentation queue: where the frame pipeline's received and generated frames meet the
// display. Frames wait in one list ordered by the display time at which each is due; the
// display-link thread takes out the frame for each coming refresh. The queue belongs to the
// frame pipeline and is guarded by the pipeline's lock, which the pipeline hands in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "KxCore/PixelBuffer.h"

namespace kx {

class PipelineStats;

// One queued frame.
struct ScheduledFrame {
    PixelBufferRef buffer;   // decoded or generated NV12 picture
    double target = 0;       // display time at which it is due (seconds, Clock::now() base)
    bool generated = false;  // an in-between frame
    double arrival = 0;      // arrival of the received frame (for a generated one: of the later neighbour)
    int64_t serial = 0;      // insertion number over the pipeline's life, first frame 1
};

class PresentationQueue {
public:
    static constexpr size_t kMaxEntries = 6;           // after an insertion, at normal output rates
    static constexpr size_t kMaxEntriesHighRate = 14;  // while the output rate is above kHighRateFPS
    static constexpr double kHighRateFPS = 90;
    static constexpr size_t kKeptOnOverflow = 2;       // the latest targets survive an overflow
    static constexpr double kLateShare = 0.25;         // head dropped when the next is due within this share of a refresh
    static constexpr double kOnCadenceShare = 0.6;     // present slack when exactly on the output cadence
    static constexpr double kCatchUpShare = 0.5;       // present slack when behind the cadence or fresh
    static constexpr double kOverdueShare = 0.9;       // early on the cadence, shown only when this overdue
    static constexpr double kMaxPresentLead = 0.05;    // seconds
    static constexpr double kLeadDecay = 0.995;        // weight of the old lead when it falls

    // `lock` is the pipeline's lock and guards all of the queue's state; `stats` receives the
    // drop counters, the depth and the "lead" samples (its lock is taken inside `lock`).
    PresentationQueue(std::mutex &lock, PipelineStats &stats, bool enhancement, double outputFPS);
    PresentationQueue(const PresentationQueue &) = delete;
    PresentationQueue &operator=(const PresentationQueue &) = delete;

    // Inserts a frame behind every frame due at or before `target`. A frame with a
    // non-finite target or arrival is refused (false). So is a generated frame due no later
    // than the frame last presented (its job finished after its successor was shown): showing
    // it would run the picture backwards; it is counted as dropped late. Takes `lock`. Called by the
    // pipeline's ingest (transport thread, ingest lock held) and its generation worker.
    bool enqueue(PixelBufferRef buffer, double target, bool generated, double arrival);

    // The frame to show at display time `vsync` on a display refreshing every
    // `refreshInterval` seconds, or nothing to keep the current picture. A non-finite vsync or
    // a refresh interval that is not positive and finite is refused: nothing is returned and
    // nothing changes. Takes `lock`. The display-link thread, once per refresh.
    std::optional<ScheduledFrame> dequeue(double vsync, double refreshInterval);

    // `lead`: seconds from now to the display time of the frame being chosen. Takes `lock`,
    // then records the raw lead as a "lead" sample after releasing it. The display-link
    // thread, at every refresh just before dequeue.
    void setPresentLead(double lead);

    // ---- For the pipeline, with `lock` already held.

    // Empties the queue and forgets the last presentation (a settings change or discontinuity).
    // Not counted as drops.
    void clearLocked();
    void setEnhancementLocked(bool on) { enhancement_ = on; }
    bool enhancementLocked() const { return enhancement_; }
    // Ignores a rate that is not positive and finite.
    void setOutputFPSLocked(double fps);
    double outputFPSLocked() const { return outputFPS_; }
    double presentLeadLocked() const { return presentLead_; }
    PixelBufferRef latestPresentedLocked() const { return latestPresented_; }
    size_t sizeLocked() const { return count_; }

private:
    static constexpr size_t kCapacity = kMaxEntriesHighRate + 1;

    void removeFront(size_t n);

    std::mutex &lock_;
    PipelineStats &stats_;
    // Fixed storage, sorted by target; so that no frame path allocates.
    std::array<ScheduledFrame, kCapacity> entries_;
    size_t count_ = 0;
    int64_t serial_ = 0;
    std::optional<double> lastPresentTick_;
    std::optional<double> lastPresentedTarget_;
    double presentLead_ = 0;
    PixelBufferRef latestPresented_;
    bool enhancement_;
    double outputFPS_;
};

}  // namespace kx
