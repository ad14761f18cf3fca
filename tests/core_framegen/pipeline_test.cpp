#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/Pipeline.h"
#include "pipeline_support.h"

namespace kx {
namespace {

using test::fakeOptions;
using test::FakeControl;
using test::flat;

TEST(GenerationPlan, TableAt60And120) {
    struct Case {
        double fps;
        int64_t n;
        bool three;
        std::vector<float> phases;
        std::vector<int64_t> steps;
        const char *why;
    };
    const std::vector<float> one = {0.5f}, three = {0.25f, 0.5f, 0.75f};
    const Case cases[] = {
        {60, 1, false, {}, {}, "native cadence: no interval between the frames"},
        {60, 1, true, {}, {}, "the same with a three-phase interpolator"},
        {60, 2, false, one, {1}, "30 in 60"},
        {60, 2, true, one, {1}, "three phases only above 90 FPS"},
        {60, 3, false, one, {1}, ""},
        {60, 4, false, one, {1}, "15 in 60"},
        {60, 4, true, one, {1}, ""},
        {60, 5, false, {}, {}, "a stall of five intervals"},
        {60, 5, true, {}, {}, ""},
        {60, 6, false, {}, {}, ""},
        {60, 7, true, {}, {}, ""},
        {60, 8, false, {}, {}, ""},
        {60, 9, true, {}, {}, ""},
        {120, 1, true, {}, {}, "native 120"},
        {120, 2, false, one, {1}, "60 in 120"},
        {120, 2, true, one, {1}, "three phases need four intervals"},
        {120, 3, false, one, {2}, "round(1.5) = 2"},
        {120, 3, true, one, {2}, ""},
        {120, 4, true, three, {3, 2, 1}, "30 in 120 with the three-phase interpolator"},
        {120, 4, false, one, {2}, "30 in 120 without it"},
        {120, 5, true, three, {4, 3, 1}, "round(3.75), round(2.5), round(1.25)"},
        {120, 5, false, one, {3}, "round(2.5) = 3"},
        {120, 6, true, three, {5, 3, 2}, "round(4.5) = 5, round(1.5) = 2"},
        {120, 6, false, one, {3}, ""},
        {120, 7, true, three, {5, 4, 2}, ""},
        {120, 7, false, one, {4}, "round(3.5) = 4"},
        {120, 8, true, three, {6, 4, 2}, "the longest gap bridged at 120"},
        {120, 8, false, one, {4}, ""},
        {120, 9, true, {}, {}, "more than 8 intervals is a stall"},
        {120, 9, false, {}, {}, ""},
    };
    for (const Case &c : cases) {
        const GenerationPlan p = planGeneration(c.fps, c.n, c.three);
        ASSERT_EQ(p.count, c.phases.size()) << c.fps << " FPS, n " << c.n << ": " << c.why;
        for (size_t k = 0; k < p.count; ++k) {
            EXPECT_EQ(p.phases[k], c.phases[k]) << c.fps << " FPS, n " << c.n << ": " << c.why;
            EXPECT_EQ(p.steps[k], c.steps[k]) << c.fps << " FPS, n " << c.n << ": " << c.why;
        }
        EXPECT_EQ(gapTooLong(c.fps, c.n), c.n >= (c.fps > 90 ? 9 : 5)) << c.fps << " " << c.n;
    }
}

TEST(Pacing, Strings) {
    EXPECT_EQ(pacingFromString("smooth"), Pacing::smooth);
    EXPECT_EQ(pacingFromString("responsive"), Pacing::responsive);
    EXPECT_FALSE(pacingFromString("Smooth"));
    EXPECT_STREQ(toString(Pacing::responsive), "responsive");
}

// Feeds a stream at 60 frames a second whose game renders every `every`-th frame; arrivals
// start `lead` seconds ahead of the clock so that no job is ever late.
class Stream {
public:
    Stream(FramePipeline &p, int every, double lead = 5) : p_(p), every_(every), base_(Clock::now() + lead) {}

    // Ingests the next frame; returns whether it showed a new picture.
    bool next(double jitter = 0) {
        const bool distinct = index_ % every_ == 0;
        if (distinct)
            level_ = uint8_t(level_ + 2 > 230 ? 20 : level_ + 2);
        FrameContext c;
        c.index = index_;
        c.streamFPS = 60;
        c.arrival = base_ + double(index_) / 60.0 + jitter;
        c.encodedBytes = 1000 + index_;
        p_.ingest(flat(level_), c);
        ++index_;
        return distinct;
    }
    int64_t index() const { return index_; }

private:
    FramePipeline &p_;
    int every_;
    double base_;
    int64_t index_ = 0;
    uint8_t level_ = 20;
};

TEST(FramePipeline, ThirdJobIsRefusedWhileOneRunsAndOneWaits) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();  // first picture: creation starts; a cut, so no job
    ASSERT_TRUE(test::waitForInterpolator(p));
    control->setHold(true);
    s.next();
    s.next();  // job 1
    ASSERT_TRUE(control->waitInside(1));
    s.next();
    s.next();  // job 2 waits
    EXPECT_EQ(p.pendingJobs(), 2);
    EXPECT_EQ(p.stats().snapshot().generatedFailed, 0);
    s.next();
    s.next();  // job 3: refused
    EXPECT_EQ(p.stats().snapshot().generatedFailed, 1);
    EXPECT_EQ(p.pendingJobs(), 2);
    control->setHold(false);
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    const auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.framesGenerated, 2);
    EXPECT_EQ(snap.generatedFailed, 1);
    EXPECT_EQ(p.latestGenerated().size(), 3u);
}

TEST(FramePipeline, DiscontinuityDuringAJobQueuesNothing) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    control->setHold(true);
    s.next();
    s.next();
    ASSERT_TRUE(control->waitInside(1));
    s.next();
    s.next();  // a second job waits behind the first
    EXPECT_EQ(p.pendingJobs(), 2);
    p.discontinuity();
    control->setHold(false);
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    EXPECT_EQ(p.stats().snapshot().framesGenerated, 1) << "the finished job still counts";
    EXPECT_EQ(control->calls, 1) << "the waiting job is dropped when it comes up";
    EXPECT_EQ(p.stats().snapshot().generatedFailed, 0) << "a stale job is not a failure";
    EXPECT_TRUE(p.latestGenerated().empty());
    EXPECT_FALSE(p.dequeue(Clock::now() + 100, 1.0 / 60)) << "nothing was queued after the discontinuity";
}

TEST(FramePipeline, LateAndFailedJobsAreCounted) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    // Arrivals in the past: every job's first frame is overdue when the worker takes it.
    Stream late(p, 2, -10);
    late.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    late.next();
    late.next();
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.generatedLate, 1);
    EXPECT_EQ(snap.generatedFailed, 1);
    EXPECT_EQ(snap.framesGenerated, 0);
    EXPECT_EQ(control->calls, 0) << "a late job is not run";

    p.discontinuity();
    control->fail = true;
    Stream failing(p, 2);
    failing.next();
    failing.next();
    failing.next();
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    snap = p.stats().snapshot();
    EXPECT_EQ(snap.generatedFailed, 2);
    EXPECT_EQ(snap.generatedLate, 1);
    EXPECT_EQ(control->calls, 1);
}

TEST(FramePipeline, FailedCreationIsFinal) {
    auto control = std::make_shared<FakeControl>();
    control->failCreation = true;
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.interpolator, "unavailable");
    EXPECT_EQ(snap.inferenceWidth, 0);
    control->failCreation = false;
    p.setInferenceScale(0.5);
    for (int k = 0; k < 10; ++k)
        s.next();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    snap = p.stats().snapshot();
    EXPECT_EQ(snap.interpolator, "unavailable") << "no new creation after a failure";
    EXPECT_EQ(snap.generatedFailed, 0) << "no job is submitted without an interpolator";
    EXPECT_EQ(snap.framesGenerated, 0);
}

TEST(FramePipeline, JitteredHalfRateStreamGetsEvenTargetsAndASlewingDelay) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(0.0, 0.006);
    std::vector<double> targets, delays;
    double vsync = 1e6;
    for (int k = 0; k < 240; ++k) {
        const bool distinct = s.next(jitter(rng));
        if (!distinct)
            continue;
        ASSERT_TRUE(test::waitForNoPendingJobs(p));  // faster than real time: let each job finish
        delays.push_back(p.presentationDelay());
        // The received frame is the last one due: the queue gives it after dropping the rest.
        std::optional<ScheduledFrame> f;
        while (auto g = p.dequeue(vsync += 1, 1.0 / 60))
            f = g;
        ASSERT_TRUE(f);
        ASSERT_FALSE(f->generated);
        targets.push_back(f->target);
    }
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    EXPECT_GT(p.stats().snapshot().framesGenerated, 100);
    // After the first second the window is full and the delay has settled.
    for (size_t k = 31; k < targets.size(); ++k) {
        const double step = targets[k] - targets[k - 1];
        EXPECT_NEAR(step, 2.0 / 60, 0.0025) << "distinct frame " << k;
    }
    for (size_t k = 1; k < delays.size(); ++k) {
        const double change = delays[k] - delays[k - 1];
        EXPECT_LE(change, FramePipeline::kDelayRise + 1e-12) << k;
        EXPECT_GE(change, -FramePipeline::kDelayFall - 1e-12) << k;
    }
    EXPECT_NEAR(p.hold(), 1.0 / 60, 1e-12);
}

TEST(FramePipeline, FirstDistinctFrameStartsTheTimeline) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    FrameContext c{0, 60, Clock::now() + 5, 500};
    p.ingest(flat(40), c);
    const auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.timelineResets, 1);
    EXPECT_EQ(snap.sceneCuts, 1) << "the detector calls its first frame a cut";
    // a + presentLead (0) + margin 0.001 + hold 1/60 + estimate 0.012 + 0.002.
    EXPECT_NEAR(p.presentationDelay(), 0.001 + 1.0 / 60 + 0.012 + 0.002, 1e-9);
    const auto f = p.dequeue(c.arrival + 1, 1.0 / 60);
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->target, c.arrival + p.presentationDelay(), 1e-9);
    const auto trace = p.trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].score, -1);
    EXPECT_EQ(trace[0].mad, -1);
    EXPECT_EQ(trace[0].bytes, 500);
    EXPECT_EQ(trace[0].toJSON().size(), 7u);
}

TEST(FramePipeline, EnhancementOffQueuesEveryFrameAtItsArrival) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(false, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    for (int k = 0; k < 4; ++k)
        s.next();
    int returned = 0;
    double vsync = 1e6;
    double last = 0;
    // Each dequeue at a later vsync gives the head when due; count them all.
    while (auto f = p.dequeue(vsync, 1.0 / 60)) {
        ++returned;
        last = f->target;
        vsync += 1.0 / 60;
    }
    EXPECT_GE(returned, 1);
    EXPECT_GT(last, 0);
    const auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.timelineResets, 0) << "the timeline is not used";
    EXPECT_EQ(snap.framesReceived, 4);
    EXPECT_EQ(p.presentationDelay(), 0);
}

TEST(FramePipeline, RepeatsAloneRefreshAboutFourTimesASecond) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    const double base = Clock::now() + 5;
    int queued = 0;
    double vsync = 1e6;
    for (int i = 0; i < 120; ++i) {
        p.ingest(flat(50), FrameContext{i, 60, base + i / 60.0, 100});
        while (p.dequeue(vsync += 1, 1.0 / 60))
            ++queued;
    }
    // The first frame (distinct) and one repeat each time more than 0.25 s have passed.
    EXPECT_GE(queued, 1 + 7);
    EXPECT_LE(queued, 1 + 8);
}

TEST(FramePipeline, TraceKeepsTheLast600Frames) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(false, 60, 1, fakeOptions(control));
    const double base = Clock::now();
    for (int i = 0; i < 601; ++i)
        p.ingest(flat(uint8_t(20 + (i % 2) * 2)), FrameContext{i, 60, base + i / 60.0, i});
    const auto trace = p.trace();
    ASSERT_EQ(trace.size(), 600u);
    EXPECT_EQ(trace.front().index, 1) << "the 601st frame evicted the first";
    EXPECT_EQ(trace.back().index, 600);
}

TEST(FramePipeline, SettingsClearTheQueueAndReachTheStatistics) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();
    p.setEnhancement(true);  // no change: the queue stays
    EXPECT_TRUE(p.dequeue(Clock::now() + 100, 1.0 / 60));
    s.next();
    s.next();
    p.setEnhancement(false);
    EXPECT_FALSE(p.dequeue(Clock::now() + 100, 1.0 / 60)) << "switching enhancement empties the queue";
    EXPECT_FALSE(p.isEnhancementOn());
    p.setPacing(Pacing::responsive);
    p.setGenerationSpeed(GenerationSpeed::fastest);
    p.setGeneration(false);
    p.setOutputFPS(120);
    p.setOutputFPS(std::nan(""));  // ignored
    p.setOutputFPS(-5);            // ignored
    const auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.pacing, "responsive");
    EXPECT_EQ(snap.generationSpeed, "fastest");
    EXPECT_FALSE(snap.generation);
    EXPECT_EQ(snap.targetFPS, 120);
    EXPECT_FALSE(snap.enhancement);
    EXPECT_EQ(p.outputFPS(), 120);
    EXPECT_NEAR(p.hold(), 1.0 / 120, 1e-12);
}

TEST(FramePipeline, BadInputIsDropped) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    p.ingest(nullptr, FrameContext{0, 60, Clock::now(), 10});
    p.ingest(flat(30), FrameContext{1, 0, Clock::now(), 10});
    p.ingest(flat(30), FrameContext{2, std::nan(""), Clock::now(), 10});
    p.ingest(flat(30), FrameContext{3, 60, INFINITY, 10});
    EXPECT_EQ(p.stats().snapshot().framesReceived, 0);
    EXPECT_TRUE(p.trace().empty());
}

TEST(FramePipeline, NativeCadencePlansNothing) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 1);
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    for (int k = 0; k < 30; ++k)
        s.next();
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    EXPECT_EQ(control->calls, 0);
    EXPECT_EQ(p.stats().snapshot().framesGenerated, 0);
}

TEST(FramePipeline, ThreePhaseJobsAt120) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 120, 1, fakeOptions(control));
    Stream s(p, 2);  // 30 in 60 at 120 output: n = 4
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    for (int k = 0; k < 8; ++k) {
        s.next();
        ASSERT_TRUE(test::waitForNoPendingJobs(p));
    }
    EXPECT_EQ(p.stats().snapshot().framesGenerated, 4 * 3);
    EXPECT_NEAR(p.hold(), 3.0 / 120, 1e-12);
}

// Frames that were held up arrive together: on the timeline their targets are nearly equal,
// and while the delay falls each would come out a little earlier than the one before. They
// stay in the order they were received, so the last one is what the display ends on.
TEST(FramePipeline, FramesArrivingTogetherKeepTheirOrder) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    const double base = Clock::now() + 5;
    // A steady 30 FPS stream with a high present lead, then the lead drops: the delay falls.
    p.setPresentLead(PresentationQueue::kMaxPresentLead);
    uint8_t level = 20;
    int64_t i = 0;
    for (; i < 40; ++i) p.ingest(flat(level += 2), FrameContext{i, 30, base + double(i) / 30, 100});
    for (int k = 0; k < 200; ++k) p.setPresentLead(0);
    const double delayBefore = p.presentationDelay();
    // Four frames held up behind the last one arrive with it.
    const double together = base + double(i - 1) / 30;
    PixelBufferRef last;
    for (int k = 0; k < 4; ++k, ++i) {
        last = flat(level += 2);
        p.ingest(last, FrameContext{i, 30, together, 100});
    }
    ASSERT_LT(p.presentationDelay(), delayBefore) << "the delay must fall for this case";
    // Far past every target: the queue drops all but the frame due last.
    std::optional<ScheduledFrame> f;
    double vsync = base + 100;
    while (auto g = p.dequeue(vsync += 1, 1.0 / 60)) f = g;
    ASSERT_TRUE(f);
    EXPECT_EQ(f->buffer.get(), last.get()) << "an earlier frame came out after the last one received";
}

// Frames that arrived late for a while, then one on time: the timeline moves earlier by the
// lateness at once, so the on-time frame is due only a little after the one before it. The
// frame generated between the two still comes out between them, never before the earlier one
// (the picture would step back), at 60 and at 120 frames a second.
TEST(FramePipeline, GeneratedFramesStayBetweenTheirNeighboursWhenTheTimelineMovesEarlier) {
    for (const double fps : {60.0, 120.0}) {
        SCOPED_TRACE(fps);
        auto control = std::make_shared<FakeControl>();
        FramePipeline p(true, fps, 1, fakeOptions(control));
        const double base = Clock::now() + 5;
        std::vector<PixelBufferRef> pictures;
        auto ingest = [&](int64_t i, double late) {
            pictures.push_back(flat(uint8_t(20 + 2 * i)));
            p.ingest(pictures.back(), FrameContext{i, 30, base + double(i) / 30 + late, 100});
        };
        ingest(0, 0.03);
        ASSERT_TRUE(test::waitForInterpolator(p));
        ingest(1, 0.03);
        ASSERT_TRUE(test::waitForNoPendingJobs(p));
        ingest(2, 0);  // 30 ms earlier on the timeline than every frame before it
        ASSERT_TRUE(test::waitForNoPendingJobs(p));
        ASSERT_GT(p.stats().snapshot().framesGenerated, 1);
        // Every frame as it falls due (a refresh far shorter than the frames' spacing), each
        // known by its picture: a generated frame carries its later neighbour's.
        std::vector<int64_t> shown;
        for (double vsync = base - 1; vsync < base + 2; vsync += 1e-4)
            if (auto f = p.dequeue(vsync, 1e-9)) {
                const auto at = std::find(pictures.begin(), pictures.end(), f->buffer);
                ASSERT_NE(at, pictures.end());
                shown.push_back(2 * int64_t(at - pictures.begin()) - (f->generated ? 1 : 0));
            }
        std::string order;
        for (int64_t k : shown) order += " " + std::to_string(k);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << "shown (received 2i, generated 2i-1):" << order;
        EXPECT_EQ(shown.back(), 4) << order;
    }
}

// A generated frame shows a moment between its two received frames: its arrival is that
// moment's, so latency figures do not count it as young as the later frame.
TEST(FramePipeline, GeneratedFramesArriveWithWhatTheyShow) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 120, 1, fakeOptions(control));
    Stream s(p, 2);  // n = 4 at 120: phases 0.25, 0.5, 0.75
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    s.next();
    s.next();
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    std::vector<double> received, generated;
    const double from = Clock::now();
    for (int k = 0; k < 240 * 8; ++k) {
        if (auto f = p.dequeue(from + double(k) / 240, 1.0 / 240))
            (f->generated ? generated : received).push_back(f->arrival);
    }
    ASSERT_EQ(generated.size(), 3u);
    ASSERT_GE(received.size(), 2u);
    const double earlier = received.front(), later = received.back();
    ASSERT_GT(later, earlier);
    for (size_t k = 0; k < generated.size(); ++k)
        EXPECT_NEAR((generated[k] - earlier) / (later - earlier), 0.25 * double(k + 1), 1e-6) << k;
}

// A history reset that ingest asks for (a gap too long to bridge) while a job runs is done
// by the worker after the job, never during the interpolator's call; and every job, failed,
// late or stale, ends the keep-awake's busy time once.
TEST(FramePipeline, HistoryResetWaitsForTheRunningJobAndJobsEndOnce) {
    auto control = std::make_shared<FakeControl>();
    FramePipeline p(true, 60, 1, fakeOptions(control));
    Stream s(p, 2);
    s.next();
    ASSERT_TRUE(test::waitForInterpolator(p));
    control->setHold(true);
    s.next();
    s.next();  // a job, held inside the interpolator
    ASSERT_TRUE(control->waitInside(1));
    p.discontinuity();  // from the ingest side: asks for a history reset while the job is inside
    control->setHold(false);
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    s.next();
    {
        std::lock_guard<std::mutex> g(control->lock);
        control->fail = true;  // the next jobs fail after they started
    }
    for (int k = 0; k < 4; ++k) {
        s.next();
        ASSERT_TRUE(test::waitForNoPendingJobs(p));
    }
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    {
        std::lock_guard<std::mutex> g(control->lock);
        EXPECT_GE(control->resets, 1) << "the reset was done";
        EXPECT_GE(control->calls, 2) << "a failing job ran after the held one";
        EXPECT_EQ(control->resetsDuringCall, 0);
    }
    EXPECT_EQ(p.keepAwake().unmatchedFinishes(), 0);
}

TEST(FramePipeline, RealInterpolatorGeneratesFrames) {
    FramePipeline p(true, 60, 1);
    const double base = Clock::now() + 5;
    for (int i = 0; i < 12; ++i) {
        // A flat picture that brightens every other frame: plain motion-free content.
        p.ingest(flat(uint8_t(30 + 2 * (i / 2)), 160, 96), FrameContext{i, 60, base + i / 60.0, 100});
        if (i == 0)
            ASSERT_TRUE(test::waitForInterpolator(p));
        ASSERT_TRUE(test::waitForNoPendingJobs(p));
    }
    ASSERT_TRUE(test::waitForNoPendingJobs(p));
    const auto snap = p.stats().snapshot();
    EXPECT_EQ(snap.interpolator, FlowInterpolator::kEngineName);
    EXPECT_EQ(snap.inferenceWidth, 160);
    EXPECT_GE(snap.framesGenerated, 4);
    const auto set = p.latestGenerated();
    ASSERT_EQ(set.size(), 3u);
    EXPECT_TRUE(set[1]->isTaggedBT709());
}

}  // namespace
}  // namespace kx
