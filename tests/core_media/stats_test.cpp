/*
 * Feeds timed events and samples into a statistics collector, takes snapshots of it and compares
 * the counts, series and rates with values worked out by hand. Events carry their own time in
 * seconds, taken from the collector's clock and shifted, so a test can place arrivals in the past
 * without sleeping. Rates count stamps less than a second old, so those tests must take their
 * snapshot soon after the events. The last tests turn a snapshot into JSON and back, and check
 * that a damaged record is refused by name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "KxCore/PixelUtil.h"
#include "KxCore/Stats.h"

using namespace kx;

namespace {

// Every key of the record, in order, written out by hand.
const std::vector<std::string> kKeys = {
    "uptimeSeconds", "enhancement", "targetFPS", "displayRefreshHz", "width", "height",
    "inferenceWidth", "inferenceHeight", "interpolator", "pacing", "generationSpeed",
    "presentChooseAfter", "scaling", "generation", "cadencePattern", "cadenceThreshold",
    "streamFPS", "distinctFPS", "generatedFPS", "submittedFPS", "presentedFPS", "framesReceived",
    "framesDistinct", "framesRepeated", "framesGenerated", "generatedLate", "generatedFailed",
    "framesSubmitted", "framesSubmittedGenerated", "framesPresentedConfirmed",
    "framesPresentedGenerated", "droppedLate", "droppedOverflow", "sceneCuts", "timelineResets",
    "networkFramesLost", "link", "linkStalls", "linkLongStalls", "decodeErrors", "fecFailures",
    "queueDepth", "targetDelayMs", "jitterMarginMs", "presentIntervalMs", "presentIntervalOutliers",
    "commitToDisplayMs", "renderGPUMs", "commitToRenderedMs", "interpolationPrepareMs",
    "interpolationModelMs", "presentIntervalSamples", "softwareDelayMs", "interpolationMs",
    "cadenceAnalysisMs", "decodeMs", "arrivalIntervalMs", "distinctIntervalMs", "displayTickMs",
    "presentLeadMs", "presentErrorMs", "arrivalJitterMs", "controllerLagMs", "mainThreadLagMs",
};
// The largest value comes before the smallest here, and the nine-number Series initialisers in the
// table below end in the same order.
const std::vector<std::string> kSeriesKeys = {"count", "mean", "p50", "p80", "p90", "p95", "p99", "max", "min"};

// Takes the samples by value, so the const list in a table row stays as it was written.
Series seriesOf(std::vector<double> v) { return Series::of(v); }

}  // namespace

// The expected percentiles are real samples, not interpolated ones, and fit sorted[floor(n * p)].
// For 1 to 10, p50 takes index 5, which is 6, p80 takes index 8, which is 9, and p90 takes index
// 9, which is 10. For four samples p50 takes index 2, hence the upper median 3. The ten samples
// are given in falling order, so the result depends on sorting them first.
TEST(Series, Table) {
    struct Case {
        std::vector<double> samples;
        Series expected;
        const char *why;
    } cases[] = {
        {{}, Series{}, "no samples: all zero"},
        {{4.5}, Series{1, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5, 4.5}, "one sample"},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, Series{10, 5.5, 6, 9, 10, 10, 10, 10, 1}, "1 to 10"},
        {{1, 2, 3, 4}, Series{4, 2.5, 3, 4, 4, 4, 4, 4, 1}, "even count: upper median"},
    };
    for (const Case &c : cases) EXPECT_EQ(seriesOf(c.samples), c.expected) << c.why;
}

TEST(PipelineStats, NewSnapshotHasTheDefaults) {
    PipelineStats stats;
    StatsSnapshot s = stats.snapshot();
    EXPECT_GE(s.uptimeSeconds, 0);
    EXPECT_LT(s.uptimeSeconds, 60);
    // Uptime is the one field that moves by itself. It is checked against bounds above and then
    // cleared, so the rest of the record can be compared as a whole.
    s.uptimeSeconds = 0;
    EXPECT_EQ(s, StatsSnapshot{});
    EXPECT_EQ(s.targetFPS, 60);
    EXPECT_EQ(s.interpolator, "none");
    EXPECT_EQ(s.pacing, "smooth");
    EXPECT_EQ(s.generationSpeed, "fast");
    EXPECT_EQ(s.scaling, "standard");
    EXPECT_TRUE(s.generation);
    EXPECT_EQ(s.cadencePattern, "unknown");
}

TEST(PipelineStats, ReceivedAndPresentedSamples) {
    PipelineStats stats;
    // All events hang on this one time, so the intervals are exact up to rounding. Some stamps lie
    // slightly ahead of the clock when the snapshot is taken, and the rates below still count
    // them.
    const double t = Clock::now();
    stats.received(t, true, 1.0 / 60);
    EXPECT_EQ(stats.snapshot().arrivalIntervalMs.count, 0) << "the first frame adds no arrival sample";
    stats.received(t + 0.020, false, 1.0 / 60);
    stats.received(t + 0.050, true, 1.0 / 60);
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.framesReceived, 3);
    EXPECT_EQ(s.framesDistinct, 2);
    EXPECT_EQ(s.framesRepeated, 1);
    // Three arrivals at 0, 20 and 50 ms leave two gaps, 20 and 30 ms. The repeated frame takes
    // part in these.
    EXPECT_EQ(s.arrivalIntervalMs.count, 2);
    EXPECT_NEAR(s.arrivalIntervalMs.min, 20, 1e-6);
    EXPECT_NEAR(s.arrivalIntervalMs.max, 30, 1e-6);
    // Here the repeated frame is skipped: the distinct frames arrived at 0 and 50 ms, which gives
    // a single gap of 50 ms.
    EXPECT_EQ(s.distinctIntervalMs.count, 1);
    EXPECT_NEAR(s.distinctIntervalMs.mean, 50, 1e-6);
    EXPECT_EQ(s.streamFPS, 3);
    EXPECT_EQ(s.distinctFPS, 2);

    stats.presented(t + 0.1, false, t + 0.05);
    // Repeats the previous presentation time. It raises the confirmed count but must not add a
    // zero interval, which would pull the mean below 20 ms.
    stats.presented(t + 0.1, false, t + 0.06);
    stats.presented(t + 0.12, true, t + 0.07);
    s = stats.snapshot();
    EXPECT_EQ(s.framesPresentedConfirmed, 3);
    EXPECT_EQ(s.framesPresentedGenerated, 1);
    EXPECT_EQ(s.presentIntervalMs.count, 1) << "a presentation at the same time adds no interval";
    EXPECT_NEAR(s.presentIntervalMs.mean, 20, 1e-6);
    EXPECT_EQ(s.softwareDelayMs.count, 2) << "generated frames add no delay sample";
    EXPECT_EQ(s.presentedFPS, 3);

    // The flag marks a late result. Its duration is sampled all the same, so the mean is (12.5 +
    // 7.5) / 2 = 10, which doubles hold exactly.
    stats.generated(t, 12.5, true);
    stats.generated(t, 7.5, false);
    stats.submitted(t, true);
    stats.submitted(t, false);
    s = stats.snapshot();
    EXPECT_EQ(s.framesGenerated, 2);
    EXPECT_EQ(s.generatedLate, 1);
    EXPECT_EQ(s.interpolationMs.mean, 10);
    EXPECT_EQ(s.framesSubmitted, 2);
    EXPECT_EQ(s.framesSubmittedGenerated, 1);
}

TEST(PipelineStats, BoundedListsAndRates) {
    PipelineStats stats;
    // One sample more than the list holds. The value 1 drops out, so the smallest becomes 2 while
    // the largest stays 1201.
    for (int i = 1; i <= 1201; i++) stats.sample("decode", i);
    const double now = Clock::now();
    // These stamps overflow the list of 400. Together with the old stamp added next, 399 recent
    // ones and the old one remain, because the list drops by order of insertion and not by age.
    // The old stamp sits last and must not end the count early, so the rate is 399.
    for (int i = 0; i < 500; i++) stats.submitted(now, false);
    stats.submitted(now - 1.0, false);  // at least a second old when the snapshot is taken
    // Exactly one second before a time that was itself read earlier, so these are at least a
    // second old at the snapshot and fall outside the window.
    for (int i = 0; i < 3; i++) stats.received(now - 1.0, true, 1.0 / 60);
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.decodeMs.count, 1200);
    EXPECT_EQ(s.decodeMs.min, 2) << "the oldest sample left";
    EXPECT_EQ(s.decodeMs.max, 1201);
    EXPECT_EQ(s.submittedFPS, 399) << "400 stamps kept, the newest being the old one";
    EXPECT_EQ(s.streamFPS, 0) << "a stamp a second old does not count";

    // A second collector without the old stamp shows the upper limit: the list length caps the
    // rate, however many events came in.
    PipelineStats more;
    for (int i = 0; i < 500; i++) more.submitted(Clock::now(), false);
    EXPECT_EQ(more.snapshot().submittedFPS, 400) << "500 events within a second: rate 400";
}

// Sorted, the samples are 8, 16, 16, 17, 25, so the median is index 2, which is 16. Two outliers
// are expected: 25 and 8 lie farthest from the median, on either side, while 17 is within the
// tolerance.
TEST(PipelineStats, PresentIntervalOutliers) {
    PipelineStats stats;
    for (double x : {16.0, 16.0, 17.0, 25.0, 8.0}) stats.sample("presentInterval", x);
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.presentIntervalMs.p50, 16);
    EXPECT_EQ(s.presentIntervalOutliers, 2);
    // Repeats the length of the interval series as a field of its own, so the outlier count can be
    // read against it.
    EXPECT_EQ(s.presentIntervalSamples, 5);
}

// An update writes to the stored record, but a snapshot fills the computed fields from the
// collector's own events and samples. Whatever an update put into those is lost. With no events
// fed in, they come out as zero or an empty series.
TEST(PipelineStats, ComputedFieldsOverwriteUpdates) {
    PipelineStats stats;
    stats.update([](StatsSnapshot &s) {
        s.streamFPS = 999;
        s.decodeMs.count = 7;
        s.linkStalls = 5;
        s.presentIntervalOutliers = 9;
        s.sceneCuts = 4;
    });
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.streamFPS, 0);
    EXPECT_EQ(s.decodeMs, Series{});
    EXPECT_EQ(s.linkStalls, 0);
    EXPECT_EQ(s.presentIntervalOutliers, 0);
    EXPECT_EQ(s.sceneCuts, 4) << "stored fields come through";
}

// Separates what the user or the setup chose, which a reset must keep, from what was measured,
// which it must clear. A field added to the record belongs to one of the two groups and needs a
// line here.
TEST(PipelineStats, ResetKeepsSettingsOnly) {
    PipelineStats stats;
    // Each setting whose default is checked in the first collector test gets a different value
    // here, for example 120 instead of 60 and false instead of true. A reset that put the defaults
    // back would therefore be noticed.
    stats.update([](StatsSnapshot &s) {
        s.enhancement = true;
        s.targetFPS = 120;
        s.displayRefreshHz = 144;
        s.width = 1920;
        s.height = 1080;
        s.inferenceWidth = 960;
        s.inferenceHeight = 540;
        s.interpolator = "unavailable";
        s.pacing = "responsive";
        s.generationSpeed = "fastest";
        s.presentChooseAfter = 0.25;
        s.scaling = "lanczos";
        s.generation = false;
        s.targetDelayMs = 31;
        s.jitterMarginMs = 4;
        s.cadencePattern = "half";
        s.cadenceThreshold = 1.5;
        s.decodeErrors = 3;
    });
    // Starts 30 s in the past so that the arrivals below, up to 10.5 s later, still lie before the
    // present.
    const double t = Clock::now() - 30;
    stats.received(t, true, 1.0 / 60);
    stats.received(t + 10, true, 1.0 / 60);
    stats.received(t + 10.5, true, 1.0 / 60);  // a stall
    stats.sample("decode", 3);
    // Proves there is a stall to clear; otherwise the zero after the reset would show nothing.
    EXPECT_EQ(stats.snapshot().linkStalls, 1);

    stats.reset();
    StatsSnapshot s = stats.snapshot();
    EXPECT_LT(s.uptimeSeconds, 5);
    EXPECT_TRUE(s.enhancement);
    EXPECT_EQ(s.targetFPS, 120);
    EXPECT_EQ(s.displayRefreshHz, 144);
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 1080);
    EXPECT_EQ(s.inferenceWidth, 960);
    EXPECT_EQ(s.inferenceHeight, 540);
    EXPECT_EQ(s.interpolator, "unavailable");
    EXPECT_EQ(s.pacing, "responsive");
    EXPECT_EQ(s.generationSpeed, "fastest");
    EXPECT_EQ(s.presentChooseAfter, 0.25);
    EXPECT_EQ(s.scaling, "lanczos");
    EXPECT_FALSE(s.generation);
    EXPECT_EQ(s.targetDelayMs, 31);
    EXPECT_EQ(s.jitterMarginMs, 4);
    // The cadence fields were set in the same update as the settings, yet they count as
    // measurements and return to their defaults.
    EXPECT_EQ(s.cadencePattern, "unknown");
    EXPECT_EQ(s.cadenceThreshold, 0);
    EXPECT_EQ(s.decodeErrors, 0);
    EXPECT_EQ(s.framesReceived, 0);
    EXPECT_EQ(s.linkStalls, 0);
    EXPECT_EQ(s.link, LinkHealth{});
    EXPECT_EQ(s.decodeMs, Series{});
    // The last arrival before the reset lies about 19.5 s back. If the reset had kept it, this
    // frame would add a sample of that length.
    stats.received(Clock::now(), true, 1.0 / 60);
    EXPECT_EQ(stats.snapshot().arrivalIntervalMs.count, 0) << "the last arrival was forgotten";
}

// NaN breaks the ordering a sort relies on, and JSON has no way to write it or an infinity. Bad
// values are therefore tried at each entry: samples, event times, durations, updates and a record
// filled by hand.
TEST(PipelineStats, NonFiniteValuesNeverReachASortOrTheJson) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    PipelineStats stats;
    const double t0 = Clock::now();
    int i = 0;
    for (double bad : {nan, inf, -inf}) {
        stats.sample("decode", bad);
        // Scaling does not make the value finite, so this must be dropped like the unscaled one.
        stats.sample("lead", bad * 1000);
        stats.generated(t0, bad, false);
        stats.received(bad, true, 1.0 / 60);
        stats.presented(bad, false, t0);
        // The good times are t0, t0 + 0.01 and t0 + 0.02, with a bad one before each. The bad ones
        // must not break the chain, so two intervals remain. No delay sample arises, since each
        // call has one unusable time.
        stats.presented(t0 + 0.01 * i++, false, bad);
    }
    // The first arrival with a usable time. It brings the count to 4, but with no remembered
    // arrival before it there is still no interval.
    stats.received(Clock::now(), true, nan);
    stats.sample("decode", 5);
    // An update stores these unchecked from the caller's side; the snapshot below must show each
    // field's default instead, which is 60 for the target rate and 0 for the others checked.
    stats.update([&](StatsSnapshot &s) {
        s.displayRefreshHz = inf;  // 1 / a zero refresh estimate
        s.targetDelayMs = nan;
        s.targetFPS = -inf;
        s.presentChooseAfter = nan;
    });
    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.decodeMs.count, 1);
    EXPECT_EQ(s.decodeMs.mean, 5);
    EXPECT_EQ(s.presentLeadMs.count, 0);
    EXPECT_EQ(s.interpolationMs.count, 0);
    EXPECT_EQ(s.framesReceived, 4) << "frames with unusable times still count";
    EXPECT_EQ(s.framesGenerated, 3);
    EXPECT_EQ(s.arrivalIntervalMs.count, 0);
    EXPECT_EQ(s.presentIntervalMs.count, 2) << "presentations without a usable time are not remembered";
    EXPECT_EQ(s.softwareDelayMs.count, 0);
    EXPECT_EQ(s.displayRefreshHz, 0);
    EXPECT_EQ(s.targetDelayMs, 0);
    EXPECT_EQ(s.targetFPS, 60) << "falls back to the default";
    const std::string text = s.toJSON().dump();
    // The JSON library writes a number that is not finite as null, and decoding refuses null for a
    // number, so a single one would make the record unreadable.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(StatsSnapshot::fromJSON(nlohmann::ordered_json::parse(text)), s);

    // This record never passed through a collector, so the encoder itself has to replace the bad
    // values, including those nested in a series and in the link record.
    StatsSnapshot handMade;
    handMade.cadenceThreshold = nan;
    handMade.decodeMs.max = inf;
    handMade.link.longestMs = nan;
    const auto j = handMade.toJSON();
    EXPECT_EQ(j.dump().find("null"), std::string::npos) << "a record always encodes";
    EXPECT_EQ(j["cadenceThreshold"], 0.0);
    EXPECT_NO_THROW(StatsSnapshot::fromJSON(j));
}

TEST(StatsSnapshot, JsonHasExactlyTheKeysInOrder) {
    ASSERT_EQ(kKeys.size(), StatsSnapshot::kFieldCount);
    // The ordered JSON type keeps insertion order. The plain type sorts its keys and could not
    // show the order of the record.
    const nlohmann::ordered_json j = StatsSnapshot{}.toJSON();
    std::vector<std::string> keys;
    for (const auto &[key, value] : j.items()) keys.push_back(key);
    EXPECT_EQ(keys, kKeys);
    std::vector<std::string> seriesKeys;
    for (const auto &[key, value] : j["decodeMs"].items()) seriesKeys.push_back(key);
    EXPECT_EQ(seriesKeys, kSeriesKeys);
    EXPECT_EQ(j["link"].size(), 4u);
    EXPECT_TRUE(j["framesReceived"].is_number_integer());
    // The default is the whole number 60, but the field must still be written as a floating-point
    // number, so its JSON type does not change with its value.
    EXPECT_TRUE(j["targetFPS"].is_number_float());
    EXPECT_TRUE(j["decodeMs"]["count"].is_number_integer());
    EXPECT_TRUE(j["generation"].is_boolean());
    EXPECT_TRUE(j["pacing"].is_string());
}

TEST(StatsSnapshot, RoundTrip) {
    PipelineStats stats;
    const double t = Clock::now();
    // Frames 17 ms apart, starting a second ago, with every third one repeated. This fills counts,
    // rates and series with uneven fractions, which test the number format harder than round
    // values would.
    for (int i = 0; i < 50; i++) {
        stats.received(t - 1 + i * 0.017, i % 3 != 0, 1.0 / 60);
        stats.sample("decode", 1.25 + i * 0.1);
        stats.sample("presentInterval", 16 + (i % 5));
        stats.presented(t - 1 + i * 0.017 + 0.03, i % 2 == 0, t - 1 + i * 0.017);
    }
    stats.update([](StatsSnapshot &s) {
        s.interpolator = "VTLowLatencyFrameInterpolation";
        s.cadencePattern = "half";
        s.cadenceThreshold = 0.4277;
        s.width = 1920;
        s.networkFramesLost = 12;
        s.enhancement = true;
    });
    const StatsSnapshot original = stats.snapshot();
    const std::string text = original.toJSON().dump();
    EXPECT_EQ(StatsSnapshot::fromJSON(nlohmann::ordered_json::parse(text)), original);
    // The plain JSON type reorders the keys alphabetically, so this passes only if decoding looks
    // fields up by name and not by position.
    EXPECT_EQ(StatsSnapshot::fromJSON(nlohmann::json::parse(text)), original);
    // Encoding the decoded record again must give the same text, byte for byte.
    EXPECT_EQ(StatsSnapshot::fromJSON(nlohmann::ordered_json::parse(text)).toJSON().dump(), text);
}

TEST(StatsSnapshot, DecodeRefusesBadRecords) {
    const nlohmann::ordered_json good = StatsSnapshot{}.toJSON();
    // Each row damages a valid record in one place. For a bad field inside a nested record the
    // message must name the inner key, such as p99; where a whole value is not an object, it names
    // the record type instead.
    struct Case {
        std::function<void(nlohmann::ordered_json &)> spoil;
        const char *key;  // the message names it
        const char *why;
    } cases[] = {
        {[](auto &j) { j.erase("mainThreadLagMs"); }, "mainThreadLagMs", "missing last key"},
        {[](auto &j) { j["framesReceived"] = 1.5; }, "framesReceived", "integer field holding a fraction"},
        {[](auto &j) { j["width"] = "1920"; }, "width", "integer field holding a string"},
        {[](auto &j) { j["targetFPS"] = nullptr; }, "targetFPS", "null number"},
        {[](auto &j) { j["generation"] = 1; }, "generation", "flag holding a number"},
        {[](auto &j) { j["pacing"] = false; }, "pacing", "text holding a flag"},
        {[](auto &j) { j["link"].erase("poor"); }, "poor", "nested link record incomplete"},
        {[](auto &j) { j["decodeMs"]["p99"] = "x"; }, "p99", "nested series field of the wrong type"},
        {[](auto &j) { j["decodeMs"] = 3; }, "Series", "series that is not an object"},
        {[](auto &j) { j["queueDepth"] = 18446744073709551615ull; }, "queueDepth", "integer out of range"},
        {[](auto &j) { j = nlohmann::ordered_json::array(); }, "StatsSnapshot", "not an object"},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, so that one row's damage cannot cause the next row's
        // refusal.
        nlohmann::ordered_json j = good;
        c.spoil(j);
        try {
            StatsSnapshot::fromJSON(j);
            ADD_FAILURE() << c.why << ": accepted";
        } catch (const RecordDecodeError &e) {
            // Only the decoder's own error type is caught. An exception straight from the JSON
            // library would escape and fail the test.
            EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.why << ": " << e.what();
        }
    }
    nlohmann::ordered_json extra = good;
    extra["somethingNew"] = 1;
    EXPECT_NO_THROW(StatsSnapshot::fromJSON(extra)) << "keys beyond the record are ignored";
}
