#include "Lumra/SetupJobs.h"

#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "Lumra/MainHop.h"

namespace lumra {

SetupJobs &SetupJobs::shared() {
    // Never destroyed: detached jobs may still finish while the process exits.
    static SetupJobs *jobs = new SetupJobs;
    return *jobs;
}

bool SetupJobs::start(Work work) {
    prepareMainHop();  // on the GUI thread, before any job hands back
    uint64_t generation;
    {
        std::lock_guard g(lock_);
        generation = generation_;
        running_++;
    }
    try {
        std::thread([this, generation, work = std::move(work)] {
            Result result;
            try {
                result = work();
            } catch (const std::exception &e) {
                fprintf(stderr, "Lumra: a setup job failed: %s\n", e.what());
            } catch (...) {
                fprintf(stderr, "Lumra: a setup job failed\n");
            }
            handBack(generation, std::move(result));
        }).detach();
        return true;
    } catch (const std::exception &) {
        std::lock_guard g(lock_);
        running_--;
        idle_.notify_all();
        return false;
    }
}

void SetupJobs::handBack(uint64_t generation, Result result) {
    std::lock_guard g(lock_);
    // Posted under the lock: cut() on the GUI thread cannot slip between the check and the post.
    if (result && generation == generation_ && QCoreApplication::instance()) {
        // A hop of the player's own: the closure is built here and run and destroyed on the GUI
        // thread only (a queued Qt functor may be freed by either thread).
        postToMain([result = std::move(result)] { result(); });
    }
    running_--;
    idle_.notify_all();
}

int SetupJobs::running() const {
    std::lock_guard g(lock_);
    return running_;
}

void SetupJobs::cut() {
    std::lock_guard g(lock_);
    generation_++;
}

bool SetupJobs::waitIdle(int ms) const {
    std::unique_lock g(lock_);
    return idle_.wait_for(g, std::chrono::milliseconds(ms), [this] { return running_ == 0; });
}

int endProcess(int status) {
    SetupJobs::shared().cut();
    if (SetupJobs::shared().running() == 0) return status;
    fflush(nullptr);
    _exit(status);
}

}  // namespace lumra
