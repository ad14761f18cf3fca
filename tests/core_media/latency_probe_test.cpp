#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "KxCore/LatencyProbe.h"
#include "KxCore/PixelUtil.h"

using namespace kx;

namespace {
// Feeds new pictures with these differences, arriving now.
void feed(LatencyProbe &p, const std::vector<double> &mads) {
    for (double x : mads) p.frame(Clock::now(), true, x);
}
std::vector<double> repeat(double x, int n) { return std::vector<double>(size_t(n), x); }
}  // namespace

TEST(LatencyProbe, MotionArming) {
    struct Case {
        std::vector<double> mads;
        bool armed;
        double baseline;
        double threshold;  // when armed: a difference equal to it does not count, one above does
        const char *why;
    } cases[] = {
        {repeat(1.0, 11), false, 0, 0, "11 differences are too few"},
        {repeat(1.0, 12), true, 1.0, 4.0, "baseline 1: threshold max(1 + 3, 3 * 1)"},
        {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.2, 0.2, 0.2, 0.2, 2.5}, true, 0.5, 7.5, "largest 2.5: 3 * 2.5"},
        {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.2, 0.2, 0.2, 0.2, 6.0}, false, 0.5, 0, "largest 6: too much motion"},
    };
    for (const Case &c : cases) {
        LatencyProbe p;
        feed(p, c.mads);
        EXPECT_EQ(p.armMotion(), c.armed) << c.why;
        EXPECT_EQ(p.motionBaseline(), c.baseline) << c.why << ": the baseline is kept even when arming fails";
        if (!c.armed) continue;
        p.frame(Clock::now(), false, 100.0);
        p.frame(Clock::now(), true, std::nullopt);
        p.frame(Clock::now(), true, c.threshold);
        auto none = p.wait(0);
        EXPECT_FALSE(none.decodedMs) << c.why << ": repeats, unknown and equal differences never count";
        EXPECT_EQ(none.stillBeforeMs, 0) << c.why;

        LatencyProbe q;
        feed(q, c.mads);
        ASSERT_TRUE(q.armMotion());
        const double before = Clock::now();
        q.frame(before + 0.010, true, c.threshold + 0.01);
        q.shown(before + 0.010, before + 0.030);
        auto r = q.wait(1.0);
        ASSERT_TRUE(r.decodedMs) << c.why;
        ASSERT_TRUE(r.displayedMs) << c.why;
        EXPECT_NEAR(*r.displayedMs - *r.decodedMs, 20, 1e-6) << c.why;
    }
}

// A stream that has shown nothing is not a still picture: its first picture would be taken for
// the input's effect.
TEST(LatencyProbe, NoPictureYetIsNotStill) {
    LatencyProbe p;
    EXPECT_EQ(p.stillFor(), 0.0);
    p.frame(Clock::now() - 2, false, 0.0);  // a repeat is no new picture
    EXPECT_EQ(p.stillFor(), 0.0);
    p.frame(Clock::now() - 2, true, 5);
    EXPECT_GT(p.stillFor(), 1.5);
    p.restart();  // the next session's stream
    EXPECT_EQ(p.stillFor(), 0.0);
    p.frame(Clock::now() - 1, true, 5);
    EXPECT_GT(p.stillFor(), 0.5);
}

TEST(LatencyProbe, StillArmingTakesTheFirstNewPicture) {
    LatencyProbe p;
    p.frame(Clock::now() - 2, true, 5);
    EXPECT_GT(p.stillFor(), 1.5);
    p.arm();
    const double armed = Clock::now();
    p.frame(armed + 0.010, false, 0.0);   // a repeat changes nothing
    p.frame(armed - 0.500, true, 9.0);    // arrived before the arming
    p.frame(armed + 0.020, true, 0.01);   // the change, however small
    p.frame(armed + 0.030, true, 40.0);   // later pictures change nothing
    p.shown(armed + 0.015, armed + 0.040);  // a frame older than the change
    p.shown(armed + 0.030, armed + 0.050);  // a later frame ends the measurement
    p.shown(armed + 0.020, armed + 0.060);  // already shown
    auto r = p.wait(1.0);
    ASSERT_TRUE(r.decodedMs);
    ASSERT_TRUE(r.displayedMs);
    EXPECT_NEAR(*r.displayedMs - *r.decodedMs, 30, 1e-6);
    EXPECT_GT(*r.decodedMs, 0);
    EXPECT_LT(*r.decodedMs, 1000);
    EXPECT_GT(r.stillBeforeMs, 1500);
    EXPECT_LT(p.stillFor(), 1.0) << "stillFor counts from the end of the measurement";
}

TEST(LatencyProbe, WaitTimesOut) {
    LatencyProbe p;
    p.arm();
    double start = Clock::now();
    auto r = p.wait(0.1);
    EXPECT_GE(Clock::now() - start, 0.1);
    EXPECT_FALSE(r.decodedMs);
    EXPECT_FALSE(r.displayedMs);

    p.arm();
    p.frame(Clock::now() + 0.001, true, 3);
    start = Clock::now();
    r = p.wait(0.1);
    EXPECT_GE(Clock::now() - start, 0.1) << "decoded but never presented: waits to the timeout";
    EXPECT_TRUE(r.decodedMs);
    EXPECT_FALSE(r.displayedMs);
}

TEST(LatencyProbe, WaitWithoutANewArmReportsNothing) {
    LatencyProbe p;
    p.arm();
    const double t = Clock::now() + 0.001;
    p.frame(t, true, 3);
    p.shown(t, t + 0.01);
    auto first = p.wait(1.0);
    ASSERT_TRUE(first.displayedMs);
    EXPECT_LT(*first.displayedMs, 1000);

    // The earlier measurement's times are still held, but belong to no arming.
    const double start = Clock::now();
    auto again = p.wait(5.0);
    EXPECT_FALSE(again.decodedMs);
    EXPECT_FALSE(again.displayedMs);
    EXPECT_EQ(again.stillBeforeMs, 0);
    EXPECT_LT(Clock::now() - start, 5.0) << "nothing to wait for when not armed";

    LatencyProbe fresh;
    EXPECT_FALSE(fresh.wait(0.01).decodedMs);
}

TEST(LatencyProbe, MotionHistoryKeepsTheLastTwenty) {
    LatencyProbe p;
    feed(p, {10.0});            // too much motion while it is held
    feed(p, repeat(1.0, 19));
    EXPECT_FALSE(p.armMotion());
    feed(p, {1.0});             // the 21st pushes the 10 out
    EXPECT_TRUE(p.armMotion());
    p.wait(0);
    EXPECT_FALSE(p.armMotion()) << "wait empties the history";
}

TEST(LatencyProbe, NonFiniteInputsAreIgnored) {
    LatencyProbe p;
    feed(p, repeat(1.0, 12));
    p.frame(Clock::now(), true, std::nan(""));
    p.frame(Clock::now(), true, INFINITY);
    p.frame(std::nan(""), true, 1.0);
    EXPECT_TRUE(std::isfinite(p.stillFor()));
    ASSERT_TRUE(p.armMotion());
    EXPECT_EQ(p.motionBaseline(), 1.0);
    p.wait(0);
    p.arm();
    p.frame(Clock::now() + 0.001, true, 2);
    p.shown(INFINITY, 5);
    p.shown(Clock::now() + 0.001, std::nan(""));
    auto r = p.wait(0.02);
    EXPECT_TRUE(r.decodedMs);
    EXPECT_FALSE(r.displayedMs);
    EXPECT_FALSE(p.wait(std::nan("")).decodedMs);
}
