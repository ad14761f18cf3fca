// What a player keeps after signing in and pairing with a simulated console: the console's
// keys, name and MAC, at the address where the player will look for it (its own, or one
// where nothing answers), and tokens that stay valid for the test.
#pragma once

#include <string>

#include "KxRemote/StoredCredentials.h"
#include "kxsim/console.h"

namespace kxtest {

inline kx::StoredCredentials pairedCredentials(const kxsim::Config &c, const std::string &address,
                                               const std::string &accountID = "AQIDBAUGBwg=") {
    kx::RegisteredConsole r;
    r.nickname = c.nickname;
    r.address = address;
    r.isPS5 = true;
    r.mac = kx::RegisteredConsole::macText(c.mac.data());
    r.registKey.assign(c.regist_key.begin(), c.regist_key.end());
    r.morning.assign(c.morning.begin(), c.morning.end());
    kx::StoredCredentials creds;
    creds.accountID = accountID;
    creds.console = r;
    creds.psn = kx::PSNTokens{"access", "refresh", kx::Instant::now() + 3600};
    return creds;
}

}  // namespace kxtest
