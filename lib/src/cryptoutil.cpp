// One-shot libcrypto calls; contexts are made and released per call.
#include "velnor/cryptoutil.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

namespace {
// Wraps libcrypto's HMAC-SHA256, SHA-256 and AES-128 in calls that finish in one go and return a
// result code. Both AES functions go through run_cipher, whose context sits in a unique_ptr, so an
// early return releases it too. Output is as long as the input, and out must have room for it.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP_*Update takes an int length: feed large inputs in slices.
constexpr size_t kMaxUpdate = size_t(INT_MAX) & ~size_t(15);

VelnorErrorCode run_cipher(const EVP_CIPHER *cipher, const uint8_t *key, const uint8_t *iv, const uint8_t *in,
                           uint8_t *out, size_t size, bool encrypt) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return VELNOR_ERR_UNKNOWN;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return VELNOR_ERR_UNKNOWN;
    // Without this ECB would append a padding block and write past size bytes. In exchange ECB
    // input must be whole blocks, which velnor_aes128_ecb_encrypt checks first.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) return VELNOR_ERR_UNKNOWN;
    size_t done = 0;
    while (done < size) {
        const size_t n = size - done < kMaxUpdate ? size - done : kMaxUpdate;
        int out_len = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &out_len, in + done, int(n)) != 1) return VELNOR_ERR_UNKNOWN;
        // Holds because full slices are multiples of 16 bytes and CFB is a stream mode, so nothing
        // is held back between calls.
        if (size_t(out_len) != n) return VELNOR_ERR_UNKNOWN;
        done += n;
    }
    int final_len = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + done, &final_len) != 1 || final_len != 0) return VELNOR_ERR_UNKNOWN;
    return VELNOR_ERR_SUCCESS;
}
}  // namespace

VelnorErrorCode velnor_hmac_sha256(const uint8_t *key, size_t key_size, const uint8_t *data, size_t size,
                                   uint8_t out[VELNOR_SHA256_SIZE]) {
    // HMAC takes the key length as an int, and the cast below would change a larger value.
    if (key_size > size_t(INT_MAX)) return VELNOR_ERR_UNKNOWN;
    unsigned int out_len = 0;
    if (!HMAC(EVP_sha256(), key, int(key_size), data, size, out, &out_len) || out_len != VELNOR_SHA256_SIZE)
        return VELNOR_ERR_UNKNOWN;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_sha256(const uint8_t *data, size_t size, uint8_t out[VELNOR_SHA256_SIZE]) {
    unsigned int out_len = 0;
    if (EVP_Digest(data, size, out, &out_len, EVP_sha256(), nullptr) != 1 || out_len != VELNOR_SHA256_SIZE)
        return VELNOR_ERR_UNKNOWN;
    return VELNOR_ERR_SUCCESS;
}

// size need not be a multiple of 16. The direction matters, because CFB feeds the ciphertext back
// and that is the output in one case and the input in the other.
VelnorErrorCode velnor_aes128_cfb128(const uint8_t key[16], const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                                     size_t size, bool encrypt) {
    return run_cipher(EVP_aes_128_cfb128(), key, iv, in, out, size, encrypt);
}

VelnorErrorCode velnor_aes128_ecb_encrypt(const uint8_t key[16], const uint8_t *in, uint8_t *out, size_t size) {
    // 32 bytes pass and 20 are refused; without padding a partial block could not be finished.
    if (size % VELNOR_AES_BLOCK_SIZE != 0) return VELNOR_ERR_INVALID_DATA;
    return run_cipher(EVP_aes_128_ecb(), key, nullptr, in, out, size, true);
}
