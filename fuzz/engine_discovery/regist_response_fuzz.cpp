// The registration response as the registration thread meets it: a header block judged
// first, then the deciphered body parsed into the registered console. The first input byte
// picks the target; the rest is split at the first CR LF CR LF.
#include <cstring>
#include <vector>

#include "velnor/regist.h"

namespace {
constexpr size_t kBufSize = 1500;
constexpr VelnorTarget kTargets[] = {VELNOR_TARGET_PS4_8_0, VELNOR_TARGET_PS4_10_0, VELNOR_TARGET_PS5_1_0};

void drop_log(uint32_t, const char *, void *) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const VelnorTarget target = kTargets[data[0] % 3];
    data++;
    size--;
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ALL, drop_log, nullptr);

    const uint8_t *end = static_cast<const uint8_t *>(memmem(data, size, "\r\n\r\n", 4));
    if (end && size <= kBufSize) {
        std::vector<char> buf(data, data + size);
        buf.resize(kBufSize);
        size_t length = 0;
        const size_t header_size = size_t(end - data) + 4;
        if (velnor_regist_response_header_evaluate(&log, buf.data(), header_size, buf.size(), &length) ==
            VELNOR_ERR_SUCCESS) {
            if (header_size + length > kBufSize) __builtin_trap();  // the body must fit the buffer
        }
        data = end + 4;
        size -= header_size;
    }
    std::vector<char> body(data, data + size);  // parsed in place
    VelnorRegisteredConsole console;
    velnor_regist_response_payload_parse(&log, target, body.data(), body.size(), &console);
    if (strnlen(console.console_nickname, sizeof(console.console_nickname)) == sizeof(console.console_nickname) ||
        strnlen(console.ap_key, sizeof(console.ap_key)) == sizeof(console.ap_key))
        __builtin_trap();  // texts stay terminated within their fields
    return 0;
}
