/*
 * Starts submitted jobs in order of arrival on threads created on demand, up to a limit. submit()
 * queues a job and wakes a worker; each worker sits in loop(), taking jobs under lock_ and running
 * them with it released. lock_ guards the queue and the counters, wake_ signals work or shutdown,
 * and idle_ tells drain() that nothing waits or runs.
 */
#include "Lumra/WorkQueue.h"

#include <pthread.h>

#include <system_error>

namespace lumra {

WorkQueue::WorkQueue(std::string name, int threads) : name_(std::move(name)), maxThreads_(threads < 1 ? 1 : threads) {}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard g(lock_);
        stop_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    // submit() refuses once stop_ is set, so threads_ no longer changes and is read here without
    // the lock.
    for (auto &t : threads_) t.join();
}

bool WorkQueue::submit(std::function<void()> job) {
    std::lock_guard g(lock_);
    if (stop_) return false;
    if (idleThreads_ == 0 && int(threads_.size()) < maxThreads_) {
        try {
            threads_.emplace_back([this, index = threads_.size()] {
                const std::string n = (name_ + "." + std::to_string(index)).substr(0, 15);
                pthread_setname_np(pthread_self(), n.c_str());
                loop();
            });
        } catch (const std::system_error &) {
            if (threads_.empty()) return false;
        }
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
    return true;
}

int WorkQueue::pending() {
    std::lock_guard g(lock_);
    return int(jobs_.size()) + running_;
}

void WorkQueue::drain() {
    std::unique_lock g(lock_);
    idle_.wait(g, [this] { return jobs_.empty() && running_ == 0; });
}

void WorkQueue::loop() {
    std::unique_lock g(lock_);
    for (;;) {
        ++idleThreads_;
        wake_.wait(g, [this] { return stop_ || !jobs_.empty(); });
        --idleThreads_;
        if (stop_ && jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        g.unlock();
        job();
        // Destroys what the job captured while the lock is free and the job still counts as
        // running, so drain() waits for that too.
        job = nullptr;
        g.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace lumra
