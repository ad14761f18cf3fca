// Stream cipher of the UDP transport, one instance per direction: a counter-mode key stream
// over AES-128 (precomputed into a ring by the key-stream thread "Velnor GKCrypt") and a
// 4-byte GMAC tag (AES-128-GCM used as a MAC) on every packet.
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/thread.h"

struct evp_cipher_ctx_st;

constexpr uint8_t VELNOR_GKCRYPT_INDEX_LOCAL = 2;   // client to console
constexpr uint8_t VELNOR_GKCRYPT_INDEX_REMOTE = 3;  // console to client
constexpr size_t VELNOR_GKCRYPT_CHUNK_SIZE = 4096;
constexpr size_t VELNOR_GKCRYPT_STREAM_CHUNKS = 64;  // the ring of a stream connection: 256 KiB
constexpr size_t VELNOR_GKCRYPT_BLOCK_SIZE = 16;
constexpr size_t VELNOR_GKCRYPT_GMAC_SIZE = 4;
constexpr size_t VELNOR_GKCRYPT_HANDSHAKE_KEY_SIZE = 16;
constexpr size_t VELNOR_GKCRYPT_SECRET_SIZE = 32;

// Caller-allocated. The ring fields are guarded by key_buf_mutex; the GMAC key fields and the
// callers' cipher contexts by crypt_mutex, so every call below may come from any thread.
struct VelnorGKCrypt {
    uint8_t index;
    uint8_t *key_buf;                 // ring aligned to 4096 bytes, null without a ring
    size_t key_buf_size;              // chunks x 4096; 0 = no ring, no thread
    size_t key_buf_populated;         // bytes of valid key stream in the ring
    uint64_t key_buf_min_key_pos;     // key position of the oldest byte (multiple of 4096)
    size_t key_buf_start_offset;      // ring offset of key_buf_min_key_pos
    uint64_t last_key_pos;            // highest end position ever requested
    bool key_buf_thread_stop;
    VelnorMutex key_buf_mutex;
    VelnorCond key_buf_cond;
    VelnorThread key_buf_thread;
    uint8_t iv[16];                   // counter base
    uint8_t key_base[16];             // AES-128 key of the key stream
    uint8_t key_gmac_base[16];        // GMAC key of key index 0
    uint8_t key_gmac_current[16];     // GMAC key of key_gmac_index
    uint64_t key_gmac_index;
    VelnorLog *log;

    // Loaded from the protocol-constants file at init, so no packet touches the file.
    uint64_t gmac_refresh_interval;    // key-stream bytes per GMAC key
    uint64_t gmac_refresh_multiplier;  // counter step between GMAC keys
    // Cipher contexts made once at init and reused by every packet.
    VelnorMutex crypt_mutex;
    evp_cipher_ctx_st *stream_ctx;         // AES-128-ECB for callers' direct generation
    evp_cipher_ctx_st *thread_stream_ctx;  // AES-128-ECB of the key-stream thread
    evp_cipher_ctx_st *gmac_ctx;           // AES-128-GCM with a 16-byte IV
    uint8_t gmac_ctx_key[16];              // the key gmac_ctx is set up with, when gmac_ctx_keyed
    bool gmac_ctx_keyed;
};

// Stream-connection thread, once its ECDH secret exists. key_buf_chunks 0 makes an instance
// without ring and thread. Missing protocol constants fail with the loader's error; any
// failure leaves nothing allocated and no thread running.
VelnorErrorCode velnor_gkcrypt_init(VelnorGKCrypt *gkcrypt, VelnorLog *log, size_t key_buf_chunks, uint8_t index,
                                    const uint8_t handshake_key[16], const uint8_t ecdh_secret[32]);
// The owner, after every user stopped: ends and joins the thread, releases everything but the object.
void velnor_gkcrypt_fini(VelnorGKCrypt *gkcrypt);

// Any thread. `size` bytes of key stream at `key_pos`; both multiples of 16 (else
// VELNOR_ERR_INVALID_DATA). Computed directly.
VelnorErrorCode velnor_gkcrypt_gen_key_stream(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size);
// Any thread. The same bytes, copied from the ring when it holds them.
VelnorErrorCode velnor_gkcrypt_get_key_stream(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size);
// Any thread (the transport's receive thread for media, its send lock for feedback). XORs
// `buf` in place with the key stream at `key_pos` (any alignment); also encrypts. Allocates nothing.
VelnorErrorCode velnor_gkcrypt_decrypt(VelnorGKCrypt *gkcrypt, uint64_t key_pos, uint8_t *buf, size_t size);
// Any thread. The 4-byte tag of `buf` for `key_pos`; moves to a newer GMAC key under crypt_mutex.
// Allocates nothing.
VelnorErrorCode velnor_gkcrypt_gmac(VelnorGKCrypt *gkcrypt, uint64_t key_pos, const uint8_t *buf, size_t size,
                                    uint8_t gmac_out[4]);

// Any thread. GMAC key of key index `index`: fold(SHA-256(key || counter(iv, index x multiplier))).
void velnor_gkcrypt_gen_gmac_key(uint64_t index, const uint8_t key[16], const uint8_t iv[16], uint64_t multiplier,
                                 uint8_t out[16]);

// counter(iv, c): iv read as a little-endian 128-bit number plus c.
void velnor_gkcrypt_counter(const uint8_t iv[16], uint64_t c, uint8_t out[16]);
