// Threads, mutexes and condition variables. Every timed wait runs against an absolute
// CLOCK_MONOTONIC deadline, so a change of the wall clock never shortens or stretches it.
#pragma once

#include <pthread.h>

#include "velnor/common.h"

typedef void *(*VelnorThreadFunc)(void *arg);

struct VelnorThread {
    pthread_t thread;
    VelnorThreadFunc func;
    void *arg;
    const char *name;  // label for logs; the OS shows its first 15 bytes
};

VelnorErrorCode velnor_thread_create(VelnorThread *thread, VelnorThreadFunc func, void *arg);
VelnorErrorCode velnor_thread_join(VelnorThread *thread, void **retval);
// Records a label for the thread and gives its first 15 bytes to the OS (top -H, debuggers).
// Called by the thread's creator after velnor_thread_create.
VelnorErrorCode velnor_thread_set_name(VelnorThread *thread, const char *name);

struct VelnorMutex {
    pthread_mutex_t mutex;
};

VelnorErrorCode velnor_mutex_init(VelnorMutex *mutex, bool recursive);
VelnorErrorCode velnor_mutex_fini(VelnorMutex *mutex);
VelnorErrorCode velnor_mutex_lock(VelnorMutex *mutex);
VelnorErrorCode velnor_mutex_unlock(VelnorMutex *mutex);

struct VelnorCond {
    pthread_cond_t cond;
};

typedef bool (*VelnorCheckPred)(void *user);

VelnorErrorCode velnor_cond_init(VelnorCond *cond);
VelnorErrorCode velnor_cond_fini(VelnorCond *cond);
VelnorErrorCode velnor_cond_signal(VelnorCond *cond);
VelnorErrorCode velnor_cond_broadcast(VelnorCond *cond);
VelnorErrorCode velnor_cond_wait(VelnorCond *cond, VelnorMutex *mutex);
// One wait of at most timeout_ms; VELNOR_ERR_TIMEOUT when it ran out.
VelnorErrorCode velnor_cond_timedwait(VelnorCond *cond, VelnorMutex *mutex, uint64_t timeout_ms);
// The caller holds the mutex. The check runs before the first wait and after every wake-up.
VelnorErrorCode velnor_cond_wait_pred(VelnorCond *cond, VelnorMutex *mutex, VelnorCheckPred check, void *check_user);
VelnorErrorCode velnor_cond_timedwait_pred(VelnorCond *cond, VelnorMutex *mutex, uint64_t timeout_ms,
                                           VelnorCheckPred check, void *check_user);

// A condition with its own mutex and a flag that signal sets for good.
struct VelnorBoolPredCond {
    VelnorCond cond;
    VelnorMutex mutex;
    bool pred;
};

VelnorErrorCode velnor_bool_pred_cond_init(VelnorBoolPredCond *cond);
VelnorErrorCode velnor_bool_pred_cond_fini(VelnorBoolPredCond *cond);
VelnorErrorCode velnor_bool_pred_cond_lock(VelnorBoolPredCond *cond);
VelnorErrorCode velnor_bool_pred_cond_unlock(VelnorBoolPredCond *cond);
VelnorErrorCode velnor_bool_pred_cond_signal(VelnorBoolPredCond *cond);
VelnorErrorCode velnor_bool_pred_cond_broadcast(VelnorBoolPredCond *cond);
// Caller holds the lock; returns 0 at once when the flag is set.
VelnorErrorCode velnor_bool_pred_cond_timedwait(VelnorBoolPredCond *cond, uint64_t timeout_ms);
VelnorErrorCode velnor_bool_pred_cond_wait(VelnorBoolPredCond *cond);
