// The pairing sheet's background jobs (sign-in, search, pairing). Each runs on a detached thread
// of its own, because discovery and registration block and cannot be cancelled, and hands its
// result back to the GUI thread as a closure. At quit the hand-backs are cut off and the process
// ends without joining a job (see lumra::endProcess).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace lumra {

class SetupJobs {
public:
    using Result = std::function<void()>;  // runs on the GUI thread
    using Work = std::function<Result()>;  // runs on the job's thread; an empty Result hands back nothing

    // The process's one set of jobs.
    static SetupJobs &shared();

    // GUI thread: runs `work` on a new thread; its result runs on the GUI thread unless cut()
    // came in between. False when no thread could be started (nothing runs then).
    bool start(Work work);
    // Any thread: jobs whose work has not returned yet.
    int running() const;
    // GUI thread: results of the jobs running now are dropped; later jobs hand back again.
    void cut();
    // Any thread: waits until no job runs; false on time-out (tests).
    bool waitIdle(int ms) const;

private:
    void handBack(uint64_t generation, Result result);

    mutable std::mutex lock_;
    mutable std::condition_variable idle_;
    int running_ = 0;
    uint64_t generation_ = 0;
};

// After the quit sequence: returns `status` normally, or ends the process at once with it when a
// sheet job still blocks in the engine (registration cannot be cancelled and may block for 20 s).
int endProcess(int status);

}  // namespace lumra
