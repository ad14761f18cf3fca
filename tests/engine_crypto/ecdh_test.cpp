// Key agreement: key format, signatures under the handshake key, secret agreement and refusals.
#include "velnor/ecdh.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "velnor/cryptoutil.h"

namespace {

// One side of a key agreement: on construction it creates a key pair and exports the public key
// with its signature under the handshake key. The two size fields go in as capacities and come
// back as the lengths written, so they must hold the array sizes before the call.
struct Party {
    VelnorECDH ecdh{};
    uint8_t key[128];
    size_t key_size = sizeof(key);
    uint8_t sig[32];
    size_t sig_size = sizeof(sig);

    explicit Party(const Bytes &handshake) {
        EXPECT_EQ(velnor_ecdh_init(&ecdh), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(velnor_ecdh_get_local_pub_key(&ecdh, key, &key_size, handshake.data(), sig, &sig_size),
                  VELNOR_ERR_SUCCESS);
    }
    ~Party() { velnor_ecdh_fini(&ecdh); }
};

TEST(ECDH, PublicKeyFormatAndSignature) {
    const Bytes handshake = pattern(16, 0x42);
    Party p(handshake);
    ASSERT_EQ(p.key_size, 65u);
    // An uncompressed curve point: the marker byte 0x04 followed by two coordinates of 32 bytes
    // each, 65 in total.
    EXPECT_EQ(p.key[0], 0x04);
    ASSERT_EQ(p.sig_size, 32u);
    // The signature is HMAC-SHA256 over the key bytes, checked with the openssl tool.
    EXPECT_EQ(Bytes(p.sig, p.sig + 32), openssl_hmac_sha256(handshake, Bytes(p.key, p.key + 65)));
    // Two fresh instances have different keys.
    Party q(handshake);
    // Both parties use the same handshake key, so the difference must come from the key pair
    // itself.
    EXPECT_NE(Bytes(p.key, p.key + 65), Bytes(q.key, q.key + 65));
}

// Each side combines its own private key with the other's public key and checks the other's
// signature. Both must reach the same 32 bytes, and the last check rules out an agreement on all
// zeros.
TEST(ECDH, BothSidesAgreeOnTheSecret) {
    const Bytes handshake = pattern(16, 7);
    Party a(handshake), b(handshake);
    uint8_t sa[32], sb[32];
    ASSERT_EQ(velnor_ecdh_derive_secret(&a.ecdh, sa, b.key, b.key_size, handshake.data(), b.sig, b.sig_size),
              VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_ecdh_derive_secret(&b.ecdh, sb, a.key, a.key_size, handshake.data(), a.sig, a.sig_size),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(Bytes(sa, sa + 32), Bytes(sb, sb + 32));
    EXPECT_NE(Bytes(sa, sa + 32), Bytes(32, 0));
}

TEST(ECDH, RefusesBadKeysAndSignatures) {
    const Bytes handshake = pattern(16, 7);
    Party a(handshake), b(handshake);
    Bytes bad_sig(b.sig, b.sig + 32);
    bad_sig[31] ^= 1;
    // Flips the lowest bit of the last coordinate byte. The length and marker stay valid, but the
    // point no longer satisfies the curve equation.
    Bytes off_curve(b.key, b.key + 65);
    off_curve[64] ^= 1;
    Bytes other_handshake = handshake;
    other_handshake[0] ^= 0x80;
    uint8_t off_curve_sig[32];
    // Signs the altered point with the right handshake key. With a bad signature the refusal would
    // say nothing about the curve check.
    ASSERT_EQ(velnor_hmac_sha256(handshake.data(), 16, off_curve.data(), 65, off_curve_sig), VELNOR_ERR_SUCCESS);

    struct Case {
        const uint8_t *key;
        size_t key_size;
        const uint8_t *handshake;
        const uint8_t *sig;
        size_t sig_size;
        const char *why;
    };
    // Each row departs from a valid call in one respect, so its refusal can be traced to that
    // cause.
    const Case cases[] = {
        {b.key, 65, handshake.data(), bad_sig.data(), 32, "signature with one bit flipped"},
        {b.key, 65, other_handshake.data(), b.sig, 32, "signed under another handshake key"},
        {b.key, 65, handshake.data(), b.sig, 31, "signature one byte short"},
        {b.key, 65, handshake.data(), b.sig, 0, "no signature"},
        {off_curve.data(), 65, handshake.data(), off_curve_sig, 32, "point not on the curve, signed correctly"},
        {b.key, 64, handshake.data(), b.sig, 32, "truncated key"},
        {b.key, 0, handshake.data(), b.sig, 32, "empty key"},
    };
    // The refusals share one error code, so the text of the case is what tells a failing row
    // apart. Party a is reused throughout, as only the peer's data changes.
    for (const Case &c : cases) {
        uint8_t secret[32];
        EXPECT_EQ(velnor_ecdh_derive_secret(&a.ecdh, secret, c.key, c.key_size, c.handshake, c.sig, c.sig_size),
                  VELNOR_ERR_UNKNOWN)
            << c.why;
    }
}

TEST(ECDH, CapacitiesAreChecked) {
    const Bytes handshake = pattern(16, 1);
    VelnorECDH ecdh;
    ASSERT_EQ(velnor_ecdh_init(&ecdh), VELNOR_ERR_SUCCESS);
    uint8_t key[65], sig[32];
    // One byte less than the 65-byte key needs, while the signature has enough room. The arrays
    // themselves are full size, so only the stated capacity is short.
    size_t key_size = 64, sig_size = 32;
    EXPECT_EQ(velnor_ecdh_get_local_pub_key(&ecdh, key, &key_size, handshake.data(), sig, &sig_size),
              VELNOR_ERR_BUFFER_TOO_SMALL);
    // Sets both sizes again, because the call takes them by pointer and may change them. Now the
    // key fits and the signature, at 31 of 32 bytes, does not.
    key_size = 65, sig_size = 31;
    EXPECT_EQ(velnor_ecdh_get_local_pub_key(&ecdh, key, &key_size, handshake.data(), sig, &sig_size),
              VELNOR_ERR_BUFFER_TOO_SMALL);
    velnor_ecdh_fini(&ecdh);
    velnor_ecdh_fini(&ecdh);  // a second fini is harmless
    // The cleared pointer is what lets a repeated fini find nothing left to free.
    EXPECT_EQ(ecdh.key, nullptr);
}

}  // namespace
