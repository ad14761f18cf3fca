/*
 * Parses arbitrary bytes as HTTP headers from a writable copy, then walks the resulting list,
 * measuring each key and value to its terminator before freeing it.
 */
#include <cstring>
#include <vector>

#include "velnor/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buf(data, data + size);
    VelnorHttpHeader *headers = nullptr;
    if (velnor_http_header_parse(&headers, buf.data(), buf.size()) == VELNOR_ERR_SUCCESS) {
        for (const VelnorHttpHeader *h = headers; h; h = h->next) {
            volatile size_t n = strlen(h->key) + strlen(h->value);
            (void)n;
        }
        velnor_http_header_free(headers);
    }
    return 0;
}
