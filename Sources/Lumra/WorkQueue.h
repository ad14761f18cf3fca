// A small queue of blocking jobs on a fixed number of named threads that it owns: the model's
// attempts (discovery, wake-up, the account service) and session closes run here, never on
// the GUI thread. Threads start on first use; the destructor lets the running jobs finish,
// drops the waiting ones and joins.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumra {

class WorkQueue {
public:
    WorkQueue(std::string name, int threads);
    ~WorkQueue();
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // Any thread. False, with the job dropped, when it cannot run: no thread of the queue exists
    // and none can be started (the system allows no more threads), or the queue is being
    // destroyed. A job that finds no new thread while the queue has some waits for one of them.
    bool submit(std::function<void()> job);
    // Any thread: jobs waiting or running.
    int pending();
    // Waits until nothing is waiting or running (tests).
    void drain();

private:
    void loop();

    const std::string name_;
    const int maxThreads_;
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    int running_ = 0;
    int idleThreads_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace lumra
