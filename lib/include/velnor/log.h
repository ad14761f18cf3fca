// The engine's log object: a level mask, a callback and its user pointer.
#pragma once

#include <cstddef>
#include <cstdint>

enum VelnorLogLevel : uint32_t {
    VELNOR_LOG_ERROR = 1,
    VELNOR_LOG_WARNING = 2,
    VELNOR_LOG_INFO = 4,
    VELNOR_LOG_VERBOSE = 8,
    VELNOR_LOG_DEBUG = 16,
};
constexpr uint32_t VELNOR_LOG_ALL = 0x1f;

// Called on whichever engine thread logs; the text is valid only during the call.
typedef void (*VelnorLogCb)(uint32_t level, const char *message, void *user);

struct VelnorLog {
    uint32_t level_mask;
    VelnorLogCb cb;
    void *user;
};

void velnor_log_init(VelnorLog *log, uint32_t level_mask, VelnorLogCb cb, void *user);

// Any thread. A null log prints every level with the console printer.
void velnor_log(VelnorLog *log, uint32_t level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void velnor_log_hexdump(VelnorLog *log, uint32_t level, const uint8_t *buf, size_t size);
void velnor_log_cb_print(uint32_t level, const char *message, void *user);

// Rejections of outside input (stray datagrams, bad MACs) are counted and logged at most a few
// times a second, each line carrying the count since the last one: a flood cannot fill the log.
// Any thread; the fields are accessed atomically.
struct VelnorLogLimit {
    uint64_t window_start_us = 0;
    uint32_t lines_in_window = 0;
    uint64_t suppressed = 0;
    uint64_t rejected = 0;  // every call, logged or not
};
constexpr uint32_t VELNOR_LOG_LIMIT_LINES_PER_SECOND = 4;

// Counts one rejection and logs it unless this second's lines are used up; true when it logged
// (a hex dump that goes with the line is written only then).
bool velnor_log_limited(VelnorLog *log, VelnorLogLimit *limit, uint32_t level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
uint64_t velnor_log_limit_rejected(const VelnorLogLimit *limit);

#define VELNOR_LOGE(log, ...) velnor_log((log), VELNOR_LOG_ERROR, __VA_ARGS__)
#define VELNOR_LOGW(log, ...) velnor_log((log), VELNOR_LOG_WARNING, __VA_ARGS__)
#define VELNOR_LOGI(log, ...) velnor_log((log), VELNOR_LOG_INFO, __VA_ARGS__)
#define VELNOR_LOGV(log, ...) velnor_log((log), VELNOR_LOG_VERBOSE, __VA_ARGS__)
#define VELNOR_LOGD(log, ...) velnor_log((log), VELNOR_LOG_DEBUG, __VA_ARGS__)
