// Result texts, targets, clock, random bytes, aligned memory and library start-up.
#include "velnor/common.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jerasure/galois.h>
}

#include "velnor/aia.h"

// Small services the rest of the library leans on: fixed English texts for result, quit and
// refusal codes, a two-way mapping between version strings and targets, a monotonic clock,
// libcrypto randomness, aligned memory and the non-blocking switch for descriptors. The texts are
// string literals, so a caller must not free them. The random functions stack on
// velnor_random_bytes_crypt, which does the actual drawing. velnor_lib_init seeds rand(), builds
// the Galois field tables and then hands over to velnor_aia_init, whose result becomes its own.
const char *velnor_error_string(VelnorErrorCode code) {
    switch (code) {
        case VELNOR_ERR_SUCCESS: return "Success";
        case VELNOR_ERR_HOST_ADDRESS: return "Failed to parse host address";
        case VELNOR_ERR_THREAD: return "Thread error";
        case VELNOR_ERR_MEMORY: return "Memory error";
        case VELNOR_ERR_NETWORK: return "Network error";
        case VELNOR_ERR_CONNECTION_REFUSED: return "Connection Refused";
        case VELNOR_ERR_HOST_DOWN: return "Host is down";
        case VELNOR_ERR_NO_ROUTE: return "No route to host";
        case VELNOR_ERR_DISCONNECTED: return "Disconnected";
        case VELNOR_ERR_INVALID_DATA: return "Invalid data";
        case VELNOR_ERR_BUFFER_TOO_SMALL: return "Buffer too small";
        case VELNOR_ERR_MUTEX_LOCKED: return "Mutex is locked";
        case VELNOR_ERR_CANCELED: return "Canceled";
        case VELNOR_ERR_TIMEOUT: return "Timeout";
        case VELNOR_ERR_INVALID_RESPONSE: return "Invalid Response";
        case VELNOR_ERR_INVALID_MAC: return "Invalid MAC";
        case VELNOR_ERR_UNINITIALIZED: return "Uninitialized";
        case VELNOR_ERR_FEC_FAILED: return "FEC failed";
        default: return "Unknown";
    }
}

const char *velnor_quit_reason_string(VelnorQuitReason reason) {
    switch (reason) {
        case VELNOR_QUIT_REASON_STOPPED: return "Stopped";
        case VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR: return "Unknown Session Request Error";
        case VELNOR_QUIT_REASON_SESSION_REQUEST_REFUSED: return "Connection Refused in Session Request";
        case VELNOR_QUIT_REASON_CONSOLE_IN_USE: return "Remote Play on Console is already in use";
        case VELNOR_QUIT_REASON_CONSOLE_CRASHED: return "Remote Play on Console has crashed";
        case VELNOR_QUIT_REASON_VERSION_MISMATCH: return "RP-Version mismatch";
        case VELNOR_QUIT_REASON_CTRL_ERROR: return "Unknown Ctrl Error";
        case VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED: return "Ctrl failed to connect";
        case VELNOR_QUIT_REASON_CTRL_REFUSED: return "Connection Refused in Ctrl";
        case VELNOR_QUIT_REASON_STREAM_ERROR: return "Unknown Error in Stream Connection";
        case VELNOR_QUIT_REASON_REMOTE_DISCONNECTED: return "Remote has disconnected from Stream Connection";
        case VELNOR_QUIT_REASON_SERVER_SHUTDOWN:
            return "Remote has disconnected from Stream Connection the because Server shut down";
        case VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED: return "The Console Registration using PSN has failed";
        default: return "Unknown";
    }
}

const char *velnor_rp_application_reason_string(uint32_t reason) {
    switch (reason) {
        case VELNOR_RP_APPLICATION_REASON_INVALID_PSN_ID: return "Invalid PSN ID";
        case VELNOR_RP_APPLICATION_REASON_REGIST_FAILED: return "Regist failed, probably invalid PIN";
        case VELNOR_RP_APPLICATION_REASON_IN_USE: return "Remote is already in use";
        case VELNOR_RP_APPLICATION_REASON_RP_VERSION: return "RP-Version mismatch";
        case VELNOR_RP_APPLICATION_REASON_CRASH: return "Remote Play on Console crashed";
        default: return "unknown";
    }
}

// Unlike the text functions above, this returns null for a target without a version string, the
// unknown targets included, so check the result before printing or comparing it.
const char *velnor_rp_version_string(VelnorTarget target) {
    switch (target) {
        case VELNOR_TARGET_PS4_8_0: return "8.0";
        case VELNOR_TARGET_PS4_9_0: return "9.0";
        case VELNOR_TARGET_PS4_10_0: return "10.0";
        case VELNOR_TARGET_PS5_1_0: return "1.0";
        default: return nullptr;
    }
}

// Inverse of velnor_rp_version_string within one console family. The match is exact: "10.0" gives
// VELNOR_TARGET_PS4_10_0, while "10" gives VELNOR_TARGET_PS4_UNKNOWN. Null counts as an unlisted
// version, and the family survives in the unknown target that is returned.
VelnorTarget velnor_rp_version_parse(const char *text, bool is_ps5) {
    if (is_ps5) {
        if (text && strcmp(text, "1.0") == 0) return VELNOR_TARGET_PS5_1_0;
        return VELNOR_TARGET_PS5_UNKNOWN;
    }
    if (text) {
        if (strcmp(text, "8.0") == 0) return VELNOR_TARGET_PS4_8_0;
        if (strcmp(text, "9.0") == 0) return VELNOR_TARGET_PS4_9_0;
        if (strcmp(text, "10.0") == 0) return VELNOR_TARGET_PS4_10_0;
    }
    return VELNOR_TARGET_PS4_UNKNOWN;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so differences are usable as
// durations, but a value says nothing about the date.
uint64_t velnor_time_now_monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678 ns become 2000345 us; the remaining 678 ns are cut off.
    return uint64_t(ts.tv_sec) * 1000000ull + uint64_t(ts.tv_nsec) / 1000ull;
}

// On failure part of buf may already be filled, so its content must not be used. A size of 0
// succeeds without touching buf.
VelnorErrorCode velnor_random_bytes_crypt(uint8_t *buf, size_t size) {
    while (size > 0) {
        // RAND_bytes takes an int length.
        const int chunk = size > (1u << 30) ? (1 << 30) : int(size);
        // RAND_bytes reports success as exactly 1 and failure as 0 or -1, so testing for non-zero
        // would let -1 through.
        if (RAND_bytes(buf, chunk) != 1) return VELNOR_ERR_UNKNOWN;
        buf += chunk;
        size -= size_t(chunk);
    }
    return VELNOR_ERR_SUCCESS;
}

// A failure comes back as 0, which is also a possible random value. A caller that has to tell the
// two apart uses velnor_random_32_checked.
uint32_t velnor_random_32() {
    uint32_t value = 0;
    velnor_random_32_checked(&value);
    return value;
}

// Writes *out on both outcomes, with 0 on failure, so the caller never reads an unset variable.
VelnorErrorCode velnor_random_32_checked(uint32_t *out) {
    uint32_t value = 0;
    const VelnorErrorCode err = velnor_random_bytes_crypt(reinterpret_cast<uint8_t *>(&value), sizeof(value));
    *out = err == VELNOR_ERR_SUCCESS ? value : 0;
    return err;
}

void *velnor_aligned_alloc(size_t alignment, size_t size) {
    void *ptr = nullptr;
    // The alignment must be a power of two and a multiple of sizeof(void *); otherwise
    // posix_memalign refuses it and the caller gets null. It reports through its return value, not
    // through errno.
    if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
    return ptr;
}

// posix_memalign memory goes back through plain free, so null is accepted here too.
void velnor_aligned_free(void *ptr) { free(ptr); }

VelnorErrorCode velnor_socket_set_nonblock(int fd, bool nonblock) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return VELNOR_ERR_UNKNOWN;
    // F_SETFL replaces the status flags as a set, so the new value is built from the current one;
    // otherwise flags such as O_APPEND would be lost. When nothing changes, the second system call
    // is skipped.
    const int wanted = nonblock ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) == -1) return VELNOR_ERR_UNKNOWN;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_lib_init() {
    unsigned int seed = 0;
    velnor_random_bytes_crypt(reinterpret_cast<uint8_t *>(&seed), sizeof(seed));
    // Seeds rand() alone; the functions above draw from libcrypto and do not depend on it.
    srand(seed);

    // Returns 0, or an errno value such as ENOMEM.
    const int galois = galois_init_default_field(8);
    // A failure here returns before velnor_aia_init has run. Lack of memory keeps its own code,
    // and other errno values fold into VELNOR_ERR_UNKNOWN.
    if (galois != 0) return galois == ENOMEM ? VELNOR_ERR_MEMORY : VELNOR_ERR_UNKNOWN;

    return velnor_aia_init();
}
