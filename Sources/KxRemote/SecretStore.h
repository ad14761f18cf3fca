// The system's secret store as the credentials need it: one item holding one text. The real
// store is the Secret Service over the session bus (libsecret); an in-memory store with the
// same interface stands in only where no Secret Service can run. Calls block for a D-Bus round
// trip; any thread, one call at a time per store (the credential store serialises them).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kx {

// The outcome of one secret-store call. `error` is a text for logs and callers; it never holds
// the secret.
struct SecretResult {
    bool ok = false;
    std::string error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The item's text, or none when there is no item. ok is false when the store cannot be asked.
    virtual SecretResult read(std::optional<std::string> &out) = 0;
    // Replaces the item.
    virtual SecretResult write(const std::string &secret) = 0;
    // Deletes the item; no item is success.
    virtual SecretResult erase() = 0;
};

// The player's item in the Secret Service's default collection.
std::unique_ptr<SecretStore> makeSystemSecretStore();
// Process memory only; for machines where no Secret Service can run.
std::unique_ptr<SecretStore> makeMemorySecretStore();

}  // namespace kx
