// A player's pairing and sign-in record, built for a test and written where its player reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxRemote/CredentialStore.h"
#include "KxRemote/StoredCredentials.h"
#include "temp_home.h"

namespace kxtest {

// A paired console's record with tokens that stay valid for the test. Without a MAC (a record
// written by hand or by an older player) the console is known by its name alone.
inline kx::StoredCredentials consoleCredentials(const std::string &nickname, const std::string &address,
                                                std::vector<uint8_t> registKey, std::vector<uint8_t> morning,
                                                const std::string &mac = "",
                                                const std::string &accountID = "AQIDBAUGBwg=") {
    kx::RegisteredConsole r;
    r.nickname = nickname;
    r.address = address;
    r.isPS5 = true;
    r.mac = mac;
    r.registKey = std::move(registKey);
    r.morning = std::move(morning);
    kx::StoredCredentials creds;
    creds.accountID = accountID;
    creds.console = r;
    creds.psn = kx::PSNTokens{"access", "refresh", kx::Instant::now() + 3600};
    return creds;
}

// A console paired earlier that does not answer here: nothing listens at 127.0.0.9, so a
// connect goes past the LAN search to the internet route, with `tokens`.
inline kx::StoredCredentials unreachableCredentials(const std::string &nickname, const kx::PSNTokens &tokens,
                                                    const std::string &accountID = "AQIDBAUGBwg=") {
    kx::StoredCredentials creds = consoleCredentials(nickname, "127.0.0.9", std::vector<uint8_t>(16, 1),
                                                     std::vector<uint8_t>(16, 2), "0a:1b:2c:3d:4e:5f", accountID);
    creds.psn = tokens;
    return creds;
}

// Writes the record into the data folder of `home` (0600), its tokens in the file as an older
// player kept them: the player reads them from there, and this process never has to reach the
// keyring on the player's bus (its secret-store client stays on the first bus it met).
inline void writeCredentialsFile(const TempHome &home, const kx::StoredCredentials &creds) {
    nlohmann::json root = nlohmann::json::parse(kx::CredentialStore::encode(creds));
    if (creds.psn) root["psn"] = nlohmann::json::parse(kx::CredentialStore::encodeTokens(*creds.psn));
    const std::filesystem::path path = home.data() / "Lumra" / "credentials.json";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << root.dump();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

}  // namespace kxtest
