/*
 * Keeps one secret text behind the SecretStore interface, either in the Secret Service through
 * libsecret's blocking calls or in a mutex-guarded optional. The system store's read, write and
 * erase use the same schema and account attribute, so they address the same item. Each starts with
 * a null GError, lets libsecret fill it and passes it to fromError, which turns it into the
 * result. Read and write then also check for outcomes that libsecret does not report as errors.
 */
#include "KxRemote/SecretStore.h"

#include <libsecret/secret.h>

#include <mutex>

namespace kx {

namespace {

// The item's labels: a schema of the player with one fixed attribute, so lookups never match
// another program's items.
const SecretSchema *schema() {
    // Static storage keeps the returned pointer valid after the call. The entry with the null name
    // ends the attribute list.
    static const SecretSchema kSchema = {
        "org.lumra.Lumra.AccountTokens",
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}
constexpr const char *kAccount = "playstation-network";
constexpr const char *kLabel = "Lumra: PlayStation Network sign-in";

// Takes ownership of the error: the message is copied before the free, so callers must not touch
// the pointer afterwards. Null means success.
SecretResult fromError(GError *error) {
    SecretResult result;
    result.ok = error == nullptr;
    if (error) {
        result.error = error->message ? error->message : "secret store error";
        g_error_free(error);
    }
    return result;
}

class SystemSecretStore final : public SecretStore {
    static bool lockedItemExists() {
        GHashTable *attributes = secret_attributes_build(schema(), "account", kAccount, nullptr);
        GError *error = nullptr;
        // The flags ask neither to unlock nor to load secrets, so this only inspects the matches.
        // A failed search gives an empty list and counts as not locked.
        GList *items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
        g_hash_table_unref(attributes);
        if (error) g_error_free(error);
        bool locked = false;
        for (GList *i = items; i; i = i->next) locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
        // The list owns a reference to each item, so both the links and the references are
        // released here.
        g_list_free_full(items, g_object_unref);
        return locked;
    }

public:
    SecretResult read(std::optional<std::string> &out) override {
        GError *error = nullptr;
        gchar *text = secret_password_lookup_sync(schema(), nullptr, &error, "account", kAccount, nullptr);
        // Cleared before the result is examined, so a failed lookup never leaves the caller's
        // earlier value in place.
        out.reset();
        if (text) {
            out = std::string(text);
            // The text belongs to libsecret's allocator and needs its matching free, which also
            // wipes the buffer; it must come after the copy.
            secret_password_free(text);
        }
        SecretResult result = fromError(error);
        // A locked keyring answers a lookup as if there were no item; tell the two apart.
        if (result.ok && !out && lockedItemExists()) result = {false, "the keyring that holds the item is locked"};
        return result;
    }
    SecretResult write(const std::string &secret) override {
        GError *error = nullptr;
        const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(),
                                                           nullptr, &error, "account", kAccount, nullptr);
        SecretResult result = fromError(error);
        // A false return without an error would otherwise pass for success.
        if (result.ok && !stored) result = {false, "the secret store did not keep the item"};
        return result;
    }
    SecretResult erase() override {
        GError *error = nullptr;
        // The return value is also false when nothing matched, so only the error decides the
        // result.
        secret_password_clear_sync(schema(), nullptr, &error, "account", kAccount, nullptr);
        return fromError(error);
    }
};

// The item lives as long as this object. Each call holds the mutex throughout, so a read copies a
// whole value even while another thread writes.
class MemorySecretStore final : public SecretStore {
public:
    SecretResult read(std::optional<std::string> &out) override {
        std::lock_guard lock(mutex_);
        out = item_;
        return {true, ""};
    }
    SecretResult write(const std::string &secret) override {
        std::lock_guard lock(mutex_);
        item_ = secret;
        return {true, ""};
    }
    SecretResult erase() override {
        std::lock_guard lock(mutex_);
        item_.reset();
        return {true, ""};
    }

private:
    std::mutex mutex_;
    std::optional<std::string> item_;
};

}  // namespace

std::unique_ptr<SecretStore> makeSystemSecretStore() { return std::make_unique<SystemSecretStore>(); }
std::unique_ptr<SecretStore> makeMemorySecretStore() { return std::make_unique<MemorySecretStore>(); }

}  // namespace kx
