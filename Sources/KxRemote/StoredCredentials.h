// The pairing and sign-in state kept between launches. A plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "KxRemote/PSNTokens.h"
#include "KxRemote/RegisteredConsole.h"

namespace kx {

struct StoredCredentials {
    std::optional<std::string> accountID;          // Base64 of the 8-byte account id, 12 characters
    std::optional<RegisteredConsole> console;      // the paired console
    std::optional<PSNTokens> psn;                  // the account's tokens
    std::optional<std::string> consoleDUID;        // 64 lowercase hex: the account console last chosen

    // Signed in exactly when an account id and tokens are both held; the console plays no part.
    bool isSignedIn() const { return accountID.has_value() && psn.has_value(); }
    bool operator==(const StoredCredentials &) const = default;
};

}  // namespace kx
