// One engine session against one simulated console, for the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kxsim/console.h"
#include "session_harness.h"

namespace kxtest {

// Pairs a simulated console's settings with an engine session and captures that session's log and
// events. sim_config copies its keys from default_params, the source tests also use for the client
// side, so both ends agree until a test changes one. A SessionRun goes through init, start and
// finish, with stop before finish when the test ends the session itself. Session fields are best
// read after finish, since it joins first.
constexpr int kEventTimeoutMs = 15000;
constexpr int kJoinWatchdogMs = 30000;  // a join that takes this long is a hang

inline kxsim::Config sim_config(const std::string &address, bool ps5) {
    const VelnorConnectParams p = default_params(address.c_str(), ps5);
    kxsim::Config c;
    c.address = address;
    c.kind = ps5 ? kxsim::Kind::PS5 : kxsim::Kind::PS4;
    c.target = ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    c.nickname = ps5 ? "Test PS5" : "Test PS4";
    for (int i = 0; i < 16; i++) {
        c.regist_key[size_t(i)] = p.regist_key[i];
        c.morning[size_t(i)] = p.morning[i];
    }
    c.constants_path = generated_constants();
    // Only the variable's presence counts, so even a value of "0" turns the echo on.
    c.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    return c;
}

// Owns a VelnorSession from init to fini.
class SessionRun {
public:
    LogCapture logs;
    EventCapture events;
    VelnorSession session{};

    SessionRun() { generated_constants(); }
    ~SessionRun() {
        // Covers a test that leaves early through a failed ASSERT: the running session is stopped
        // and joined before fini releases what its threads use.
        if (started_ && !joined_) stop_and_join();
        if (inited_) velnor_session_fini(&session);
    }

    VelnorErrorCode init(const VelnorConnectParams &params) {
        const VelnorErrorCode err = velnor_session_init(&session, &params, logs.log());
        inited_ = err == VELNOR_ERR_SUCCESS;
        if (inited_) events.install(&session);
        return err;
    }
    VelnorErrorCode start() {
        const VelnorErrorCode err = velnor_session_start(&session);
        started_ = err == VELNOR_ERR_SUCCESS;
        return err;
    }
    void stop() { velnor_session_stop(&session); }
    // Joins, but never hangs the test binary: a join that does not return is a failure.
    void join() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // The thread borrows m, cv and done from this stack frame. That is why a timeout aborts
        // instead of returning: the thread would be left with dangling references.
        std::thread joiner([&] {
            velnor_session_join(&session);
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(kJoinWatchdogMs), [&] { return done; })) {
            fprintf(stderr, "session join did not return: the session hangs\n");
            abort();
        }
        lock.unlock();
        joiner.join();
        joined_ = true;
    }
    void stop_and_join() {
        stop();
        join();
    }
    // Waits for the quit event, then joins.
    SeenEvent finish() {
        // EXPECT rather than ASSERT, so the join still happens without a quit event. Counting
        // after the join also catches a late second one.
        EXPECT_TRUE(events.wait_for(VELNOR_EVENT_QUIT, kEventTimeoutMs)) << "no quit event";
        join();
        EXPECT_EQ(events.count(VELNOR_EVENT_QUIT), 1u);
        auto q = events.quit();
        return q ? *q : SeenEvent{VELNOR_EVENT_QUIT};
    }

private:
    bool inited_ = false;
    bool started_ = false;
    bool joined_ = false;
};

// Starts a simulated console; use as ASSERT_TRUE(start_console(c)).
inline testing::AssertionResult start_console(kxsim::Console &console) {
    std::string error;
    if (console.start(&error)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << error;
}

}  // namespace kxtest
