// The performance report built from refresh windows: which keys a session yields, their
// rounding and omissions, and when no report is made at all. The collector is a closed
// loopback port here; the post itself is tested against a real HTTPS collector elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "Lumra/Settings.h"
#include "Lumra/Telemetry.h"
#include "netlab.h"

using lumra::ReportSettings;
using lumra::Settings;
using lumra::Telemetry;

namespace {

// Its lower-case https scheme meets the address rule tested below, so a harness built with it has
// a collector and can produce a report.
constexpr const char *kClosedCollector = "https://127.0.0.1:9/collect";

// Runs one Telemetry on a clock, thermal level and battery state that the test sets by hand. The
// callbacks hold the harness's address and read these members when called, so a change made
// between windows is seen by the next reading and the harness must stay where it was built. Member
// order matters: t is destroyed first, while the settings and the values its callbacks read still
// exist, and the directory holding the settings file goes last.
struct Harness {
    kxtest::TempDir dir;
    Settings settings{dir.path() + "/settings.json"};
    double clock = 1000;
    int thermal = 0;
    bool battery = false;
    std::unique_ptr<Telemetry> t;

    explicit Harness(const char *endpoint = kClosedCollector) {
        // The environment belongs to the whole process, so each harness overwrites or clears the
        // variable before building Telemetry. Otherwise the address from an earlier harness would
        // carry over. A null endpoint means no variable at all.
        if (endpoint) setenv("LUMRA_TELEMETRY_URL", endpoint, 1);
        else unsetenv("LUMRA_TELEMETRY_URL");
        t = std::make_unique<Telemetry>(settings, Telemetry::Options{[this] { return clock; }, [this] { return thermal; },
                                                                      [this] { return battery; }});
    }
    // One closed window: 40 refreshes with these statistics.
    void window(const kx::StatsSnapshot &s, double rtt = 0) {
        // Exactly one window's worth of equal refreshes, so a call that starts on a window
        // boundary also ends on one and leaves no partial window behind.
        for (int i = 0; i < Telemetry::kTicksPerWindow; ++i) t->tick(s, {}, rtt);
    }
    // Moves the clock first, because the session length is measured when end is called, then
    // detects a report by a change in lastReport. No change gives nullopt, which is how the tests
    // see that nothing was made.
    std::optional<nlohmann::json> finish(double seconds, const ReportSettings &rs = {}, const char *reason = "user") {
        const QString before = t->lastReport();
        clock += seconds;
        t->end(reason, rs, false);
        if (t->lastReport() == before) return std::nullopt;
        return nlohmann::json::parse(t->lastReport().toStdString());
    }
};

// Other statistics keep their defaults, so a test sets just the series it wants to appear; an fps
// of 0 stands for a window that showed no frames.
kx::StatsSnapshot shown(double fps) {
    kx::StatsSnapshot s;
    s.presentedFPS = fps;
    return s;
}

TEST(Telemetry, CollectorAddressRule) {
    struct Case {
        const char *text;
        bool accepted;
    };
    const Case cases[] = {{"https://collector.example/r", true}, {"http://collector.example/r", false},
                          {"HTTPS://collector.example/r", false}, {"https://", false},
                          {"", false}, {"not a url", false}, {"ftp://x/y", false}};
    for (const auto &c : cases) EXPECT_EQ(!Telemetry::collectorAddress(c.text).empty(), c.accepted) << c.text;
    // A set but invalid variable wins over the constants file: nothing is ever sent.
    Harness h("http://collector.example/");
    EXPECT_EQ(h.t->endpoint(), "");
}

TEST(Telemetry, WindowsBecomeKeys) {
    Harness h;
    h.t->begin({}, {});
    kx::StatsSnapshot a = shown(58), b = shown(60), c = shown(59.5);
    // Reported as 120, to the nearest whole number, whereas the output rate of 120.7 set below is
    // cut to 120.
    a.displayRefreshHz = b.displayRefreshHz = c.displayRefreshHz = 119.6;
    c.width = 1920, c.height = 1080, c.cadencePattern = "30 in 60";
    // Window b gets no delay, so the series holds 20 and 31.234. The worst and the upper middle
    // are then the same value, reported to two decimals as 31.23.
    c.softwareDelayMs.p95 = 20, a.softwareDelayMs.p95 = 31.234;
    // link.stalls is a per-window figure that feeds the median, while linkStalls on the next line
    // is a session total, which is why the report can show a median of 0 beside 7 stalls.
    c.link.stalls = 2, c.link.poor = true;
    c.linkStalls = 7, c.networkFramesLost = 3;
    h.window(a, 1);
    h.window(b, 2);
    // Changed after two windows have closed: conditions that hold for only the last part of a
    // session must still show up as "serious" and on battery.
    h.thermal = 2;
    h.battery = true;
    h.window(c, 3);
    h.t->tick(c, {}, 4);  // a refresh that closes no window
    ReportSettings rs;
    rs.inferenceScale = 0.6667;
    rs.route = "local";
    rs.hevc = true;
    rs.outputFPS = 120.7;
    auto r = h.finish(60, rs);
    ASSERT_TRUE(r);
    // Sorted, the windows are 58, 59.5 and 60, so the middle one is the median and 58 the low.
    EXPECT_EQ((*r)["shown_fps_median"], 59.5);
    EXPECT_EQ((*r)["shown_fps_low"], 58);
    EXPECT_EQ((*r)["windows"], 3);
    // The round trips of the closed windows are 1, 2 and 3. Had the lone refresh with 4 counted as
    // a window, the upper middle would be 3.
    EXPECT_EQ((*r)["rtt_ms_median"], 2);
    EXPECT_EQ((*r)["display_hz"], 120);
    EXPECT_EQ((*r)["inference_scale"], 0.67);
    // One poor window of three is 0.333, rounded to two decimals.
    EXPECT_EQ((*r)["link_poor_share"], 0.33);
    EXPECT_EQ((*r)["delay_p95_ms_worst"], 31.23);
    EXPECT_EQ((*r)["delay_p95_ms_median"], 31.23);  // two values: the upper middle
    EXPECT_EQ((*r)["stalls_per_min_median"], 0);    // 0, 0, 2: zeros count here
    EXPECT_EQ((*r)["stalls"], 7);
    EXPECT_EQ((*r)["frames_lost"], 3);
    EXPECT_EQ((*r)["width"], 1920);
    EXPECT_EQ((*r)["cadence"], "30 in 60");
    EXPECT_EQ((*r)["codec"], "hevc");
    EXPECT_EQ((*r)["output_fps"], 120);
    EXPECT_EQ((*r)["route"], "local");
    EXPECT_EQ((*r)["thermal_worst"], "serious");
    EXPECT_EQ((*r)["on_battery"], true);
    EXPECT_EQ((*r)["ended"], "user");
    EXPECT_EQ((*r)["duration_s"], 60);
    EXPECT_EQ((*r)["mac_model"].is_string(), true);
    for (const char *absent : {"generation_p50_ms_median", "generation_p95_ms_median", "decode_p50_ms_median",
                               "new_pictures_fps_median", "interval_p99_ms_median", "delay_p50_ms_median"})
        EXPECT_FALSE(r->contains(absent)) << absent << ": its series took no value";
    // Keys in ascending order.
    const std::string text = h.t->lastReport().toStdString();
    EXPECT_LT(text.find("\"app_build\""), text.find("\"app_version\""));
    // The stored setting is the report text itself, which lets a later Telemetry on the same
    // settings return it.
    EXPECT_EQ(h.settings.string("telemetryLastReport"), text);
    EXPECT_EQ(r->size(), 43u);  // 49 keys less the six absent ones
}

TEST(Telemetry, WindowsWithoutShownFramesAndPoorShare) {
    Harness h;
    h.t->begin({}, {});
    // Round trips run from 1 to 25 and the first five windows show no frames. Those five drop out
    // of the window count and the fps figures but stay in the others: the median round trip is 13,
    // the middle of all 25, where the 20 windows with frames alone would give 16.
    for (int i = 0; i < 25; ++i) {
        kx::StatsSnapshot s = shown(i < 5 ? 0 : 60);
        s.link.poor = i == 7;
        h.window(s, i + 1);
    }
    ReportSettings rs;  // route none
    auto r = h.finish(600, rs, "quit");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["windows"], 20);
    EXPECT_EQ((*r)["link_poor_share"], 0.04);  // 1 of 25 closed windows
    EXPECT_EQ((*r)["shown_fps_low"], 60);
    EXPECT_EQ((*r)["rtt_ms_median"], 13);
    EXPECT_FALSE(r->contains("route"));
    EXPECT_EQ((*r)["ended"], "quit");
}

TEST(Telemetry, NoReportCases) {
    struct Case {
        double seconds;
        bool enabled;
        bool anyShown;
        bool refreshAfterBegin;
        const char *endpoint;
        bool report;
        const char *why;
    };
    // Each refused row breaks one condition of a reportable session. In the last one the clock
    // goes from 1000 to -4000, so the elapsed time is negative.
    const Case cases[] = {
        {60.0, true, true, true, kClosedCollector, true, "a minute with frames"},
        {59.9, true, true, true, kClosedCollector, false, "59.9 s truncates to 59"},
        {600, false, true, true, kClosedCollector, false, "switched off before the end"},
        {600, true, false, true, kClosedCollector, false, "no window showed frames"},
        {600, true, true, false, kClosedCollector, false, "no refresh after begin"},
        {600, true, true, true, nullptr, false, "no collector"},
        {-5000, true, true, true, kClosedCollector, false, "clock set back past the start"},
    };
    for (const auto &c : cases) {
        Harness h(c.endpoint);
        h.t->begin({}, {});
        if (c.refreshAfterBegin) h.window(shown(c.anyShown ? 60 : 0));
        // Called after the windows were recorded, so the switch has to be honoured when the
        // session ends, not just when it begins.
        h.t->setEnabled(c.enabled);
        EXPECT_EQ(h.finish(c.seconds).has_value(), c.report) << c.why;
        // The record closes on every path, including those that make no report.
        EXPECT_FALSE(h.t->recording()) << c.why;
    }
}

TEST(Telemetry, EndClosesTheRecordAndCountersMayNotGoBack) {
    Harness h;
    kx::StatsSnapshot base = shown(60);
    // Statistics passed to begin are the baseline and the report holds the difference.
    // generatedLate goes from 4 to 9 and gives 5; droppedLate goes from 10 to 2, and a negative
    // difference drops the key instead of being reported.
    base.droppedLate = 10;
    base.generatedLate = 4;
    h.t->begin(base, {});
    kx::StatsSnapshot later = shown(60);
    later.droppedLate = 2;  // statistics reset mid-session
    later.generatedLate = 9;
    h.window(later);
    auto r = h.finish(61);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains("dropped_late"));
    EXPECT_EQ((*r)["generated_late"], 5);
    // A second end and a later tick change nothing.
    EXPECT_FALSE(h.finish(100));
    // A full window and another 100 seconds would suffice for a report in an open session, so the
    // missing report shows that ticks do not reopen a closed one.
    h.window(shown(60));
    EXPECT_FALSE(h.finish(100));
    // The enabled flag is stored with every assignment.
    h.t->setEnabled(false);
    EXPECT_EQ(h.settings.boolean("telemetryEnabled"), false);
    // Shares only the settings with the first instance, so both the switch and the last report
    // must come from there.
    Telemetry again(h.settings);
    EXPECT_FALSE(again.enabled());
    EXPECT_EQ(again.lastReport(), h.t->lastReport());
}

}  // namespace
