// Thin wrappers over libcrypto shared by the engine's ciphers (payload cipher, ECDH, stream
// cipher). Each call is self-contained, so any thread may use them at any time.
#pragma once

#include "velnor/common.h"

constexpr size_t VELNOR_SHA256_SIZE = 32;
constexpr size_t VELNOR_AES128_KEY_SIZE = 16;
constexpr size_t VELNOR_AES_BLOCK_SIZE = 16;

// Any thread. VELNOR_ERR_UNKNOWN when libcrypto fails.
VelnorErrorCode velnor_hmac_sha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size,
                                   uint8_t out[VELNOR_SHA256_SIZE]);
VelnorErrorCode velnor_sha256(const uint8_t *data, size_t size, uint8_t out[VELNOR_SHA256_SIZE]);

// AES-128 in CFB mode with 128-bit feedback, no padding; in and out may be the same buffer.
VelnorErrorCode velnor_aes128_cfb128(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                                     size_t size, bool encrypt);

// AES-128-ECB encryption of whole blocks (size a multiple of 16); in and out may be the same buffer.
VelnorErrorCode velnor_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t size);
