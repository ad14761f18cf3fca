// The generating half of FramePipeline: planning jobs on the ingest thread, the one
// worker thread that runs them, the thread that builds interpolators, and the estimate of
// how long a job takes.
#include "KxCore/GenerationJobs.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace kx {

namespace {
constexpr int64_t kLongestGapNormal = 4;  // up to kThreePhaseFPS: 5 intervals or more is a stall
constexpr int64_t kLongestGapHigh = 8;
constexpr const char *kWorkerName = "kx.framegen";
constexpr const char *kBuilderName = "kx.interp.build";
constexpr const char *kUnavailable = "unavailable";
}  // namespace

// The comparison is strict, so a rate of exactly kThreePhaseFPS still has the shorter limit: a gap
// of 5 is too long at 90 but is bridged at 120. Both plan() and planGeneration() ask here, which
// keeps the history reset and the empty plan in agreement.
bool gapTooLong(double outputFPS, int64_t n) {
    return n > (outputFPS > kThreePhaseFPS ? kLongestGapHigh : kLongestGapNormal);
}

GenerationPlan planGeneration(double outputFPS, int64_t n, bool threePhaseAvailable) {
    GenerationPlan plan;
    if (n < 2 || gapTooLong(outputFPS, n))
        return plan;
    // At high rates a gap of 2 or 3 still gets one frame, as does a longer one while the
    // three-phase interpolator is absent.
    const bool high = outputFPS > kThreePhaseFPS;
    const bool three = high && n >= 4 && threePhaseAvailable;
    plan.count = three ? kThreePhases.size() : kSinglePhase.size();
    for (size_t k = 0; k < plan.count; ++k) {
        const float p = three ? kThreePhases[k] : kSinglePhase[k];
        plan.phases[k] = p;
        // std::round takes halves away from zero. At 120 with n = 5 the three steps are 3.75, 2.5
        // and 1.25, rounded to 4, 3 and 1; with n = 3 the single frame gets 1.5, rounded to 2. The
        // lower bound of 1 keeps a frame from landing on the later frame's own target.
        plan.steps[k] = high ? std::max<int64_t>(1, int64_t(std::round(double(n) * (1.0 - double(p))))) : 1;
    }
    return plan;
}

// Turns the gap between previous_ and the new frame into at most one job. previous_ must be set.
// interpolator3_ is read here without locking although the builder replaces it under ingestLock_,
// so the caller has to hold that lock.
void FramePipeline::plan(const PixelBufferRef &buffer, double media, double target, double arrival) {
    const double fps = outputFPS_.load();
    const double interval = 1.0 / fps;
    // Rounding absorbs jitter in the media times: at 60, a distance of 0.0334 s is 2.004 intervals
    // and counts as 2.
    const int64_t n = int64_t(std::round((media - previous_->media) / interval));
    if (n < 2)
        return;
    // This comes before the generate_ check, so a stall asks for a history reset even while
    // generation is off.
    if (gapTooLong(fps, n)) {
        requestHistoryReset();
        return;
    }
    if (!generate_)
        return;
    lastInterpolationGap_ = arrival;
    const GenerationPlan p = planGeneration(fps, n, interpolator3_ != nullptr);
    // Phases ascend, so steps[0] is the largest and reaches the first generated frame. At 120 with
    // n = 4 it is 3 intervals, or 25 ms.
    hold_ = double(p.steps[0]) * interval;

    GenerationJob job;
    job.previous = previous_->buffer;
    job.current = buffer;
    job.count = p.count;
    // Each in-between frame is due on the output cadence before this frame. When the
    // timeline moved earlier between the two (frames that came late for a while, then one on
    // time), that can fall at or before the earlier frame, which would then be shown after the
    // picture that follows it: the frames are then spread by their phases between the two.
    const double earlier = previous_->target;
    // For example, with the earlier target at 10.000, this one at 10.010 and 120 per second, steps
    // 3, 2, 1 give about 9.985, 9.993 and 10.002. Two are too early, so all three are replaced by
    // 10.0025, 10.005 and 10.0075, which keeps them ordered and evenly spaced.
    bool between = true;
    for (size_t k = 0; k < p.count; ++k) {
        job.phases[k] = p.phases[k];
        job.targets[k] = target - double(p.steps[k]) * interval;
        between = between && job.targets[k] > earlier;
    }
    if (!between)
        for (size_t k = 0; k < p.count; ++k) job.targets[k] = earlier + double(p.phases[k]) * (target - earlier);
    job.target = job.targets[0];
    job.arrival = arrival;
    // An unset arrival, or one after this frame's, cannot serve as the start of the gap; the
    // generated frames then all take this frame's arrival. Otherwise arrivals of 1.000 and 1.040
    // give 1.010 at phase 0.25.
    const double earlierArrival =
        previous_->arrival > 0 && previous_->arrival <= arrival ? previous_->arrival : arrival;
    for (size_t k = 0; k < p.count; ++k)
        job.arrivals[k] = earlierArrival + double(p.phases[k]) * (arrival - earlierArrival);
    {
        std::lock_guard<std::mutex> guard(lock_);
        job.generation = generation_;
    }
    submit(std::move(job));
    // The next distinct frame is due n intervals on, at the same cadence.
    keepAwake_.expectJob(arrival + double(n) * interval);
}

// Reserves a pending slot under lock_ first and fills the ring under workLock_ afterwards, never
// holding both. The ring has no check of its own for being full and relies on kMaxPendingJobs.
// run() gives the slot back.
void FramePipeline::submit(GenerationJob &&job) {
    if (!interpolator_)
        return;
    bool refused;
    {
        std::lock_guard<std::mutex> guard(lock_);
        refused = pendingJobs_ >= kMaxPendingJobs;  // one running, one waiting
        if (!refused)
            pendingJobs_ += 1;
    }
    if (refused) {
        // A refused job counts as one failure, even when it would have produced three frames.
        stats_.update([](StatsSnapshot &s) { s.generatedFailed += 1; });
        return;
    }
    {
        std::lock_guard<std::mutex> guard(workLock_);
        jobs_[(jobsHead_ + jobsCount_) % jobs_.size()] = std::move(job);
        jobsCount_ += 1;
    }
    workWake_.notify_one();
}

void FramePipeline::recordInterpolation(double seconds) {
    std::lock_guard<std::mutex> guard(ingestLock_);
    // Once the ring is full this index equals recentHead_, so the oldest time is overwritten and
    // the head then moves past it.
    recentInterpolation_[(recentHead_ + recentCount_) % kJobTimes] = seconds;
    if (recentCount_ < kJobTimes)
        ++recentCount_;
    else
        recentHead_ = (recentHead_ + 1) % kJobTimes;
    sortScratch_.clear();
    for (size_t k = 0; k < recentCount_; ++k)
        sortScratch_.push_back(recentInterpolation_[(recentHead_ + k) % kJobTimes]);
    std::sort(sortScratch_.begin(), sortScratch_.end());
    const size_t n = sortScratch_.size();
    // The cap at n - 1 keeps the index valid for a quantile of 1. With a quantile of 0.5, four
    // times would pick index 2 of the sorted copy.
    interpolationEstimate_ =
        sortScratch_[std::min(n - 1, size_t(std::floor(kEstimateQuantile * double(n))))] + kEstimateMargin;
}

void FramePipeline::run(GenerationJob &job) {
    std::shared_ptr<FrameInterpolator> interpolator;
    {
        // The copied pointer keeps this interpolator alive if the builder publishes another during
        // the call, and ingestLock_ is free again before the slow work begins.
        std::lock_guard<std::mutex> guard(ingestLock_);
        interpolator = job.count == kThreePhases.size() ? interpolator3_ : interpolator_;
    }
    bool started = false;
    // Each return below goes through here. A path that skipped it would keep its pending slot
    // taken, and submit() would soon refuse every job. jobFinished() is paired with jobStarted(),
    // hence the flag.
    auto finish = [&] {
        if (started)
            keepAwake_.jobFinished();
        std::lock_guard<std::mutex> guard(lock_);
        pendingJobs_ -= 1;
    };
    if (!interpolator)
        return finish();
    bool stale;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stale = generation_ != job.generation;
    }
    if (stale)
        return finish();  // the stream was reset since planning
    const double s = Clock::now();
    // Lateness is judged by the first frame's target alone, so the whole job is dropped even if
    // its later frames could still be on time.
    if (s > job.target + kLateShare / outputFPS_.load()) {
        stats_.update([](StatsSnapshot &st) {
            st.generatedLate += 1;
            st.generatedFailed += 1;
        });
        return finish();
    }
    keepAwake_.jobStarted();
    started = true;
    std::array<PixelBufferRef, FrameInterpolator::kMaxFrames> outputs;
    const auto error = interpolator->interpolate(job.previous, job.current,
                                                 std::span<const float>(job.phases.data(), job.count),
                                                 std::span<PixelBufferRef>(outputs.data(), job.count));
    if (error) {
        stats_.update([](StatsSnapshot &st) { st.generatedFailed += 1; });
        return finish();
    }
    stats_.sample("conform", interpolator->lastConformMs());
    stats_.sample("process", interpolator->lastProcessMs());
    const double e = Clock::now();
    const double ms = (e - s) * 1000.0;
    for (size_t k = 0; k < job.count; ++k)
        stats_.generated(e, ms, job.targets[k] < e);
    // Only successful calls feed the estimate. This takes ingestLock_, so run() must not hold it
    // here.
    recordInterpolation(ms / 1000.0);

    bool current;
    {
        // The stream may have been reset during the call, so the generation is compared again.
        // Outputs of an old generation are counted in the statistics but not enqueued.
        std::lock_guard<std::mutex> guard(lock_);
        current = generation_ == job.generation;
        if (current) {
            latestGenerated_.clear();
            latestGenerated_.push_back(job.previous);
            // count / 2 is 0 for one frame and 1 for three, which is phase 0.5 in both cases.
            latestGenerated_.push_back(outputs[job.count / 2]);
            latestGenerated_.push_back(job.current);
        }
    }
    if (current)
        for (size_t k = 0; k < job.count; ++k)
            enqueue(outputs[k], job.targets[k], true, job.arrivals[k]);
    finish();
}

void FramePipeline::workerLoop() {
    pthread_setname_np(pthread_self(), kWorkerName);
    scheduleAsBatch();
    for (;;) {
        GenerationJob job;
        bool haveJob = false;
        {
            std::unique_lock<std::mutex> guard(workLock_);
            // historyResetSignal_ only wakes the thread; the request itself is
            // historyResetPending_, kept under ingestLock_. Stopping wins over queued jobs, which
            // are then left unrun.
            workWake_.wait(guard, [&] { return stopWorker_ || jobsCount_ > 0 || historyResetSignal_; });
            if (stopWorker_)
                return;
            historyResetSignal_ = false;
            if (jobsCount_ > 0) {
                job = std::move(jobs_[jobsHead_]);
                jobsHead_ = (jobsHead_ + 1) % jobs_.size();
                jobsCount_ -= 1;
                haveJob = true;
            }
        }
        // A history reset asked for by ingest is done here, never during a call.
        std::shared_ptr<FrameInterpolator> single;
        bool reset;
        {
            std::lock_guard<std::mutex> guard(ingestLock_);
            reset = std::exchange(historyResetPending_, false);
            single = interpolator_;
        }
        if (reset && single)
            single->resetHistory();
        if (haveJob)
            run(job);
    }
}

// interpolatorPending_ allows one request at a time. Like plan(), this reads state that the
// builder changes under ingestLock_, so the caller must hold it.
void FramePipeline::prepareInterpolator(int64_t width, int64_t height) {
    if ((interpolator_ && interpolator_->width() == width && interpolator_->height() == height) ||
        interpolatorPending_)
        return;
    interpolatorPending_ = true;
    {
        std::lock_guard<std::mutex> guard(buildLock_);
        creation_ = Creation{width, height, inferenceScale_, outputFPS_.load() > kThreePhaseFPS};
    }
    buildWake_.notify_one();
}

void FramePipeline::builderLoop() {
    pthread_setname_np(pthread_self(), kBuilderName);
    scheduleAsBatch();
    auto make = [&](const Creation &c, int64_t frames) -> std::shared_ptr<FrameInterpolator> {
        try {
            if (options_.makeInterpolator)
                return options_.makeInterpolator(c.width, c.height, c.scale, frames);
            return std::make_shared<FlowInterpolator>(c.width, c.height, c.scale, frames, options_.generationThreads.value_or(0));
        } catch (const std::exception &) {
            return nullptr;
        }
    };
    for (;;) {
        Creation c;
        {
            std::unique_lock<std::mutex> guard(buildLock_);
            buildWake_.wait(guard, [&] { return stopBuilder_ || creation_.has_value(); });
            if (stopBuilder_)
                return;
            c = *std::exchange(creation_, std::nullopt);
        }
        // No lock is held while building, so ingest and the worker carry on with the interpolators
        // they have.
        std::shared_ptr<FrameInterpolator> one = make(c, 1);
        std::shared_ptr<FrameInterpolator> three = c.three ? make(c, int64_t(kThreePhases.size())) : nullptr;
        bool published = false;
        {
            std::lock_guard<std::mutex> guard(ingestLock_);
            if (inferenceScale_ != c.scale || (outputFPS_.load() > kThreePhaseFPS) != c.three) {
                interpolatorPending_ = false;  // settings changed meanwhile: the next frame asks again
            } else {
                interpolator_ = one;
                interpolator3_ = three;
                // Staying true after a failure makes prepareInterpolator() return early from then
                // on. If only the three-phase one failed, planning falls back to the single phase.
                interpolatorPending_ = !one;  // a failed creation is final
                published = true;
            }
        }
        if (!published)
            continue;
        const std::string name = one ? one->engineName() : kUnavailable;
        const int64_t iw = one ? one->inferenceWidth() : 0, ih = one ? one->inferenceHeight() : 0;
        stats_.update([&](StatsSnapshot &s) {
            s.interpolator = name;
            s.inferenceWidth = iw;
            s.inferenceHeight = ih;
        });
    }
}

}  // namespace kx
