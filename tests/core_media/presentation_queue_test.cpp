/*
 * Drives a PresentationQueue with made-up targets and vsyncs, in seconds, and checks which frame
 * each refresh gets and how the others are held, dropped and counted. Frames go in through
 * enqueue() and come out through dequeue(), which also remembers the last presentation; later
 * decisions depend on it until clearLocked() forgets it. Drops and queue depth are read from the
 * PipelineStats handed to the queue. Methods ending in Locked need the shared mutex held by the
 * caller.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "KxCore/PresentationQueue.h"
#include "KxCore/Stats.h"
#include "frames.h"

using namespace kx;

namespace {

struct Fixture {
    // The lock and stats are declared before queue because members are built in this order and the
    // queue's constructor is handed both. They also outlive it on destruction.
    std::mutex lock;
    PipelineStats stats;
    PresentationQueue queue;
    PixelBufferRef picture = kxtest::flatFrame(16, 16, 100);

    Fixture(bool enhancement = true, double outputFPS = 60) : queue(lock, stats, enhancement, outputFPS) {}
    void add(double target, bool generated = false, double arrival = 0) {
        // A failed ASSERT here ends only add(), not the test that called it.
        ASSERT_TRUE(queue.enqueue(picture, target, generated, arrival));
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return queue.sizeLocked();
    }
};

constexpr double k120 = 1.0 / 120;
constexpr double k60 = 1.0 / 60;
constexpr double T = 10.0;  // vsync of the previous presentation, when there is one

}  // namespace

// One frame at the head; is it presented at this refresh?
TEST(PresentationQueue, DecisionTable) {
    // Let k be the refreshes since the last presentation and L the cadence: refresh rate over
    // output rate, rounded, so 144 / 60 = 2.4 gives 2, or 1 with enhancement off. At k = L a frame
    // may go out about 0.6 refresh before its target; past L, or with nothing presented yet, about
    // half a refresh. Below L it must be about 0.9 refresh overdue, and at k = 0 even a full
    // second overdue does not help.
    struct Case {
        bool enhancement;
        double outputFPS;
        double interval;          // display refresh interval
        bool previous;            // a frame was presented at vsync T
        double vsync;
        double target;
        bool presented;
        const char *why;
    } cases[] = {
        {true, 60, k120, false, T, T + 0.49 * k120, true, "first frame: within half a refresh"},
        {true, 60, k120, false, T, T + 0.51 * k120, false, "first frame: more than half a refresh early"},
        {true, 60, k120, false, T, T - 1.0, true, "a lone frame a second late is shown, not dropped"},
        {true, 60, k120, true, T + k120, T + k120, false, "60 on 120 Hz: one refresh after a presentation is too early"},
        {true, 60, k120, true, T + k120, T + 0.05 * k120, true, "60 on 120 Hz: early on the cadence but 0.95 refresh overdue"},
        {true, 60, k120, true, T + k120, T + 0.11 * k120, false, "60 on 120 Hz: only 0.89 refresh overdue"},
        {true, 60, k120, true, T + 2 * k120, T + 2.59 * k120, true, "60 on 120 Hz: on the cadence, 0.6 refresh slack"},
        {true, 60, k120, true, T + 2 * k120, T + 2.61 * k120, false, "60 on 120 Hz: on the cadence, beyond the slack"},
        {true, 60, k120, true, T + 3 * k120, T + 3.49 * k120, true, "behind the cadence: half a refresh slack"},
        {true, 60, k120, true, T + 3 * k120, T + 3.55 * k120, false, "behind the cadence: beyond half a refresh"},
        {true, 60, k120, true, T, T - 1.0, false, "same vsync as the last presentation (k = 0)"},
        {false, 60, k120, true, T, T - 1.0, false, "enhancement off, same vsync (k = 0 < 1)"},
        {false, 60, k120, true, T + k120, T + 1.59 * k120, true, "enhancement off: L = 1, every due frame at the first refresh"},
        {true, 120, k120, true, T + k120, T + 1.59 * k120, true, "120 on 120 Hz: L = 1"},
        {true, 60, k60, true, T + k60, T + 1.59 * k60, true, "60 on 60 Hz: L = 1"},
        {true, 60, 1.0 / 144, true, T + 1.0 / 144, T + 1.0 / 144, false, "60 on 144 Hz: L = round(2.4) = 2"},
        {true, 60, 1.0 / 144, true, T + 2.0 / 144, T + 2.0 / 144, true, "60 on 144 Hz: second refresh is on the cadence"},
    };
    for (const Case &c : cases) {
        Fixture f(c.enhancement, c.outputFPS);
        if (c.previous) {
            f.add(T);
            ASSERT_TRUE(f.queue.dequeue(T, c.interval)) << c.why;
        }
        f.add(c.target);
        const auto got = f.queue.dequeue(c.vsync, c.interval);
        EXPECT_EQ(got.has_value(), c.presented) << c.why;
        // A held frame stays queued for a later refresh. Depth is recorded before the shown frame
        // is taken out, so it is 1 in both outcomes.
        EXPECT_EQ(f.size(), c.presented ? 0u : 1u) << c.why;
        EXPECT_EQ(f.stats.snapshot().queueDepth, 1) << c.why << ": depth counts the head";
    }
}

TEST(PresentationQueue, SixtyOnHundredTwentyRunsAtEveryOtherRefresh) {
    Fixture f(true, 60);
    // Frames every 1/60 s, display every 1/120 s: each frame is held one refresh and shown the
    // next. The pipeline keeps one frame ahead in the queue.
    int shown = 0;
    f.add(T);
    for (int r = 0; r < 20; r++) {
        // At r = 0 the queue holds T and T + 1/60, and T is shown. At r = 1 the head is due one
        // refresh later and is held. At r = 2 it is due exactly now, two refreshes after the last
        // one, and goes out.
        if (r % 2 == 0) f.add(T + (r / 2 + 1) * k60);
        const double vsync = T + r * k120;
        auto got = f.queue.dequeue(vsync, k120);
        EXPECT_EQ(got.has_value(), r % 2 == 0) << "refresh " << r;
        if (got) {
            EXPECT_DOUBLE_EQ(got->target, T + (r / 2) * k60);
            shown++;
        }
    }
    EXPECT_EQ(shown, 10);
    EXPECT_EQ(f.stats.snapshot().droppedLate, 0);
}

TEST(PresentationQueue, EqualTargetsKeepInsertionOrder) {
    Fixture f;
    f.add(2.0);
    f.add(1.0);
    f.add(1.0);
    // Refreshes chosen so that no entry is ever late: each comes out in turn.
    std::vector<int64_t> serials;
    // The first vsync is 0.4 refresh before 1.0, so one frame goes out while its twin is not yet
    // due. One refresh later the twin is overdue, but 2.0 is far off and nothing displaces it.
    // Serials count insertions from 1, hence 2, 3, 1.
    for (double vsync : {1.0 - 0.4 * k60, 1.0 + 0.6 * k60, 2.0}) {
        auto got = f.queue.dequeue(vsync, k60);
        ASSERT_TRUE(got);
        serials.push_back(got->serial);
    }
    EXPECT_EQ(serials, (std::vector<int64_t>{2, 3, 1}));
    EXPECT_EQ(f.stats.snapshot().droppedLate, 0);
}

TEST(PresentationQueue, OverflowKeepsTheTwoLatest) {
    struct Case {
        double outputFPS;
        int inserted;
        int64_t dropped;
        const char *why;
    } cases[] = {
        {60, 6, 0, "six entries fit at 60"},
        {60, 7, 5, "the seventh at 60 keeps two"},
        {90, 7, 5, "90 is not above 90"},
        {120, 14, 0, "fourteen fit above 90"},
        {120, 15, 13, "the fifteenth above 90 keeps two"},
    };
    // The queue holds 6 entries up to 90 fps and 14 above. The insertion that exceeds this cuts it
    // to the two latest targets, so 7 entries lose 5 and 15 lose 13.
    for (const Case &c : cases) {
        Fixture f(true, c.outputFPS);
        // Inserted latest-first, so the survivors are the two earliest insertions.
        for (int i = 0; i < c.inserted; i++) f.add(100.0 - i);
        EXPECT_EQ(f.stats.snapshot().droppedOverflow, c.dropped) << c.why;
        if (c.dropped == 0) {
            EXPECT_EQ(f.size(), size_t(c.inserted)) << c.why;
            continue;
        }
        ASSERT_EQ(f.size(), 2u) << c.why;
        // Each vsync is 0.4 refresh before its target, inside the half-refresh slack. At the first
        // one 100.0 is not due, so 99.0 is not dropped as late.
        auto a = f.queue.dequeue(99.0 - 0.4 * k60, k60);
        auto b = f.queue.dequeue(100.0 - 0.4 * k60, k60);
        ASSERT_TRUE(a && b) << c.why;
        EXPECT_EQ(a->target, 99.0) << c.why;
        EXPECT_EQ(b->target, 100.0) << c.why;
    }
}

TEST(PresentationQueue, LateFrameDroppedOnlyWhenTheNextIsDue) {
    Fixture f;
    f.add(1.000);
    f.add(1.010);
    // The frames are overdue by 12 ms and 2 ms. As the second is already due, the first is dropped
    // and the second shown. Depth is taken after that drop and before the shown frame leaves, so
    // it reads 1.
    auto got = f.queue.dequeue(1.012, 0.0167);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->target, 1.010);
    auto snap = f.stats.snapshot();
    EXPECT_EQ(snap.droppedLate, 1);
    EXPECT_EQ(snap.queueDepth, 1);
}

// A generation job that ends after its successor was shown must not run the picture
// backwards; a received frame is never refused this way (its order is the stream's).
TEST(PresentationQueue, GeneratedFrameBehindTheLastPresentedIsRefused) {
    Fixture f;
    f.add(2.0);
    ASSERT_TRUE(f.queue.dequeue(2.0, k60));
    // A generated frame needs a target strictly after the last presented one, so both 2.0 - 1/120
    // and 2.0 are turned away. They are never stored but still count as late drops.
    EXPECT_FALSE(f.queue.enqueue(f.picture, 2.0 - k60 / 2, true, 1.9)) << "due before the last presented";
    EXPECT_FALSE(f.queue.enqueue(f.picture, 2.0, true, 1.9)) << "due with the last presented";
    EXPECT_EQ(f.size(), 0u);
    EXPECT_EQ(f.stats.snapshot().droppedLate, 2);
    f.add(2.0 + k60 / 2, true);
    f.add(1.5, false);
    EXPECT_EQ(f.size(), 2u);
    {
        // The braces release the mutex before add() runs, since enqueue() is called without it
        // held.
        std::lock_guard<std::mutex> g(f.lock);
        f.queue.clearLocked();
    }
    f.add(1.0, true);  // a reset forgets the last presentation
}

TEST(PresentationQueue, EmptyQueueGivesNothingAndDepthZero) {
    Fixture f;
    f.add(1.0);
    ASSERT_TRUE(f.queue.dequeue(1.0, k60));
    f.add(5.0);
    // The frame at 5.0 is far from due, so the result is empty though the queue is not. The
    // recorded depth tells this apart from the truly empty queue below.
    EXPECT_FALSE(f.queue.dequeue(1.0 + k60, k60));
    EXPECT_EQ(f.stats.snapshot().queueDepth, 1);
    Fixture g;
    EXPECT_FALSE(g.queue.dequeue(1.0, k60));
    EXPECT_EQ(g.stats.snapshot().queueDepth, 0);
}

TEST(PresentationQueue, ReturnsTheFrameAsEnqueued) {
    Fixture f;
    auto other = kxtest::flatFrame(32, 8, 7);
    f.add(0.5);
    ASSERT_TRUE(f.queue.enqueue(other, 3.25, true, 2.75));
    ASSERT_TRUE(f.queue.dequeue(0.5, k60));
    auto got = f.queue.dequeue(3.25, k60);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->buffer, other);
    EXPECT_EQ(got->target, 3.25);
    EXPECT_TRUE(got->generated);
    EXPECT_EQ(got->arrival, 2.75);
    EXPECT_EQ(got->serial, 2);
    std::lock_guard<std::mutex> g(f.lock);
    EXPECT_EQ(f.queue.latestPresentedLocked(), other);
}

TEST(PresentationQueue, ClearForgetsTheLastPresentation) {
    Fixture f(true, 60);
    f.add(T);
    ASSERT_TRUE(f.queue.dequeue(T, k120));
    f.add(T + k120);
    {
        std::lock_guard<std::mutex> g(f.lock);
        f.queue.clearLocked();
        EXPECT_EQ(f.queue.sizeLocked(), 0u);
    }
    // Without a last presentation the half-refresh rule applies, not the cadence.
    f.add(T + k120);
    // With the presentation at T still remembered, this same vsync and target would be refused as
    // one refresh too early for a cadence of two.
    EXPECT_TRUE(f.queue.dequeue(T + k120, k120));
    auto snap = f.stats.snapshot();
    EXPECT_EQ(snap.droppedLate + snap.droppedOverflow, 0) << "clears are not drops";
}

TEST(PresentationQueue, PresentLeadRisesAtOnceAndDecaysSlowly) {
    Fixture f;
    auto lead = [&] {
        std::lock_guard<std::mutex> g(f.lock);
        return f.queue.presentLeadLocked();
    };
    f.queue.setPresentLead(0.01);
    EXPECT_DOUBLE_EQ(lead(), 0.01);
    // The lead becomes the larger of the new value and 0.995 times the old one, capped at 0.05.
    // Here 0.995 * 0.01 = 0.00995 wins over -0.003; next, 0.2 is cut to 0.05.
    f.queue.setPresentLead(-0.003);
    EXPECT_NEAR(lead(), 0.00995, 1e-12);
    f.queue.setPresentLead(0.2);
    EXPECT_DOUBLE_EQ(lead(), 0.05);
    f.queue.setPresentLead(std::nan(""));
    EXPECT_NEAR(lead(), 0.995 * 0.05, 1e-12) << "a lead that is not a number counts as 0";
    auto s = f.stats.snapshot().presentLeadMs;
    EXPECT_EQ(s.count, 3) << "raw leads 10, -3 and 200 ms; the NaN is not a sample";
    EXPECT_DOUBLE_EQ(s.min, -3);
    EXPECT_DOUBLE_EQ(s.max, 200);
}

TEST(PresentationQueue, RefusesUnusableTimes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Case {
        double vsync, interval;
        const char *why;
    } cases[] = {
        {1.0, 0, "zero refresh interval"},          {1.0, -k60, "negative refresh interval"},
        {1.0, nan, "refresh interval not a number"}, {1.0, inf, "infinite refresh interval"},
        {nan, k60, "vsync not a number"},            {inf, k60, "infinite vsync"},
        {-inf, k60, "vsync minus infinity"},
    };
    for (const Case &c : cases) {
        Fixture f;
        // It takes two frames to catch a wrong drop: used as it is, a vsync of infinity would make
        // both due, and 0.5 would be dropped as late.
        f.add(0.5);
        f.add(0.6);
        EXPECT_FALSE(f.queue.dequeue(c.vsync, c.interval)) << c.why;
        EXPECT_EQ(f.size(), 2u) << c.why << ": nothing dropped";
        auto snap = f.stats.snapshot();
        EXPECT_EQ(snap.droppedLate, 0) << c.why;
        EXPECT_EQ(snap.queueDepth, 0) << c.why << ": depth untouched";
        // The queue still works afterwards.
        EXPECT_TRUE(f.queue.dequeue(0.6, k60)) << c.why;
    }
    Fixture f;
    EXPECT_FALSE(f.queue.enqueue(f.picture, nan, false, 0)) << "target not a number";
    EXPECT_FALSE(f.queue.enqueue(f.picture, 1.0, false, inf)) << "infinite arrival";
    EXPECT_EQ(f.size(), 0u);
    {
        std::lock_guard<std::mutex> g(f.lock);
        // The cadence comes from dividing by this rate, so 0 or NaN would give no usable value.
        // The 60 set by the constructor stays.
        f.queue.setOutputFPSLocked(0);
        f.queue.setOutputFPSLocked(nan);
        EXPECT_EQ(f.queue.outputFPSLocked(), 60) << "unusable output rates are ignored";
    }
}
