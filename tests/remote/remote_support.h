// Helpers for the console link's tests: a recorder of bridge callbacks and of session events,
// and a watchdog that turns a hang into a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CVelnorShim/shim.h"
#include "KxRemote/SessionEvent.h"

namespace kxtest {

// Runs `work` and aborts the process when it takes longer than `limit_ms`: a hang is a failure
// (the benchmark, not the test, holds the time goal).
inline void within(int limit_ms, const char *what, const std::function<void()> &work) {
    // These locals are shared with the watchdog thread, so it has to be joined before they go out
    // of scope. For the same reason `work` must not throw: destroying a thread that is still
    // joinable terminates the process.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers spurious wakeups and also work that finishes before the watchdog
        // begins to wait.
        if (!cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return done; })) {
            fprintf(stderr, "%s did not return within %d ms: it hangs\n", what, limit_ms);
            // A stuck thread cannot be stopped from outside, so the whole process ends.
            abort();
        }
    });
    // The work stays on the caller's thread; only the clock runs on the other one.
    work();
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the lock, or the watchdog could test the flag, miss the notification and sleep
        // until the limit.
        done = true;
    }
    cv.notify_all();
    watchdog.join();
}

// Polls on the caller's thread every 5 ms. `pred` runs at least once, even with a timeout of 0,
// and may run many times, so its side effects repeat. The deadline is looked at only between
// calls: a slow `pred` can overrun it.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// What a bridge slot received.
struct BridgeEvent {
    kx_event_type type;
    int32_t value;
    bool flag;
    // Empty when the bridge passed a null pointer, which keeps that apart from an empty string.
    std::optional<std::string> text;
};

// A kx_callbacks table that keeps what it is given.
class BridgeRecorder {
public:
    // The table carries a plain pointer to this recorder, so the recorder must outlive whatever
    // holds the table.
    kx_callbacks callbacks() {
        kx_callbacks cb{};
        cb.user = this;
        // A lambda without captures converts to the C function pointer; the object comes back
        // through `user`. The text is copied during the call.
        cb.event = [](kx_event_type type, int32_t value, bool flag, const char *text, void *user) {
            auto *self = static_cast<BridgeRecorder *>(user);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back({type, value, flag, text ? std::optional<std::string>(text) : std::nullopt});
        };
        cb.log = [](int32_t level, const char *message, void *user) {
            auto *self = static_cast<BridgeRecorder *>(user);
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->logs_.emplace_back(level, message);
        };
        return cb;
    }
    // Hands out a copy, so the caller can walk it while callbacks go on adding.
    std::vector<BridgeEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::pair<int32_t, std::string>> logs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        logs_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<BridgeEvent> events_;
    std::vector<std::pair<int32_t, std::string>> logs_;
};

// Keeps a session's events; `closed` marks the moment close() returned, so that a callback
// after it shows.
class SessionEvents {
public:
    // The returned function keeps `this`, so the recorder has to be declared before the session
    // and outlive it.
    std::function<void(const kx::SessionEvent &)> handler() {
        return [this](const kx::SessionEvent &e) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
            if (closed_) late_++;
            cond_.notify_all();
        };
    }
    // Does not notify: wait_for() looks at events, never at log lines.
    std::function<void(const std::string &)> log_handler() {
        return [this](const std::string &line) {
            std::lock_guard<std::mutex> lock(mutex_);
            logs_.push_back(line);
            if (closed_) late_++;
        };
    }
    // Counts from the beginning, so an event that came before the call satisfies it at once, and
    // nothing is consumed.
    bool wait_for(kx::SessionEvent::Kind kind, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_locked(kind) > 0; });
    }
    size_t count(kx::SessionEvent::Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(kind);
    }
    std::optional<kx::SessionEvent> first(kx::SessionEvent::Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &e : events_)
            if (e.kind == kind) return e;
        return std::nullopt;
    }
    std::vector<kx::SessionEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    // To be called by the test once close() has returned; events and log lines recorded from then
    // on count as late.
    void mark_closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    int late() {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }

private:
    // The caller must hold mutex_. Calling count() from inside the wait would lock a non-recursive
    // mutex twice.
    size_t count_locked(kx::SessionEvent::Kind kind) const {
        size_t n = 0;
        for (const auto &e : events_) n += e.kind == kind;
        return n;
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<kx::SessionEvent> events_;
    std::vector<std::string> logs_;
    bool closed_ = false;
    int late_ = 0;
};

}  // namespace kxtest
