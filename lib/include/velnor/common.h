// Result codes, quit reasons, console targets and the process-wide basics of the engine.
#pragma once

#include <cstddef>
#include <cstdint>

enum VelnorErrorCode : int32_t {
    VELNOR_ERR_SUCCESS = 0,
    VELNOR_ERR_UNKNOWN = 1,
    VELNOR_ERR_HOST_ADDRESS = 2,
    VELNOR_ERR_THREAD = 3,
    VELNOR_ERR_MEMORY = 4,
    VELNOR_ERR_OVERFLOW = 5,
    VELNOR_ERR_NETWORK = 6,
    VELNOR_ERR_CONNECTION_REFUSED = 7,
    VELNOR_ERR_HOST_DOWN = 8,
    VELNOR_ERR_NO_ROUTE = 9,
    VELNOR_ERR_DISCONNECTED = 10,
    VELNOR_ERR_INVALID_DATA = 11,
    VELNOR_ERR_BUFFER_TOO_SMALL = 12,
    VELNOR_ERR_MUTEX_LOCKED = 13,
    VELNOR_ERR_CANCELED = 14,
    VELNOR_ERR_TIMEOUT = 15,
    VELNOR_ERR_INVALID_RESPONSE = 16,
    VELNOR_ERR_INVALID_MAC = 17,
    VELNOR_ERR_UNINITIALIZED = 18,
    VELNOR_ERR_FEC_FAILED = 19,
    VELNOR_ERR_VERSION_MISMATCH = 20,
    VELNOR_ERR_HTTP_STATUS = 21,
};

// Any thread. Codes above 19 (and 5) read "Unknown".
const char *velnor_error_string(VelnorErrorCode code);

enum VelnorQuitReason : int32_t {
    VELNOR_QUIT_REASON_NONE = 0,
    VELNOR_QUIT_REASON_STOPPED = 1,
    VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR = 2,
    VELNOR_QUIT_REASON_SESSION_REQUEST_REFUSED = 3,
    VELNOR_QUIT_REASON_CONSOLE_IN_USE = 4,
    VELNOR_QUIT_REASON_CONSOLE_CRASHED = 5,
    VELNOR_QUIT_REASON_VERSION_MISMATCH = 6,
    VELNOR_QUIT_REASON_CTRL_ERROR = 7,
    VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED = 8,
    VELNOR_QUIT_REASON_CTRL_REFUSED = 9,
    VELNOR_QUIT_REASON_STREAM_ERROR = 10,
    VELNOR_QUIT_REASON_REMOTE_DISCONNECTED = 11,
    VELNOR_QUIT_REASON_SERVER_SHUTDOWN = 12,
    VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED = 13,
};

// Any thread. 1..13 have their own text; every other value, 0 included, reads "Unknown".
const char *velnor_quit_reason_string(VelnorQuitReason reason);

// The console's RP-Application-Reason values that have a text of their own.
constexpr uint32_t VELNOR_RP_APPLICATION_REASON_REGIST_FAILED = 0x80108b09;
constexpr uint32_t VELNOR_RP_APPLICATION_REASON_INVALID_PSN_ID = 0x80108b02;
constexpr uint32_t VELNOR_RP_APPLICATION_REASON_IN_USE = 0x80108b10;
constexpr uint32_t VELNOR_RP_APPLICATION_REASON_CRASH = 0x80108b15;
constexpr uint32_t VELNOR_RP_APPLICATION_REASON_RP_VERSION = 0x80108b11;

// Any thread. Unlisted reasons read "unknown".
const char *velnor_rp_application_reason_string(uint32_t reason);

enum VelnorTarget : uint32_t {
    VELNOR_TARGET_PS4_UNKNOWN = 0,
    VELNOR_TARGET_PS4_8_0 = 800,
    VELNOR_TARGET_PS4_9_0 = 900,
    VELNOR_TARGET_PS4_10_0 = 1000,
    VELNOR_TARGET_PS5_UNKNOWN = 1000000,
    VELNOR_TARGET_PS5_1_0 = 1000100,
};

inline bool velnor_target_is_ps5(VelnorTarget target) { return target >= VELNOR_TARGET_PS5_UNKNOWN; }
inline bool velnor_target_is_unknown(VelnorTarget target) {
    return target == VELNOR_TARGET_PS4_UNKNOWN || target == VELNOR_TARGET_PS5_UNKNOWN;
}

// The RP-Version text of a target ("8.0", "9.0", "10.0", "1.0"), or null for any other value.
const char *velnor_rp_version_string(VelnorTarget target);
// Exact match of the text; unknown texts give the kind's unknown target.
VelnorTarget velnor_rp_version_parse(const char *text, bool is_ps5);

// Once per process before any other engine call (callers guard it with a once-flag).
VelnorErrorCode velnor_lib_init();

// The engine's only time base: CLOCK_MONOTONIC in microseconds.
uint64_t velnor_time_now_monotonic_us();
inline uint64_t velnor_time_now_monotonic_ms() { return velnor_time_now_monotonic_us() / 1000; }

// Time-outs are milliseconds; this value means no limit.
constexpr uint64_t VELNOR_TIMEOUT_INFINITE = UINT64_MAX;

VelnorErrorCode velnor_random_bytes_crypt(uint8_t *buf, size_t size);
uint32_t velnor_random_32();
// The same with the generator's failure reported (*out is 0 then): tags and nonces that must
// not be predictable use this one.
VelnorErrorCode velnor_random_32_checked(uint32_t *out);

void *velnor_aligned_alloc(size_t alignment, size_t size);
void velnor_aligned_free(void *ptr);

VelnorErrorCode velnor_socket_set_nonblock(int fd, bool nonblock);
