// Engine logging: level mask, console printer and hex dump.
#include "velnor/log.h"

#include "velnor/common.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
constexpr size_t kStackMessageSize = 256;
constexpr size_t kHexdumpBytesPerRow = 16;
constexpr uint64_t kLimitWindowUs = 1000000;
}  // namespace

void velnor_log_init(VelnorLog *log, uint32_t level_mask, VelnorLogCb cb, void *user) {
    log->level_mask = level_mask;
    log->cb = cb;
    log->user = user;
}

// A null log, or one without a callback, falls back to the console printer, so messages are still
// shown before logging is set up.
static void deliver(VelnorLog *log, uint32_t level, const char *text) {
    if (!log || !log->cb)
        velnor_log_cb_print(level, text, log ? log->user : nullptr);
    else
        log->cb(level, text, log->user);
}

void velnor_log(VelnorLog *log, uint32_t level, const char *fmt, ...) {
    // A null log has no mask and lets every level through.
    if (log && !(log->level_mask & level)) return;

    char stack_buf[kStackMessageSize];
    va_list args;
    va_start(args, fmt);
    va_list retry;
    va_copy(retry, args);  // the first vsnprintf consumes args
    const int len = vsnprintf(stack_buf, sizeof(stack_buf), fmt, args);
    va_end(args);
    if (len < 0) {
        va_end(retry);
        return;
    }
    // len excludes the NUL: 255 characters still fit the stack buffer, 256 go to the heap.
    if (size_t(len) < sizeof(stack_buf)) {
        va_end(retry);
        deliver(log, level, stack_buf);
        return;
    }
    char *heap_buf = static_cast<char *>(malloc(size_t(len) + 1));
    if (!heap_buf) {
        va_end(retry);
        return;
    }
    const int len2 = vsnprintf(heap_buf, size_t(len) + 1, fmt, retry);
    va_end(retry);
    if (len2 >= 0) deliver(log, level, heap_buf);
    free(heap_buf);
}

// Counts every call in rejected, whether or not a line comes out, and returns true only when the
// line was passed on to velnor_log.
bool velnor_log_limited(VelnorLog *log, VelnorLogLimit *limit, uint32_t level, const char *fmt, ...) {
    // Atomics only: senders on several threads may share one limiter. A race at a window's
    // edge can let one extra line through, never an unbounded number.
    __atomic_fetch_add(&limit->rejected, 1, __ATOMIC_RELAXED);
    const uint64_t now = velnor_time_now_monotonic_us();
    uint64_t start = __atomic_load_n(&limit->window_start_us, __ATOMIC_RELAXED);
    // Only the thread whose exchange succeeds starts the new window and clears the line count; a
    // thread that loses the race carries on with the count as it is.
    if (now - start >= kLimitWindowUs &&
        __atomic_compare_exchange_n(&limit->window_start_us, &start, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        __atomic_store_n(&limit->lines_in_window, 0, __ATOMIC_RELAXED);
    // The fetch returns the value before the increment, so the lines numbered 0 to limit - 1 pass
    // and the rest are added to suppressed.
    if (__atomic_fetch_add(&limit->lines_in_window, 1, __ATOMIC_RELAXED) >= VELNOR_LOG_LIMIT_LINES_PER_SECOND) {
        __atomic_fetch_add(&limit->suppressed, 1, __ATOMIC_RELAXED);
        return false;
    }
    // Returning before the exchange below keeps the suppressed count for a later line that is
    // really passed on.
    if (log && !(log->level_mask & level)) return false;
    char text[kStackMessageSize];
    va_list args;
    va_start(args, fmt);
    // Longer text is cut to 255 characters here, unlike in velnor_log.
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    // Reading and clearing in one step means that a count added by another thread meanwhile goes
    // into the next report and is not lost.
    const uint64_t suppressed = __atomic_exchange_n(&limit->suppressed, 0, __ATOMIC_RELAXED);
    // The finished text is passed as an argument, not as the format, so percent signs in it are
    // not interpreted a second time.
    if (suppressed)
        velnor_log(log, level, "%s (%llu more like it since the last line)", text, (unsigned long long)suppressed);
    else
        velnor_log(log, level, "%s", text);
    return true;
}

uint64_t velnor_log_limit_rejected(const VelnorLogLimit *limit) {
    return __atomic_load_n(&limit->rejected, __ATOMIC_RELAXED);
}

void velnor_log_cb_print(uint32_t level, const char *message, void *user) {
    char tag;
    const char *color = nullptr;
    // Matches one exact level; a value with several bits set is printed with '?'. Levels that
    // leave color null are printed without escape codes.
    switch (level) {
        case VELNOR_LOG_ERROR: tag = 'E'; color = "31"; break;
        case VELNOR_LOG_WARNING: tag = 'W'; color = "33"; break;
        case VELNOR_LOG_INFO: tag = 'I'; break;
        case VELNOR_LOG_VERBOSE: tag = 'V'; break;
        case VELNOR_LOG_DEBUG: tag = 'D'; color = "34"; break;
        default: tag = '?'; break;
    }
    if (color)
        printf("\033[38;5;%sm[%c]\033[0m %s\n", color, tag, message);
    else
        printf("[%c] %s\n", tag, message);
}

// The mask is tested up front to avoid formatting rows that velnor_log would drop. With size 0
// only the heading is logged.
void velnor_log_hexdump(VelnorLog *log, uint32_t level, const uint8_t *buf, size_t size) {
    if (log && !(log->level_mask & level)) return;
    static const char hex[] = "0123456789abcdef";
    velnor_log(log, level, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
    for (size_t offset = 0; offset < size; offset += kHexdumpBytesPerRow) {
        // Two digits and a space for each of 16 bytes make 48 characters, plus the NUL.
        char cells[kHexdumpBytesPerRow * 3 + 1];
        char ascii[kHexdumpBytesPerRow + 1];
        for (size_t i = 0; i < kHexdumpBytesPerRow; i++) {
            // A short last row is padded with blanks so that its text column lines up: 20 bytes
            // give a second row with 4 values and 12 blank cells.
            if (offset + i < size) {
                const uint8_t b = buf[offset + i];
                cells[i * 3] = hex[b >> 4];
                cells[i * 3 + 1] = hex[b & 0xf];
                ascii[i] = (b >= 33 && b <= 126) ? char(b) : '.';
            } else {
                cells[i * 3] = ' ';
                cells[i * 3 + 1] = ' ';
                ascii[i] = ' ';
            }
            cells[i * 3 + 2] = ' ';
        }
        cells[sizeof(cells) - 1] = '\0';
        ascii[kHexdumpBytesPerRow] = '\0';
        velnor_log(log, level, "%6zx %s%s", offset, cells, ascii);
    }
}
