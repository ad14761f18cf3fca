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

#define VELNOR_LOGE(log, ...) velnor_log((log), VELNOR_LOG_ERROR, __VA_ARGS__)
#define VELNOR_LOGW(log, ...) velnor_log((log), VELNOR_LOG_WARNING, __VA_ARGS__)
#define VELNOR_LOGI(log, ...) velnor_log((log), VELNOR_LOG_INFO, __VA_ARGS__)
#define VELNOR_LOGV(log, ...) velnor_log((log), VELNOR_LOG_VERBOSE, __VA_ARGS__)
#define VELNOR_LOGD(log, ...) velnor_log((log), VELNOR_LOG_DEBUG, __VA_ARGS__)
