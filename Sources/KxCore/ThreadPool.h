// The frame interpolator's own threads, in the manner of dav1d's task threads: created with
// the interpolator, named "<name>.N", scheduled as batch work (only they are), joined when the
// pool ends. A parallel loop runs its pieces on the pool and on the calling thread.
//
// A call runs some twenty loops back to back, a few hundred microseconds apart. Between them
// the workers spin for a moment instead of sleeping, so that the next loop finds them awake;
// only after a longer quiet (between calls) do they sleep, and a loop then wakes no more of
// them than it has pieces for.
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
    // Pieces per thread a loop of one piece per index is cut into at most: enough for the
    // fast threads to even out the slow ones, few enough that taking a piece costs nothing.
    static constexpr int kPiecesPerThread = 16;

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
    // and returns when all are done. stripes > 0: that many pieces of about equal length;
    // otherwise one piece per index, or kPiecesPerThread per thread of about equal length when
    // the range is longer. A loop inside a running piece runs on its own thread. The first
    // exception thrown by a piece is rethrown here, after every piece has ended. Owner thread.
    void parallelFor(const cv::Range &range, const std::function<void(const cv::Range &)> &body,
                     double stripes = -1.);

private:
    void start(int threads);
    void stop();
    void workerLoop();
    // Takes and runs pieces of loop `loop` until none is left.
    void runPieces(uint32_t loop);
    // Waits until the loop counter moves past `seen` (spinning first); false on stop.
    bool awaitLoop(uint32_t seen);

    std::string name_;
    std::vector<std::thread> workers_;

    // The loop in progress and its next piece, in one word so that a piece is only ever
    // taken from the loop it belongs to: loop counter (32 bits), pieces (16), next piece (16).
    std::atomic<uint64_t> state_{0};
    std::atomic<int> done_{0};  // pieces of the current loop finished
    std::atomic<bool> stopping_{false};
    // The loop's body and range: written by the owner while no piece is out, before the loop
    // is published in state_; read by whoever takes one of its pieces.
    const std::function<void(const cv::Range &)> *body_ = nullptr;
    cv::Range range_;

    std::mutex lock_;               // for sleeping only
    std::condition_variable wake_;  // a loop began, or stop
    std::condition_variable done_cv_;
    std::atomic<int> sleepers_{0};         // workers asleep on wake_
    std::atomic<bool> ownerWaiting_{false};  // the owner asleep on done_cv_

    std::mutex errorLock_;
    std::exception_ptr error_;  // under errorLock_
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
