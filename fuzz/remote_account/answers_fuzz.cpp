// The token endpoint's and the account-id lookup's answers: the first byte picks the status.
#include <cstdint>
#include <string_view>

#include "KxRemote/PSNAnswers.h"
#include "KxRemote/RemoteError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const long kStatuses[] = {200, 400, 401, 500, 0, 302, 200, 200};
    const long status = kStatuses[data[0] & 7];
    const std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    try {
        kx::PSNAnswers::parseTokenAnswer(status, body, kx::Instant{700000000});
    } catch (const kx::RemoteError &) {
    }
    if (auto id = kx::PSNAnswers::parseAccountID(body); id && id->size() != 12) __builtin_trap();
    return 0;
}
