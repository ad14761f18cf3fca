#include "KxCore/ThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kx {

namespace {
// Set on the pool's threads and on a thread running a loop: a loop begun there runs serially.
thread_local bool tInsideLoop = false;

constexpr size_t kOsNameBytes = 15;
// How long an idle worker, and the owner waiting for the last pieces, wait awake before
// sleeping: longer than the gaps between the loops of one call, far shorter than the gap
// between calls. Only the first moments are a busy spin; after that each look yields the core,
// so that on a busy machine the threads still holding pieces get to run.
constexpr auto kBusySpin = std::chrono::microseconds(20);
constexpr auto kSpin = std::chrono::microseconds(300);
// Spins between looks at the clock.
constexpr int kSpinsPerClock = 32;
// state_: loop counter in the high half, pieces and next piece in 16 bits each.
constexpr int kMaxPieces = 0xffff;

inline uint32_t loopOf(uint64_t s) { return uint32_t(s >> 32); }
inline int piecesOf(uint64_t s) { return int((s >> 16) & 0xffff); }
inline int nextOf(uint64_t s) { return int(s & 0xffff); }
inline uint64_t pack(uint32_t loop, int pieces) { return (uint64_t(loop) << 32) | (uint64_t(pieces) << 16); }

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits awake until done() or for kSpin; true when done() came true.
template <class Done>
bool spinFor(Done done) {
    const auto start = std::chrono::steady_clock::now();
    const auto busyUntil = start + kBusySpin, until = start + kSpin;
    for (int n = 1;; ++n) {
        if (done())
            return true;
        relax();
        if (n % kSpinsPerClock == 0 && std::chrono::steady_clock::now() >= busyUntil)
            break;
    }
    for (;;) {
        if (done())
            return true;
        std::this_thread::yield();
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}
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
    stopping_.store(false);
    try {
        for (int i = 1; i < threads; ++i) {
            workers_.emplace_back([this] { workerLoop(); });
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
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> g(lock_);
    }
    wake_.notify_all();
    for (std::thread &t : workers_)
        t.join();
    workers_.clear();
}

bool ThreadPool::awaitLoop(uint32_t seen) {
    auto ready = [&] { return stopping_.load() || loopOf(state_.load(std::memory_order_acquire)) != seen; };
    if (!spinFor(ready)) {
        std::unique_lock<std::mutex> g(lock_);
        sleepers_.fetch_add(1);
        wake_.wait(g, ready);
        sleepers_.fetch_sub(1);
    }
    return !stopping_.load();
}

void ThreadPool::runPieces(uint32_t loop) {
    uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
        const int pieces = piecesOf(s), piece = nextOf(s);
        if (loopOf(s) != loop || piece >= pieces)
            return;
        if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_acquire))
            continue;
        // The piece is ours: the loop cannot end, nor its body change, before it is done.
        const cv::Range range = range_;
        const int length = range.end - range.start;
        const cv::Range part(range.start + int(int64_t(length) * piece / pieces),
                             range.start + int(int64_t(length) * (piece + 1) / pieces));
        try {
            (*body_)(part);
        } catch (...) {
            std::lock_guard<std::mutex> g(errorLock_);
            if (!error_)
                error_ = std::current_exception();
        }
        if (done_.fetch_add(1) + 1 == pieces && ownerWaiting_.load()) {
            std::lock_guard<std::mutex> g(lock_);
            done_cv_.notify_one();
        }
        s = state_.load(std::memory_order_acquire);
    }
}

void ThreadPool::workerLoop() {
    scheduleAsBatch();
    tInsideLoop = true;
    // Started between loops by the owner: the loop counter is that of the last loop.
    uint32_t seen = loopOf(state_.load(std::memory_order_acquire));
    while (awaitLoop(seen)) {
        seen = loopOf(state_.load(std::memory_order_acquire));
        runPieces(seen);
    }
}

void ThreadPool::parallelFor(const cv::Range &range, const std::function<void(const cv::Range &)> &body,
                             double stripes) {
    const int length = range.end - range.start;
    if (length <= 0)
        return;
    int pieces = stripes > 0 ? int(std::lround(std::clamp(stripes, 1.0, double(length))))
                             : std::min(length, threads() * kPiecesPerThread);
    pieces = std::min(pieces, kMaxPieces);
    if (workers_.empty() || pieces == 1 || tInsideLoop) {
        body(range);
        return;
    }
    // No piece of the last loop is out: the owner alone touches the loop's fields.
    body_ = &body;
    range_ = range;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t loop = loopOf(state_.load(std::memory_order_relaxed)) + 1;
    state_.store(pack(loop, pieces));
    // Spinning workers see the loop by themselves; wake sleepers, no more than have a piece.
    if (const int sleeping = sleepers_.load()) {
        {
            std::lock_guard<std::mutex> g(lock_);
        }
        for (int i = std::min(sleeping, pieces - 1); i > 0; --i)
            wake_.notify_one();
    }
    tInsideLoop = true;
    runPieces(loop);
    tInsideLoop = false;
    auto finished = [&] { return done_.load(std::memory_order_acquire) >= pieces; };
    if (!spinFor(finished)) {
        std::unique_lock<std::mutex> g(lock_);
        ownerWaiting_.store(true);
        done_cv_.wait(g, finished);
        ownerWaiting_.store(false);
    }
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> g(errorLock_);
        error = std::exchange(error_, nullptr);
    }
    if (error)
        std::rethrow_exception(error);
}

}  // namespace kx
