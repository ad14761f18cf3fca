/*
 * Feeds a LinkMonitor hand-picked arrival times, so no test waits on a clock, and checks which
 * late frames count as stalls, when a link turns poor or good again, and how LinkHealth goes to
 * and from JSON. The effect of frame() depends on the arrivals before it, so call order matters.
 * health() reports the stalls in the 60 s before the time it is given, while total() and
 * totalLong() count since the last reset.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "KxCore/LinkHealth.h"

using namespace kx;

namespace {
constexpr double kI = 1.0 / 60;

// A settled monitor whose last frame arrived at time 0 (the first at -10).
LinkMonitor settled() {
    // The frame at 0 comes more than 5 s after the first, so stalls count from here on. The 10 s
    // gap itself is a pause, which leaves both totals at zero.
    LinkMonitor m;
    m.frame(-10, kI);
    m.frame(0, kI);
    return m;
}

// After a pause (so the lead-in frame is not judged), `count` frames each `lateMs` late.
// Returns the last arrival.
double lateRun(LinkMonitor &m, double start, int count, double lateMs) {
    // start must lie at least 2 s after the previous arrival, or the lead-in frame becomes a stall
    // of its own and throws off the counts. With lateMs 30, each later gap is 16.7 + 30 = 46.7 ms.
    double t = start;
    m.frame(t, kI);
    for (int i = 0; i < count; i++) {
        t += kI + lateMs / 1000.0;
        m.frame(t, kI);
    }
    return t;
}
}  // namespace

TEST(LinkMonitor, StallBoundaries) {
    // Lateness is the gap minus the interval, so an interval of 0 makes the gap itself the
    // lateness and tests the 25 ms and 100 ms limits directly.
    struct Case {
        double gap;      // seconds since the previous frame
        double interval;
        int64_t stalls, longStalls;
        const char *why;
    } cases[] = {
        {kI, kI, 0, 0, "on time"},
        {0.025, 0, 0, 0, "exactly 25 ms late is not a stall"},
        {0.0251, 0, 1, 0, "25.1 ms late is a stall, not long"},
        {0.1, 0, 1, 0, "exactly 100 ms late is a stall, not long"},
        {0.1001, 0, 1, 1, "100.1 ms late is long"},
        {0.5, kI, 1, 1, "a 500 ms gap is a long stall"},
        {1.999, kI, 1, 1, "just under the pause limit"},
        {2.0, kI, 0, 0, "a gap of exactly 2 s is a pause"},
        {0.5, std::nan(""), 0, 0, "an interval that is not a number is not judged"},
        {0.5, -1, 0, 0, "a negative interval is not judged"},
    };
    for (const Case &c : cases) {
        LinkMonitor m = settled();
        m.frame(c.gap, c.interval);
        LinkHealth h = m.health(c.gap);
        EXPECT_EQ(h.stalls, c.stalls) << c.why;
        EXPECT_EQ(h.longStalls, c.longStalls) << c.why;
        EXPECT_EQ(m.total(), c.stalls) << c.why;
        EXPECT_EQ(m.totalLong(), c.longStalls) << c.why;
    }
}

TEST(LinkMonitor, LatenessValueAndSettling) {
    LinkMonitor m;
    m.frame(100, kI);
    m.frame(105, kI);  // a 5 s gap: a pause, and only 5 s after the first frame
    m.frame(105.5, kI);
    EXPECT_EQ(m.total(), 1) << "500 ms late more than 5 s after the first frame";
    LinkHealth h = m.health(106);
    EXPECT_NEAR(h.longestMs, 500 - 1000.0 / 60, 1e-9);
    EXPECT_EQ(h.longStalls, 1);

    LinkMonitor early;
    early.frame(100, kI);
    early.frame(104, kI);
    early.frame(104.5, kI);  // 4.5 s after the first frame
    EXPECT_EQ(early.total(), 0) << "nothing counts while the stream settles";

    LinkMonitor steady;
    for (int i = 0; i < 3600; i++) steady.frame(i * kI, kI);
    EXPECT_EQ(steady.total(), 0) << "frames every 1/60 s";
    EXPECT_EQ(steady.health(60), LinkHealth{});
}

TEST(LinkMonitor, NonFiniteArrivalIsIgnored) {
    LinkMonitor m = settled();
    m.frame(std::nan(""), kI);
    m.frame(INFINITY, kI);
    // Had NaN or infinity replaced the last arrival, this gap would not be finite and the stall
    // would go uncounted.
    m.frame(0.5, kI);
    EXPECT_EQ(m.total(), 1) << "the previous arrival (0) is still the reference";
    EXPECT_EQ(m.health(std::nan("")).stalls, 1) << "no pruning without a usable time";
}

// Poor sets in at 20 stalls or at 3 long ones. It outlasts a fall to 12 short stalls, or to 9 with
// a long one among them, and ends at 9 short ones.
TEST(LinkMonitor, HysteresisSequence) {
    LinkMonitor m;
    m.frame(0, kI);
    struct Step {
        double start;      // a run of stalls starting here (after a pause); < 0 for none
        int count;
        double lateMs;
        double healthAt;
        int64_t stalls, longStalls;
        bool poor;
        const char *why;
    } steps[] = {
        {10, 8, 30, 11, 8, 0, false, "8 stalls"},
        {20, 11, 30, 21, 19, 0, false, "19 stalls leave a good link good"},
        {30, 1, 30, 31, 20, 0, true, "the 20th makes it poor"},
        {-1, 0, 0, 72, 12, 0, true, "12 stalls in the window keep it poor"},
        {75, 8, 30, 76, 20, 0, true, "poor"},
        {78, 1, 150, 79, 21, 1, true, "a long stall"},
        {-1, 0, 0, 91, 9, 1, true, "9 stalls with one long keep it poor"},
        {100, 9, 30, 136, 10, 1, true, "10 stalls with one long: poor kept"},
        {-1, 0, 0, 138.5, 9, 0, false, "9 stalls and none long: good again"},
        {-1, 0, 0, 170, 0, 0, false, "an empty window is good"},
        {180, 3, 150, 181, 3, 3, true, "three long stalls alone make it poor"},
        {-1, 0, 0, 180.5 + 60.5, 0, 0, false, "stalls older than 60 s no longer count"},
    };
    // The steps share one monitor, so each relies on the stalls left by those before it. At 72 the
    // window starts at 12: the 8 stalls near 10 are gone and 20 - 8 = 12 remain. At 138.5 it
    // starts at 78.5, just past the long stall at about 78.17.
    for (const Step &s : steps) {
        if (s.start >= 0) lateRun(m, s.start, s.count, s.lateMs);
        LinkHealth h = m.health(s.healthAt);
        EXPECT_EQ(h.stalls, s.stalls) << s.why;
        EXPECT_EQ(h.longStalls, s.longStalls) << s.why;
        EXPECT_EQ(h.poor, s.poor) << s.why;
    }
    EXPECT_EQ(m.total(), 8 + 11 + 1 + 8 + 1 + 9 + 3) << "totals keep expired stalls";
    EXPECT_EQ(m.totalLong(), 4);
    m.reset();
    EXPECT_EQ(m.total(), 0);
    EXPECT_EQ(m.health(400), LinkHealth{});
}

TEST(LinkHealth, JsonBothWays) {
    LinkHealth h{7, 2, 180.5, true};
    nlohmann::ordered_json j = h.toJSON();
    EXPECT_EQ(j.dump(), R"({"stalls":7,"longStalls":2,"longestMs":180.5,"poor":true})");
    EXPECT_EQ(LinkHealth::fromJSON(nlohmann::ordered_json::parse(j.dump())), h);
    EXPECT_EQ(LinkHealth::fromJSON(nlohmann::json::parse(j.dump())), h);

    struct Case {
        const char *text;
        const char *why;
    } bad[] = {
        {R"({"stalls":7,"longStalls":2,"longestMs":1})", "missing poor"},
        {R"({"stalls":7.5,"longStalls":2,"longestMs":1,"poor":true})", "stalls not an integer"},
        {R"({"stalls":7,"longStalls":2,"longestMs":"1","poor":true})", "longestMs a string"},
        {R"({"stalls":7,"longStalls":2,"longestMs":1,"poor":1})", "poor not a boolean"},
        {R"({"stalls":18446744073709551615,"longStalls":2,"longestMs":1,"poor":true})", "stalls out of range"},
        {R"([1,2])", "not an object"},
    };
    // Each text is valid JSON, so parse() succeeds and the exception comes from fromJSON().
    // 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed
    // one.
    for (const Case &c : bad) EXPECT_THROW(LinkHealth::fromJSON(nlohmann::json::parse(c.text)), RecordDecodeError) << c.why;
}
