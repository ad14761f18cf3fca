// The presentation arithmetic on a fake clock: the refresh estimate, the wait before the
// choice, the vsync V, the hand-over time, the own vsync clock, the clamping of tunables and
// the self-tuning of chooseAfter.
#include <gtest/gtest.h>

#include <cmath>

#include "Lumra/PresentTiming.h"
#include "Lumra/PresentTuning.h"

namespace kx {
namespace {

using namespace PresentTiming;

// Checks pure timing functions and process-wide tuning values against tables of cases, with no
// sleeping: times are passed in as plain seconds. Each row carries its reason, which is printed
// when the row fails. The PresentTiming functions depend on their arguments alone, but VsyncClock
// remembers what it handed out, so its rows must run in order. PresentTuning keeps its values and
// counters between calls and tests, so those tests reset it before setting anything and again at
// the end.
TEST(PresentTiming, RefreshEstimate) {
    struct Case {
        double current, interval, expected;
        const char *why;
    } cases[] = {
        {1 / 60.0, 1 / 120.0, 1 / 120.0, "8.3 ms ticks after 16.7 ms ones: at once"},
        {1 / 60.0, 1 / 60.0, 1 / 60.0, "steady"},
        {1 / 60.0, 0.040, 1 / 60.0 * 0.999 + 0.040 * 0.001, "one 40 ms gap: 0.1 % of the way"},
        {1 / 60.0, 0.0025, 1 / 60.0, "2.5 ms is too short"},
        {1 / 60.0, 0.001, 1 / 60.0, "shorter still"},
        {1 / 60.0, 0.050, 1 / 60.0, "50 ms is too long"},
        {1 / 60.0, 12.0, 1 / 60.0, "the first tick after a pause"},
        {1 / 60.0, -0.01, 1 / 60.0, "backwards"},
        {1 / 60.0, NAN, 1 / 60.0, "not a number"},
        {1 / 120.0, 0.0099, 0.0099, "below 1.2 x the estimate replaces it"},
        {1 / 120.0, 0.0101, 1 / 120.0 * 0.999 + 0.0101 * 0.001, "above 1.2 x: smoothed"},
    };
    // The switch lies at 1.2 times the current estimate: for 1/120 s that is 10 ms, so 9.9 ms
    // replaces it at once and 10.1 ms moves it by a thousandth. The NAN row also shows that a bad
    // interval doesn't poison the estimate, since a NaN result fails EXPECT_NEAR.
    for (const Case &c : cases) EXPECT_NEAR(refreshEstimate(c.current, c.interval), c.expected, 1e-12) << c.why;
}

TEST(PresentTiming, ChooseWaitVsyncAndHandover) {
    const double R = 1 / 60.0;
    struct Case {
        double target, refresh, chooseAfter, now, wait;
        const char *why;
    } waits[] = {
        {10 + R, R, 0.5, 10, R / 2, "half-way through the interval ending at T"},
        {10 + R, R, 0.1, 10, R / 10, "120 FPS output: a tenth of the way"},
        {10 + R, R, 0, 10, 0, "0 chooses at once"},
        {10 + R, R, -3, 10, 0, "negative chooses at once"},
        {10 + R, R, 1, 10, R, "1 waits for the whole interval"},
        {10 + R, R, 50, 10, R, "more than 1: still one interval at most"},
        {10 + R, R, 0.5, 10 + R, 0, "already past the choice"},
        {1e9, R, 0.5, 10, R, "a far target never stalls the thread"},
        {10 + R, R, NAN, 10, 0, "not a number"},
    };
    // The choice falls at target - refresh + chooseAfter * refresh. With target 10 + R and 0.5
    // that is 10 + R/2, so at time 10 the wait is R/2. The result stays within 0 and one refresh,
    // even for a target of 1e9.
    for (const Case &c : waits) EXPECT_NEAR(chooseWait(c.target, c.refresh, c.chooseAfter, c.now), c.wait, 1e-12) << c.why;

    EXPECT_NEAR(vsyncFor(10, 2, R), 10 + 2 * R, 1e-12);
    EXPECT_NEAR(vsyncFor(10, 0, R), 10, 1e-12);
    // With the defaults the picture reaches the display 0.7 intervals after T.
    const double V = vsyncFor(10, 2, R);
    // ASSERT rather than EXPECT, because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(handoverAt(V, 1.3, R).has_value());
    EXPECT_NEAR(*handoverAt(V, 1.3, R), 10 + 0.7 * R, 1e-12);
    EXPECT_FALSE(handoverAt(V, 0, R).has_value()) << "0: at once";
    EXPECT_FALSE(handoverAt(V, -1, R).has_value()) << "negative: at once";
    // A picture counts as late only when it is more than about 4 ms past V; an early one is no
    // miss.
    EXPECT_FALSE(isMiss(V + 0.004, V));
    EXPECT_TRUE(isMiss(V + 0.0041, V));
    EXPECT_FALSE(isMiss(V - 0.010, V));
}

TEST(PresentTiming, OwnVsyncClockSkipsAndNeverQueues) {
    const double P = 0.01;
    // One clock serves all the steps, on the grid 100 + k * 0.01. At 100.005 the next grid point
    // would be 100.01, but that was already handed out, so 100.02 follows. At 100.057 the points
    // 100.03 to 100.05 are passed over.
    VsyncClock clock(100, P);
    struct Step {
        double now, vsync;
        const char *why;
    } steps[] = {
        {100.0, 100.00, "the phase itself"},
        {100.0, 100.01, "never the same vsync twice"},
        {100.005, 100.02, "the next one after the last"},
        {100.057, 100.06, "a long draw skips vsyncs, no burst"},
        {100.060, 100.07, "exactly on a vsync handed out: the next"},
    };
    for (const Step &s : steps) EXPECT_NEAR(clock.next(s.now), s.vsync, 1e-9) << s.why;
}

TEST(PresentTuning, ClampedAtUse) {
    struct Case {
        double ahead, chooseAfter, handover;
        double aheadUse, chooseUse, handoverUse;
        const char *why;
    } cases[] = {
        {2, 0.5, 1.3, 2, 0.5, 1.3, "defaults"},
        {20, 7, 30, 8, 1, 8, "too large: ahead 8, chooseAfter 1, handover at most ahead"},
        {-1, -0.5, -2, 0, 0, -2, "negative: ahead 0, chooseAfter 0, handover at once"},
        {1, 0.1, 1.5, 1, 0.1, 1, "handover beyond ahead"},
        {NAN, NAN, NAN, 2, 0.5, 1.3, "not a number: the defaults"},
        {INFINITY, -INFINITY, INFINITY, 2, 0.5, 1.3, "infinite: the defaults"},
    };
    for (const Case &c : cases) {
        PresentTuning::reset();
        PresentTuning::ahead = c.ahead;
        PresentTuning::chooseAfter = c.chooseAfter;
        PresentTuning::handover = c.handover;
        // The setters above store raw values and the limits apply on reading. Handover is capped
        // by the clamped ahead, not the stored one: 20, 30 gives ahead 8 and handover 8. A
        // negative handover passes through, as handoverAt takes it to mean at once. Infinities
        // give the defaults, not the nearest limit.
        EXPECT_EQ(PresentTuning::aheadInUse(), c.aheadUse) << c.why;
        EXPECT_EQ(PresentTuning::chooseAfterInUse(), c.chooseUse) << c.why;
        EXPECT_EQ(PresentTuning::handoverInUse(), c.handoverUse) << c.why;
    }
    PresentTuning::reset();
}

TEST(PresentTuning, SelfTuningAfterSixHundredPresentations) {
    struct Case {
        int misses;
        double start, after;
        const char *why;
    } cases[] = {
        {7, 0.5, 0.4, "7 late ones move the choice earlier"},
        {6, 0.5, 0.5, "6 stay"},
        {600, 0.05, 0.0, "never below 0"},
        {600, 0.0, 0.0, "0 stays 0"},
        {7, 3.0, 0.9, "an out-of-range value steps from its clamped value"},
    };
    for (const Case &c : cases) {
        PresentTuning::reset();
        PresentTuning::chooseAfter = c.start;
        bool stepped = false;
        // The late presentations come first and the window's last call decides, so the results are
        // gathered with |= over the whole window. Seven late of 600 cause a step of 0.1, six
        // don't.
        for (int i = 0; i < PresentTuning::kWindow; i++) stepped |= PresentTuning::countPresentation(i < c.misses);
        EXPECT_NEAR(PresentTuning::chooseAfter.load(), c.after, 1e-12) << c.why;
        // The return value tells whether chooseAfter changed, not whether there were too many
        // misses: starting at 0 with 600 late ones it must stay false.
        EXPECT_EQ(stepped, c.after != c.start) << c.why;
        // The counts restart after a window without a step too, so misses don't carry over into
        // the next one.
        EXPECT_EQ(PresentTuning::counters().presented, 0) << "a new window starts";
        EXPECT_EQ(PresentTuning::counters().misses, 0);
    }
    // Only at the end of a window: 599 presentations, all late, change nothing yet.
    PresentTuning::reset();
    // One short of a full window, so the deciding call is not reached and chooseAfter keeps the
    // 0.5 that reset gave it.
    for (int i = 0; i < PresentTuning::kWindow - 1; i++) PresentTuning::countPresentation(true);
    EXPECT_EQ(PresentTuning::chooseAfter.load(), 0.5);
    EXPECT_EQ(PresentTuning::counters().presented, 599);
    EXPECT_EQ(PresentTuning::counters().misses, 599);
    PresentTuning::reset();
}

}  // namespace
}  // namespace kx
