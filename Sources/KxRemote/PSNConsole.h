// One console of the signed-in account, as the account service lists it. A plain value.
#pragma once

#include <functional>
#include <string>

namespace kx {

struct PSNConsole {
    std::string name;  // at most 31 bytes of UTF-8 as the service gives it
    std::string duid;  // 64 lowercase hex characters
    bool remotePlayEnabled = false;

    bool operator==(const PSNConsole &) const = default;
};

}  // namespace kx

template <>
struct std::hash<kx::PSNConsole> {
    size_t operator()(const kx::PSNConsole &c) const noexcept {
        size_t h = std::hash<std::string>()(c.name);
        h = h * 31 + std::hash<std::string>()(c.duid);
        return h * 31 + std::hash<bool>()(c.remotePlayEnabled);
    }
};
