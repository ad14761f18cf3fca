// Stream cipher: derivation, key stream, ring behaviour, decryption, GMAC and key state,
// checked against reference routines written from the definitions.
#include "velnor/gkcrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "crypto_test_util.h"
#include "velnor/keystate.h"

namespace {

// ---- Reference routines ----

// counter(iv, c): byte-wise little-endian addition with carry.
Bytes ref_counter(const Bytes &iv, uint64_t c) {
    Bytes out = iv;
    unsigned carry = 0;
    for (int i = 0; i < 16; i++) {
        // Shifting a 64-bit value by 64 or more is undefined, so bytes 8 to 15 add zero and take
        // only the carry. A carry out of byte 15 is dropped, which makes the sum wrap modulo
        // 2^128.
        const unsigned add = i < 8 ? unsigned((c >> (8 * i)) & 0xff) : 0;
        const unsigned sum = out[i] + add + carry;
        out[i] = uint8_t(sum);
        carry = sum >> 8;
    }
    return out;
}

// Encrypts exactly one block; both arguments must hold 16 bytes because the lengths are not
// checked. With padding off and a whole block as input nothing is left to flush, so there is no
// final call.
Bytes aes_block(const Bytes &key, const Bytes &block) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(16);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// GF(2^128) multiplication of the GCM definition (bit 0 is the top bit of byte 0).
Bytes gf_mul(const Bytes &x, const Bytes &y) {
    // Shift-and-add: z collects v for each set bit of x, while v is multiplied by the polynomial's
    // variable once per round.
    Bytes z(16, 0), v = y;
    for (int i = 0; i < 128; i++) {
        if ((x[i / 8] >> (7 - i % 8)) & 1)
            for (int j = 0; j < 16; j++) z[j] ^= v[j];
        // This bit must be read before the shift drops it. It is the coefficient of x^127, so when
        // it is set the shift overflows the field and 0xe1 in byte 0 reduces the result.
        const bool lsb = v[15] & 1;
        // Runs from the last byte down so that v[j - 1] still holds its unshifted value when its
        // low bit moves into v[j].
        for (int j = 15; j > 0; j--) v[j] = uint8_t(v[j] >> 1 | v[j - 1] << 7);
        v[0] >>= 1;
        if (lsb) v[0] ^= 0xe1;
    }
    return z;
}

Bytes ghash(const Bytes &h, const Bytes &data) {  // data: whole blocks
    Bytes y(16, 0);
    for (size_t off = 0; off < data.size(); off += 16) {
        // Reads 16 bytes per round without a bounds check, which is why callers pad first. Empty
        // data leaves y at zero.
        for (int j = 0; j < 16; j++) y[j] ^= data[off + j];
        y = gf_mul(y, h);
    }
    return y;
}

void append_padded(Bytes &to, const Bytes &data) {
    to.insert(to.end(), data.begin(), data.end());
    // Rounds the total size up, not just the new part, so `to` has to be block-aligned before the
    // call. 17 bytes become (17 + 15) / 16 * 16 = 32; a size that is already a multiple of 16 gets
    // no padding.
    to.resize((to.size() + 15) / 16 * 16, 0);
}
void append_be64(Bytes &to, uint64_t v) {
    for (int i = 7; i >= 0; i--) to.push_back(uint8_t(v >> (8 * i)));
}

// Full GCM tag for AAD `a`, ciphertext `c`, any IV length.
Bytes ref_gcm_tag(const Bytes &key, const Bytes &iv, const Bytes &a, const Bytes &c) {
    const Bytes h = aes_block(key, Bytes(16, 0));
    Bytes j0;
    // The GMAC test passes 16-byte IVs and so takes the other branch, which hashes the IV, eight
    // zero bytes and the IV length in bits: 16 + 8 + 8 = 32 bytes, or two GHASH blocks. The
    // published vectors take this one.
    if (iv.size() == 12) {
        j0 = iv;
        j0.insert(j0.end(), {0, 0, 0, 1});
    } else {
        Bytes in;
        append_padded(in, iv);
        append_be64(in, 0);
        append_be64(in, uint64_t(iv.size()) * 8);
        j0 = ghash(h, in);
    }
    // AAD and ciphertext are padded separately, so the ciphertext starts on a block boundary. The
    // closing block holds the unpadded lengths in bits, which keeps data that differs only in
    // trailing zeros apart.
    Bytes s_in;
    append_padded(s_in, a);
    append_padded(s_in, c);
    append_be64(s_in, uint64_t(a.size()) * 8);
    append_be64(s_in, uint64_t(c.size()) * 8);
    const Bytes s = ghash(h, s_in);
    Bytes t = aes_block(key, j0);
    for (int i = 0; i < 16; i++) t[i] ^= s[i];
    return t;
}

Bytes fold(const uint8_t d[32]) {
    Bytes out(16);
    for (int i = 0; i < 16; i++) out[i] = d[i] ^ d[16 + i];
    return out;
}

// Hashes the key together with the counter block for index * multiplier and folds the digest to 16
// bytes. ref_derive passes the stream key with index 0 to get the base key; for later indices the
// tests pass that base key instead.
Bytes ref_gmac_key(uint64_t index, const Bytes &key, const Bytes &iv, uint64_t multiplier) {
    Bytes in = key;
    const Bytes ctr = ref_counter(iv, index * multiplier);
    in.insert(in.end(), ctr.begin(), ctr.end());
    uint8_t d[32];
    SHA256(in.data(), in.size(), d);
    return fold(d);
}

struct RefStream {
    Bytes key, iv, gmac_base;
};

// Builds the HMAC message in a fixed order: head byte, index, middle byte, handshake, trailer. The
// index is the only part that tells the two directions apart, so the same handshake and secret
// still give each its own key and IV.
RefStream ref_derive(uint8_t index, const Bytes &handshake, const Bytes &secret) {
    Bytes msg;
    msg.push_back(GeneratedConstants::bytes("gkcrypt_derive_head")[0]);
    msg.push_back(index);
    msg.push_back(GeneratedConstants::bytes("gkcrypt_derive_mid")[0]);
    msg.insert(msg.end(), handshake.begin(), handshake.end());
    const Bytes trailer = GeneratedConstants::bytes("gkcrypt_derive_trailer");
    msg.insert(msg.end(), trailer.begin(), trailer.end());
    // 3 single bytes + 16 handshake bytes + a 2-byte trailer. A constant of another length is
    // caught here and not as an unexplained key mismatch.
    EXPECT_EQ(msg.size(), 21u);
    const Bytes d = openssl_hmac_sha256(secret, msg);
    // The 32-byte digest is split in half: the first 16 bytes are the AES key, the last 16 the IV.
    RefStream r{Bytes(d.begin(), d.begin() + 16), Bytes(d.begin() + 16, d.end()), {}};
    r.gmac_base = ref_gmac_key(0, r.key, r.iv, GeneratedConstants::uint("gmac_refresh_multiplier"));
    return r;
}

// Key stream through the openssl tool: counter blocks encrypted with `openssl enc -aes-128-ecb`.
Bytes ref_key_stream(const RefStream &r, uint64_t key_pos, size_t size) {
    // Both key_pos and size must be multiples of 16, since the divisions round down. Key position
    // 32 starts at counter 2, and each further block adds one.
    Bytes counters;
    for (size_t k = 0; k < size / 16; k++) {
        const Bytes c = ref_counter(r.iv, key_pos / 16 + k);
        counters.insert(counters.end(), c.begin(), c.end());
    }
    auto out = openssl_cli("enc -e -aes-128-ecb -nopad -K " + to_hex(r.key), counters);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. On
    // failure the empty result also makes the caller's comparison fail.
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

Bytes bytes_of(const uint8_t *p, size_t n = 16) { return Bytes(p, p + n); }

// Waits until the key-stream thread has filled the whole ring.
bool wait_ring_full(VelnorGKCrypt *g) {
    // Gives up after 2000 polls of at least 1 ms each, so a stuck thread fails the test and does
    // not hang it. The mutex is released before sleeping; holding it would keep the thread from
    // filling the ring.
    for (int i = 0; i < 2000; i++) {
        velnor_mutex_lock(&g->key_buf_mutex);
        const bool full = g->key_buf_populated == g->key_buf_size;
        velnor_mutex_unlock(&g->key_buf_mutex);
        if (full) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class GKCryptTest : public ::testing::Test {
protected:
    // The reference routines read the same generated constants as the library, so the tests check
    // the formulas and hold for whatever values are generated. Instances get the address of
    // log.log and must be finished before the fixture is destroyed.
    GeneratedConstants constants{11};
    const Bytes handshake = pattern(16, 0x21);
    const Bytes secret = pattern(32, 0x90);
    CapturedLog log;
};

// ---- Tests ----

TEST(GKCryptCounter, AddsLittleEndianWithCarry) {
    struct Case {
        const char *iv;
        uint64_t c;
        const char *expected;
        const char *why;
    };
    const Case cases[] = {
        {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000", "all ones wraps to zero"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "0102030405060708090a0b0c0d0e0f10", "zero adds nothing"},
        {"ff00000000000000000000000000aa00", 1, "0001000000000000000000000000aa00", "carry into byte 1"},
        {"ffffffffffffffff0500000000000000", 2, "01000000000000000600000000000000", "carry into the high half"},
        {"00000000000000000000000000000000", 0x0123456789abcdefull, "efcdab89674523010000000000000000",
         "byte 0 is least significant"},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        velnor_gkcrypt_counter(hex_bytes(c.iv).data(), c.c, out);
        EXPECT_EQ(to_hex(out, 16), c.expected) << c.why;
        // Runs the reference on the same literals, because later tests trust it. For the fourth
        // case byte 0 gives 0xff + 2 = 0x101, so it keeps 01 and carries; bytes 1 to 7 roll over
        // to 00 and byte 8 goes from 05 to 06.
        EXPECT_EQ(to_hex(ref_counter(hex_bytes(c.iv), c.c)), c.expected) << "reference: " << c.why;
    }
}

TEST(GKCryptReference, GcmReferenceMatchesPublishedVectors) {
    // McGrew & Viega, GCM test cases 1 and 2 (K = 0, IV = 0^96).
    const Bytes zero16(16, 0), iv12(12, 0);
    // With no AAD and no ciphertext, GHASH sees a single block of zero lengths and returns zero,
    // so this checks only the encrypted j0. The next vector has a ciphertext block and brings in
    // the field multiplication.
    EXPECT_EQ(to_hex(ref_gcm_tag(zero16, iv12, {}, {})), "58e2fccefa7e3061367f1d57a4e7455a");
    EXPECT_EQ(to_hex(ref_gcm_tag(zero16, iv12, {}, hex_bytes("0388dace60b6a392f328c2b971b2fe78"))),
              "ab6e47d42cec13bdf53a67b21257bddf");
}

TEST_F(GKCryptTest, DerivationMatchesFormulas) {
    for (uint8_t index : {VELNOR_GKCRYPT_INDEX_LOCAL, VELNOR_GKCRYPT_INDEX_REMOTE}) {
        VelnorGKCrypt g;
        ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, 0, index, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
        const RefStream r = ref_derive(index, handshake, secret);
        EXPECT_EQ(bytes_of(g.key_base), r.key) << int(index);
        EXPECT_EQ(bytes_of(g.iv), r.iv) << int(index);
        EXPECT_EQ(bytes_of(g.key_gmac_base), r.gmac_base) << int(index);
        // A new instance starts at index 0, where the current key and the base key are the same.
        EXPECT_EQ(bytes_of(g.key_gmac_current), r.gmac_base);
        EXPECT_EQ(g.key_gmac_index, 0u);
        EXPECT_EQ(g.key_buf, nullptr);
        velnor_gkcrypt_fini(&g);
    }
}

TEST_F(GKCryptTest, KeyStreamMatchesOpensslTool) {
    VelnorGKCrypt g;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, 0, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    const RefStream r = ref_derive(3, handshake, secret);
    struct Case {
        uint64_t key_pos;
        size_t size;
    };
    // The third case starts inside a 4096-byte chunk, at block 20512 / 16 = 1282. The last one
    // ends at 0xfffffffffffffff0; 16 bytes more would wrap the 64-bit key position to 0.
    const Case cases[] = {{0, 64}, {16, 16}, {4096 * 5 + 32, 4096}, {0xfffffffffffff000ull, 4080}};
    for (const Case &c : cases) {
        Bytes out(c.size);
        ASSERT_EQ(velnor_gkcrypt_gen_key_stream(&g, c.key_pos, out.data(), c.size), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(out, ref_key_stream(r, c.key_pos, c.size)) << c.key_pos;
        Bytes got(c.size);
        ASSERT_EQ(velnor_gkcrypt_get_key_stream(&g, c.key_pos, got.data(), c.size), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(got, out);
    }
    uint8_t buf[32];
    // A position or a size that is not a multiple of 16 is refused, as the generator works in
    // whole counter blocks. Unaligned positions are handled by the decrypt function.
    EXPECT_EQ(velnor_gkcrypt_gen_key_stream(&g, 8, buf, 16), VELNOR_ERR_INVALID_DATA);
    EXPECT_EQ(velnor_gkcrypt_gen_key_stream(&g, 16, buf, 20), VELNOR_ERR_INVALID_DATA);
    velnor_gkcrypt_fini(&g);
}

TEST_F(GKCryptTest, RingServesItsRangeAndWarnsOutsideIt) {
    constexpr size_t kChunks = 4, kRing = kChunks * 4096;
    // `direct` has the same keys but no ring, so it supplies the expected bytes without disturbing
    // the ring under test.
    VelnorGKCrypt g, direct;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, kChunks, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_gkcrypt_init(&direct, &log.log, 0, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(wait_ring_full(&g));  // a fresh ring fills from key position 0 at once
    EXPECT_EQ(g.key_buf_min_key_pos, 0u);
    const char *kMiss = "not in the buffer";

    auto check = [&](uint64_t key_pos, size_t size, bool from_ring, const char *why) {
        // Clearing first ties the count below to this one request. Whether the ring served it
        // shows only in the log: a miss must still return the right bytes, with exactly one
        // warning.
        log.clear();
        Bytes got(size), want(size);
        ASSERT_EQ(velnor_gkcrypt_get_key_stream(&g, key_pos, got.data(), size), VELNOR_ERR_SUCCESS) << why;
        ASSERT_EQ(velnor_gkcrypt_gen_key_stream(&direct, key_pos, want.data(), size), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(got, want) << why;
        EXPECT_EQ(log.count(kMiss), from_ring ? 0u : 1u) << why;
    };
    // Each decision is made on the ring as it is at the call; the order keeps it predictable
    // while the thread moves on behind the requests.
    check(0, 1408, true, "start of the ring");
    // The range ends at 12288 + 4096 = 16384, the populated end itself. The next request ends at
    // 16368 and is served.
    check(kRing - 4096, 4096, false, "ends exactly at the populated end: not served");
    check(kRing - 4096 - 16, 4096, true, "ends one block before the populated end");

    // Asking up to the populated end passed the middle: the thread drops the oldest chunks and
    // adds new ones until the ring's middle is at that end again.
    check(kRing / 2, 4096, true, "past the middle of the ring");
    uint64_t min = 0;
    size_t start_offset = 0;
    for (int i = 0; i < 2000; i++) {
        velnor_mutex_lock(&g.key_buf_mutex);
        // The furthest request so far ended at 16384, so the ring settles once its oldest position
        // reaches 16384 - 8192 = 8192, two chunks on. The values are copied under the mutex
        // because the thread changes them.
        const bool settled = g.key_buf_populated == kRing && g.key_buf_min_key_pos + kRing / 2 >= g.last_key_pos;
        min = g.key_buf_min_key_pos;
        start_offset = g.key_buf_start_offset;
        velnor_mutex_unlock(&g.key_buf_mutex);
        if (settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(min, kRing / 2);
    // Position 8192 sits at offset 8192, so position 16384 lands at offset 0. The wrapping request
    // below therefore covers 15872 to 16896, 512 bytes on either side of the ring's end.
    ASSERT_EQ(start_offset, kRing / 2);
    check(min - 16, 16, false, "below the oldest byte");
    // Ring offset 0 now holds key position min + kRing - start_offset: this range runs over the ring's end.
    check(min + kRing - start_offset - 512, 1024, true, "wraps around the ring's end");

    // Far ahead: the thread restarts the ring at the requested end rounded down to 4096.
    const uint64_t far = min + 3 * kRing + 160;
    check(far, 4096, false, "more than a ring beyond the populated end");
    bool restarted = false;
    for (int i = 0; i < 2000 && !restarted; i++) {
        velnor_mutex_lock(&g.key_buf_mutex);
        // Here far = 8192 + 49152 + 160 = 57504, so the request ends at 61600 and the new start is
        // 61440.
        restarted = g.key_buf_min_key_pos == (far + 4096) / 4096 * 4096;
        velnor_mutex_unlock(&g.key_buf_mutex);
        if (!restarted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(restarted);
    EXPECT_EQ(log.count("skipping ahead"), 1u);
    velnor_gkcrypt_fini(&g);
    velnor_gkcrypt_fini(&direct);
}

TEST_F(GKCryptTest, DecryptUsesTheStreamFromTheKeyPosition) {
    VelnorGKCrypt g;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, 8, 3, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    const RefStream r = ref_derive(3, handshake, secret);
    // Has to reach past the largest key_pos + size used below, which is 3 + 5000.
    const Bytes stream = ref_key_stream(r, 0, 8192);
    struct Case {
        uint64_t key_pos;
        size_t size;
        const char *why;
    };
    const Case cases[] = {{5, 11, "inside block 0 from byte 5"},
                          {5, 100, "from byte 5 across blocks"},
                          {16, 1400, "a media packet"},
                          {3, 5000, "longer than one scratch slice, unaligned"},
                          {4096 + 7, 0, "nothing to do"}};
    for (const Case &c : cases) {
        const Bytes plain = pattern(c.size, 0x3c);
        Bytes buf = plain;
        ASSERT_EQ(velnor_gkcrypt_decrypt(&g, c.key_pos, buf.data(), buf.size()), VELNOR_ERR_SUCCESS) << c.why;
        Bytes want = plain;
        // The key stream is indexed by absolute position, so a packet at position 5 starts with
        // byte 5 of block 0 and not with a fresh block.
        for (size_t j = 0; j < c.size; j++) want[j] ^= stream[c.key_pos + j];
        EXPECT_EQ(buf, want) << c.why;
        ASSERT_EQ(velnor_gkcrypt_decrypt(&g, c.key_pos, buf.data(), buf.size()), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(buf, plain) << "twice restores: " << c.why;
    }
    velnor_gkcrypt_fini(&g);
}

TEST_F(GKCryptTest, GmacMatchesReferenceAndRenewsKeys) {
    const uint64_t R = GeneratedConstants::uint("gmac_refresh_interval");
    const uint64_t M = GeneratedConstants::uint("gmac_refresh_multiplier");
    VelnorGKCrypt g;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, 0, 2, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    const RefStream r = ref_derive(2, handshake, secret);
    auto ref_tag = [&](uint64_t key_pos, const Bytes &data) {
        // Position 0 needs its own case, since 0 - 1 would wrap to the largest 64-bit value.
        // Taking one off puts the change just after each multiple of R: R gives index 0, R + 1
        // gives index 1.
        const uint64_t index = (key_pos == 0 ? 0 : key_pos - 1) / R;
        // Each renewed key is hashed from the base key, not from the one before it, so a jump
        // straight to index 5 needs none of the keys in between.
        const Bytes key = index == 0 ? r.gmac_base : ref_gmac_key(index, r.gmac_base, r.iv, M);
        // The packet goes in as AAD with no ciphertext, and only the first 4 bytes of the tag are
        // kept.
        const Bytes tag = ref_gcm_tag(key, ref_counter(r.iv, key_pos / 16), data, {});
        return Bytes(tag.begin(), tag.begin() + 4);
    };
    struct Case {
        uint64_t key_pos;
        size_t size;
        uint64_t index_after;
        const char *why;
    };
    // The cases share one instance and their order matters: the two older-index rows mean
    // something only after the jump to index 5.
    const Case cases[] = {
        {0, 17, 0, "position 0 uses the base key"},
        {1, 40, 0, "position 1"},
        {R, 1400, 0, "position R is still index 0"},
        {R + 1, 29, 1, "position R+1 moves to index 1"},
        {5 * R + 3, 15, 5, "jump ahead to index 5"},
        {R + 1, 29, 5, "older index 1: temporary key, current stays"},
        {0, 33, 5, "older index 0: the base key itself"},
        {5 * R + 200, 0, 5, "empty packet on the current key"},
    };
    for (const Case &c : cases) {
        const Bytes data = pattern(c.size, uint8_t(c.key_pos));
        uint8_t tag[4];
        ASSERT_EQ(velnor_gkcrypt_gmac(&g, c.key_pos, data.data(), data.size(), tag), VELNOR_ERR_SUCCESS) << c.why;
        EXPECT_EQ(bytes_of(tag, 4), ref_tag(c.key_pos, data)) << c.why;
        EXPECT_EQ(g.key_gmac_index, c.index_after) << c.why;
    }
    // The older packets above came after the jump, so this also shows that their temporary keys
    // never replaced the current one.
    EXPECT_EQ(bytes_of(g.key_gmac_current), ref_gmac_key(5, r.gmac_base, r.iv, M));
    uint8_t out[16];
    velnor_gkcrypt_gen_gmac_key(5, r.gmac_base.data(), r.iv.data(), M, out);
    EXPECT_EQ(bytes_of(out), ref_gmac_key(5, r.gmac_base, r.iv, M));
    velnor_gkcrypt_fini(&g);
}

TEST_F(GKCryptTest, InstanceWithoutRingServesEverythingDirectly) {
    VelnorGKCrypt g;
    ASSERT_EQ(velnor_gkcrypt_init(&g, &log.log, 0, 2, handshake.data(), secret.data()), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(g.key_buf, nullptr);
    EXPECT_EQ(g.key_buf_size, 0u);
    Bytes buf(64, 0);
    ASSERT_EQ(velnor_gkcrypt_decrypt(&g, 0, buf.data(), buf.size()), VELNOR_ERR_SUCCESS);
    // Decrypting zeros returns the bare key stream.
    EXPECT_EQ(buf, ref_key_stream(ref_derive(2, handshake, secret), 0, 64));
    EXPECT_EQ(log.count("not in the buffer"), 0u);
    EXPECT_EQ(log.count("thread starting"), 0u);
    velnor_gkcrypt_fini(&g);
}

TEST_F(GKCryptTest, MissingConstantFailsInitCleanly) {
    for (const char *name : {"gkcrypt_derive_head", "gkcrypt_derive_trailer", "gmac_refresh_interval",
                             "gmac_refresh_multiplier"}) {
        // Stands in for the fixture's constants during this round, as the check on local.path()
        // below confirms. A fresh set per round means only one name is missing at a time.
        GeneratedConstants local(12);
        local.drop(name);
        VelnorGKCrypt g;
        log.clear();
        EXPECT_EQ(velnor_gkcrypt_init(&g, &log.log, 64, 3, handshake.data(), secret.data()), VELNOR_ERR_UNINITIALIZED)
            << name;
        EXPECT_EQ(g.key_buf, nullptr) << name;
        EXPECT_EQ(log.count(name), 1u) << name;
        EXPECT_EQ(log.count(local.path()), 1u) << name;
        velnor_gkcrypt_fini(&g);  // harmless after a failed init
    }
}

TEST(KeyState, ExtendsPositionsAcrossWraps) {
    struct Case {
        uint64_t prev;
        uint32_t request;
        uint64_t expected;
        const char *why;
    };
    const uint64_t hi1 = 1ull << 32;
    // The high half changes only when the low halves differ by more than 0x80000000. From
    // 4294967280 to 16 is a drop of 4294967264, so it goes up by one; the reverse takes it back
    // down, unless it is already 0.
    const Case cases[] = {
        {0, 5, 5, "small step forward"},
        {4294967280u, 16, hi1 | 16, "wrapped forward"},
        {hi1 | 16, 4294967280u, 4294967280u, "late packet from before the wrap"},
        {0, 4294967280u, 4294967280u, "high half does not go below 0"},
        {hi1 | 100, 100, hi1 | 100, "same position"},
        {hi1 | 100, 50, hi1 | 50, "small step back"},
        {0, 0x80000000u, 0x80000000u, "exactly half the range is not a wrap"},
        {0x80000000u, 0, 0, "exactly half the range back is not a wrap"},
        {0x80000001u, 0, hi1, "more than half back wraps forward"},
    };
    for (const Case &c : cases) {
        VelnorKeyState s;
        velnor_key_state_init(&s);
        EXPECT_EQ(s.prev, 0u);
        velnor_key_state_commit(&s, c.prev);
        // Asks without committing first, then repeats with commit: both must give the same answer
        // and only the second may move prev. A late packet moves prev backwards too, as in the
        // third case.
        EXPECT_EQ(velnor_key_state_request_pos(&s, c.request, false), c.expected) << c.why;
        EXPECT_EQ(s.prev, c.prev) << "no commit: " << c.why;
        EXPECT_EQ(velnor_key_state_request_pos(&s, c.request, true), c.expected) << c.why;
        EXPECT_EQ(s.prev, c.expected) << c.why;
    }
}

}  // namespace
