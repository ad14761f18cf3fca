// The frame pipeline: every decoded picture is classified (new picture or repeat, scene
// cut), placed on a smooth media timeline with a jitter-based presentation delay and queued
// for the display; between two distinct pictures it plans generated in-between frames that
// one worker thread produces and queues too. The display takes frames out per refresh.
//
// Threads: ingest runs on the engine's transport thread; the generation worker and the
// interpolator builder are threads of the pipeline; dequeue/setPresentLead run on the
// display-link thread; settings, discontinuity and the accessors on the main thread or
// control-channel client threads. Lock order: ingest lock, then pipeline lock, then the
// statistics or keep-awake lock.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxCore/Cadence.h"
#include "KxCore/Decoder.h"
#include "KxCore/GenerationJobs.h"
#include "KxCore/Interpolator.h"
#include "KxCore/KeepAwake.h"
#include "KxCore/LatencyProbe.h"
#include "KxCore/PresentationQueue.h"
#include "KxCore/Stats.h"

namespace kx {

enum class Pacing { smooth, responsive };

const char *toString(Pacing pacing);
// Exactly "smooth" or "responsive".
std::optional<Pacing> pacingFromString(std::string_view text);

// One entry of the trace ring. JSON keys: "t_ms", "index", "distinct", "cut", "bytes",
// "score", "mad".
struct FrameTraceRecord {
    double tMs = 0;     // arrival, milliseconds, rounded to a whole number
    int64_t index = 0;
    bool distinct = false;
    bool cut = false;
    int64_t bytes = 0;
    double score = -1;  // the verdict's maxTile difference, -1 without a difference
    double mad = -1;

    nlohmann::ordered_json toJSON() const;
};

class FramePipeline {
public:
    // Builds an interpolator for a stream of width x height at the given inference scale
    // making `frames` pictures per call; throws (any exception) when it cannot.
    using InterpolatorFactory =
        std::function<std::unique_ptr<FrameInterpolator>(int64_t width, int64_t height, double scale, int64_t frames)>;

    struct Options {
        InterpolatorFactory makeInterpolator;  // FlowInterpolator when empty
        // Threads of each FlowInterpolator's pool, the generation worker counted; absent or 0
        // for the cores less one.
        std::optional<int> generationThreads;
        GPUKeepAwake::Options keepAwake;
    };

    static constexpr double kOffsetWindowSeconds = 1.5;
    static constexpr size_t kMaxOffsets = 512;           // bounds the window at any stream rate
    static constexpr double kTimelineJump = 0.12;        // offset jump that restarts the timeline
    static constexpr double kRepeatRefresh = 0.25;       // a repeat is shown when nothing came for this long
    static constexpr double kMinMargin = 0.001;
    static constexpr double kSmoothQuantile = 0.95;
    static constexpr double kSmoothCap = 0.025;
    static constexpr double kResponsiveQuantile = 0.5;
    static constexpr double kResponsiveCap = 0.008;
    static constexpr double kDelayBase = 0.002;
    static constexpr double kDelayRise = 0.002;          // per distinct frame
    static constexpr double kDelayFall = 0.0005;
    // A received frame is due at least this long after the one received before it.
    static constexpr double kReceivedSpacing = 1e-6;
    static constexpr double kGenerationAllowance = 1.0;  // seconds the job allowance stays in the delay
    static constexpr size_t kTraceRecords = 600;
    static constexpr int64_t kMaxPendingJobs = 2;
    static constexpr size_t kJobTimes = 60;
    static constexpr double kEstimateQuantile = 0.95;
    static constexpr double kEstimateMargin = 0.0015;
    static constexpr double kInitialEstimate = 0.012;
    static constexpr double kLateShare = 0.5;            // of an output interval, at job start

    // Starts the generation worker and the interpolator builder. The player model creates one
    // pipeline with (true, 60, 1).
    FramePipeline(bool enhancement, double outputFPS, double inferenceScale, Options options = {});
    // Stops and joins both threads; a running job finishes first.
    ~FramePipeline();
    FramePipeline(const FramePipeline &) = delete;
    FramePipeline &operator=(const FramePipeline &) = delete;

    // The whole per-frame path. A null picture or a stream rate that is not positive and
    // finite is dropped (and counted as a decode error). The engine's transport thread.
    void ingest(const PixelBufferRef &buffer, const FrameContext &context);

    // Settings. Main thread or control-channel client threads.
    void setEnhancement(bool on);
    void setGeneration(bool on);
    void setGenerationSpeed(GenerationSpeed speed);
    void setPacing(Pacing pacing);
    void setInferenceScale(double scale);
    // A rate that is not positive and finite is ignored.
    void setOutputFPS(double fps);
    // Forgets everything about the current stream. Main thread (session start and teardown).
    void discontinuity();

    PipelineStats &stats() { return stats_; }
    LatencyProbe &probe() { return probe_; }
    // Called with every frame's index and verdict on the ingest thread; set before the first
    // ingest.
    std::function<void(int64_t, const FrameVerdict &)> onVerdict;

    // Under the pipeline lock. Any thread.
    bool isEnhancementOn();
    PixelBufferRef latestSource();
    PixelBufferRef latestPresented();
    // [previous, middle generated frame, current] of the last finished job, or empty.
    std::vector<PixelBufferRef> latestGenerated();
    // The trace ring, oldest first.
    std::vector<FrameTraceRecord> trace();

    // The presentation queue. The display-link thread, once per refresh.
    std::optional<ScheduledFrame> dequeue(double vsync, double refreshInterval) {
        return queue_.dequeue(vsync, refreshInterval);
    }
    void setPresentLead(double lead) { queue_.setPresentLead(lead); }

    // State for diagnostics and tests. Any thread.
    double presentationDelay();
    double hold();
    double interpolationEstimate();
    int64_t pendingJobs();
    double outputFPS() const { return outputFPS_.load(); }
    GPUKeepAwake &keepAwake() { return keepAwake_; }

private:
    struct Previous {
        PixelBufferRef buffer;
        double media = 0;
        double target = 0;
        int64_t index = 0;
        double arrival = 0;
    };
    struct Offset {
        double arrival;
        double offset;
    };
    struct Creation {
        int64_t width = 0, height = 0;
        double scale = 1;
        bool three = false;
    };

    void enqueue(const PixelBufferRef &buffer, double target, bool generated, double arrival);
    void resetTimeline(bool countReset);
    // A received frame's target, moved just past the last received frame's when it is not later
    // (ingest lock held). Frames that were held up arrive together with nearly equal targets,
    // and a falling delay would otherwise put a later one first and run the picture backwards.
    double afterLastReceived(double target);
    void requestHistoryReset();  // ingest lock held

    // GenerationJobs.cpp. Planning, submit and prepareInterpolator run on the ingest thread
    // with the ingest lock held.
    void plan(const PixelBufferRef &buffer, double media, double target, double arrival);
    void submit(GenerationJob &&job);
    void prepareInterpolator(int64_t width, int64_t height);
    void recordInterpolation(double seconds);
    void run(GenerationJob &job);
    void workerLoop();
    void builderLoop();

    const Options options_;
    PipelineStats stats_;
    LatencyProbe probe_;
    GPUKeepAwake keepAwake_;

    // ---- Pipeline lock.
    std::mutex lock_;
    PresentationQueue queue_;
    int64_t pendingJobs_ = 0;
    int64_t generation_ = 0;
    PixelBufferRef latestSource_;
    std::vector<PixelBufferRef> latestGenerated_;
    std::array<FrameTraceRecord, kTraceRecords> traceRing_{};
    size_t traceHead_ = 0, traceCount_ = 0;

    // Written under the ingest lock, read anywhere (the queue keeps its own copy).
    std::atomic<double> outputFPS_;

    // ---- Ingest lock.
    std::mutex ingestLock_;
    double inferenceScale_;
    Pacing pacing_ = Pacing::smooth;
    bool generate_ = true;
    double hold_;
    CadenceDetector detector_;
    std::array<Offset, kMaxOffsets> offsets_{};
    size_t offsetsHead_ = 0, offsetsCount_ = 0;
    std::vector<double> sortScratch_;
    std::optional<Previous> previous_;
    double delay_ = 0;
    double lastInterpolationGap_ = 0;
    double lastRealEnqueue_ = 0;
    double lastReceivedTarget_ = -INFINITY;
    double interpolationEstimate_ = kInitialEstimate;
    std::array<double, kJobTimes> recentInterpolation_{};
    size_t recentHead_ = 0, recentCount_ = 0;
    std::shared_ptr<FrameInterpolator> interpolator_;
    std::shared_ptr<FrameInterpolator> interpolator3_;
    bool interpolatorPending_ = false;
    bool historyResetPending_ = false;  // for the worker: drop the single-phase cache

    // ---- Worker lock: the job queue (never more than kMaxPendingJobs entries).
    std::mutex workLock_;
    std::condition_variable workWake_;
    std::array<GenerationJob, kMaxPendingJobs> jobs_;
    size_t jobsHead_ = 0, jobsCount_ = 0;
    bool historyResetSignal_ = false;
    bool stopWorker_ = false;
    std::thread worker_;

    // ---- Builder lock: at most one interpolator creation in flight.
    std::mutex buildLock_;
    std::condition_variable buildWake_;
    std::optional<Creation> creation_;
    bool stopBuilder_ = false;
    std::thread builder_;
};

}  // namespace kx
