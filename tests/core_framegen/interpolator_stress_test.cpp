// The real interpolator and its thread pool under ThreadSanitizer: a pipeline generating from
// moving pictures while its settings rebuild the interpolators (old ones end while jobs may
// still hold them), pools resized between calls, and a pipeline torn down mid-job.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace kx {
namespace {

constexpr int kWidth = 192, kHeight = 108;

// Smooth waves shifted by `shift` pixels to the right: distinct frames, never a scene cut.
PixelBufferRef moving(int shift) {
    auto f = PixelUtil::makeNV12(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t *row = f->plane(0) + size_t(y) * f->bytesPerRow(0);
        for (int x = 0; x < kWidth; ++x)
            row[x] = uint8_t(128 + 50 * std::sin(0.11 * (x - shift)) * std::cos(0.07 * y));
    }
    for (int y = 0; y < f->planeHeight(1); ++y)
        std::memset(f->plane(1) + size_t(y) * f->bytesPerRow(1), 128, f->planeRowBytes(1));
    return f;
}

TEST(InterpolatorStress, PipelineWithTheRealInterpolatorWhileSettingsRebuildIt) {
    FramePipeline::Options options;
    options.generationThreads = 3;
    auto p = std::make_unique<FramePipeline>(true, 120, 1, options);
    std::atomic<bool> stop{false}, stopSettings{false};
    std::thread ingest([&] {
        for (int64_t index = 0; !stop.load(); ++index) {
            p->ingest(moving(int(index % 40)), FrameContext{index, 60, Clock::now(), 1000});
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    std::thread display([&] {
        while (!stop.load()) {
            (void)p->dequeue(Clock::now() + 0.008, 1.0 / 120);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread settings([&] {
        std::mt19937 rng(3);
        while (!stopSettings.load()) {
            switch (rng() % 3) {
            case 0: p->setOutputFPS(rng() % 2 == 0 ? 60 : 120); break;
            case 1: p->setInferenceScale(rng() % 2 == 0 ? 1.0 : 0.5); break;
            default: p->discontinuity(); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stopSettings.store(true);
    settings.join();
    p->setOutputFPS(120);  // a 60 FPS stream then needs in-between frames
    // Settled settings: generation goes on (bounded wait; a loaded machine is slow to start).
    for (int i = 0; i < 1000 && p->stats().snapshot().framesGenerated == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true);
    ingest.join();
    display.join();
    EXPECT_GT(p->stats().snapshot().framesGenerated, 0) << "the real interpolator ran";
    // Torn down right after fresh work: a job may be running on the pool.
    p->ingest(moving(3), FrameContext{100000, 60, Clock::now(), 1000});
    p.reset();
}

TEST(InterpolatorStress, PoolResizedBetweenCallsAndInterpolatorsEndingOnOtherThreads) {
    const float phases[] = {0.25f, 0.5f, 0.75f};
    std::vector<std::thread> users;
    for (int u = 0; u < 2; ++u) {
        users.emplace_back([&, u] {
            auto fi = std::make_unique<FlowInterpolator>(kWidth, kHeight, 1.0, 3, 2 + u);
            for (int call = 0; call < 6; ++call) {
                std::array<PixelBufferRef, 3> out;
                EXPECT_FALSE(fi->interpolate(moving(call), moving(call + 4), phases, out));
                fi->setThreads(1 + (call + u) % 4);
            }
            // Handed to another thread, which ends it while this one makes the next.
            std::thread ender([old = std::move(fi)]() mutable { old.reset(); });
            FlowInterpolator next(kWidth, kHeight, 1.0, 1, 3);
            std::array<PixelBufferRef, 1> one;
            EXPECT_FALSE(next.interpolate(moving(1), moving(2), std::span(phases, 1), one));
            ender.join();
        });
    }
    for (auto &t : users)
        t.join();
}

}  // namespace
}  // namespace kx
