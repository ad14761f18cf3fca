#include "KxCore/ThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kx {

namespace {
// Set on the pool's threads and on a thread running a loop: a loop begun there runs serially.
thread_local bool tInsideLoop = false;

constexpr size_t kOsNameBytes = 15;
}  // namespace

void scheduleAsBatch() {
    thread_local bool done = false;
    if (!done) {
        done = true;
        const sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    }
}

int ThreadPool::defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(1, int(cores) - 1);
}

ThreadPool::ThreadPool(int threads, std::string name) : name_(std::move(name)) { start(threads); }

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::setThreads(int threads) {
    stop();
    start(threads);
}

void ThreadPool::start(int threads) {
    if (threads <= 0)
        threads = defaultThreads();
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = false;
    }
    try {
        for (int i = 1; i < threads; ++i) {
            workers_.emplace_back([this, i] { workerLoop(i); });
            // Named here, so that the name is there once the pool exists.
            std::string label = name_ + "." + std::to_string(i);
            label.resize(std::min(label.size(), kOsNameBytes));
            pthread_setname_np(workers_.back().native_handle(), label.c_str());
        }
    } catch (...) {
        stop();
        throw;
    }
}

void ThreadPool::stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
}

void ThreadPool::runPieces(const std::function<void(const cv::Range &)> &body, const cv::Range &range,
                           int pieces) {
    const int length = range.end - range.start;
    for (;;) {
        const int piece = nextPiece_.fetch_add(1, std::memory_order_relaxed);
        if (piece >= pieces)
            return;
        const cv::Range part(range.start + int(int64_t(length) * piece / pieces),
                             range.start + int(int64_t(length) * (piece + 1) / pieces));
        try {
            body(part);
        } catch (...) {
            std::lock_guard<std::mutex> g(lock_);
            if (!error_)
                error_ = std::current_exception();
        }
    }
}

void ThreadPool::workerLoop(int index) {
    scheduleAsBatch();
    tInsideLoop = true;
    uint64_t seen = 0;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [&] { return stopping_ || generation_ != seen; });
        if (stopping_)
            return;
        seen = generation_;
        if (!open_)
            continue;  // woke after the loop ended
        ++busy_;
        const auto *body = body_;
        const cv::Range range = range_;
        const int pieces = pieces_;
        g.unlock();
        runPieces(*body, range, pieces);
        g.lock();
        if (--busy_ == 0)
            idle_.notify_all();
    }
}

void ThreadPool::parallelFor(const cv::Range &range, const std::function<void(const cv::Range &)> &body,
                             double stripes) {
    const int length = range.end - range.start;
    if (length <= 0)
        return;
    int pieces = stripes > 0 ? int(std::lround(std::clamp(stripes, 1.0, double(length)))) : length;
    if (workers_.empty() || pieces == 1 || tInsideLoop) {
        body(range);
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        body_ = &body;
        range_ = range;
        pieces_ = pieces;
        nextPiece_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        open_ = true;
        ++generation_;
    }
    wake_.notify_all();
    tInsideLoop = true;
    runPieces(body, range, pieces);
    tInsideLoop = false;
    std::exception_ptr error;
    {
        // Every piece has been taken; wait for the workers still running theirs. A worker
        // that wakes only now finds no piece left and leaves at once.
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [&] { return busy_ == 0; });
        open_ = false;
        body_ = nullptr;
        error = std::exchange(error_, nullptr);
    }
    if (error)
        std::rethrow_exception(error);
}

}  // namespace kx
