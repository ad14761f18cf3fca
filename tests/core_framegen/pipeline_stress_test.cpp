// Ingest, display, settings and readers at once on one pipeline; run under ThreadSanitizer.
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "KxCore/Pipeline.h"
#include "pipeline_support.h"

namespace kx {
namespace {

// Four threads drive one pipeline built on the fake interpolator until a shared stop flag is
// raised after kRunSeconds. The feeder stamps frames 1/60 s apart but sends them far faster than
// that, while the others take frames out, change settings and read state. The final checks only
// ask that work got through, since the interleaving differs from run to run.
constexpr double kRunSeconds = 2.0;

TEST(FramePipelineStress, IngestDequeueSettingsAndSnapshotsAtOnce) {
    auto control = std::make_shared<test::FakeControl>();
    FramePipeline p(true, 60, 1, test::fakeOptions(control));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> verdicts{0};
    // Set before any thread starts, so no ingest can run while the callback is being assigned.
    p.onVerdict = [&](int64_t, const FrameVerdict &) { verdicts.fetch_add(1); };

    std::thread ingest([&] {
        std::mt19937 rng(1);
        // Under the 16.7 ms frame spacing, so arrivals still increase: the closest two are about
        // 6.7 ms apart.
        std::uniform_real_distribution<double> jitter(0, 0.01);
        const double base = Clock::now();
        int64_t index = 0;
        uint8_t level = 20;
        while (!stop.load()) {
            // A new picture on even indices only, as from a game at half rate. Going from 230 back
            // to 20 is a jump of 210 instead of the usual 2.
            if (index % 2 == 0)
                level = uint8_t(level >= 230 ? 20 : level + 2);
            if (rng() % 97 == 0)
                index += 5;  // a gap too long to bridge
            const double arrival = base + double(index) / 60.0 + jitter(rng);
            p.ingest(test::flat(level), FrameContext{index, 60, arrival, 1000});
            ++index;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::thread display([&] {
        while (!stop.load()) {
            const double vsync = Clock::now() + 0.008;
            p.setPresentLead(vsync - Clock::now());
            (void)p.dequeue(vsync, 1.0 / 120);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread settings([&] {
        std::mt19937 rng(2);
        while (!stop.load()) {
            switch (rng() % 9) {
            case 0: p.setEnhancement(rng() % 2 == 0); break;
            case 1: p.setOutputFPS(rng() % 2 == 0 ? 60 : 120); break;
            case 2: p.setPacing(rng() % 2 == 0 ? Pacing::smooth : Pacing::responsive); break;
            case 3: p.setGeneration(rng() % 4 != 0); break;
            case 4: p.setInferenceScale(rng() % 2 == 0 ? 1.0 : 0.5); break;
            case 5: p.setGenerationSpeed(GenerationSpeed(rng() % 3)); break;
            case 6: p.discontinuity(); break;
            // Draws 7 and 8 land here, so enhancement is switched off in only about one draw of 18
            // and generation keeps getting work.
            default: p.setEnhancement(true); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread readers([&] {
        while (!stop.load()) {
            (void)p.stats().snapshot();
            (void)p.trace();
            (void)p.latestGenerated();
            (void)p.latestSource();
            (void)p.latestPresented();
            (void)p.presentationDelay();
            (void)p.interpolationEstimate();
            (void)p.isEnhancementOn();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
    // The threads hold references to this function's locals, so all four must be joined before it
    // returns.
    stop.store(true);
    ingest.join();
    display.join();
    settings.join();
    readers.join();
    p.setEnhancement(true);
    // At 500 microseconds a pass, at most about 4000 frames fit in the run; 100 leaves room for a
    // slow instrumented build.
    EXPECT_GT(verdicts.load(), 100);
    EXPECT_GT(p.stats().snapshot().framesReceived, 0);
}

}  // namespace
}  // namespace kx
