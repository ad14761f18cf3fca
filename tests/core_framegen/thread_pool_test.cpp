// The interpolator's own thread pool: pieces, names, scheduling, errors, nesting and resizes.
#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KxCore/ThreadPool.h"

namespace kx {
namespace {

// Reads the name of each thread of this process from its comm file under /proc/self/task, so a
// test can see the pool's threads from outside. If the directory can't be opened the list is
// empty, and counts taken from it are 0.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return names;
    while (dirent *e = readdir(dir)) {
        // Skips "." and "..", which are not threads; task entries are plain numbers.
        if (e->d_name[0] == '.')
            continue;
        // A thread may end between readdir and this open. The read then fails and leaves an empty
        // name, which matches no non-empty prefix.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// rfind with position 0 can match only at the start of the name, so this counts names that begin
// with the prefix.
int countNamed(const std::string &prefix) {
    int n = 0;
    for (const std::string &name : threadNames())
        n += name.rfind(prefix, 0) == 0;
    return n;
}

TEST(ThreadPool, PiecesCoverTheRangeOnce) {
    struct Case {
        int threads, begin, end;
        double stripes;
        const char *why;
    } cases[] = {
        {4, 0, 40, -1, "one piece per index"},
        {4, 0, 1000, -1, "a long range in pieces of several indices"},
        {2, 0, 33, -1, "one index over the pieces of a small pool"},
        {4, 5, 1005, 7, "seven pieces of an offset range"},
        {3, 0, 2, 10, "more stripes than indices"},
        {1, 0, 100, -1, "no threads but the caller"},
        {4, 3, 3, -1, "an empty range"},
    };
    for (const Case &c : cases) {
        ThreadPool pool(c.threads, "pooltest");
        // Slots below the range's begin are kept too, so the check can prove they were never
        // touched: for 5 to 1005, indices 0 to 4 must stay 0. The max with 1 keeps the vector from
        // being empty.
        std::vector<std::atomic<int>> hits(size_t(std::max(c.end, 1)));
        std::atomic<int> pieces{0};
        pool.parallelFor(cv::Range(c.begin, c.end), [&](const cv::Range &r) {
            pieces++;
            for (int i = r.start; i < r.end; ++i)
                hits[size_t(i)]++;
        }, c.stripes);
        for (int i = 0; i < c.end; ++i)
            EXPECT_EQ(hits[size_t(i)].load(), i >= c.begin ? 1 : 0) << c.why << ": index " << i;
        // With stripes given, the piece count is capped by the length: 7 stripes over 1000 indices
        // give 7 pieces, 10 stripes over 2 indices give 2. Without stripes the cap is threads
        // times kPiecesPerThread.
        const int length = c.end - c.begin;
        // The caller alone takes the range whole.
        const int expected = c.threads == 1   ? 1
                             : c.stripes > 0 ? std::min(int(c.stripes), length)
                                             : std::min(length, c.threads * ThreadPool::kPiecesPerThread);
        if (length > 0)
            EXPECT_EQ(pieces.load(), expected) << c.why;
    }
}

TEST(ThreadPool, NamedBatchThreadsOnlyItsOwnJoinedAtTheEnd) {
    const int policy = sched_getscheduler(0);
    {
        ThreadPool pool(4, "poolnames");
        EXPECT_EQ(pool.threads(), 4);
        EXPECT_EQ(countNamed("poolnames."), 3) << "the caller is the fourth";
        std::mutex lock;
        std::set<int> policies;
        // Pieces run on the caller as well, so the name check keeps the caller's own policy out of
        // the set. The mutex guards the set, which several threads may fill at once.
        pool.parallelFor(cv::Range(0, 64), [&](const cv::Range &) {
            std::lock_guard<std::mutex> g(lock);
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::string(name).rfind("poolnames.", 0) == 0)
                policies.insert(sched_getscheduler(0));
        });
        for (int p : policies)
            EXPECT_EQ(p, SCHED_BATCH) << "pool threads are batch work";
        EXPECT_EQ(sched_getscheduler(0), policy) << "the caller keeps its scheduling";
        pool.setThreads(2);
        EXPECT_EQ(countNamed("poolnames."), 1) << "a resize joins the old threads";
    }
    EXPECT_EQ(countNamed("poolnames."), 0) << "joined when the pool ends";
    EXPECT_GE(ThreadPool::defaultThreads(), 1);
}

// As in the first table case, 40 indices on 4 threads give one piece per index. So exactly one
// piece starts at 13 and throws, and 39 reach the counter.
TEST(ThreadPool, ErrorsReachTheCallerAfterEveryPiece) {
    ThreadPool pool(4, "poolerr");
    std::atomic<int> done{0};
    EXPECT_THROW(pool.parallelFor(cv::Range(0, 40), [&](const cv::Range &r) {
        if (r.start == 13)
            throw std::runtime_error("piece failed");
        done++;
    }), std::runtime_error);
    EXPECT_EQ(done.load(), 39) << "the other pieces still ran";
    int after = 0;
    // The counter is a plain int shared by several threads, hence the atomic add. Relaxed order is
    // enough because the sum is read after parallelFor has returned.
    pool.parallelFor(cv::Range(0, 10), [&](const cv::Range &r) { __atomic_add_fetch(&after, r.end - r.start, __ATOMIC_RELAXED); });
    EXPECT_EQ(after, 10) << "the pool is usable after an error";
}

// An inner loop adds 1 to sameThread for each piece run on the outer thread. A total of 8 for 8
// outer indices, with all 128 inner indices counted, means that no inner loop was split or handed
// over.
TEST(ThreadPool, LoopsInsideAPieceRunOnItsThread) {
    ThreadPool pool(4, "poolnest");
    std::atomic<int> inner{0}, sameThread{0};
    pool.parallelFor(cv::Range(0, 8), [&](const cv::Range &r) {
        for (int i = r.start; i < r.end; ++i) {
            const pthread_t outer = pthread_self();
            pool.parallelFor(cv::Range(0, 16), [&](const cv::Range &q) {
                inner += q.end - q.start;
                sameThread += pthread_equal(outer, pthread_self()) ? 1 : 0;
            });
        }
    });
    EXPECT_EQ(inner.load(), 8 * 16);
    EXPECT_EQ(sameThread.load(), 8) << "each inner loop ran as one piece on its own thread";
}

}  // namespace
}  // namespace kx
