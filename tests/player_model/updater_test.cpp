// The updater's configuration rule and its signature check, without a network.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "KxRemote/RegisteredConsole.h"
#include "Lumra/AppUpdater.h"
#include "Lumra/Settings.h"
#include "netlab.h"

using lumra::AppUpdater;

namespace {

// The table is about the decoded length, so n equal bytes will do as a key.
std::string keyOfSize(size_t n) { return kx::base64Encode(std::vector<uint8_t>(n, 7)); }

TEST(AppUpdater, IsConfiguredTable) {
    struct Case {
        std::string feed;
        std::string key;
        bool configured;
        const char *why;
    };
    // A usable pair needs a lower-case https scheme, a host, and strict Base64 that decodes to
    // exactly 32 bytes, the size of an Ed25519 public key. The lengths 31 and 33 test both sides
    // of that limit.
    const Case cases[] = {
        {"https://127.0.0.1:9/feed.json", keyOfSize(32), true, "https and a 32-byte key"},
        {"", "", false, "neither entry"},
        {"https://127.0.0.1:9/feed.json", "", false, "no key"},
        {"", keyOfSize(32), false, "no feed"},
        {"http://127.0.0.1:9/feed.json", keyOfSize(32), false, "plain http"},
        {"HTTPS://127.0.0.1:9/feed.json", keyOfSize(32), false, "the scheme compared in lower case"},
        {"https://127.0.0.1:9/feed.json", keyOfSize(31), false, "31-byte key"},
        {"https://127.0.0.1:9/feed.json", keyOfSize(33), false, "33-byte key"},
        {"https://127.0.0.1:9/feed.json", "not base64!", false, "key does not decode"},
        {"https://127.0.0.1:9/feed.json", keyOfSize(32) + "\n", false, "standard Base64, no options"},
        {"https:///feed.json", keyOfSize(32), false, "no host"},
    };
    kxtest::TempDir dir;
    lumra::Settings settings(dir.path() + "/settings.json");
    for (const auto &c : cases) {
        EXPECT_EQ(AppUpdater::isUsable({c.feed, c.key}), c.configured) << c.why;
        // Written before the constructor, which reads it; with automatic checks on, the accepted
        // row could start a fetch.
        settings.set(AppUpdater::kAutomaticKey, false);  // no check at construction here
        AppUpdater u(settings, {c.feed, c.key}, {});
        // The instance must give the same answer as the static rule for the same pair.
        EXPECT_EQ(u.isConfigured(), c.configured) << c.why;
        EXPECT_FALSE(u.automaticallyChecks()) << c.why;
        if (!c.configured) {
            u.checkForUpdates();
            EXPECT_FALSE(u.busy()) << c.why << ": an unconfigured updater never fetches";
        }
    }
}

// Signs with a fresh key pair, then spoils one input of the valid triple at a time, so each
// refusal has a single cause.
TEST(AppUpdater, SignatureCheck) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    std::vector<uint8_t> pub(32);
    // In and out: the buffer's capacity going in, the number of bytes written coming back. The
    // signature length below works the same way.
    size_t n = pub.size();
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &n), 1);
    const std::string data = "feed bytes";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes internally and OpenSSL refuses a named
    // digest for it. Signing is also one call over the whole message, with no update steps.
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
    std::vector<uint8_t> sig(64);
    size_t sn = sig.size();
    ASSERT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &sn, reinterpret_cast<const uint8_t *>(data.data()), data.size()), 1);
    EXPECT_TRUE(AppUpdater::verify(pub, sig, data));
    EXPECT_FALSE(AppUpdater::verify(pub, sig, data + "x"));
    auto flipped = sig;
    // One changed bit is enough to break the signature; the change is made in a copy so that sig
    // stays valid for the checks that follow.
    flipped[10] ^= 1;
    EXPECT_FALSE(AppUpdater::verify(pub, flipped, data));
    // A key or signature one byte short must give false, not an error the caller has to handle.
    EXPECT_FALSE(AppUpdater::verify(std::vector<uint8_t>(31), sig, data));
    EXPECT_FALSE(AppUpdater::verify(pub, std::vector<uint8_t>(63), data));
}

}  // namespace
