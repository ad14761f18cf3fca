#include <cstdlib>
#include <cstring>
#include <vector>

#include "velnor/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Capacity from the first byte, so short buffers are exercised too.
    const size_t capacity = size ? data[0] : 0;
    // One spare byte keeps data() non-null at capacity 0 (memcmp and memcpy must not see null).
    std::vector<uint8_t> out(capacity + 1);
    size_t n = capacity;
    const char *text = reinterpret_cast<const char *>(data) + (size ? 1 : 0);
    const size_t len = size ? size - 1 : 0;
    if (velnor_base64_decode(text, len, out.data(), &n) == VELNOR_ERR_SUCCESS) {
        if (n > capacity) abort();
        // Re-encoding what was decoded must decode to the same bytes.
        std::vector<char> enc(velnor_base64_encoded_size(n));
        if (velnor_base64_encode(out.data(), n, enc.data(), enc.size()) != VELNOR_ERR_SUCCESS) abort();
        std::vector<uint8_t> back(n + 1);
        size_t m = back.size();
        if (velnor_base64_decode(enc.data(), strlen(enc.data()), back.data(), &m) != VELNOR_ERR_SUCCESS || m != n ||
            memcmp(back.data(), out.data(), n) != 0)
            abort();
    }
    return 0;
}
