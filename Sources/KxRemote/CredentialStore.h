// The pairing and sign-in state between launches: credentials.json in the player's data folder
// (0600 in a folder created 0700) and the account's tokens as one item of the secret store.
// The model calls load() and save() on the GUI thread; they are safe on any thread and
// serialise on one lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KxRemote/SecretStore.h"
#include "KxRemote/StoredCredentials.h"

namespace kx::CredentialStore {

// What one save achieved. It never throws; a secret store that is missing or locked leaves the
// tokens in this process's memory (never in the file in clear) and says why here.
struct SaveReport {
    bool fileWritten = false;
    bool secretStored = false;    // the store holds the tokens, or no longer holds any
    std::string secretStoreError;  // "" when the store did its part
};

// Never fails: no file, a file that cannot be read or decoded (set aside under a suffix, with a
// line naming it and why) or an unreadable store give what can be read; the store's tokens
// replace those of the file. A save writes through a link to its target, and never over a file
// it cannot read: that is set aside first, or left alone and the file part not saved.
StoredCredentials load();
SaveReport save(const StoredCredentials &credentials);
// load() in two halves, so the secret store (a D-Bus round trip, which may first start a bus)
// can be read off the launch path: the file alone (with tokens this run could not store), and
// the store's tokens (none when it holds none or cannot be read).
StoredCredentials loadFile();
std::optional<PSNTokens> loadTokens();

// The credentials file's full path.
std::string path();
// Replaces the secret store (the Secret Service by default); for machines without one.
void useSecretStore(std::unique_ptr<SecretStore> store);

// The file's form. decode gives no value for anything that is not a valid record, and says in
// *why what is wrong (naming the key whose value is); a "psn" object in the text (written by
// earlier versions) is read. encode never writes "psn".
std::optional<StoredCredentials> decode(std::string_view text, std::string *why = nullptr);
std::string encode(const StoredCredentials &credentials);
// The secret-store item's form: {"access", "refresh", "expires"}.
std::optional<PSNTokens> decodeTokens(std::string_view text, std::string *why = nullptr);
std::string encodeTokens(const PSNTokens &tokens);

}  // namespace kx::CredentialStore
