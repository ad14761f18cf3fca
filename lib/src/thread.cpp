// POSIX threads, mutexes and monotonic-clock condition variables.
#include "velnor/thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {
// Wraps pthread calls so that their results become the library's error codes, and adds waits that
// loop on a condition. Timed waits turn a relative timeout into an absolute monotonic deadline,
// which works because velnor_cond_init binds condition variables to the same clock. The
// VelnorBoolPredCond functions combine a mutex, a condition variable and a flag: a waiter locks,
// waits and unlocks, while the signalling side does its own locking.
constexpr uint64_t kNsPerMs = 1000000ull;
// The kernel keeps 15 bytes of a thread's name; longer labels are cut to that.
constexpr size_t kOsNameBytes = 15;
constexpr uint64_t kNsPerSec = 1000000000ull;

// Absolute CLOCK_MONOTONIC deadline timeout_ms from now, saturated so it cannot overflow.
struct timespec deadline_after(uint64_t timeout_ms) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr uint64_t kMaxMs = uint64_t(1) << 40;  // ~35 years: "no practical limit"
    if (timeout_ms > kMaxMs) timeout_ms = kMaxMs;
    // Milliseconds below a full second are added to the current nanoseconds and any carry goes to
    // the seconds. At 10.9 s with a timeout of 1250 ms, ns is 1150000000, which gives 12 s and
    // 150000000 ns.
    const uint64_t ns = uint64_t(now.tv_nsec) + (timeout_ms % 1000) * kNsPerMs;
    struct timespec ts;
    ts.tv_sec = now.tv_sec + time_t(timeout_ms / 1000) + time_t(ns / kNsPerSec);
    ts.tv_nsec = long(ns % kNsPerSec);
    return ts;
}
}  // namespace

VelnorErrorCode velnor_thread_create(VelnorThread *thread, VelnorThreadFunc func, void *arg) {
    thread->func = func;
    thread->arg = arg;
    thread->name = nullptr;
    return pthread_create(&thread->thread, nullptr, func, arg) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_THREAD;
}

// Blocks until the thread has ended. retval may be null if its result is not wanted.
VelnorErrorCode velnor_thread_join(VelnorThread *thread, void **retval) {
    return pthread_join(thread->thread, retval) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_THREAD;
}

VelnorErrorCode velnor_thread_set_name(VelnorThread *thread, const char *name) {
    // Keeps the pointer, not a copy, so the string must live as long as thread->name is used.
    thread->name = name;
    if (!name) return VELNOR_ERR_SUCCESS;
    char os_name[kOsNameBytes + 1] = {};
    // strncpy adds no terminator when it cuts the name; the zeroed extra byte of os_name provides
    // it. "Velnor Takion Send Buffer" becomes "Velnor Takion S".
    std::strncpy(os_name, name, kOsNameBytes);
    // A thread that has already ended keeps no name: nothing to report.
    pthread_setname_np(thread->thread, os_name);
    return VELNOR_ERR_SUCCESS;
}

// With recursive set, the owning thread may lock again and must unlock as many times. Otherwise
// the mutex has the default type, and the owner must not lock it a second time.
VelnorErrorCode velnor_mutex_init(VelnorMutex *mutex, bool recursive) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return VELNOR_ERR_UNKNOWN;
    if (recursive && pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
        pthread_mutexattr_destroy(&attr);
        return VELNOR_ERR_UNKNOWN;
    }
    const int r = pthread_mutex_init(&mutex->mutex, &attr);
    // The attributes are needed only during initialisation; destroying them does not affect the
    // mutex.
    pthread_mutexattr_destroy(&attr);
    return r == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

// The mutex must be unlocked and no longer in use by any thread.
VelnorErrorCode velnor_mutex_fini(VelnorMutex *mutex) {
    return pthread_mutex_destroy(&mutex->mutex) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_mutex_lock(VelnorMutex *mutex) {
    return pthread_mutex_lock(&mutex->mutex) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_mutex_unlock(VelnorMutex *mutex) {
    return pthread_mutex_unlock(&mutex->mutex) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_cond_init(VelnorCond *cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return VELNOR_ERR_UNKNOWN;
    // Deadlines here are read from CLOCK_MONOTONIC. Under the default realtime clock they would
    // normally lie far in the past and timed waits would end at once.
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
        pthread_condattr_destroy(&attr);
        return VELNOR_ERR_UNKNOWN;
    }
    const int r = pthread_cond_init(&cond->cond, &attr);
    pthread_condattr_destroy(&attr);
    return r == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_cond_fini(VelnorCond *cond) {
    return pthread_cond_destroy(&cond->cond) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_cond_signal(VelnorCond *cond) {
    return pthread_cond_signal(&cond->cond) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_cond_broadcast(VelnorCond *cond) {
    return pthread_cond_broadcast(&cond->cond) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

// The caller must hold the mutex; it is released during the sleep and held again on return. A
// wake-up can be spurious, so success does not prove that the awaited condition is true.
VelnorErrorCode velnor_cond_wait(VelnorCond *cond, VelnorMutex *mutex) {
    return pthread_cond_wait(&cond->cond, &mutex->mutex) == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

// The deadline is computed anew on each call, so looping over this function would restart the
// timeout.
VelnorErrorCode velnor_cond_timedwait(VelnorCond *cond, VelnorMutex *mutex, uint64_t timeout_ms) {
    const struct timespec deadline = deadline_after(timeout_ms);
    const int r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
    if (r == ETIMEDOUT) return VELNOR_ERR_TIMEOUT;
    return r == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

// The check runs with the mutex held and before the first sleep, so a condition that is already
// true returns without waiting.
VelnorErrorCode velnor_cond_wait_pred(VelnorCond *cond, VelnorMutex *mutex, VelnorCheckPred check, void *check_user) {
    while (!check(check_user)) {
        const VelnorErrorCode err = velnor_cond_wait(cond, mutex);
        if (err != VELNOR_ERR_SUCCESS) return err;
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_cond_timedwait_pred(VelnorCond *cond, VelnorMutex *mutex, uint64_t timeout_ms,
                                           VelnorCheckPred check, void *check_user) {
    if (timeout_ms == VELNOR_TIMEOUT_INFINITE) return velnor_cond_wait_pred(cond, mutex, check, check_user);
    // One absolute deadline for the whole wait: spurious wake-ups cannot extend it.
    const struct timespec deadline = deadline_after(timeout_ms);
    while (!check(check_user)) {
        const int r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
        // The condition may have become true just as the time ran out, so it is checked once more
        // before a timeout is reported.
        if (r == ETIMEDOUT) return check(check_user) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_TIMEOUT;
        if (r != 0) return VELNOR_ERR_UNKNOWN;
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_bool_pred_cond_init(VelnorBoolPredCond *cond) {
    cond->pred = false;
    VelnorErrorCode err = velnor_mutex_init(&cond->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_cond_init(&cond->cond);
    if (err != VELNOR_ERR_SUCCESS) {
        // Undoes the first step, so a failed initialisation leaves nothing to finish.
        velnor_mutex_fini(&cond->mutex);
        return err;
    }
    return VELNOR_ERR_SUCCESS;
}

// Both parts are destroyed even if the first fails, and the first error is the one returned.
VelnorErrorCode velnor_bool_pred_cond_fini(VelnorBoolPredCond *cond) {
    const VelnorErrorCode a = velnor_cond_fini(&cond->cond);
    const VelnorErrorCode b = velnor_mutex_fini(&cond->mutex);
    return a != VELNOR_ERR_SUCCESS ? a : b;
}

VelnorErrorCode velnor_bool_pred_cond_lock(VelnorBoolPredCond *cond) { return velnor_mutex_lock(&cond->mutex); }

VelnorErrorCode velnor_bool_pred_cond_unlock(VelnorBoolPredCond *cond) { return velnor_mutex_unlock(&cond->mutex); }

// Locks the mutex itself, and that mutex is not recursive, so the caller must not hold it.
VelnorErrorCode velnor_bool_pred_cond_signal(VelnorBoolPredCond *cond) {
    VelnorErrorCode err = velnor_bool_pred_cond_lock(cond);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // Setting the flag under the mutex means a waiter cannot miss it between its check and its
    // sleep, even though the signal follows the unlock. None of the wait functions clears the
    // flag, so a later wait returns at once.
    cond->pred = true;
    err = velnor_bool_pred_cond_unlock(cond);
    if (err != VELNOR_ERR_SUCCESS) return err;
    return velnor_cond_signal(&cond->cond);
}

// Differs from the signal function in waking all current waiters instead of at least one.
VelnorErrorCode velnor_bool_pred_cond_broadcast(VelnorBoolPredCond *cond) {
    VelnorErrorCode err = velnor_bool_pred_cond_lock(cond);
    if (err != VELNOR_ERR_SUCCESS) return err;
    cond->pred = true;
    err = velnor_bool_pred_cond_unlock(cond);
    if (err != VELNOR_ERR_SUCCESS) return err;
    return velnor_cond_broadcast(&cond->cond);
}

static bool bool_pred_check(void *user) { return static_cast<VelnorBoolPredCond *>(user)->pred; }

// The caller must hold the lock from velnor_bool_pred_cond_lock and still holds it after a success
// or a timeout.
VelnorErrorCode velnor_bool_pred_cond_timedwait(VelnorBoolPredCond *cond, uint64_t timeout_ms) {
    return velnor_cond_timedwait_pred(&cond->cond, &cond->mutex, timeout_ms, bool_pred_check, cond);
}

VelnorErrorCode velnor_bool_pred_cond_wait(VelnorBoolPredCond *cond) {
    return velnor_cond_wait_pred(&cond->cond, &cond->mutex, bool_pred_check, cond);
}
