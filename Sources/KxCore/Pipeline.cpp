/*
 * Turns arriving pictures into queued frames with display times. A distinct picture is placed at
 * its media time plus the lowest recent arrival offset plus a slowly adjusted delay, and the pair
 * it forms with the picture before it goes to plan for in-between frames. The ingest lock guards
 * the timeline; the pipeline lock guards the queue, the trace and the latest pictures. Calls that
 * change both sides release the pipeline lock before taking the ingest lock, and empty the offset
 * window so that the next distinct picture starts a new timeline.
 */
#include "KxCore/Pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/PixelUtil.h"

namespace kx {

namespace {
// Bad input is reported on stderr, a few times only.
constexpr int kMaxDropReports = 5;
}  // namespace

const char *toString(Pacing pacing) { return pacing == Pacing::responsive ? "responsive" : "smooth"; }

std::optional<Pacing> pacingFromString(std::string_view text) {
    if (text == "smooth")
        return Pacing::smooth;
    if (text == "responsive")
        return Pacing::responsive;
    return std::nullopt;
}

nlohmann::ordered_json FrameTraceRecord::toJSON() const {
    // A list of pairs that start with a string becomes a JSON object, and ordered_json keeps the
    // keys in this order.
    return {{"t_ms", tMs}, {"index", index}, {"distinct", distinct}, {"cut", cut},
            {"bytes", bytes}, {"score", score}, {"mad", mad}};
}

FramePipeline::FramePipeline(bool enhancement, double outputFPS, double inferenceScale, Options options)
    : options_(std::move(options)),
      keepAwake_(options_.keepAwake),
      queue_(lock_, stats_, enhancement, outputFPS),
      outputFPS_(outputFPS),
      inferenceScale_(inferenceScale),
      hold_(1.0 / 60.0) {
    // The offset window never exceeds kMaxOffsets entries, so the sort in ingest needs no
    // allocation per frame.
    sortScratch_.reserve(std::max(kMaxOffsets, kJobTimes));
    latestGenerated_.reserve(3);
    stats_.update([&](StatsSnapshot &s) {
        s.enhancement = enhancement;
        s.targetFPS = outputFPS;
    });
    // The threads start last, when every member they may touch has been constructed.
    worker_ = std::thread([this] { workerLoop(); });
    builder_ = std::thread([this] { builderLoop(); });
}

FramePipeline::~FramePipeline() {
    {
        // The flag is set under the mutex that goes with the condition variable, so the wake
        // cannot fall between a waiter's check and its sleep.
        std::lock_guard<std::mutex> guard(workLock_);
        stopWorker_ = true;
    }
    workWake_.notify_all();
    {
        std::lock_guard<std::mutex> guard(buildLock_);
        stopBuilder_ = true;
    }
    buildWake_.notify_all();
    worker_.join();
    builder_.join();
    onVerdict = nullptr;
}

void FramePipeline::enqueue(const PixelBufferRef &buffer, double target, bool generated, double arrival) {
    queue_.enqueue(buffer, target, generated, arrival);
}

void FramePipeline::ingest(const PixelBufferRef &buffer, const FrameContext &context) {
    const double a = context.arrival, f = context.streamFPS;
    const int64_t i = context.index;
    // Written as !(f > 0) so that NaN fails too; a zero rate would otherwise reach the divisions
    // by f below.
    if (!buffer || !(f > 0) || !std::isfinite(f) || !std::isfinite(a)) {
        static std::atomic<int> reports{0};
        if (reports.fetch_add(1) < kMaxDropReports)
            std::fprintf(stderr, "FramePipeline: frame %lld dropped (%s)\n", static_cast<long long>(i),
                         buffer ? "stream rate or arrival not usable" : "no picture");
        return;
    }
    // Held to the end of the call, onVerdict included: a callback that calls presentationDelay,
    // hold or a setter taking this lock would deadlock.
    std::lock_guard<std::mutex> ingestGuard(ingestLock_);

    const double t0 = Clock::now();
    const FrameVerdict verdict = detector_.classify(*buffer);
    stats_.sample("cadence", (Clock::now() - t0) * 1000.0);
    stats_.received(a, verdict.distinct, 1.0 / f);
    probe_.frame(a, verdict.distinct,
                 verdict.difference ? std::optional<double>(verdict.difference->mad) : std::nullopt);
    if (onVerdict)
        onVerdict(i, verdict);

    bool enhancement;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Once the ring is full this slot is the oldest record. With 600 records and the head at
        // 0, slot 0 is overwritten and the head moves to 1, which keeps the order oldest first.
        FrameTraceRecord &r = traceRing_[(traceHead_ + traceCount_) % kTraceRecords];
        r.tMs = std::round(a * 1000.0);
        r.index = i;
        r.distinct = verdict.distinct;
        r.cut = verdict.sceneCut;
        r.bytes = context.encodedBytes;
        r.score = verdict.difference ? double(verdict.difference->maxTile) : -1.0;
        r.mad = verdict.difference ? double(verdict.difference->mad) : -1.0;
        if (traceCount_ < kTraceRecords)
            ++traceCount_;
        else
            traceHead_ = (traceHead_ + 1) % kTraceRecords;
        latestSource_ = buffer;
        enhancement = queue_.enhancementLocked();
    }
    const int64_t w = buffer->width(), h = buffer->height();
    const CadencePattern pattern = detector_.pattern();
    const double threshold = detector_.threshold();
    stats_.update([&](StatsSnapshot &s) {
        s.width = w;
        s.height = h;
        s.cadencePattern = toString(pattern);
        s.cadenceThreshold = threshold;
    });

    if (!enhancement) {
        // Without enhancement the frame is due at its arrival, with no delay added, and the
        // timeline below is left untouched.
        enqueue(buffer, afterLastReceived(a), false, a);
        return;
    }
    prepareInterpolator(w, h);

    // Repeats return before the timeline code, so they add no offset and do not replace previous_.
    if (!verdict.distinct) {
        // A frozen picture is refreshed a few times a second, no more.
        if (a - lastRealEnqueue_ > kRepeatRefresh) {
            lastRealEnqueue_ = a;
            enqueue(buffer, afterLastReceived(a + delay_), false, a);
        }
        return;
    }

    // Timeline: media time of this frame and how late it arrived on that timeline.
    const double m = double(i) / f;
    // Constant while delivery is even, larger when a frame is late. Frame 120 at 60 frames a
    // second has m = 2.0; arriving at 10.015 it gives 8.015.
    const double o = a - m;
    bool reset = false;
    if (offsetsCount_ > 0) {
        double lowest = INFINITY;
        for (size_t k = 0; k < offsetsCount_; ++k)
            lowest = std::min(lowest, offsets_[(offsetsHead_ + k) % kMaxOffsets].offset);
        // An offset more than 0.12 s from the window's lowest, or an index that does not grow,
        // means the old offsets no longer describe this stream.
        reset = std::fabs(o - lowest) > kTimelineJump || (previous_ && previous_->index >= i);
    } else {
        reset = true;
    }
    if (reset) {
        offsetsCount_ = 0;
        previous_.reset();
        // Makes the allowance below count at once, so the delay set by this reset already has room
        // for generation instead of climbing to it by 2 ms a frame.
        if (pattern != CadencePattern::native)
            lastInterpolationGap_ = a;
        stats_.update([](StatsSnapshot &s) { s.timelineResets += 1; });
    }

    if (offsetsCount_ == kMaxOffsets) {  // a stream far above 300 frames a second
        offsetsHead_ = (offsetsHead_ + 1) % kMaxOffsets;
        --offsetsCount_;
    }
    offsets_[(offsetsHead_ + offsetsCount_) % kMaxOffsets] = {a, o};
    ++offsetsCount_;
    // The entry just added has arrival a and cannot expire, so the window keeps at least one entry
    // and lowest stays finite.
    while (offsetsCount_ > 0 && offsets_[offsetsHead_].arrival < a - kOffsetWindowSeconds) {
        offsetsHead_ = (offsetsHead_ + 1) % kMaxOffsets;
        --offsetsCount_;
    }
    // Searched again because entries were added and expired. The quickest delivery in the window
    // is the baseline, so no lateness is negative.
    double lowest = INFINITY;
    for (size_t k = 0; k < offsetsCount_; ++k)
        lowest = std::min(lowest, offsets_[(offsetsHead_ + k) % kMaxOffsets].offset);
    stats_.sample("jitter", (o - lowest) * 1000.0);

    // Jitter margin: the chosen share of the lateness in the window.
    sortScratch_.clear();
    for (size_t k = 0; k < offsetsCount_; ++k)
        sortScratch_.push_back(offsets_[(offsetsHead_ + k) % kMaxOffsets].offset - lowest);
    std::sort(sortScratch_.begin(), sortScratch_.end());
    const bool responsive = pacing_ == Pacing::responsive;
    const double q = responsive ? kResponsiveQuantile : kSmoothQuantile;
    const size_t n = sortScratch_.size();
    // With 90 entries, smooth takes index floor(85.5) = 85 of the sorted lateness and responsive
    // takes index 45.
    const double v = sortScratch_[std::min(n - 1, size_t(std::floor(q * double(n))))];
    // A lateness of 0.4 ms is raised to 1 ms; one of 30 ms is cut to 25 ms when smooth and 8 ms
    // when responsive.
    const double margin = v < kMinMargin ? kMinMargin : std::min(v, responsive ? kResponsiveCap : kSmoothCap);

    double presentLead;
    {
        std::lock_guard<std::mutex> guard(lock_);
        presentLead = queue_.presentLeadLocked();
    }
    // Room for one output interval plus the estimated job time, kept for a second after the last
    // gap. At 60 frames a second with the initial estimate it is 16.7 + 12 = 28.7 ms.
    const double allowance = a - lastInterpolationGap_ < kGenerationAllowance ? hold_ + interpolationEstimate_ : 0.0;
    const double wanted = presentLead + margin + allowance + kDelayBase;
    if (reset) {
        delay_ = wanted;
    } else {
        const double d = wanted - delay_;
        // Limits the change per distinct frame: a shortfall of 10 ms adds 2 ms, an excess of 4 ms
        // removes 0.5 ms, and an excess of 0.3 ms is removed whole. The slow fall keeps successive
        // targets from bunching up.
        delay_ += d >= -kDelayFall ? std::min(d, kDelayRise) : -kDelayFall;
    }
    // With m = 2.0, lowest = 8.010 and a delay of 30 ms the frame is due at 10.040, however late
    // it arrived itself.
    const double target = afterLastReceived(m + lowest + delay_);

    // Nothing is generated across a cut, but the new picture still becomes previous_, so the next
    // pair starts inside the new scene.
    if (verdict.sceneCut) {
        stats_.update([](StatsSnapshot &s) { s.sceneCuts += 1; });
        requestHistoryReset();
    } else if (previous_) {
        // Must come before previous_ is overwritten below, while it still holds the earlier
        // picture of the pair.
        plan(buffer, m, target, a);
    }
    lastRealEnqueue_ = a;
    enqueue(buffer, target, false, a);
    previous_ = Previous{buffer, m, target, i, a};
    const double delayMs = delay_ * 1000.0, marginMs = margin * 1000.0;
    stats_.update([&](StatsSnapshot &s) {
        s.targetDelayMs = delayMs;
        s.jitterMarginMs = marginMs;
    });
}

void FramePipeline::requestHistoryReset() {
    // Without an interpolator there is no cache to drop.
    if (!interpolator_)
        return;
    // The worker may be inside the interpolator right now: it drops the cache itself.
    historyResetPending_ = true;
    {
        std::lock_guard<std::mutex> guard(workLock_);
        historyResetSignal_ = true;
    }
    workWake_.notify_one();
}

// Changes state, so call it once per frame that is really queued. After a target of 10.040000, one
// of 10.039500 becomes 10.040001. The initial -INFINITY lets any finite target through.
double FramePipeline::afterLastReceived(double target) {
    if (target <= lastReceivedTarget_) target = lastReceivedTarget_ + kReceivedSpacing;
    lastReceivedTarget_ = target;
    return target;
}

// Takes the ingest lock itself, so the caller must not hold it. delay_ keeps its old value here;
// ingest replaces it when it finds the window empty. Clearing lastReceivedTarget_ lets the new
// timeline begin earlier than the old one ended.
void FramePipeline::resetTimeline(bool countReset) {
    {
        std::lock_guard<std::mutex> guard(ingestLock_);
        offsetsCount_ = 0;
        previous_.reset();
        lastReceivedTarget_ = -INFINITY;
        requestHistoryReset();
    }
    if (countReset)
        stats_.update([](StatsSnapshot &s) { s.timelineResets += 1; });
}

void FramePipeline::setEnhancement(bool on) {
    bool changed;
    {
        std::lock_guard<std::mutex> guard(lock_);
        changed = queue_.enhancementLocked() != on;
        queue_.setEnhancementLocked(on);
        // Setting the same value again leaves the queued frames and the timeline alone.
        if (changed) {
            queue_.clearLocked();
            generation_ += 1;
        }
    }
    if (changed)
        resetTimeline(false);
    stats_.update([&](StatsSnapshot &s) { s.enhancement = on; });
}

void FramePipeline::setGeneration(bool on) {
    {
        std::lock_guard<std::mutex> guard(ingestLock_);
        generate_ = on;
    }
    stats_.update([&](StatsSnapshot &s) { s.generation = on; });
}

void FramePipeline::setGenerationSpeed(GenerationSpeed speed) {
    keepAwake_.setMode(speed);
    {
        std::lock_guard<std::mutex> guard(ingestLock_);
        // Forgets the job times measured at the old speed; interpolationEstimate_ itself is left
        // as it is.
        recentCount_ = 0;
    }
    stats_.update([&](StatsSnapshot &s) { s.generationSpeed = toString(speed); });
}

void FramePipeline::setPacing(Pacing pacing) {
    {
        std::lock_guard<std::mutex> guard(ingestLock_);
        pacing_ = pacing;
    }
    stats_.update([&](StatsSnapshot &s) { s.pacing = toString(pacing); });
}

void FramePipeline::setInferenceScale(double scale) {
    std::lock_guard<std::mutex> guard(ingestLock_);
    inferenceScale_ = scale;
    // Both were built for the old scale. ingest calls prepareInterpolator for frames that arrive
    // with enhancement on.
    interpolator_.reset();
    interpolator3_.reset();
    recentCount_ = 0;
}

void FramePipeline::setOutputFPS(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) {
        std::fprintf(stderr, "FramePipeline: output rate %g ignored\n", fps);
        return;
    }
    {
        // The two locks are taken one after the other, not nested, because the lock order puts the
        // ingest lock first.
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clearLocked();
        queue_.setOutputFPSLocked(fps);
        generation_ += 1;
    }
    {
        std::lock_guard<std::mutex> guard(ingestLock_);
        outputFPS_.store(fps);
        // The delay allowance contains this interval: going from 60 to 120 frames a second shrinks
        // it from 16.7 to 8.3 ms. The emptied window makes the next distinct frame adopt the new
        // delay in one step.
        hold_ = 1.0 / fps;
        interpolator_.reset();
        interpolator3_.reset();
        recentCount_ = 0;
        offsetsCount_ = 0;
        previous_.reset();
        lastReceivedTarget_ = -INFINITY;
    }
    stats_.update([&](StatsSnapshot &s) { s.targetFPS = fps; });
}

void FramePipeline::discontinuity() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.clearLocked();
        generation_ += 1;
    }
    {
        // This scope must close before resetTimeline, which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(ingestLock_);
        detector_.reset();
    }
    resetTimeline(true);
}

bool FramePipeline::isEnhancementOn() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.enhancementLocked();
}

PixelBufferRef FramePipeline::latestSource() {
    std::lock_guard<std::mutex> guard(lock_);
    return latestSource_;
}

PixelBufferRef FramePipeline::latestPresented() {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.latestPresentedLocked();
}

std::vector<PixelBufferRef> FramePipeline::latestGenerated() {
    std::lock_guard<std::mutex> guard(lock_);
    return latestGenerated_;
}

std::vector<FrameTraceRecord> FramePipeline::trace() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<FrameTraceRecord> out;
    out.reserve(traceCount_);
    for (size_t k = 0; k < traceCount_; ++k)
        out.push_back(traceRing_[(traceHead_ + k) % kTraceRecords]);
    return out;
}

double FramePipeline::presentationDelay() {
    // Waits for a frame being ingested to finish, as do the two accessors after it.
    std::lock_guard<std::mutex> guard(ingestLock_);
    return delay_;
}

double FramePipeline::hold() {
    std::lock_guard<std::mutex> guard(ingestLock_);
    return hold_;
}

double FramePipeline::interpolationEstimate() {
    std::lock_guard<std::mutex> guard(ingestLock_);
    return interpolationEstimate_;
}

int64_t FramePipeline::pendingJobs() {
    std::lock_guard<std::mutex> guard(lock_);
    return pendingJobs_;
}

}  // namespace kx
