// The frame interpolator's own threads, in the manner of dav1d's task threads: created with
// the interpolator, named "<name>.N", scheduled as batch work (only they are), joined when the
// pool ends. A parallel loop runs its pieces on the pool and on the calling thread.
//
// One owner thread calls parallelFor and setThreads (the interpolator's caller); the pool's
// threads only run the pieces of the loop in progress.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/types.hpp>

namespace kx {

// Interpolation is background work: its threads must not take the core of the thread that
// woke them (ingest, decoding, the display). Marks the calling thread as batch work, which
// never preempts on wake-up. Our own threads only; once per thread.
void scheduleAsBatch();

class ThreadPool {
public:
    // The machine's cores less one (the caller works too), at least one.
    static int defaultThreads();

    // `threads` workers in all, the caller counted: threads - 1 are started. 0 means
    // defaultThreads(). Throws std::system_error when a thread cannot be started.
    explicit ThreadPool(int threads = 0, std::string name = "framegen");
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Workers in all, the caller counted.
    int threads() const { return int(workers_.size()) + 1; }
    // Joins the current threads and starts a new set. Owner thread, between loops.
    void setThreads(int threads);

    // Calls body on pieces that cover `range` exactly once, on the pool and the calling thread,
    // and returns when all are done. stripes <= 0: one piece per index; otherwise that many
    // pieces of about equal length. A loop inside a running piece runs on its own thread.
    // The first exception thrown by a piece is rethrown here, after every piece has ended.
    void parallelFor(const cv::Range &range, const std::function<void(const cv::Range &)> &body,
                     double stripes = -1.);

private:
    void start(int threads);
    void stop();
    void workerLoop(int index);
    void runPieces(const std::function<void(const cv::Range &)> &body, const cv::Range &range, int pieces);

    std::string name_;
    std::vector<std::thread> workers_;

    std::mutex lock_;
    std::condition_variable wake_;  // a loop began, or stop
    std::condition_variable idle_;  // the last worker left the loop
    bool stopping_ = false;
    uint64_t generation_ = 0;       // loops begun
    bool open_ = false;             // a loop takes workers
    int busy_ = 0;                  // workers inside the current loop

    // The loop in progress: written by the owner under lock_ while no worker is busy, copied
    // by each worker under lock_ as it joins.
    const std::function<void(const cv::Range &)> *body_ = nullptr;
    cv::Range range_;
    int pieces_ = 0;
    std::atomic<int> nextPiece_{0};
    std::exception_ptr error_;  // under lock_
};

// pool->parallelFor, or the whole range on the calling thread when there is no pool.
inline void parallelFor(ThreadPool *pool, const cv::Range &range,
                        const std::function<void(const cv::Range &)> &body, double stripes = -1.) {
    if (pool)
        pool->parallelFor(range, body, stripes);
    else if (range.end > range.start)
        body(range);
}

}  // namespace kx
