// The redirect address, pasted by the user or captured from the sign-in page.
#include <cstdint>
#include <string_view>

#include "KxRemote/PSNAnswers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto redirect = kx::PSNAnswers::parseRedirect(text); redirect && redirect->code.empty()) __builtin_trap();
    const std::string encoded = kx::PSNAnswers::formEncode(text);
    if (kx::PSNAnswers::percentDecode(encoded) != std::string(text)) __builtin_trap();
    return 0;
}
