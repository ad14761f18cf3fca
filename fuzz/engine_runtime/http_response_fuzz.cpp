/*
 * Parses arbitrary bytes as an HTTP response and, on success, reads each header's key and value to
 * the terminator, looks one header up by name and releases the response.
 */
#include <cstring>
#include <vector>

#include "velnor/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> buf(data, data + size);  // the parser writes into its input
    VelnorHttpResponse response;
    if (velnor_http_response_parse(&response, buf.data(), buf.size()) == VELNOR_ERR_SUCCESS) {
        for (const VelnorHttpHeader *h = response.headers; h; h = h->next) {
            volatile size_t n = strlen(h->key) + strlen(h->value);
            (void)n;
        }
        velnor_http_header_find(response.headers, "RP-Nonce");
        velnor_http_response_fini(&response);
    }
    return 0;
}
