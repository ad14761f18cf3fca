/*
 * Gathers the pipeline's counters, timings and event times, and turns them into one record that
 * can be written to and read from JSON. Writers bump counters in a stored snapshot and push values
 * into bounded rings found by name, all under one lock. snapshot copies that state out under the
 * lock, then does the sorting and counting on its own copy. Two tables tie ring names to record
 * fields, so a name outside them is stored but not summarised. The record's field list drives
 * encoding, decoding and clean-up alike.
 */
#include "KxCore/Stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "KxCore/PixelUtil.h"

namespace kx {

namespace {

constexpr double kOutlierShare = 0.25;  // a present interval this far from the median is an outlier
// Series::of pairs these by position with its p80, p90, p95 and p99 pointers, so the order and the
// number of entries must match there.
constexpr double kPercentiles[] = {0.8, 0.9, 0.95, 0.99};

// Sample names and the Series field each one feeds.
struct SeriesField {
    const char *sample;
    Series StatsSnapshot::*field;
};
// The sample string must equal the name writers pass to sample or add. The constructor makes a
// ring for each row and snapshot fills the field from it.
constexpr SeriesField kSeriesFields[] = {
    {"presentInterval", &StatsSnapshot::presentIntervalMs},
    {"commitToGlass", &StatsSnapshot::commitToDisplayMs},
    {"gpuRender", &StatsSnapshot::renderGPUMs},
    {"commitToGpuDone", &StatsSnapshot::commitToRenderedMs},
    {"conform", &StatsSnapshot::interpolationPrepareMs},
    {"process", &StatsSnapshot::interpolationModelMs},
    {"delay", &StatsSnapshot::softwareDelayMs},
    {"interp", &StatsSnapshot::interpolationMs},
    {"cadence", &StatsSnapshot::cadenceAnalysisMs},
    {"decode", &StatsSnapshot::decodeMs},
    {"arrival", &StatsSnapshot::arrivalIntervalMs},
    {"distinctInterval", &StatsSnapshot::distinctIntervalMs},
    {"tick", &StatsSnapshot::displayTickMs},
    {"lead", &StatsSnapshot::presentLeadMs},
    {"presentError", &StatsSnapshot::presentErrorMs},
    {"jitter", &StatsSnapshot::arrivalJitterMs},
    {"padLag", &StatsSnapshot::controllerLagMs},
    {"mainLag", &StatsSnapshot::mainThreadLagMs},
};
// Row of "presentInterval" in the table above. snapshot uses it to pick the samples for the
// outlier count, so it must follow that row if the table is reordered.
constexpr size_t kPresentIntervalIndex = 0;

// Event names and the rate field each one feeds.
struct EventField {
    const char *event;
    double StatsSnapshot::*field;
};
constexpr EventField kEventFields[] = {
    {"stream", &StatsSnapshot::streamFPS},       {"distinct", &StatsSnapshot::distinctFPS},
    {"generated", &StatsSnapshot::generatedFPS}, {"submitted", &StatsSnapshot::submittedFPS},
    {"presented", &StatsSnapshot::presentedFPS},
};

// ---- JSON encoding: JSON has no form for a non-finite number, so it is written as 0.

void put(nlohmann::ordered_json &j, const char *key, double v) { j[key] = std::isfinite(v) ? v : 0.0; }
// The overloads let the field macro in toJSON write each field by its type alone; nested records
// are encoded by their own toJSON.
void put(nlohmann::ordered_json &j, const char *key, int64_t v) { j[key] = v; }
void put(nlohmann::ordered_json &j, const char *key, bool v) { j[key] = v; }
void put(nlohmann::ordered_json &j, const char *key, const std::string &v) { j[key] = v; }
void put(nlohmann::ordered_json &j, const char *key, const LinkHealth &v) { j[key] = v.toJSON(); }
void put(nlohmann::ordered_json &j, const char *key, const Series &v) { j[key] = v.toJSON(); }

// ---- JSON decoding: every key required, with its JSON type.

[[noreturn]] void fail(const char *record, const char *key, const char *what) {
    // Gives messages such as: Series: "p50" is missing.
    throw RecordDecodeError(std::string(record) + ": \"" + key + "\" " + what);
}

// Returns a reference into j, valid only as long as j is. The object test comes first so that an
// array or a number is reported as such and not as lacking the key.
template <class Json>
const Json &member(const Json &j, const char *record, const char *key) {
    if (!j.is_object()) throw RecordDecodeError(std::string(record) + ": not a JSON object");
    auto it = j.find(key);
    if (it == j.end()) fail(record, key, "is missing");
    return *it;
}

template <class Json>
void get(const Json &j, const char *record, const char *key, double &out) {
    const Json &v = member(j, record, key);
    // Whole numbers pass too, so a double field written as 16 can be read back.
    if (!v.is_number()) fail(record, key, "is not a number");
    out = v.template get<double>();
}

template <class Json>
void get(const Json &j, const char *record, const char *key, int64_t &out) {
    const Json &v = member(j, record, key);
    // A number with a fraction part, even 1.0, is refused here, since the library holds it as
    // floating point.
    if (!v.is_number_integer()) fail(record, key, "is not an integer");
    // The library keeps large positive integers as unsigned. Without this test 9223372036854775808
    // would wrap to a negative count.
    if (v.is_number_unsigned() && v.template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        fail(record, key, "is out of range");
    out = v.template get<int64_t>();
}

template <class Json>
void get(const Json &j, const char *record, const char *key, bool &out) {
    const Json &v = member(j, record, key);
    if (!v.is_boolean()) fail(record, key, "is not a boolean");
    out = v.template get<bool>();
}

template <class Json>
void get(const Json &j, const char *record, const char *key, std::string &out) {
    const Json &v = member(j, record, key);
    if (!v.is_string()) fail(record, key, "is not a string");
    out = v.template get<std::string>();
}

template <class Json>
void get(const Json &j, const char *record, const char *key, LinkHealth &out) {
    out = LinkHealth::fromJSON(member(j, record, key));
}

template <class Json>
void get(const Json &j, const char *record, const char *key, Series &out) {
    out = Series::fromJSON(member(j, record, key));
}

// A template so that the ordered and the plain JSON type share one decoder. The first bad or
// missing key throws, so no half-filled Series is returned.
template <class Json>
Series decodeSeries(const Json &j) {
    Series s;
    get(j, "Series", "count", s.count);
    get(j, "Series", "mean", s.mean);
    get(j, "Series", "p50", s.p50);
    get(j, "Series", "p80", s.p80);
    get(j, "Series", "p90", s.p90);
    get(j, "Series", "p95", s.p95);
    get(j, "Series", "p99", s.p99);
    get(j, "Series", "max", s.max);
    get(j, "Series", "min", s.min);
    return s;
}

template <class Json>
StatsSnapshot decodeSnapshot(const Json &j) {
    StatsSnapshot s;
// The field's own name is the key, as in toJSON, so both sides stay in step when the field list
// changes. Each field's type picks the get overload.
#define KX_STATS_GET(type, name, init) get(j, "StatsSnapshot", #name, s.name);
    KX_STATS_SNAPSHOT_FIELDS(KX_STATS_GET)
#undef KX_STATS_GET
    return s;
}

// A stored double that is not finite (written through update) falls back to its default.
void sanitize(double &v, double fallback) {
    if (!std::isfinite(v)) v = fallback;
}
// Chosen for every field that is not a double, and leaves it alone; the plain function above wins
// for doubles.
template <class T>
void sanitize(T &, const T &) {}

}  // namespace

// ---- Series

Series Series::of(std::span<double> samples) {
    Series s;
    const size_t n = samples.size();
    // No samples give a Series with its default values, which also avoids dividing by zero below.
    if (n == 0) return s;
    // Sorts the caller's samples in place, so their time order is lost. snapshot passes its own
    // copies.
    std::sort(samples.begin(), samples.end());
    long double sum = 0;  // wide enough that no run of finite doubles overflows it
    for (double x : samples) sum += x;
    s.count = int64_t(n);
    s.mean = double(sum / (long double)n);
    // With an even count this is the upper of the two middle samples: index 2 of 4.
    s.p50 = samples[n / 2];
    double *out[] = {&s.p80, &s.p90, &s.p95, &s.p99};
    for (size_t i = 0; i < std::size(kPercentiles); i++) {
        // Ten samples give index 8 for p80 and 9 for the other three, so on short runs the high
        // percentiles all equal the maximum.
        const size_t at = std::min(n - 1, size_t(std::floor(double(n) * kPercentiles[i])));
        *out[i] = samples[at];
    }
    s.max = samples[n - 1];
    s.min = samples[0];
    return s;
}

nlohmann::ordered_json Series::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put(j, "count", count);
    put(j, "mean", mean);
    put(j, "p50", p50);
    put(j, "p80", p80);
    put(j, "p90", p90);
    put(j, "p95", p95);
    put(j, "p99", p99);
    put(j, "max", max);
    put(j, "min", min);
    return j;
}

Series Series::fromJSON(const nlohmann::ordered_json &j) { return decodeSeries(j); }
Series Series::fromJSON(const nlohmann::json &j) { return decodeSeries(j); }

// ---- StatsSnapshot

nlohmann::ordered_json StatsSnapshot::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define KX_STATS_PUT(type, name, init) put(j, #name, name);
    KX_STATS_SNAPSHOT_FIELDS(KX_STATS_PUT)
#undef KX_STATS_PUT
    return j;
}

StatsSnapshot StatsSnapshot::fromJSON(const nlohmann::ordered_json &j) { return decodeSnapshot(j); }
StatsSnapshot StatsSnapshot::fromJSON(const nlohmann::json &j) { return decodeSnapshot(j); }

// ---- PipelineStats

void PipelineStats::Ring::push(double x) {
    // head_ marks the oldest value. Until the ring is full, new values go behind the last one;
    // after that each push replaces the oldest and moves head_ on by one slot, wrapping at the
    // end.
    const size_t capacity = data_.size();
    if (count_ < capacity) {
        data_[(head_ + count_) % capacity] = x;
        count_ += 1;
    } else {
        data_[head_] = x;  // overwrite the oldest
        head_ = (head_ + 1) % capacity;
    }
}

void PipelineStats::Ring::copyTo(std::vector<double> &out) const {
    const size_t capacity = data_.size();
    // Appends oldest to newest in two runs. With capacity 4, a full ring and head_ at 1, the first
    // run is slots 1 to 3 and the second is slot 0.
    const size_t firstRun = std::min(count_, capacity - head_);
    out.insert(out.end(), data_.begin() + ptrdiff_t(head_), data_.begin() + ptrdiff_t(head_ + firstRun));
    out.insert(out.end(), data_.begin(), data_.begin() + ptrdiff_t(count_ - firstRun));
}

PipelineStats::PipelineStats() : start_(Clock::now()) {
    // The names in use exist from the start, so that writers never allocate.
    for (const SeriesField &f : kSeriesFields) series_.emplace(f.sample, Ring(keep));
    for (const EventField &f : kEventFields) events_.emplace(f.event, Ring(kKeepEvents));
}

// Makes a ring on first use of a name, which allocates. Once kMaxNames names exist a new one gets
// null and its value is dropped, while known names go on working; this bounds memory whatever
// names are passed.
PipelineStats::Ring *PipelineStats::find(RingMap &map, std::string_view name, size_t capacity) {
    auto it = map.find(name);
    if (it != map.end()) return &it->second;
    if (map.size() >= kMaxNames) return nullptr;
    return &map.emplace(std::string(name), Ring(capacity)).first->second;
}

// Does not lock: callers hold lock_ already. The public recorders call this and mark rather than
// each other, since taking a std::mutex twice on one thread is not allowed.
void PipelineStats::add(std::string_view name, double ms) {
    // A non-finite sample would poison every sort and mean it reaches.
    if (!std::isfinite(ms)) return;
    if (Ring *r = find(series_, name, keep)) r->push(ms);
}

// Times must be on the Clock::now() base, because snapshot compares them with a window ending at
// that clock's present time.
void PipelineStats::mark(std::string_view name, double at) {
    if (!std::isfinite(at)) return;
    if (Ring *r = find(events_, name, kKeepEvents)) r->push(at);
}

void PipelineStats::sample(std::string_view name, double ms) {
    std::lock_guard<std::mutex> guard(lock_);
    add(name, ms);
}

void PipelineStats::received(double at, bool distinct, double interval) {
    std::lock_guard<std::mutex> guard(lock_);
    snap_.framesReceived += 1;
    linkMonitor_.frame(at, interval);
    mark("stream", at);
    const bool timed = std::isfinite(at);  // an unusable time is counted but never remembered
    if (timed) {
        // The first frame has no predecessor and gives no interval. Arrivals at 10.000 and 10.017
        // add 17 ms.
        if (lastArrival_) add("arrival", (at - *lastArrival_) * 1000.0);
        lastArrival_ = at;
    }
    if (distinct) {
        snap_.framesDistinct += 1;
        mark("distinct", at);
        if (timed) {
            // Measured from the last distinct frame, skipping repeats: if each picture comes twice
            // at 60 frames a second, arrivals are 16.7 ms apart but distinct ones 33.3 ms.
            if (lastDistinct_) add("distinctInterval", (at - *lastDistinct_) * 1000.0);
            lastDistinct_ = at;
        }
    } else {
        snap_.framesRepeated += 1;
    }
}

// The counters rise even when the time or the duration is not finite; mark and add then leave that
// value out of the rings.
void PipelineStats::generated(double at, double ms, bool late) {
    std::lock_guard<std::mutex> guard(lock_);
    snap_.framesGenerated += 1;
    if (late) snap_.generatedLate += 1;
    mark("generated", at);
    add("interp", ms);
}

void PipelineStats::submitted(double at, bool generated) {
    std::lock_guard<std::mutex> guard(lock_);
    snap_.framesSubmitted += 1;
    if (generated) snap_.framesSubmittedGenerated += 1;
    mark("submitted", at);
}

void PipelineStats::presented(double at, bool generated, std::optional<double> arrival) {
    std::lock_guard<std::mutex> guard(lock_);
    snap_.framesPresentedConfirmed += 1;
    if (generated) snap_.framesPresentedGenerated += 1;
    mark("presented", at);
    if (std::isfinite(at)) {
        // An equal or earlier time adds no interval, so none is zero or negative, but it still
        // becomes the base for the next one.
        if (lastPresented_ && at > *lastPresented_) add("presentInterval", (at - *lastPresented_) * 1000.0);
        lastPresented_ = at;
    }
    // Recorded for received frames only. Shown at 5.080 after arriving at 5.030 gives 50 ms; a
    // non-finite time on either side makes a non-finite result, which add drops.
    if (arrival && !generated) add("delay", (at - *arrival) * 1000.0);
}

void PipelineStats::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    // Starts from defaults and carries over just the fields copied below; counters and everything
    // else begin again. A new field that must outlive a reset has to be added to this list.
    StatsSnapshot fresh;
    fresh.enhancement = snap_.enhancement;
    fresh.targetFPS = snap_.targetFPS;
    fresh.displayRefreshHz = snap_.displayRefreshHz;
    fresh.width = snap_.width;
    fresh.height = snap_.height;
    fresh.inferenceWidth = snap_.inferenceWidth;
    fresh.inferenceHeight = snap_.inferenceHeight;
    // Moving is fine because snap_ is replaced as a whole a few lines on, under the same lock.
    fresh.interpolator = std::move(snap_.interpolator);
    fresh.pacing = std::move(snap_.pacing);
    fresh.generationSpeed = std::move(snap_.generationSpeed);
    fresh.presentChooseAfter = snap_.presentChooseAfter;
    fresh.scaling = std::move(snap_.scaling);
    fresh.generation = snap_.generation;
    fresh.targetDelayMs = snap_.targetDelayMs;
    fresh.jitterMarginMs = snap_.jitterMarginMs;
    snap_ = std::move(fresh);
    linkMonitor_.reset();
    // The rings are emptied but their names stay in the maps, so recording after a reset needs no
    // new entries.
    for (auto &[name, ring] : events_) ring.clear();
    for (auto &[name, ring] : series_) ring.clear();
    // Forgetting the last times keeps the first frame after a reset from adding an interval that
    // spans it.
    lastPresented_.reset();
    lastArrival_.reset();
    lastDistinct_.reset();
    start_ = Clock::now();
}

// Works in two phases: a copy under the lock, then the sorting and counting without it, so that
// recording threads wait only for the copy.
StatsSnapshot PipelineStats::snapshot() {
    constexpr size_t kSeriesCount = std::size(kSeriesFields);
    constexpr size_t kEventCount = std::size(kEventFields);
    // Room is made before the lock is taken, so the hold is a plain copy.
    std::array<std::vector<double>, kSeriesCount> samples;
    std::array<std::vector<double>, kEventCount> stamps;
    for (auto &v : samples) v.reserve(keep);
    for (auto &v : stamps) v.reserve(kKeepEvents);

    StatsSnapshot out;
    double now;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Read under the lock, so that the uptime, the link health and the rate window all refer
        // to the moment of the copy.
        now = Clock::now();
        out = snap_;
        out.uptimeSeconds = now - start_;
        out.link = linkMonitor_.health(now);
        out.linkStalls = linkMonitor_.total();
        out.linkLongStalls = linkMonitor_.totalLong();
        for (size_t i = 0; i < kSeriesCount; i++) {
            auto it = series_.find(std::string_view(kSeriesFields[i].sample));
            if (it != series_.end()) it->second.copyTo(samples[i]);
        }
        for (size_t i = 0; i < kEventCount; i++) {
            auto it = events_.find(std::string_view(kEventFields[i].event));
            if (it != events_.end()) it->second.copyTo(stamps[i]);
        }
    }

    // Stored doubles written through update() may be anything; the record always encodes.
    static const StatsSnapshot defaults;
// Runs before the rates and series are filled in, replacing each non-finite stored double in the
// copy with its default; the stored snapshot is not changed.
#define KX_STATS_SANITIZE(type, name, init) sanitize(out.name, defaults.name);
    KX_STATS_SNAPSHOT_FIELDS(KX_STATS_SANITIZE)
#undef KX_STATS_SANITIZE

    const double horizon = now - kRateWindow;
    for (size_t i = 0; i < kEventCount; i++) {
        // The number of stamps inside the window is itself the reported rate. Each stamp is
        // tested, so they need not be in time order.
        const auto recent = std::count_if(stamps[i].begin(), stamps[i].end(), [&](double t) { return t > horizon; });
        out.*kEventFields[i].field = double(recent);
    }

    for (size_t i = 0; i < kSeriesCount; i++) out.*kSeriesFields[i].field = Series::of(samples[i]);

    const std::vector<double> &intervals = samples[kPresentIntervalIndex];
    // With no intervals the median is the default and the count below runs over nothing, giving 0.
    // Series::of must have run first, as it does in the loop above.
    const double median = out.presentIntervalMs.p50;
    out.presentIntervalSamples = int64_t(intervals.size());
    // With a median of 16 ms the limit is 4 ms either way: 21 counts as an outlier, 20 does not.
    out.presentIntervalOutliers = std::count_if(intervals.begin(), intervals.end(), [&](double x) {
        return std::fabs(x - median) > kOutlierShare * median;
    });
    return out;
}

}  // namespace kx
