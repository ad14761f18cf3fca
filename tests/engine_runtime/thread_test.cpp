/*
 * Exercises the thread, mutex and condition wrappers with real threads and short timeouts. Waits
 * are entered with the lock held, another thread changes the awaited state, and the main thread
 * joins it before destroying what they share. The last test reads a thread's name back from the
 * operating system while that thread is kept alive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "velnor/thread.h"

namespace {
// A predicate in the C callback form: the static function gets the object back through the user
// pointer. The field is a plain bool, so it must be accessed under the mutex once a second thread
// exists.
struct Flag {
    bool value = false;
    static bool check(void *user) { return static_cast<Flag *>(user)->value; }
};
}  // namespace

TEST(EngineThread, TimedPredicateWait) {
    VelnorMutex mutex;
    VelnorCond cond;
    ASSERT_EQ(velnor_mutex_init(&mutex, false), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_cond_init(&cond), VELNOR_ERR_SUCCESS);
    Flag flag;

    velnor_mutex_lock(&mutex);
    const auto t0 = std::chrono::steady_clock::now();
    // Nothing signals yet and the flag is false, so the wait can only end by timing out; the next
    // check allows 1 ms of rounding below the 60 ms asked for.
    EXPECT_EQ(velnor_cond_timedwait_pred(&cond, &mutex, 60, Flag::check, &flag), VELNOR_ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(59));
    EXPECT_EQ(velnor_cond_timedwait(&cond, &mutex, 10), VELNOR_ERR_TIMEOUT);
    velnor_mutex_unlock(&mutex);

    VelnorThread thread;
    // The lambda captures nothing so that it converts to a plain function pointer. Its context
    // arrives through the argument and must outlive the join.
    auto setter = [](void *arg) -> void * {
        auto *ctx = static_cast<std::tuple<VelnorMutex *, VelnorCond *, Flag *> *>(arg);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        velnor_mutex_lock(std::get<0>(*ctx));
        // Setting the flag under the mutex prevents a lost wake-up, since the waiter cannot be
        // between testing the flag and going to sleep. Signalling after the unlock is then fine.
        std::get<2>(*ctx)->value = true;
        velnor_mutex_unlock(std::get<0>(*ctx));
        velnor_cond_signal(std::get<1>(*ctx));
        return reinterpret_cast<void *>(7);
    };
    std::tuple<VelnorMutex *, VelnorCond *, Flag *> ctx{&mutex, &cond, &flag};
    ASSERT_EQ(velnor_thread_create(&thread, setter, &ctx), VELNOR_ERR_SUCCESS);
    velnor_mutex_lock(&mutex);
    EXPECT_EQ(velnor_cond_timedwait_pred(&cond, &mutex, VELNOR_TIMEOUT_INFINITE, Flag::check, &flag),
              VELNOR_ERR_SUCCESS);
    velnor_mutex_unlock(&mutex);
    void *ret = nullptr;
    ASSERT_EQ(velnor_thread_join(&thread, &ret), VELNOR_ERR_SUCCESS);
    // The value 7 returned by the thread function has to come back unchanged through the join.
    EXPECT_EQ(ret, reinterpret_cast<void *>(7));
    velnor_cond_fini(&cond);
    velnor_mutex_fini(&mutex);
}

TEST(EngineThread, BoolPredCondStaysSet) {
    VelnorBoolPredCond c;
    ASSERT_EQ(velnor_bool_pred_cond_init(&c), VELNOR_ERR_SUCCESS);
    velnor_bool_pred_cond_lock(&c);
    EXPECT_EQ(velnor_bool_pred_cond_timedwait(&c, 10), VELNOR_ERR_TIMEOUT);
    velnor_bool_pred_cond_unlock(&c);
    // The signal is sent while nobody waits, so the later waits succeed only if the condition
    // remembers it.
    ASSERT_EQ(velnor_bool_pred_cond_signal(&c), VELNOR_ERR_SUCCESS);
    velnor_bool_pred_cond_lock(&c);
    EXPECT_EQ(velnor_bool_pred_cond_timedwait(&c, 10000), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_bool_pred_cond_timedwait(&c, 0), VELNOR_ERR_SUCCESS) << "pred is never cleared";
    velnor_bool_pred_cond_unlock(&c);
    velnor_bool_pred_cond_fini(&c);
}

// The same thread locks twice, which would deadlock without the recursive flag. Each lock needs
// its own unlock before the mutex is destroyed.
TEST(EngineThread, RecursiveMutex) {
    VelnorMutex m;
    ASSERT_EQ(velnor_mutex_init(&m, true), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_mutex_lock(&m), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_mutex_lock(&m), VELNOR_ERR_SUCCESS);
    velnor_mutex_unlock(&m);
    velnor_mutex_unlock(&m);
    EXPECT_EQ(velnor_mutex_fini(&m), VELNOR_ERR_SUCCESS);
}

// Linux stores 16 bytes including the terminator, so "Velnor Takion Send Buffer" becomes the 15
// characters "Velnor Takion S" in the system, while the thread object keeps the full label.
TEST(EngineThread, NamesReachTheOperatingSystem) {
    struct Case {
        const char *label;
        const char *os_name;
        const char *why;
    };
    const Case cases[] = {
        {"Velnor Ctrl", "Velnor Ctrl", "a short label is kept whole"},
        {"Velnor Takion Send Buffer", "Velnor Takion S", "the kernel keeps 15 bytes"},
        {"Velnor Congestion Control", "Velnor Congesti", "cut, never refused"},
    };
    for (const Case &c : cases) {
        VelnorBoolPredCond done;
        ASSERT_EQ(velnor_bool_pred_cond_init(&done), VELNOR_ERR_SUCCESS);
        // Keeps the thread parked so that its name can be set and read while it exists; the time
        // limit stops it from waiting forever.
        auto wait_done = [](void *arg) -> void * {
            auto *d = static_cast<VelnorBoolPredCond *>(arg);
            velnor_bool_pred_cond_lock(d);
            velnor_bool_pred_cond_timedwait(d, 10000);
            velnor_bool_pred_cond_unlock(d);
            return nullptr;
        };
        VelnorThread thread;
        ASSERT_EQ(velnor_thread_create(&thread, wait_done, &done), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(velnor_thread_set_name(&thread, c.label), VELNOR_ERR_SUCCESS);
        char seen[32] = {};
        EXPECT_EQ(pthread_getname_np(thread.thread, seen, sizeof seen), 0);
        EXPECT_STREQ(seen, c.os_name) << c.why;
        EXPECT_STREQ(thread.name, c.label) << "logs keep the whole label";
        velnor_bool_pred_cond_signal(&done);
        // The thread still uses the condition until it returns, so it is joined before the
        // condition is destroyed.
        ASSERT_EQ(velnor_thread_join(&thread, nullptr), VELNOR_ERR_SUCCESS);
        velnor_bool_pred_cond_fini(&done);
    }
}
