// The session-request answer as the session thread judges it. First byte: which target the
// request used and whether a version may be asked for; the rest is the header block.
#include <cstring>
#include <vector>

#include "velnor/session.h"

namespace {
constexpr VelnorTarget kTargets[] = {VELNOR_TARGET_PS4_8_0, VELNOR_TARGET_PS4_9_0, VELNOR_TARGET_PS4_10_0,
                                     VELNOR_TARGET_PS5_1_0};
VelnorLog g_log = {0, nullptr, nullptr};  // mask 0: silent
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const VelnorTarget target = kTargets[data[0] & 3];
    const bool want_version = data[0] & 4;
    std::vector<char> buf(data + 1, data + size);  // judged in place
    VelnorSessionResponse out;
    const VelnorErrorCode err = velnor_session_response_evaluate(&g_log, buf.data(), buf.size(), target,
                                                                 velnor_target_is_ps5(target), want_version, &out);
    if (err == VELNOR_ERR_SUCCESS && out.quit_reason != VELNOR_QUIT_REASON_NONE) __builtin_trap();
    if (err != VELNOR_ERR_SUCCESS && err != VELNOR_ERR_VERSION_MISMATCH && out.quit_reason == VELNOR_QUIT_REASON_NONE)
        __builtin_trap();  // every refusal carries a reason
    if (out.server_target != VELNOR_TARGET_PS4_UNKNOWN && err != VELNOR_ERR_VERSION_MISMATCH) __builtin_trap();
    return 0;
}
