// ECDH on secp256k1 through OpenSSL 3's EVP interfaces (no EC_KEY).
#include "velnor/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "velnor/cryptoutil.h"

namespace {
// Key generation and peer decoding both take the group from this name, so the two keys lie on one
// curve; derivation fails for keys of different groups.
constexpr char kCurveName[] = "secp256k1";
// An uncompressed point here takes 65 bytes: a format byte and two 32-byte coordinates. The format
// is fixed at generation because velnor_ecdh_get_local_pub_key rejects an export of unexpected
// length.
constexpr char kPointFormat[] = "uncompressed";

// With these deleters every early return below releases its OpenSSL objects.
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The console's public key as an EVP key of the same group, or null when it is not a valid point.
Pkey decode_remote_key(const uint8_t *key, size_t size) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    // Parameters hold pointers, not copies, so the key bytes must stay valid until the import
    // returns. The casts only satisfy the non-const signatures, and length 0 makes OpenSSL measure
    // the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(kCurveName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(key), size),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY *out = nullptr;
    // The import parses the encoded point, so a malformed encoding or a point off the curve fails
    // here, before any derivation.
    if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    return Pkey(out);
}
}  // namespace

// Overwrites the key pointer without freeing it, so a context in use must go through
// velnor_ecdh_fini first. Clearing it up front lets fini run after a failed init.
VelnorErrorCode velnor_ecdh_init(VelnorECDH *ecdh) {
    ecdh->key = nullptr;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return VELNOR_ERR_UNKNOWN;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(kCurveName), 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         const_cast<char *>(kPointFormat), 0),
        OSSL_PARAM_construct_end(),
    };
    // The group must be set after keygen_init and before generation, which has no curve to work on
    // otherwise.
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return VELNOR_ERR_UNKNOWN;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(ctx.get(), &key) != 1) return VELNOR_ERR_UNKNOWN;
    ecdh->key = key;
    return VELNOR_ERR_SUCCESS;
}

void velnor_ecdh_fini(VelnorECDH *ecdh) {
    // OpenSSL ignores a null key here, so a second fini, or one after a failed init, does nothing.
    EVP_PKEY_free(ecdh->key);
    ecdh->key = nullptr;
}

// Writes the public key and its HMAC-SHA256 under the handshake key. The sizes carry capacities in
// and lengths out, and change only on success.
VelnorErrorCode velnor_ecdh_get_local_pub_key(VelnorECDH *ecdh, uint8_t *key_out, size_t *inout_key_size,
                                              const uint8_t handshake_key[16], uint8_t *sig_out,
                                              size_t *inout_sig_size) {
    if (!ecdh->key) return VELNOR_ERR_UNINITIALIZED;
    if (*inout_key_size < VELNOR_ECDH_PUB_KEY_SIZE || *inout_sig_size < VELNOR_ECDH_SIG_SIZE)
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    size_t key_len = 0;
    if (EVP_PKEY_get_octet_string_param(ecdh->key, OSSL_PKEY_PARAM_PUB_KEY, key_out, *inout_key_size, &key_len) != 1 ||
        key_len != VELNOR_ECDH_PUB_KEY_SIZE)
        return VELNOR_ERR_UNKNOWN;
    if (velnor_hmac_sha256(handshake_key, VELNOR_ECDH_HANDSHAKE_KEY_SIZE, key_out, key_len, sig_out) !=
        VELNOR_ERR_SUCCESS)
        return VELNOR_ERR_UNKNOWN;
    *inout_key_size = key_len;
    *inout_sig_size = VELNOR_ECDH_SIG_SIZE;
    return VELNOR_ERR_SUCCESS;
}

// Authenticates the peer's key before combining it with the local private key; secret_out is
// written only when every step has succeeded.
VelnorErrorCode velnor_ecdh_derive_secret(VelnorECDH *ecdh, uint8_t secret_out[32], const uint8_t *remote_key,
                                          size_t remote_key_size, const uint8_t handshake_key[16],
                                          const uint8_t *remote_sig, size_t remote_sig_size) {
    if (!ecdh->key || !remote_key || !remote_sig || remote_key_size == 0) return VELNOR_ERR_UNKNOWN;
    Pkey peer = decode_remote_key(remote_key, remote_key_size);
    if (!peer) return VELNOR_ERR_UNKNOWN;

    uint8_t expected[VELNOR_ECDH_SIG_SIZE];
    // The MAC covers the key bytes exactly as received, mirroring how the local signature is made
    // over the exported bytes.
    if (velnor_hmac_sha256(handshake_key, VELNOR_ECDH_HANDSHAKE_KEY_SIZE, remote_key, remote_key_size, expected) !=
        VELNOR_ERR_SUCCESS)
        return VELNOR_ERR_UNKNOWN;
    // Constant time, so that a forger learns nothing from how long the comparison took.
    if (remote_sig_size != VELNOR_ECDH_SIG_SIZE || CRYPTO_memcmp(expected, remote_sig, VELNOR_ECDH_SIG_SIZE) != 0)
        return VELNOR_ERR_UNKNOWN;

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ecdh->key, nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return VELNOR_ERR_UNKNOWN;
    // The final 1 asks OpenSSL to validate the peer key as well.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1) return VELNOR_ERR_UNKNOWN;
    // Passed in as the buffer's capacity and returned as the number of bytes written, hence the
    // second check.
    size_t secret_len = VELNOR_ECDH_SECRET_SIZE;
    uint8_t secret[VELNOR_ECDH_SECRET_SIZE];
    if (EVP_PKEY_derive(ctx.get(), secret, &secret_len) != 1 || secret_len != VELNOR_ECDH_SECRET_SIZE) {
        // A plain memset on a dying local could be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(secret, sizeof(secret));
        return VELNOR_ERR_UNKNOWN;
    }
    memcpy(secret_out, secret, VELNOR_ECDH_SECRET_SIZE);
    OPENSSL_cleanse(secret, sizeof(secret));
    return VELNOR_ERR_SUCCESS;
}
