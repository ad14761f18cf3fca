// PresentTuning under ThreadSanitizer: control-channel and picker threads write the tunables
// while a presentation thread reads them and counts presentations that step chooseAfter down.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Lumra/PresentTuning.h"

namespace kx {
namespace {

TEST(PresentTuningStress, WritesDuringPresentation) {
    PresentTuning::reset();
    std::atomic<bool> done{false};
    std::thread presenter([&] {
        double sink = 0;
        for (int i = 0; i < 20 * PresentTuning::kWindow; i++) {
            sink += PresentTuning::aheadInUse() + PresentTuning::chooseAfterInUse() + PresentTuning::handoverInUse();
            sink += PresentTuning::sharpScaling.load() ? 1 : 0;
            PresentTuning::countPresentation(i % 50 == 0);  // 12 of 600 late: steps down each window
        }
        EXPECT_GT(sink, 0);
        done = true;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; !done; i++) {
                switch ((i + w) % 4) {
                case 0: PresentTuning::chooseAfter = (i % 2) ? 0.5 : 0.1; break;
                case 1: PresentTuning::ahead = 1 + i % 3; break;
                case 2: PresentTuning::handover = 0.5 + (i % 5) * 0.2; break;
                default: PresentTuning::sharpScaling = i % 2; break;
                }
                (void)PresentTuning::counters();
                std::this_thread::yield();
            }
        });
    }
    presenter.join();
    for (auto &t : writers) t.join();
    const double c = PresentTuning::chooseAfter.load();
    EXPECT_GE(c, 0.0);
    EXPECT_LE(c, 0.5);
    PresentTuning::reset();
}

}  // namespace
}  // namespace kx
