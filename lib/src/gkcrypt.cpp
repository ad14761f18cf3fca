// Stream cipher: key-stream ring with its refill thread, decryption, GMAC and key renewal.
#include "velnor/gkcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <bit>
#include <climits>
#include <cstring>

#include "velnor/constants.h"
#include "velnor/cryptoutil.h"

namespace {
constexpr size_t kBlock = VELNOR_GKCRYPT_BLOCK_SIZE;
constexpr size_t kChunk = VELNOR_GKCRYPT_CHUNK_SIZE;
constexpr size_t kRingAlignment = 4096;
// The layout is 1 + 1 + 1 + 16 + 2 bytes: offsets 0 and 2 hold fixed bytes, 1 the index, 3 to 18
// the handshake key, and 19 to 20 the trailer.
constexpr size_t kDeriveMessageSize = 21;
constexpr size_t kGmacIvSize = 16;
// Decrypt takes key stream through this stack buffer, a slice at a time: a whole media
// packet (up to 1500 bytes plus block alignment) fits in one slice.
constexpr size_t kDecryptScratchSize = 2048;
// Decrypt cuts its request down to the scratch size, and key-stream requests that are not whole
// blocks are rejected.
static_assert(kDecryptScratchSize % kBlock == 0);

using ull = unsigned long long;

uint64_t load_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
void store_le64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

// Fills `blocks` counter blocks starting at counter(iv, first): iv read as a little-endian
// 128-bit number plus the block number.
void fill_counters(const uint8_t iv[16], uint64_t first, uint8_t *out, size_t blocks) {
    uint64_t lo = load_le64(iv);
    uint64_t hi = load_le64(iv + 8);
    const uint64_t start = lo + first;
    // Unsigned addition wraps, so a sum smaller than lo means a carry into the high half. If lo is
    // 2^64 - 1 and first is 1, start becomes 0 and hi goes up by one.
    if (start < lo) hi++;
    lo = start;
    for (size_t k = 0; k < blocks; k++) {
        store_le64(out + k * kBlock, lo);
        store_le64(out + k * kBlock + 8, hi);
        if (++lo == 0) hi++;
    }
}

// buf ^= stream over wide words: 64 bytes, then 8, then single bytes.
void xor_bytes(uint8_t *buf, const uint8_t *stream, size_t size) {
    size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        uint64_t a[8], b[8];
        memcpy(a, buf + i, 64);
        memcpy(b, stream + i, 64);
        for (int w = 0; w < 8; w++) a[w] ^= b[w];
        memcpy(buf + i, a, 64);
    }
    for (; i + 8 <= size; i += 8) {
        uint64_t a, b;
        memcpy(&a, buf + i, 8);
        memcpy(&b, stream + i, 8);
        a ^= b;
        memcpy(buf + i, &a, 8);
    }
    for (; i < size; i++) buf[i] ^= stream[i];
}

// Writes the counter blocks into buf and encrypts them in place, so no second buffer is needed.
// The position and size must be whole blocks. The function takes no lock, so the caller must make
// sure that nobody else is using ctx.
VelnorErrorCode gen_key_stream(EVP_CIPHER_CTX *ctx, const uint8_t iv[16], uint64_t key_pos, uint8_t *buf,
                               size_t size) {
    if (key_pos % kBlock != 0 || size % kBlock != 0) return VELNOR_ERR_INVALID_DATA;
    if (size == 0) return VELNOR_ERR_SUCCESS;
    // EVP takes the length as an int, so a larger size would not survive the cast below.
    if (!ctx || size > size_t(INT_MAX)) return VELNOR_ERR_UNKNOWN;
    fill_counters(iv, key_pos / kBlock, buf, size / kBlock);
    // ECB without padding keeps no state between whole-block updates, so the context is reused.
    int out_len = 0;
    if (EVP_EncryptUpdate(ctx, buf, &out_len, buf, int(size)) != 1 || size_t(out_len) != size)
        return VELNOR_ERR_UNKNOWN;
    return VELNOR_ERR_SUCCESS;
}

// Returns a context the caller must free, or null if any step fails. The key is set once here, and
// later calls to gen_key_stream only feed it blocks.
EVP_CIPHER_CTX *new_ecb_ctx(const uint8_t key[16]) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Only the cipher and the nonce length are set here; the key and nonce come with each GMAC call.
// The length has to be set before the first nonce because GCM otherwise assumes 12 bytes, not 16.
EVP_CIPHER_CTX *new_gcm_ctx() {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return nullptr;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kGmacIvSize), nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// GMAC key derivation. OpenSSL 3.0's EVP digest init allocates a fresh provider context on
// every call; the low-level SHA-256 functions keep key renewal on the per-packet path
// allocation-free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool gen_gmac_key(uint64_t index, const uint8_t key[16], const uint8_t iv[16], uint64_t multiplier, uint8_t out[16]) {
    uint8_t counter[16];
    velnor_gkcrypt_counter(iv, index * multiplier, counter);
    uint8_t digest[VELNOR_SHA256_SIZE];
    SHA256_CTX sha;
    const bool ok = SHA256_Init(&sha) == 1 && SHA256_Update(&sha, key, 16) == 1 &&
                    SHA256_Update(&sha, counter, 16) == 1 && SHA256_Final(digest, &sha) == 1;
    if (ok)
        for (int i = 0; i < 16; i++) out[i] = digest[i] ^ digest[16 + i];
    OPENSSL_cleanse(digest, sizeof(digest));
    OPENSSL_cleanse(&sha, sizeof(sha));
    return ok;
}
#pragma GCC diagnostic pop

// Wake condition of the key-stream thread; caller holds key_buf_mutex.
bool key_buf_mutex_pred(void *user) {
    auto *g = static_cast<VelnorGKCrypt *>(user);
    return g->key_buf_thread_stop || g->key_buf_populated < g->key_buf_size ||
           g->key_buf_min_key_pos + g->key_buf_populated / 2 < g->last_key_pos;
}

// Generates one chunk per pass, so it runs without sleeping until the ring is full and then waits
// for the consumer to advance. Only this thread changes the ring's minimum position, start offset
// and populated count once it is running; readers change only last_key_pos.
void *gkcrypt_thread_func(void *user) {
    auto *g = static_cast<VelnorGKCrypt *>(user);
    VELNOR_LOGV(g->log, "GKCrypt %d thread starting", g->index);
    if (velnor_mutex_lock(&g->key_buf_mutex) != VELNOR_ERR_SUCCESS) return nullptr;
    VelnorErrorCode err = velnor_cond_wait_pred(&g->key_buf_cond, &g->key_buf_mutex, key_buf_mutex_pred, g);
    while (!g->key_buf_thread_stop && err == VELNOR_ERR_SUCCESS) {
        if (g->last_key_pos > g->key_buf_min_key_pos + g->key_buf_populated) {
            // The consumer is ahead of everything buffered: restart the ring where it is.
            const uint64_t new_min = g->last_key_pos - g->last_key_pos % kChunk;
            VELNOR_LOGW(g->log, "Already requested a higher key pos than in the buffer, skipping ahead from min %#llx to %#llx",
                        ull(g->key_buf_min_key_pos), ull(new_min));
            g->key_buf_min_key_pos = new_min;
            g->key_buf_start_offset = 0;
            g->key_buf_populated = 0;
        } else if (g->key_buf_populated == g->key_buf_size) {
            // Full: drop the oldest chunk.
            g->key_buf_min_key_pos += kChunk;
            g->key_buf_start_offset = (g->key_buf_start_offset + kChunk) % g->key_buf_size;
            g->key_buf_populated -= kChunk;
        }
        // The ring size and both terms are multiples of a chunk, so a chunk is never split across
        // the end of the ring.
        const size_t write_offset = (g->key_buf_start_offset + g->key_buf_populated) % g->key_buf_size;
        const uint64_t key_pos = g->key_buf_min_key_pos + g->key_buf_populated;
        // No reader touches [write_offset, +4096) until populated grows: generate unlocked.
        velnor_mutex_unlock(&g->key_buf_mutex);
        err = gen_key_stream(g->thread_stream_ctx, g->iv, key_pos, g->key_buf + write_offset, kChunk);
        velnor_mutex_lock(&g->key_buf_mutex);
        // Ends the thread for good. Ranges already buffered can still be served, and other
        // requests fall back to direct generation.
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(g->log, "GKCrypt failed to generate key stream chunk");
            break;
        }
        // Publishes the chunk: readers look only below the populated count, which grows after the
        // bytes are written and with the lock held again.
        g->key_buf_populated += kChunk;
        err = velnor_cond_wait_pred(&g->key_buf_cond, &g->key_buf_mutex, key_buf_mutex_pred, g);
    }
    velnor_mutex_unlock(&g->key_buf_mutex);
    return nullptr;
}

void free_contexts(VelnorGKCrypt *g) {
    EVP_CIPHER_CTX_free(g->stream_ctx);
    EVP_CIPHER_CTX_free(g->thread_stream_ctx);
    EVP_CIPHER_CTX_free(g->gmac_ctx);
    g->stream_ctx = g->thread_stream_ctx = g->gmac_ctx = nullptr;
}

// Clears the record of the key loaded in gmac_ctx along with the key material, so the flag never
// vouches for a wiped copy.
void wipe_keys(VelnorGKCrypt *g) {
    OPENSSL_cleanse(g->iv, sizeof(g->iv));
    OPENSSL_cleanse(g->key_base, sizeof(g->key_base));
    OPENSSL_cleanse(g->key_gmac_base, sizeof(g->key_gmac_base));
    OPENSSL_cleanse(g->key_gmac_current, sizeof(g->key_gmac_current));
    OPENSSL_cleanse(g->gmac_ctx_key, sizeof(g->gmac_ctx_key));
    g->gmac_ctx_keyed = false;
}

// Stops at the first failure and returns its code. The index and handshake key positions in
// message are left for the caller to fill.
VelnorErrorCode load_constants(VelnorGKCrypt *g, uint8_t message[kDeriveMessageSize]) {
    VelnorErrorCode err;
    if ((err = velnor_constants_bytes(g->log, "gkcrypt_derive_head", message, 1)) ||
        (err = velnor_constants_bytes(g->log, "gkcrypt_derive_mid", message + 2, 1)) ||
        (err = velnor_constants_bytes(g->log, "gkcrypt_derive_trailer", message + 19, 2)) ||
        (err = velnor_constants_uint(g->log, "gmac_refresh_interval", &g->gmac_refresh_interval)) ||
        (err = velnor_constants_uint(g->log, "gmac_refresh_multiplier", &g->gmac_refresh_multiplier)))
        return err;
    return VELNOR_ERR_SUCCESS;
}
}  // namespace

void velnor_gkcrypt_counter(const uint8_t iv[16], uint64_t c, uint8_t out[16]) { fill_counters(iv, c, out, 1); }

// Derives the key and IV, prepares the cipher contexts and the first GMAC key, and starts the
// refill thread if a ring was asked for. Resources are acquired in a fixed order, and the labels
// at the end release them in reverse, so a new step needs its own place in both.
VelnorErrorCode velnor_gkcrypt_init(VelnorGKCrypt *gkcrypt, VelnorLog *log, size_t key_buf_chunks, uint8_t index,
                                    const uint8_t handshake_key[16], const uint8_t ecdh_secret[32]) {
    VelnorGKCrypt *g = gkcrypt;
    memset(g, 0, sizeof(*g));
    g->log = log;
    g->index = index;

    // Derivation message: fixed byte, index, fixed byte, handshake key, fixed 2-byte trailer.
    uint8_t message[kDeriveMessageSize];
    VelnorErrorCode err = load_constants(g, message);
    if (err != VELNOR_ERR_SUCCESS) {
        memset(g, 0, sizeof(*g));
        return err;
    }
    // Zero chunks means no ring, no ring lock and no thread; get_key_stream then generates
    // everything on demand.
    g->key_buf_size = key_buf_chunks * kChunk;
    message[1] = index;
    memcpy(message + 3, handshake_key, VELNOR_GKCRYPT_HANDSHAKE_KEY_SIZE);

    if (g->key_buf_size) {
        g->key_buf = static_cast<uint8_t *>(velnor_aligned_alloc(kRingAlignment, g->key_buf_size));
        if (!g->key_buf) {
            err = VELNOR_ERR_MEMORY;
            goto fail_ring;
        }
        if ((err = velnor_mutex_init(&g->key_buf_mutex, false)) != VELNOR_ERR_SUCCESS) goto fail_ring;
        if ((err = velnor_cond_init(&g->key_buf_cond)) != VELNOR_ERR_SUCCESS) goto fail_key_buf_mutex;
    }
    if ((err = velnor_mutex_init(&g->crypt_mutex, false)) != VELNOR_ERR_SUCCESS) goto fail_key_buf_cond;

    {
        uint8_t d[VELNOR_SHA256_SIZE];
        if (velnor_hmac_sha256(ecdh_secret, VELNOR_GKCRYPT_SECRET_SIZE, message, sizeof(message), d) !=
            VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(g->log, "GKCrypt failed to generate key and IV");
            OPENSSL_cleanse(message, sizeof(message));
            err = VELNOR_ERR_UNKNOWN;
            goto fail_crypt_mutex;
        }
        // The 32-byte HMAC output is split in two: the first half is the AES key and the second
        // half the IV.
        memcpy(g->key_base, d, 16);
        memcpy(g->iv, d + 16, 16);
        OPENSSL_cleanse(d, sizeof(d));
        OPENSSL_cleanse(message, sizeof(message));
    }

    g->stream_ctx = new_ecb_ctx(g->key_base);
    g->gmac_ctx = new_gcm_ctx();
    // The refill thread encrypts without holding a lock, so it cannot share stream_ctx, which
    // other callers use under crypt_mutex.
    if (g->key_buf_size) g->thread_stream_ctx = new_ecb_ctx(g->key_base);
    if (!g->stream_ctx || !g->gmac_ctx || (g->key_buf_size && !g->thread_stream_ctx)) {
        VELNOR_LOGE(g->log, "GKCrypt failed to set up its cipher contexts");
        err = VELNOR_ERR_MEMORY;
        goto fail_contexts;
    }
    // The base key is itself derived, at index 0, from the stream key. Keys for later indexes are
    // derived from this base and not from one another, so any index can be computed directly.
    if (!gen_gmac_key(0, g->key_base, g->iv, g->gmac_refresh_multiplier, g->key_gmac_base)) {
        VELNOR_LOGE(g->log, "GKCrypt failed to generate the GMAC key");
        err = VELNOR_ERR_UNKNOWN;
        goto fail_contexts;
    }
    g->key_gmac_index = 0;
    memcpy(g->key_gmac_current, g->key_gmac_base, 16);

    if (g->key_buf_size) {
        // The thread comes last because it reads the IV, its context and the ring as soon as it
        // starts. It also means that none of the failure labels has a running thread to stop.
        if ((err = velnor_thread_create(&g->key_buf_thread, gkcrypt_thread_func, g)) != VELNOR_ERR_SUCCESS)
            goto fail_contexts;
        velnor_thread_set_name(&g->key_buf_thread, "Velnor GKCrypt");
    }
    return VELNOR_ERR_SUCCESS;

fail_contexts:
    free_contexts(g);
fail_crypt_mutex:
    velnor_mutex_fini(&g->crypt_mutex);
fail_key_buf_cond:
    // These labels are also reached without a ring, in which case the condition and mutex were
    // never initialised.
    if (g->key_buf_size) velnor_cond_fini(&g->key_buf_cond);
fail_key_buf_mutex:
    if (g->key_buf_size) velnor_mutex_fini(&g->key_buf_mutex);
fail_ring:
    velnor_aligned_free(g->key_buf);
    wipe_keys(g);
    // An all-zero instance has nothing left to release, so a stray fini after a failed init is harmless.
    memset(g, 0, sizeof(*g));
    return err;
}

// No other call may be using the instance by now, since its locks and contexts are destroyed here.
void velnor_gkcrypt_fini(VelnorGKCrypt *gkcrypt) {
    VelnorGKCrypt *g = gkcrypt;
    if (g->key_buf_size) {
        velnor_mutex_lock(&g->key_buf_mutex);
        // Set under the mutex so that the thread cannot check its wake condition, miss the flag
        // and then sleep through the signal.
        g->key_buf_thread_stop = true;
        velnor_mutex_unlock(&g->key_buf_mutex);
        velnor_cond_signal(&g->key_buf_cond);
        // The thread may be in the middle of a chunk, so the ring, its lock and thread_stream_ctx
        // can be released only after the join.
        velnor_thread_join(&g->key_buf_thread, nullptr);
        velnor_cond_fini(&g->key_buf_cond);
        velnor_mutex_fini(&g->key_buf_mutex);
        OPENSSL_cleanse(g->key_buf, g->key_buf_size);
        velnor_aligned_free(g->key_buf);
        g->key_buf = nullptr;
    }
    free_contexts(g);
    velnor_mutex_fini(&g->crypt_mutex);
    wipe_keys(g);
}

// Bypasses the ring. The mutex serialises use of stream_ctx, so this can run while the refill
// thread is working.
VelnorErrorCode velnor_gkcrypt_gen_key_stream(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size) {
    velnor_mutex_lock(&gkcrypt->crypt_mutex);
    const VelnorErrorCode err = gen_key_stream(gkcrypt->stream_ctx, gkcrypt->iv, key_pos, buf, size);
    velnor_mutex_unlock(&gkcrypt->crypt_mutex);
    return err;
}

// Copies from the ring when it holds the range and otherwise generates it directly, so a miss
// costs time but still yields the same bytes. Each request also records how far the consumer has
// got, which drives the refill thread.
VelnorErrorCode velnor_gkcrypt_get_key_stream(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size) {
    VelnorGKCrypt *g = gkcrypt;
    if (!g->key_buf) return velnor_gkcrypt_gen_key_stream(g, key_pos, buf, size);
    if (key_pos % kBlock != 0 || size % kBlock != 0) return VELNOR_ERR_INVALID_DATA;

    velnor_mutex_lock(&g->key_buf_mutex);
    // Only ever moves forward, so a request for an older packet does not pull the refill thread
    // back.
    if (key_pos + size > g->last_key_pos) g->last_key_pos = key_pos + size;
    const uint64_t min = g->key_buf_min_key_pos;
    const size_t populated = g->key_buf_populated;
    const uint64_t last = g->last_key_pos;
    bool served = false;
    if (key_pos >= min && key_pos + size < min + populated) {
        // Example with a full ring of 8192 bytes, minimum position 4096 and start offset 4096: a
        // request for 512 bytes at 8000 gets offset 8000, copies 192 bytes up to the end of the
        // ring and the other 320 from its beginning.
        const size_t offset = size_t((key_pos - min + g->key_buf_start_offset) % g->key_buf_size);
        const size_t first = size < g->key_buf_size - offset ? size : g->key_buf_size - offset;
        memcpy(buf, g->key_buf + offset, first);
        if (first < size) memcpy(buf + first, g->key_buf, size - first);  // the range wraps
        served = true;
    } else {
        VELNOR_LOGW(g->log,
                    "Requested key stream for key pos %#llx on GKCrypt %d, but it's not in the buffer: key buf size "
                    "%#llx, start offset: %#llx, populated: %#llx, min key pos: %#llx, last key pos: %#llx",
                    ull(key_pos), g->index, ull(g->key_buf_size), ull(g->key_buf_start_offset), ull(populated),
                    ull(min), ull(last));
    }
    velnor_mutex_unlock(&g->key_buf_mutex);

    VelnorErrorCode err = VELNOR_ERR_SUCCESS;
    // Runs after key_buf_mutex is released, so the two mutexes are never held together and the
    // refill thread is not blocked by the encryption.
    if (!served) err = velnor_gkcrypt_gen_key_stream(g, key_pos, buf, size);
    // The same halfway test as in the thread's wake condition. The ring-has-room case needs no
    // signal because the thread keeps going by itself until the ring is full.
    if (last > min + populated / 2) velnor_cond_signal(&g->key_buf_cond);
    return err;
}

// XORs the key stream into buf in place, so applying it twice at the same position restores the
// input. If a later slice fails, the earlier ones have already been changed.
VelnorErrorCode velnor_gkcrypt_decrypt(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size) {
    if (size > UINT64_MAX - key_pos) return VELNOR_ERR_INVALID_DATA;
    uint8_t stream[kDecryptScratchSize];
    // Key stream comes in whole blocks, so an unaligned start fetches from the block boundary and
    // ignores the leading bytes. For position 20 and size 30, skip is 4, pos is 16, want is 48 and
    // n is 30.
    size_t skip = size_t(key_pos % kBlock);
    uint64_t pos = key_pos - skip;
    size_t done = 0;
    while (done < size) {
        size_t want = (skip + (size - done) + kBlock - 1) / kBlock * kBlock;
        if (want > sizeof(stream)) want = sizeof(stream);
        if (velnor_gkcrypt_get_key_stream(gkcrypt, pos, stream, want) != VELNOR_ERR_SUCCESS) return VELNOR_ERR_UNKNOWN;
        const size_t n = want - skip < size - done ? want - skip : size - done;
        xor_bytes(buf + done, stream + skip, n);
        done += n;
        pos += want;
        // After a full slice pos lies on a block boundary, so only the first slice has bytes to
        // ignore.
        skip = 0;
    }
    return VELNOR_ERR_SUCCESS;
}

// Computes a truncated GCM tag over buf, which is passed only as authenticated data. The key
// depends on the position, and the current key advances as positions grow. A context that is
// already keyed is reused where possible.
VelnorErrorCode velnor_gkcrypt_gmac(VelnorGKCrypt *gkcrypt, uint64_t key_pos, const uint8_t *buf, size_t size,
                                    uint8_t gmac_out[4]) {
    VelnorGKCrypt *g = gkcrypt;
    if (size > size_t(INT_MAX)) return VELNOR_ERR_INVALID_DATA;
    uint8_t nonce[kGmacIvSize];
    velnor_gkcrypt_counter(g->iv, key_pos / kBlock, nonce);
    // The subtraction puts an exact multiple of the interval in the earlier period. With an
    // interval of 1000, positions 0 to 1000 give index 0 and 1001 gives index 1.
    const uint64_t key_index = (key_pos == 0 ? 0 : key_pos - 1) / g->gmac_refresh_interval;

    // Covers the current key, its index and gmac_ctx together, since one call may change all
    // three.
    velnor_mutex_lock(&g->crypt_mutex);
    VelnorErrorCode err = VELNOR_ERR_SUCCESS;
    uint8_t temp_key[16];
    const uint8_t *key = g->key_gmac_current;
    if (key_index > g->key_gmac_index) {
        // If derivation fails, the old key and old index both stay, so they still match and a
        // later call can try again.
        if (!gen_gmac_key(key_index, g->key_gmac_base, g->iv, g->gmac_refresh_multiplier, g->key_gmac_current))
            err = VELNOR_ERR_UNKNOWN;
        else
            g->key_gmac_index = key_index;
    } else if (key_index < g->key_gmac_index) {
        // An older packet: a temporary key, the current one stays.
        key = temp_key;
        if (key_index == 0)
            memcpy(temp_key, g->key_gmac_base, 16);
        else if (!gen_gmac_key(key_index, g->key_gmac_base, g->iv, g->gmac_refresh_multiplier, temp_key))
            err = VELNOR_ERR_UNKNOWN;
    }
    if (err == VELNOR_ERR_SUCCESS) {
        // Re-keying costs a key schedule: only when the key differs from the one set up.
        const bool rekey = !g->gmac_ctx_keyed || memcmp(g->gmac_ctx_key, key, 16) != 0;
        int len = 0;
        uint8_t unused[kBlock];
        // A null key keeps the key schedule already loaded while the new nonce starts a fresh
        // computation. The null output pointer in the update is what marks the input as
        // authenticated data, not plaintext.
        if (EVP_EncryptInit_ex(g->gmac_ctx, nullptr, nullptr, rekey ? key : nullptr, nonce) != 1 ||
            (size && EVP_EncryptUpdate(g->gmac_ctx, nullptr, &len, buf, int(size)) != 1) ||
            EVP_EncryptFinal_ex(g->gmac_ctx, unused, &len) != 1 ||
            EVP_CIPHER_CTX_ctrl(g->gmac_ctx, EVP_CTRL_GCM_GET_TAG, int(VELNOR_GKCRYPT_GMAC_SIZE), gmac_out) != 1) {
            err = VELNOR_ERR_UNKNOWN;
            g->gmac_ctx_keyed = false;  // state unknown: set the key up again next time
        } else if (rekey) {
            memcpy(g->gmac_ctx_key, key, 16);
            g->gmac_ctx_keyed = true;
        }
    }
    velnor_mutex_unlock(&g->crypt_mutex);
    OPENSSL_cleanse(temp_key, sizeof(temp_key));
    return err;
}

void velnor_gkcrypt_gen_gmac_key(uint64_t index, const uint8_t key[16], const uint8_t iv[16], uint64_t multiplier,
                                 uint8_t out[16]) {
    // This wrapper returns no status, and a failed derivation does not write out, so the fill
    // keeps the caller from reading uninitialised bytes.
    if (!gen_gmac_key(index, key, iv, multiplier, out)) memset(out, 0, 16);
}
