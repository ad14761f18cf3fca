// Concurrency of the statistics, the presentation queue and the latency probe, for the
// ThreadSanitizer build: every thread that reaches them in the player, at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "KxCore/LatencyProbe.h"
#include "KxCore/PresentationQueue.h"
#include "KxCore/Stats.h"
#include "frames.h"

using namespace kx;

namespace {
constexpr int kWriterRounds = 20000;
constexpr int kQueueRounds = 20000;
}  // namespace

// Four writers and a reader share one PipelineStats with no lock taken by the test. Each frame
// counter checked after the joins is raised 20000 times, so a lost update shows up as a smaller
// total.
TEST(MediaStress, StatsWritersAndSnapshots) {
    PipelineStats stats;
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    // Transport thread, generation worker, display link, controller thread.
    writers.emplace_back([&] {
        for (int i = 0; i < kWriterRounds; i++) {
            stats.received(Clock::now(), i % 2 == 0, 1.0 / 60);
            stats.sample("cadence", 0.05);
            stats.update([](StatsSnapshot &s) { s.width = 1920; });
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < kWriterRounds; i++) stats.generated(Clock::now(), 8.0, i % 7 == 0);
    });
    writers.emplace_back([&] {
        for (int i = 0; i < kWriterRounds; i++) {
            stats.submitted(Clock::now(), i % 2 == 1);
            stats.presented(Clock::now(), i % 2 == 1, Clock::now() - 0.03);
            stats.sample("tick", 16.6);
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < kWriterRounds; i++) stats.sample(i % 3 ? "padLag" : "someOtherName", double(i % 40));
    });
    // Main thread and control clients.
    std::thread reader([&] {
        int snapshots = 0;
        // The second condition guarantees five snapshots even when the writers finish before this
        // thread gets going.
        while (writing.load() || snapshots < 5) {
            StatsSnapshot s = stats.snapshot();
            EXPECT_FALSE(s.toJSON().dump().empty());
            snapshots++;
        }
    });
    for (auto &t : writers) t.join();
    writing = false;
    reader.join();

    StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(s.framesReceived, kWriterRounds);
    EXPECT_EQ(s.framesGenerated, kWriterRounds);
    EXPECT_EQ(s.framesPresentedConfirmed, kWriterRounds);
    // 20000 cadence samples went in, but the count of a sample series stops at keep.
    EXPECT_EQ(s.cadenceAnalysisMs.count, int64_t(PipelineStats::keep));

    // Resets from a control client while writers run.
    std::atomic<bool> running{true};
    std::thread writer([&] {
        while (running.load()) stats.received(Clock::now(), true, 1.0 / 60);
    });
    // No count is checked in this part: a reset can fall between any two writes, so the number
    // left over is arbitrary. The overlap itself is what is exercised.
    for (int i = 0; i < 50; i++) {
        stats.reset();
        stats.snapshot();
    }
    running = false;
    writer.join();
}

TEST(MediaStress, PresentationQueueThreeThreads) {
    // The queue is built on this mutex. Its methods ending in Locked are called with it held,
    // enqueue() and dequeue() without it.
    std::mutex pipelineLock;
    PipelineStats stats;
    PresentationQueue queue(pipelineLock, stats, true, 60);
    PixelBufferRef picture = kxtest::flatFrame(16, 16, 1);
    const double base = Clock::now();
    constexpr double kInterval = 1.0 / 120;
    std::atomic<int> enqueued{0};
    std::atomic<int> ingestRefused{0};  // received frames are never refused
    std::atomic<bool> producing{true};
    // A plain integer is enough, as for presented below: one thread writes it, and it is read only
    // after that thread is joined.
    int64_t cleared = 0;

    // Ingest thread: received frames; generation worker: in-between frames.
    std::thread ingest([&] {
        for (int i = 0; i < kQueueRounds; i++) {
            // Targets run 4 ms apart, with a generated frame 2 ms after each received one. Nothing
            // paces the threads to these times, so the producers can run ahead of the vsyncs or
            // fall behind them, which opens the way to both overflow and late drops.
            if (queue.enqueue(picture, base + i * 0.004, false, base))
                enqueued++;
            else
                ingestRefused++;
        }
    });
    std::thread worker([&] {
        for (int i = 0; i < kQueueRounds; i++) {
            if (queue.enqueue(picture, base + i * 0.004 + 0.002, true, base)) enqueued++;
        }
    });
    // The pipeline's settings: clears under its own lock.
    std::thread settings([&] {
        for (int i = 0; producing.load() || i < 100; i++) {
            {
                std::lock_guard<std::mutex> g(pipelineLock);
                // Counting and clearing must share one hold of the lock: a frame enqueued between
                // the two would vanish uncounted and break the final sum.
                cleared += int64_t(queue.sizeLocked());
                queue.clearLocked();
                queue.setEnhancementLocked(i % 2 == 0);
                queue.setOutputFPSLocked(i % 3 ? 60 : 120);
            }
            for (int k = 0; k < 50; k++) std::this_thread::yield();
        }
    });
    // Display link.
    int64_t presented = 0;
    std::thread display([&] {
        for (int r = 0; producing.load() || r < 100; r++) {
            const double vsync = base + r * kInterval;
            queue.setPresentLead(0.004);
            if (auto f = queue.dequeue(vsync, kInterval)) {
                EXPECT_TRUE(f->buffer);
                presented++;
            }
        }
    });
    ingest.join();
    worker.join();
    // The settings and display loops run while this is set, so it has to be cleared before they
    // are joined, or those joins would not return.
    producing = false;
    settings.join();
    display.join();

    std::lock_guard<std::mutex> g(pipelineLock);
    // 2 * 20000 = 40000 frames were offered. Refused generated frames never entered the queue yet
    // are in droppedLate, so the sum is held against offers, not successful enqueues.
    const StatsSnapshot s = stats.snapshot();
    EXPECT_EQ(ingestRefused.load(), 0);
    // Every frame offered left in exactly one way; a generated frame behind the last presented
    // one is refused at the door and counted as dropped late.
    EXPECT_EQ(presented + s.droppedLate + s.droppedOverflow + cleared + int64_t(queue.sizeLocked()),
              int64_t(2 * kQueueRounds));
}

TEST(MediaStress, LatencyProbeThreads) {
    LatencyProbe probe;
    std::atomic<bool> running{true};
    std::thread ingest([&] {
        for (int i = 0; running.load(); i++) {
            probe.frame(Clock::now(), i % 2 == 0, double(i % 5) * 0.5);
            std::this_thread::yield();
        }
    });
    std::thread display([&] {
        while (running.load()) {
            const double now = Clock::now();
            probe.shown(now - 0.001, now);
            std::this_thread::yield();
        }
    });
    // Odd rounds arm for a still picture, even ones for motion. armMotion() can refuse for want of
    // enough differences, and wait() then reports no times, hence the test of displayedMs before
    // its use.
    for (int i = 0; i < 20; i++) {
        if (i % 2) {
            probe.arm();
        } else {
            probe.armMotion();
        }
        (void)probe.stillFor();
        const auto r = probe.wait(0.02);
        if (r.displayedMs) {
            EXPECT_GE(*r.displayedMs, 0);
            EXPECT_LT(*r.displayedMs, 1000);
        }
        (void)probe.motionBaseline();
    }
    running = false;
    ingest.join();
    display.join();
}
