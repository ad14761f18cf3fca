// Receiving and parsing an HTTP/1.1 response header block.
#include "velnor/http.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// The array size counts the terminating NUL, so the length below is 10 - 1 = 9. That equals
// kMinResponseSize, so a buffer that passes the size test can be compared with the whole prefix
// without reading past its end.
constexpr char kStatusPrefix[] = "HTTP/1.1 ";
constexpr size_t kStatusPrefixLen = sizeof(kStatusPrefix) - 1;
constexpr size_t kMinResponseSize = 9;  // longer than 8 bytes
}  // namespace

// Frees the nodes but not the text, because keys and values point into the buffer that was parsed.
// The next pointer is read before its node is deleted, and a null list is a no-op.
void velnor_http_header_free(VelnorHttpHeader *headers) {
    while (headers) {
        VelnorHttpHeader *next = headers->next;
        delete headers;
        headers = next;
    }
}

// Parses in place: the colon and the line end are overwritten with NUL and the nodes point into
// buf, so buf must stay alive and unchanged as long as the list is used. Nodes are prepended, so
// "A: 1", "B: 2" yields B before A.
VelnorErrorCode velnor_http_header_parse(VelnorHttpHeader **out_headers, char *buf, size_t size) {
    *out_headers = nullptr;
    VelnorHttpHeader *list = nullptr;
    // Every error return goes through here to release the nodes built so far. The caller's pointer
    // stays null, since it is assigned only on success.
    auto fail = [&](VelnorErrorCode err) {
        velnor_http_header_free(list);
        return err;
    };

    size_t i = 0;
    // Skip to the end of the data or the first NUL.
    const size_t end = [&] {
        if (!buf || size == 0) return size_t(0);  // memchr must not see a null pointer
        const void *nul = memchr(buf, '\0', size);
        return nul ? size_t(static_cast<const char *>(nul) - buf) : size;
    }();

    while (i < end) {
        // Start of a line.
        if (buf[i] == '\r' || buf[i] == '\n') {
            i++;
            continue;
        }
        const size_t line_start = i;
        while (i < end && buf[i] != ':' && buf[i] != '\r' && buf[i] != '\n') i++;
        if (i >= end || buf[i] != ':') {
            // A line without a colon: more than one character is invalid.
            if (i - line_start > 1) return fail(VELNOR_ERR_INVALID_DATA);
            continue;
        }
        if (i == line_start) return fail(VELNOR_ERR_INVALID_DATA);  // empty key
        // A colon at the last byte has to be refused here, because the code below steps past it
        // and reads the following byte.
        if (i == end - 1) return fail(VELNOR_ERR_INVALID_DATA);     // colon at the last byte
        buf[i] = '\0';
        const char *key = buf + line_start;
        i++;
        // At most one space is dropped after the colon; further spaces stay part of the value.
        if (buf[i] == ' ') i++;
        if (i >= end) return fail(VELNOR_ERR_INVALID_DATA);  // value would start at the very end
        const size_t value_start = i;
        while (i < end && buf[i] != '\r' && buf[i] != '\n') i++;
        if (i >= end) break;  // value still open when the data ends: not added
        if (i == value_start) return fail(VELNOR_ERR_INVALID_DATA);  // empty value
        buf[i] = '\0';
        i++;
        auto *header = new (std::nothrow) VelnorHttpHeader;
        if (!header) return fail(VELNOR_ERR_MEMORY);
        header->key = key;
        header->value = buf + value_start;
        header->next = list;
        list = header;
    }
    *out_headers = list;
    return VELNOR_ERR_SUCCESS;
}

// Writes NULs into buf and hands out headers that point into it, so the buffer must outlive the
// response. The output stays at code 0 with no headers unless the status line and all header lines
// are accepted.
VelnorErrorCode velnor_http_response_parse(VelnorHttpResponse *out_response, char *buf, size_t size) {
    out_response->code = 0;
    out_response->headers = nullptr;
    if (size < kMinResponseSize || strncmp(buf, kStatusPrefix, kStatusPrefixLen) != 0)
        return VELNOR_ERR_INVALID_DATA;

    char *lf = static_cast<char *>(memchr(buf, '\n', size));
    // At least one byte must follow the status line, so the header parser below gets a non-empty
    // range.
    if (!lf || size_t(lf - buf) + 1 >= size) return VELNOR_ERR_INVALID_DATA;
    *lf = '\0';
    if (lf > buf && lf[-1] == '\r') lf[-1] = '\0';

    // Decimal status code; a missing or non-numeric code is 0 and invalid.
    int code = 0;
    // The NUL written over the line end stops this loop, so it cannot run on into the headers. For
    // "HTTP/1.1 200 OK" it collects 2, 20, 200 and stops at the space.
    for (const char *p = buf + kStatusPrefixLen; *p >= '0' && *p <= '9'; p++) {
        code = code * 10 + (*p - '0');
        // Checked after each digit, so code is at most 99999 before the next multiplication and
        // cannot overflow an int.
        if (code > 99999) return VELNOR_ERR_INVALID_DATA;
    }
    if (code == 0) return VELNOR_ERR_INVALID_DATA;

    char *rest = lf + 1;
    const size_t rest_size = size - size_t(rest - buf);
    VelnorHttpHeader *headers = nullptr;
    const VelnorErrorCode err = velnor_http_header_parse(&headers, rest, rest_size);
    if (err != VELNOR_ERR_SUCCESS) return err == VELNOR_ERR_MEMORY ? err : VELNOR_ERR_INVALID_DATA;
    out_response->code = code;
    out_response->headers = headers;
    return VELNOR_ERR_SUCCESS;
}

void velnor_http_response_fini(VelnorHttpResponse *response) {
    velnor_http_header_free(response->headers);
    // Clearing the pointer makes a second call harmless and keeps the freed list from being
    // searched.
    response->headers = nullptr;
}

// Key case is ignored. The parser puts later lines first, so of two headers with the same key the
// one received last is returned.
const char *velnor_http_header_find(const VelnorHttpHeader *headers, const char *key) {
    for (; headers; headers = headers->next)
        if (strcasecmp(headers->key, key) == 0) return headers->value;
    return nullptr;
}

VelnorErrorCode velnor_recv_http_header(int fd, char *buf, size_t buf_size, size_t *out_header_size,
                                        size_t *out_received_size, VelnorStopPipe *stop_pipe, uint64_t timeout_ms) {
    *out_header_size = 0;
    *out_received_size = 0;
    if (buf_size == 0) return VELNOR_ERR_BUFFER_TOO_SMALL;

    const bool infinite = timeout_ms == VELNOR_TIMEOUT_INFINITE;
    // An absolute deadline makes all reads share one budget: with 3000 ms, data arriving after
    // 2000 ms leaves 1000 ms for the rest.
    const uint64_t deadline = infinite ? 0 : velnor_time_now_monotonic_ms() + timeout_ms;
    size_t received = 0;
    // 0 is no match, 1 is after CR, 2 after CR LF, 3 after CR LF CR. The value survives between
    // reads, so a terminator split over two recv calls is still found.
    int state = 0;  // CR LF CR LF detector

    for (;;) {
        if (stop_pipe) {
            uint64_t wait_ms = VELNOR_TIMEOUT_INFINITE;
            if (!infinite) {
                const uint64_t now = velnor_time_now_monotonic_ms();
                if (now >= deadline) return VELNOR_ERR_TIMEOUT;
                wait_ms = deadline - now;
            }
            const VelnorErrorCode err = velnor_stop_pipe_select_single(stop_pipe, fd, false, wait_ms);
            if (err != VELNOR_ERR_SUCCESS) return err;
        }

        const ssize_t r = recv(fd, buf + received, buf_size - received, 0);
        if (r == 0) return VELNOR_ERR_DISCONNECTED;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!stop_pipe) {
                    // No stop pipe: block in poll rather than spin on a non-blocking socket.
                    struct pollfd pfd = {fd, POLLIN, 0};
                    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
                    }
                }
                continue;
            }
            return VELNOR_ERR_NETWORK;
        }

        const size_t start = received;
        received += size_t(r);
        *out_received_size = received;
        // Only the new bytes are scanned. On a match the header size includes the blank line, and
        // the received size may be larger because the start of the body can arrive in the same
        // read.
        for (size_t i = start; i < received; i++) {
            const char c = buf[i];
            if (c == '\r') {
                state = (state == 2) ? 3 : 1;
            } else if (c == '\n') {
                if (state == 1) {
                    state = 2;
                } else if (state == 3) {
                    *out_header_size = i + 1;
                    return VELNOR_ERR_SUCCESS;
                } else {
                    state = 0;
                }
            } else {
                state = 0;
            }
        }
        // Must come before the next recv: with no room left it would ask for 0 bytes, get 0 back
        // and report a disconnect instead of a full buffer.
        if (received >= buf_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
}
