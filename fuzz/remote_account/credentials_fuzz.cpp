// The credentials file and the secret-store item as outside input: decode, and what decodes
// must encode and decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "KxRemote/CredentialStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto record = kx::CredentialStore::decode(text)) {
        record->psn.reset();  // the file never holds tokens
        try {
            const auto again = kx::CredentialStore::decode(kx::CredentialStore::encode(*record));
            if (!again || *again != *record) abort();
        } catch (const std::exception &) {
            // invalid UTF-8 in a text cannot be written; save() reports it
        }
    }
    if (auto tokens = kx::CredentialStore::decodeTokens(text)) {
        try {
            if (kx::CredentialStore::decodeTokens(kx::CredentialStore::encodeTokens(*tokens)) != tokens) abort();
        } catch (const std::exception &) {
        }
    }
    return 0;
}
