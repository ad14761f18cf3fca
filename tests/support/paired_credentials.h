// What a player keeps after signing in and pairing with a simulated console: the console's
// keys, name and MAC, at the address where the player will look for it (its own, or one
// where nothing answers), and tokens that stay valid for the test.
#pragma once

#include <string>

#include "kxsim/console.h"
#include "stored_credentials.h"

namespace kxtest {

inline kx::StoredCredentials pairedCredentials(const kxsim::Config &c, const std::string &address,
                                               const std::string &accountID = "AQIDBAUGBwg=") {
    return consoleCredentials(c.nickname, address, {c.regist_key.begin(), c.regist_key.end()},
                              {c.morning.begin(), c.morning.end()}, kx::RegisteredConsole::macText(c.mac.data()),
                              accountID);
}

}  // namespace kxtest
