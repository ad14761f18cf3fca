/*
 * Asks the engine for the account's devices and copies its fixed-size C records into PSNConsole
 * values. The constants check comes first, then the blocking request, and entries are read only
 * once it has succeeded.
 */
#include "KxRemote/PSNConsoles.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "CVelnorShim/shim.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/Text.h"
#include "velnor/common.h"
#include "velnor/constants.h"

namespace kx {

namespace {
constexpr int32_t kCapacity = 8;
}  // namespace

std::vector<PSNConsole> PSNConsoles::list(const std::string &token, const StopCheck &stop) {
    // A constants file that lacks the service's host fails here with its file and value named, as
    // the session does, not as an engine code.
    std::string constantsError;
    if (velnor_constants_require({"psn_api_host"}, &constantsError) != VELNOR_ERR_SUCCESS)
        throw RemoteError(constantsError);
    std::array<kx_psn_device, kCapacity> devices{};
    int32_t count = 0;
    // A lambda without captures converts to the C function pointer, so the StopCheck travels
    // through `user`. An empty one is passed as a null callback, because calling it would throw
    // std::bad_function_call.
    const kx_stop_fn asks = [](void *user) { return (*static_cast<const StopCheck *>(user))(); };
    const int32_t err = kx_psn_list_devices_until(token.c_str(), devices.data(), kCapacity, &count, nullptr,
                                                  stop ? asks : nullptr, const_cast<StopCheck *>(&stop));
    if (err == VELNOR_ERR_CANCELED) throw RequestCanceled();
    if (err != 0)
        throw RemoteError(std::string("PlayStation Network did not return your consoles (") + kx_error_string(err) +
                          "). Check this computer's internet connection.");
    std::vector<PSNConsole> out;
    // The clamp keeps a count above the capacity from reading past the array.
    for (int32_t i = 0; i < std::min(count, kCapacity); i++) {
        const kx_psn_device &d = devices[size_t(i)];
        PSNConsole c;
        // strnlen stops at the field's size, so a name that fills it without a terminating zero is
        // not overrun.
        c.name = textFromBytes(d.name, strnlen(d.name, sizeof(d.name)));
        c.duid = textFromBytes(d.duid, strnlen(d.duid, sizeof(d.duid)));
        c.remotePlayEnabled = d.remoteplay_enabled;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace kx
