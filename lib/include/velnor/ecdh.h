// Elliptic-curve key agreement on secp256k1 for the stream keys. Each public key travels with
// an HMAC-SHA256 signature under the session's handshake key.
#pragma once

#include "velnor/common.h"

struct evp_pkey_st;

constexpr size_t VELNOR_ECDH_PUB_KEY_SIZE = 65;  // uncompressed point: 0x04, X, Y
constexpr size_t VELNOR_ECDH_SIG_SIZE = 32;
constexpr size_t VELNOR_ECDH_SECRET_SIZE = 32;
constexpr size_t VELNOR_ECDH_HANDSHAKE_KEY_SIZE = 16;

// The local key pair (its group is secp256k1). Lives in the session, on the session thread,
// from just before the stream connection runs until it returns.
struct VelnorECDH {
    evp_pkey_st *key;
};

// Session thread. Generates a fresh key pair; on failure nothing stays allocated (VELNOR_ERR_UNKNOWN).
VelnorErrorCode velnor_ecdh_init(VelnorECDH *ecdh);
void velnor_ecdh_fini(VelnorECDH *ecdh);

// Session thread. Sizes are capacities in, lengths out (VELNOR_ERR_BUFFER_TOO_SMALL when short).
VelnorErrorCode velnor_ecdh_get_local_pub_key(VelnorECDH *ecdh, uint8_t *key_out, size_t *inout_key_size,
                                              const uint8_t handshake_key[16], uint8_t *sig_out,
                                              size_t *inout_sig_size);

// Transport receive thread (BANG). Checks the console's signature in constant time, then
// computes the 32-byte shared secret (X coordinate). Every failure gives VELNOR_ERR_UNKNOWN.
VelnorErrorCode velnor_ecdh_derive_secret(VelnorECDH *ecdh, uint8_t secret_out[32], const uint8_t *remote_key,
                                          size_t remote_key_size, const uint8_t handshake_key[16],
                                          const uint8_t *remote_sig, size_t remote_sig_size);
