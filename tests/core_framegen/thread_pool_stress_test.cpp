// The thread pool's hand-over under ThreadSanitizer: loops back to back (workers awake),
// loops after a quiet (workers asleep), loops of every size from one piece to many, errors,
// and resizes between loops. Every index runs exactly once and the caller sees every write.
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KxCore/ThreadPool.h"

namespace kx {
namespace {

TEST(ThreadPoolStress, LoopsOfEverySizeAwakeAndAfterSleep) {
    ThreadPool pool(4, "poolstress");
    std::mt19937 rng(7);
    std::vector<int> hits(512);
    for (int round = 0; round < 600; ++round) {
        const int length = 1 + int(rng() % hits.size());
        const double stripes = rng() % 3 == 0 ? -1. : double(1 + rng() % 24);
        // Plain writes, one index per piece owner: the pool must order them before the return.
        pool.parallelFor(cv::Range(0, length), [&](const cv::Range &r) {
            for (int i = r.start; i < r.end; ++i)
                hits[size_t(i)] += 1;
        }, stripes);
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(hits[size_t(i)], 1) << "round " << round << ", index " << i;
        std::fill(hits.begin(), hits.begin() + length, 0);
        if (round % 50 == 49)
            std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the workers fall asleep
        if (round % 150 == 149)
            pool.setThreads(2 + int(rng() % 4));
    }
}

TEST(ThreadPoolStress, ErrorsAmongLoopsLeaveThePoolWhole) {
    ThreadPool pool(3, "poolstress");
    for (int round = 0; round < 200; ++round) {
        std::vector<int> hits(64);
        const int failing = round % 64;
        try {
            pool.parallelFor(cv::Range(0, 64), [&](const cv::Range &r) {
                for (int i = r.start; i < r.end; ++i) {
                    hits[size_t(i)] = 1;
                    if (i == failing)
                        throw std::runtime_error("piece failed");
                }
            }, 64);
            FAIL() << "round " << round << ": the error was lost";
        } catch (const std::runtime_error &) {
        }
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(hits[size_t(i)], 1) << "round " << round << ": every piece still ran";
    }
}

}  // namespace
}  // namespace kx
