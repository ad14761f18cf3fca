// Reading and parsing the header block of an HTTP/1.1 response. The parsers change the
// caller's buffer in place; keys and values point into it.
#pragma once

#include "velnor/common.h"
#include "velnor/stoppipe.h"

struct VelnorHttpHeader {
    const char *key;
    const char *value;
    VelnorHttpHeader *next;
};

struct VelnorHttpResponse {
    int code;
    VelnorHttpHeader *headers;  // last occurrence first
};

VelnorErrorCode velnor_http_header_parse(VelnorHttpHeader **out_headers, char *buf, size_t size);
void velnor_http_header_free(VelnorHttpHeader *headers);
VelnorErrorCode velnor_http_response_parse(VelnorHttpResponse *out_response, char *buf, size_t size);
void velnor_http_response_fini(VelnorHttpResponse *response);

// The value of the first header in the list whose key matches (ASCII case-insensitive), or null.
const char *velnor_http_header_find(const VelnorHttpHeader *headers, const char *key);

// Receives until CR LF CR LF. With a null stop pipe the time-out is not applied, and a
// non-blocking socket waits for data instead of spinning.
VelnorErrorCode velnor_recv_http_header(int fd, char *buf, size_t buf_size, size_t *out_header_size,
                                        size_t *out_received_size, VelnorStopPipe *stop_pipe, uint64_t timeout_ms);
