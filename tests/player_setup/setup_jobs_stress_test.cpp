// The pairing sheet's job hand-back under ThreadSanitizer: what a job's thread writes, its result
// reads on the GUI thread; results of jobs cut off at quit never run, later jobs' results do.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "Lumra/SetupJobs.h"

namespace {

TEST(SetupJobs, HandBackAndCut) {
    static int argc = 1;
    static char arg0[] = "setup-jobs-stress";
    static char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    lumra::SetupJobs &jobs = lumra::SetupJobs::shared();

    constexpr int kRounds = 30, kPerRound = 12;
    std::vector<std::unique_ptr<int>> cells;  // written by a job's thread, read by its result
    int delivered = 0, expected = 0;
    std::mt19937 rng(7);
    for (int round = 0; round < kRounds; ++round) {
        const bool cut = round % 3 == 1;
        // A round that is cut holds its jobs until the cut is made.
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        if (!cut) release.set_value();
        else ASSERT_TRUE(jobs.waitIdle(10000));  // earlier rounds' results are not the cut's
        for (int i = 0; i < kPerRound; ++i) {
            cells.push_back(std::make_unique<int>(0));
            int *slot = cells.back().get();
            const int sleepUs = int(rng() % 2000), value = round * 100 + i;
            ASSERT_TRUE(jobs.start([slot, sleepUs, value, gate, &delivered]() -> lumra::SetupJobs::Result {
                gate.wait();
                std::this_thread::sleep_for(std::chrono::microseconds(sleepUs));
                *slot = value;
                return [slot, value, &delivered] {
                    EXPECT_EQ(*slot, value);
                    delivered++;
                };
            }));
        }
        if (cut) {
            jobs.cut();  // as at quit: these results are dropped
            release.set_value();
        } else {
            expected += kPerRound;
        }
        if (round % 5 == 4) {
            ASSERT_TRUE(jobs.waitIdle(10000));
            QCoreApplication::processEvents();
        }
    }
    ASSERT_TRUE(jobs.waitIdle(10000));
    EXPECT_EQ(jobs.running(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered, expected);
}

}  // namespace
