// Statistics of the whole video path. Every stage that handles a frame writes counters,
// event time stamps and millisecond samples into the one PipelineStats; snapshot()
// condenses them into a StatsSnapshot for the diagnostics view, the performance report and
// the control channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxCore/LinkHealth.h"

namespace kx {

// Summary of one list of millisecond samples. JSON: one object with exactly these keys.
struct Series {
    int64_t count = 0;
    double mean = 0;
    double p50 = 0;  // median, the upper one for an even count
    double p80 = 0;
    double p90 = 0;
    double p95 = 0;
    double p99 = 0;
    double max = 0;
    double min = 0;

    bool operator==(const Series &) const = default;

    // Sorts `samples` in place and summarises them; all zero when empty. Samples must be
    // finite (PipelineStats never stores any other).
    static Series of(std::span<double> samples);

    nlohmann::ordered_json toJSON() const;  // non-finite numbers are written as 0
    static Series fromJSON(const nlohmann::ordered_json &j);  // every key required; RecordDecodeError
    static Series fromJSON(const nlohmann::json &j);
};

// The 64 fields of StatsSnapshot in declaration order: type, name (= JSON key), default.
#define KX_STATS_SNAPSHOT_FIELDS(X)                      \
    X(double, uptimeSeconds, 0)                          \
    X(bool, enhancement, false)                          \
    X(double, targetFPS, 60)                             \
    X(double, displayRefreshHz, 0)                       \
    X(int64_t, width, 0)                                 \
    X(int64_t, height, 0)                                \
    X(int64_t, inferenceWidth, 0)                        \
    X(int64_t, inferenceHeight, 0)                       \
    X(std::string, interpolator, "none")                 \
    X(std::string, pacing, "smooth")                     \
    X(std::string, generationSpeed, "fast")              \
    X(double, presentChooseAfter, 0)                     \
    X(std::string, scaling, "standard")                  \
    X(bool, generation, true)                            \
    X(std::string, cadencePattern, "unknown")            \
    X(double, cadenceThreshold, 0)                       \
    X(double, streamFPS, 0)                              \
    X(double, distinctFPS, 0)                            \
    X(double, generatedFPS, 0)                           \
    X(double, submittedFPS, 0)                           \
    X(double, presentedFPS, 0)                           \
    X(int64_t, framesReceived, 0)                        \
    X(int64_t, framesDistinct, 0)                        \
    X(int64_t, framesRepeated, 0)                        \
    X(int64_t, framesGenerated, 0)                       \
    X(int64_t, generatedLate, 0)                         \
    X(int64_t, generatedFailed, 0)                       \
    X(int64_t, framesSubmitted, 0)                       \
    X(int64_t, framesSubmittedGenerated, 0)              \
    X(int64_t, framesPresentedConfirmed, 0)              \
    X(int64_t, framesPresentedGenerated, 0)              \
    X(int64_t, droppedLate, 0)                           \
    X(int64_t, droppedOverflow, 0)                       \
    X(int64_t, sceneCuts, 0)                             \
    X(int64_t, timelineResets, 0)                        \
    X(int64_t, networkFramesLost, 0)                     \
    X(LinkHealth, link, {})                              \
    X(int64_t, linkStalls, 0)                            \
    X(int64_t, linkLongStalls, 0)                        \
    X(int64_t, decodeErrors, 0)                          \
    X(int64_t, fecFailures, 0)                           \
    X(int64_t, queueDepth, 0)                            \
    X(double, targetDelayMs, 0)                          \
    X(double, jitterMarginMs, 0)                         \
    X(Series, presentIntervalMs, {})                     \
    X(int64_t, presentIntervalOutliers, 0)               \
    X(Series, commitToDisplayMs, {})                     \
    X(Series, renderGPUMs, {})                           \
    X(Series, commitToRenderedMs, {})                    \
    X(Series, interpolationPrepareMs, {})                \
    X(Series, interpolationModelMs, {})                  \
    X(int64_t, presentIntervalSamples, 0)                \
    X(Series, softwareDelayMs, {})                       \
    X(Series, interpolationMs, {})                       \
    X(Series, cadenceAnalysisMs, {})                     \
    X(Series, decodeMs, {})                              \
    X(Series, arrivalIntervalMs, {})                     \
    X(Series, distinctIntervalMs, {})                    \
    X(Series, displayTickMs, {})                         \
    X(Series, presentLeadMs, {})                         \
    X(Series, presentErrorMs, {})                        \
    X(Series, arrivalJitterMs, {})                       \
    X(Series, controllerLagMs, {})                       \
    X(Series, mainThreadLagMs, {})

// The statistics record. JSON: one object whose keys are the field names in declaration
// order, every Series and `link` nested.
struct StatsSnapshot {
#define KX_STATS_FIELD(type, name, init) type name = init;
    KX_STATS_SNAPSHOT_FIELDS(KX_STATS_FIELD)
#undef KX_STATS_FIELD

    static constexpr size_t kFieldCount = 64;

    bool operator==(const StatsSnapshot &) const = default;

    // Always encodes: non-finite numbers are written as 0.
    nlohmann::ordered_json toJSON() const;
    // Every key is required, with its JSON type. Throws RecordDecodeError naming the key.
    static StatsSnapshot fromJSON(const nlohmann::ordered_json &j);
    static StatsSnapshot fromJSON(const nlohmann::json &j);
};

// The one statistics collector of a frame pipeline. Writers are many threads: the engine's
// transport thread (console link, decoder callbacks, the pipeline's ingest), the generation
// worker, the display-link thread, the main thread, the game-controller thread and control
// channel client threads. Every public operation may be called from any thread and holds
// the one lock for its duration (snapshot() only while copying). Lock order: callers may
// hold the pipeline's ingest and queue locks; no lock is taken while this one is held.
class PipelineStats {
public:
    static constexpr size_t keep = 1200;         // samples kept per name
    static constexpr size_t kKeepEvents = 400;   // time stamps kept per event name
    static constexpr double kRateWindow = 1.0;   // seconds an event counts toward its rate
    static constexpr size_t kMaxNames = 64;      // further unknown names are dropped

    PipelineStats();
    PipelineStats(const PipelineStats &) = delete;
    PipelineStats &operator=(const PipelineStats &) = delete;

    // Runs f(StatsSnapshot &) on the stored record under the lock. f must not call back into
    // this object nor take any other lock. Any thread.
    template <class F>
    void update(F &&f) {
        std::lock_guard<std::mutex> guard(lock_);
        f(snap_);
    }

    // One millisecond sample under `name`; a non-finite sample is dropped. Any thread.
    void sample(std::string_view name, double ms);

    // One decoded frame arrived at `at` (seconds); `interval` is the stream's nominal frame
    // interval (seconds). The pipeline's ingest, on the engine's transport thread.
    void received(double at, bool distinct, double interval);

    // One generated frame finished at `at`; the job took `ms`. The generation worker.
    void generated(double at, double ms, bool late);

    // One frame handed to the display at `at`. The video view's display-link thread.
    void submitted(double at, bool generated);

    // The display confirmed a presentation at `at`; `arrival` is the frame's arrival time.
    // The video view's presentation-confirmed handler.
    void presented(double at, bool generated, std::optional<double> arrival);

    // Clears counters and samples, keeping the settings fields. Main thread or a control
    // client thread.
    void reset();

    // The condensed record at Clock::now(). Copies under the lock and summarises outside it.
    // Main thread or a control client thread.
    StatsSnapshot snapshot();

private:
    // A bounded list of doubles, the newest last; storage is reserved once so that appends
    // never allocate.
    class Ring {
    public:
        explicit Ring(size_t capacity) : data_(capacity) {}
        void push(double x);
        void clear() { head_ = count_ = 0; }
        size_t size() const { return count_; }
        // Appends the values, oldest first, to `out`.
        void copyTo(std::vector<double> &out) const;

    private:
        std::vector<double> data_;
        size_t head_ = 0;  // index of the oldest value
        size_t count_ = 0;
    };
    using RingMap = std::map<std::string, Ring, std::less<>>;

    // Called with lock_ held.
    void add(std::string_view name, double ms);
    void mark(std::string_view name, double at);
    static Ring *find(RingMap &map, std::string_view name, size_t capacity);

    std::mutex lock_;
    StatsSnapshot snap_;
    double start_;
    RingMap events_;
    RingMap series_;
    std::optional<double> lastPresented_;
    std::optional<double> lastArrival_;
    std::optional<double> lastDistinct_;
    LinkMonitor linkMonitor_;
};

}  // namespace kx
