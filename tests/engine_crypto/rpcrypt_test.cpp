// Session and registration key derivation, the payload cipher and the libcrypto wrappers,
// each checked against an independent computation.
#include "velnor/rpcrypt.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "velnor/cryptoutil.h"

namespace {

// ---- Reference derivations, written straight from the formulas ----

struct RefKeys {
    Bytes bright, ambassador;
};

// Callers pass the nonce as n and the morning key as m. 800 and 900 use constants only, while the
// rest also look up table rows. Any other number below 1000000 would fall through to the PS4
// formula, so this routine cannot be used to predict errors for unknown targets.
RefKeys ref_session(uint32_t target, const Bytes &n, const Bytes &m) {
    RefKeys k{Bytes(16), Bytes(16)};
    if (target == 800 || target == 900) {
        const Bytes c1 = GeneratedConstants::bytes("session_pre10_xor_ambassador");
        const Bytes c2 = GeneratedConstants::bytes("session_pre10_xor_bright");
        const Bytes a = GeneratedConstants::bytes("session_pre10_add_ambassador");
        const Bytes b = GeneratedConstants::bytes("session_pre10_add_bright");
        for (int i = 0; i < 16; i++) {
            // The bytes are promoted to int, so a difference can be negative; the mask brings it
            // back into a byte before the XOR. 5 - 9 = -4 becomes 252.
            k.ambassador[i] = uint8_t(((n[i] - a[i]) & 0xff) ^ c1[i]);
            k.bright[i] = uint8_t(n[i] ^ ((m[i] + b[i]) & 0xff) ^ c2[i]);
        }
        return k;
    }
    const bool ps5 = target >= 1000000;
    const Bytes ka = GeneratedConstants::bytes(ps5 ? "keys_a_ps5" : "keys_a_ps4");
    const Bytes kb = GeneratedConstants::bytes(ps5 ? "keys_b_ps5" : "keys_b_ps4");
    const Bytes a = GeneratedConstants::bytes(ps5 ? "session_ps5_add_ambassador" : "session_ps4_add_ambassador");
    const Bytes b = GeneratedConstants::bytes(ps5 ? "session_ps5_add_bright" : "session_ps4_add_bright");
    // The top five bits choose one of 32 rows, each 112 bytes apart, and only the first 16 bytes
    // of a row are used. n[0] = 17 gives row 2 at offset 224. The two tables are indexed by
    // different nonce bytes, so their rows vary independently.
    const size_t rowA = size_t(n[0] >> 3) * 112, rowB = size_t(n[7] >> 3) * 112;
    for (int i = 0; i < 16; i++) {
        const int A = ka[rowA + i], B = kb[rowB + i];
        if (ps5) {
            // PS5 subtracts for the ambassador where PS4 adds.
            k.ambassador[i] = uint8_t(((n[i] - a[i]) & 0xff) ^ A);
            k.bright[i] = uint8_t(((m[i] + b[i]) & 0xff) ^ n[i] ^ B);
        } else {
            k.ambassador[i] = uint8_t(((n[i] + a[i]) & 0xff) ^ A);
            // PS4 applies the table byte before the addition and PS5 after it, and the two orders
            // are not interchangeable. With B, m and b all 1, this gives (1 ^ 1) + 1 = 1, while
            // adding first gives (1 + 1) ^ 1 = 3, before n is mixed in.
            k.bright[i] = uint8_t((((B ^ m[i]) + b[i]) & 0xff) ^ n[i]);
        }
    }
    return k;
}

Bytes ref_regist_column(bool ps5, const char *ps4_name, const char *ps5_name, size_t column) {
    const Bytes t = GeneratedConstants::bytes(ps5 ? ps5_name : ps4_name);
    Bytes out(16);
    // The table is read as 16 rows of 32 bytes, and a key is one column of it: for column 3, byte
    // 2 comes from offset 2 * 32 + 3 = 67. Columns above 31 would run into the next row.
    for (size_t i = 0; i < 16; i++) out[i] = t[i * 32 + column];
    return out;
}

Bytes ref_hmac_key(uint32_t target) {
    if (target == 800 || target == 900) return GeneratedConstants::bytes("hmac_key_ps4_pre10");
    // Matches one exact target and not the whole PS5 range: 1000000 takes its tables from the PS5
    // set but falls through to the PS4 HMAC key.
    if (target == 1000100) return GeneratedConstants::bytes("hmac_key_ps5");
    return GeneratedConstants::bytes("hmac_key_ps4");
}

// The payload cipher through the openssl tool: IV from `openssl dgst -mac HMAC`, then `openssl enc`.
Bytes ref_payload(uint32_t target, const Bytes &bright, const Bytes &ambassador, uint64_t counter, const Bytes &in,
                  bool encrypt) {
    // The HMAC input is 24 bytes: the ambassador followed by the counter, most significant byte
    // first. Only the first half of the digest becomes the IV, so each counter value gets its own
    // IV under the same key.
    Bytes hmac_in = ambassador;
    for (int i = 7; i >= 0; i--) hmac_in.push_back(uint8_t(counter >> (8 * i)));
    const Bytes digest = openssl_hmac_sha256(ref_hmac_key(target), hmac_in);
    const Bytes iv(digest.begin(), digest.begin() + 16);
    // CFB feeds ciphertext back in both directions, so decryption is a separate mode and not a
    // second encryption. It works on partial blocks, and the output is as long as the input.
    auto out = openssl_cli(std::string("enc ") + (encrypt ? "-e" : "-d") + " -aes-128-cfb -nopad -K " +
                               to_hex(bright) + " -iv " + to_hex(iv),
                           in);
    EXPECT_TRUE(out.has_value());
    return out.value_or(Bytes{});
}

Bytes bytes_of(const uint8_t *p, size_t n = 16) { return Bytes(p, p + n); }

class RPCryptTest : public ::testing::Test {
protected:
    // Library and references work from the same generated values, so these tests check formulas
    // and table indexing, not the contents of any constant.
    GeneratedConstants constants{7};
};

// ---- Primitive vectors ----

TEST(CryptoPrimitives, PublishedVectors) {
    // One layout serves the ECB, CFB and HMAC vectors. Apart from the label, all fields are hex
    // strings, and iv stays empty where the primitive takes none.
    struct Case {
        const char *what, *key, *iv, *in, *out;
    };
    // FIPS-197 C.1 and SP 800-38A F.1.1 (ECB), SP 800-38A F.3.13 (CFB128 encrypt).
    const Case ecb[] = {
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"SP 800-38A F.1.1", "2b7e151628aed2a6abf7158809cf4f3c", "",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"},
    };
    for (const Case &c : ecb) {
        const Bytes key = hex_bytes(c.key), in = hex_bytes(c.in);
        Bytes out(in.size());
        // The second vector has two blocks, so it also shows that a single call handles several
        // blocks and encrypts each on its own.
        ASSERT_EQ(velnor_aes128_ecb_encrypt(key.data(), in.data(), out.data(), in.size()), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(to_hex(out), c.out) << c.what;
    }
    const Case cfb = {"SP 800-38A F.3.13", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
                      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
                      "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"};
    const Bytes key = hex_bytes(cfb.key), iv = hex_bytes(cfb.iv), in = hex_bytes(cfb.in);
    Bytes out(in.size()), back(in.size());
    ASSERT_EQ(velnor_aes128_cfb128(key.data(), iv.data(), in.data(), out.data(), in.size(), true), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(out), cfb.out);
    // The last argument selects the direction; here the ciphertext just produced must decrypt to
    // the original input.
    ASSERT_EQ(velnor_aes128_cfb128(key.data(), iv.data(), out.data(), back.data(), out.size(), false),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(back, in);
    // A partial last block (CFB needs no padding).
    Bytes odd(in.begin(), in.begin() + 21), odd_out(21);
    ASSERT_EQ(velnor_aes128_cfb128(key.data(), iv.data(), odd.data(), odd_out.data(), 21, true), VELNOR_ERR_SUCCESS);
    // In CFB a ciphertext byte does not depend on later input, so 21 bytes must encrypt to the
    // first 21 bytes of the full vector, which are 42 hex digits. That is one whole block and 5
    // bytes of the next.
    EXPECT_EQ(to_hex(odd_out), std::string(cfb.out).substr(0, 42));

    // RFC 4231 test cases 1, 2 and 6 (key longer than a block: 131 bytes of 0xaa).
    static const std::string long_key(262, 'a');
    // The third row keeps a pointer into long_key, so that string has to outlive the array. Its
    // 262 hex digits decode to 131 bytes, more than the 64-byte SHA-256 block, and HMAC hashes
    // such a key before using it.
    const Case hmac[] = {
        {"RFC 4231 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 2", "4a656665", "", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 6", long_key.c_str(), "",
         "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case &c : hmac) {
        const Bytes k = hex_bytes(c.key), d = hex_bytes(c.in);
        uint8_t mac[32];
        ASSERT_EQ(velnor_hmac_sha256(k.data(), k.size(), d.data(), d.size(), mac), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(to_hex(mac, 32), c.out) << c.what;
    }
    uint8_t digest[32];
    // The length is 3, so the terminating null of the literal is not hashed.
    ASSERT_EQ(velnor_sha256(reinterpret_cast<const uint8_t *>("abc"), 3, digest), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoPrimitives, MatchOpensslTool) {
    // 1000 bytes are 62 whole blocks and 8 more, so the comparison with the tool also covers a
    // partial last block.
    const Bytes key = pattern(16, 3), iv = pattern(16, 99), data = pattern(1000, 5);
    Bytes out(data.size());
    ASSERT_EQ(velnor_aes128_cfb128(key.data(), iv.data(), data.data(), out.data(), data.size(), true),
              VELNOR_ERR_SUCCESS);
    // The tool returns an optional, and an empty one never equals the output, so a failed run
    // shows up as a mismatch.
    EXPECT_EQ(out, openssl_cli("enc -e -aes-128-cfb -nopad -K " + to_hex(key) + " -iv " + to_hex(iv), data));
    Bytes ecb_in = pattern(4096, 1), ecb_out(4096);
    ASSERT_EQ(velnor_aes128_ecb_encrypt(key.data(), ecb_in.data(), ecb_out.data(), 4096), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(ecb_out, openssl_cli("enc -e -aes-128-ecb -nopad -K " + to_hex(key), ecb_in));
    // ECB has no way to handle a partial block, so a size that is not a multiple of 16 is refused.
    EXPECT_EQ(velnor_aes128_ecb_encrypt(key.data(), ecb_in.data(), ecb_out.data(), 15), VELNOR_ERR_INVALID_DATA);
}

// ---- Session keys ----

TEST_F(RPCryptTest, SessionKeysMatchFormulasForEveryBranchAndRow) {
    // 800 and 900 share the formula without tables, 1000 covers the PS4 tables, and the last two
    // the PS5 tables.
    const uint32_t targets[] = {800, 900, 1000, 1000000, 1000100};
    const Bytes morning = pattern(16, 0x31);
    for (uint32_t target : targets) {
        // Every keys_a row through n[0] and every keys_b row through n[7], in different combinations.
        for (int row = 0; row < 32; row++) {
            Bytes nonce = pattern(16, uint8_t(row * 13));
            // The low three bits vary as well, to show that they do not affect the row: row 9
            // gives 73, and 73 >> 3 is 9 again. The largest value, for row 31, is 255 and still
            // fits the byte.
            nonce[0] = uint8_t(row * 8 + (row % 8));
            // Walks keys_b backwards while keys_a goes forwards, so swapping the two indices would
            // be noticed. Row 9 gives 22 * 8 + 7 = 183, which selects row 22.
            nonce[7] = uint8_t((31 - row) * 8 + 7);
            VelnorRPCrypt rp;
            ASSERT_EQ(velnor_rpcrypt_init_auth(&rp, VelnorTarget(target), nonce.data(), morning.data()),
                      VELNOR_ERR_SUCCESS);
            const RefKeys ref = ref_session(target, nonce, morning);
            EXPECT_EQ(bytes_of(rp.bright), ref.bright) << target << " row " << row;
            EXPECT_EQ(bytes_of(rp.ambassador), ref.ambassador) << target << " row " << row;
            EXPECT_EQ(rp.target, VelnorTarget(target));
            EXPECT_TRUE(rp.ready);
        }
    }
}

TEST_F(RPCryptTest, RowChangesAtMultiplesOfEight) {
    const Bytes morning = pattern(16, 9);
    Bytes n = pattern(16, 1);
    // The lambda changes the shared nonce, but it sets both varying bytes on every call, so no
    // result depends on an earlier one. In the returned pair, first is the ambassador and second
    // is bright.
    auto keys = [&](uint8_t n0, uint8_t n7) {
        n[0] = n0;
        n[7] = n7;
        VelnorRPCrypt rp;
        EXPECT_EQ(velnor_rpcrypt_init_auth(&rp, VELNOR_TARGET_PS5_1_0, n.data(), morning.data()), VELNOR_ERR_SUCCESS);
        return std::make_pair(bytes_of(rp.ambassador), bytes_of(rp.bright));
    };
    // n[0] 15 -> 16 crosses a row of keys_a: the ambassador changes beyond byte 0.
    auto a15 = keys(15, 0), a16 = keys(16, 0);
    // Byte 0 is left out because n[0] enters it directly and would change it without any change of
    // row. The check relies on the two neighbouring rows of the generated table differing
    // somewhere in bytes 1 to 15.
    EXPECT_NE(Bytes(a15.first.begin() + 1, a15.first.end()), Bytes(a16.first.begin() + 1, a16.first.end()));
    // bright does not use keys_a (its byte 0 takes n[0] itself).
    EXPECT_EQ(Bytes(a15.second.begin() + 1, a15.second.end()), Bytes(a16.second.begin() + 1, a16.second.end()));
    // n[0] 16 -> 17 stays in the row: only byte 0 of the ambassador changes.
    auto a17 = keys(17, 0);
    EXPECT_EQ(Bytes(a16.first.begin() + 1, a16.first.end()), Bytes(a17.first.begin() + 1, a17.first.end()));
    // n[7] 7 -> 8 crosses a row of keys_b.
    auto b7 = keys(0, 7), b8 = keys(0, 8);
    // Compares bytes 0 to 6 only, since n[7] is mixed straight into byte 7 of bright.
    EXPECT_NE(Bytes(b7.second.begin(), b7.second.begin() + 7), Bytes(b8.second.begin(), b8.second.begin() + 7));
    // Same inputs, same keys.
    EXPECT_EQ(keys(0, 7), b7);
}

TEST_F(RPCryptTest, UnknownTargetFailsAndLeavesNoUsableKeys) {
    const Bytes nonce = pattern(16, 1), morning = pattern(16, 2);
    struct Case {
        uint32_t target;
        const char *why;
    };
    const Case cases[] = {{0, "unknown PS4 version"}, {500, "below 8.0"}, {850, "between 8.0 and 9.0"},
                          {999, "just below 10.0"}};
    for (const Case &c : cases) {
        VelnorRPCrypt rp;
        // A successful init comes first so that the object holds real keys. Without it the checks
        // below could not tell cleared keys from keys that were never set.
        ASSERT_EQ(velnor_rpcrypt_init_auth(&rp, VELNOR_TARGET_PS5_1_0, nonce.data(), morning.data()),
                  VELNOR_ERR_SUCCESS);
        EXPECT_EQ(velnor_rpcrypt_init_auth(&rp, VelnorTarget(c.target), nonce.data(), morning.data()),
                  VELNOR_ERR_INVALID_DATA)
            << c.why;
        EXPECT_FALSE(rp.ready) << c.why;
        EXPECT_EQ(bytes_of(rp.bright), Bytes(16, 0)) << "stale keys kept: " << c.why;
        uint8_t buf[8] = {};
        // A failed init has to block the cipher itself; otherwise a caller who ignored the error
        // would encrypt under an all-zero key.
        EXPECT_EQ(velnor_rpcrypt_encrypt(&rp, 0, buf, buf, sizeof(buf)), VELNOR_ERR_UNINITIALIZED) << c.why;
        // Marker values: the direct derivation must reject the target before it writes to either
        // output.
        uint8_t b[16] = {1}, a[16] = {2};
        EXPECT_EQ(velnor_rpcrypt_bright_ambassador(VelnorTarget(c.target), b, a, nonce.data(), morning.data()),
                  VELNOR_ERR_INVALID_DATA);
        EXPECT_EQ(b[0], 1);  // outputs untouched
        EXPECT_EQ(a[0], 2);
    }
}

// ---- Registration keys and aeropause ----

TEST_F(RPCryptTest, RegistKeysAndAeropauseMatchFormulasForEveryColumn) {
    const Bytes amb = pattern(16, 0x55);
    // Four different bytes, so the test shows their order too: the most significant one goes into
    // byte 12 of the key and the least significant into byte 15.
    const uint32_t pin = 0x12345678;
    const Bytes custom = pattern(16, 0xa0), data1 = pattern(16, 0xb0), data2 = pattern(16, 0xc0);
    for (uint32_t target : {1000u, 1000000u, 1000100u}) {
        // The last two targets share the PS5 tables but use different HMAC keys, so for them only
        // the result of the internet route differs. Its inner encryption does not depend on the
        // column and is done once per target.
        const bool ps5 = target >= 1000000;
        // Independent inner encryption for the internet route: the openssl tool.
        const Bytes e = ref_payload(target, data1, data2, 0, custom, true);
        const Bytes add_ps = GeneratedConstants::bytes(ps5 ? "aeropause_ps5_add" : "aeropause_ps4_add");
        const Bytes add_psn = GeneratedConstants::bytes(ps5 ? "aeropause_psn_ps5_add" : "aeropause_psn_ps4_add");
        for (size_t column = 0; column < 32; column++) {
            // Each column is used twice: the one from the first table goes into bright, the one
            // from the second only into the aeropause values.
            const Bytes t0 = ref_regist_column(ps5, "ps4_keys_0", "ps5_keys_0", column);
            const Bytes t1 = ref_regist_column(ps5, "ps4_keys_1", "ps5_keys_1", column);
            Bytes bright = t0;
            bright[12] ^= 0x12, bright[13] ^= 0x34, bright[14] ^= 0x56, bright[15] ^= 0x78;

            VelnorRPCrypt rp;
            ASSERT_EQ(velnor_rpcrypt_init_regist(&rp, VelnorTarget(target), amb.data(), column, pin),
                      VELNOR_ERR_SUCCESS);
            EXPECT_EQ(bytes_of(rp.bright), bright) << target << " column " << column;
            EXPECT_EQ(bytes_of(rp.ambassador), amb);

            // Reuses the object from the PIN route on purpose, so bright must be fully replaced.
            // Here the column is masked with the encrypted 16-byte value in all positions, not
            // just the last four.
            ASSERT_EQ(velnor_rpcrypt_init_regist_psn(&rp, VelnorTarget(target), amb.data(), column, custom.data(),
                                                     data1.data(), data2.data()),
                      VELNOR_ERR_SUCCESS);
            Bytes psn(16);
            for (int i = 0; i < 16; i++) psn[i] = t0[i] ^ e[i];
            EXPECT_EQ(bytes_of(rp.bright), psn) << target << " column " << column;

            uint8_t out[16];
            ASSERT_EQ(velnor_rpcrypt_aeropause(VelnorTarget(target), column, out, amb.data()), VELNOR_ERR_SUCCESS);
            Bytes ref(16);
            // XOR first, then add. The internet variant below adds first and then applies the XOR,
            // with an add table of its own, so the two cannot share one formula.
            for (int i = 0; i < 16; i++) ref[i] = uint8_t(((t1[i] ^ amb[i]) + add_ps[i]) & 0xff);
            EXPECT_EQ(bytes_of(out), ref) << target << " column " << column;

            ASSERT_EQ(velnor_rpcrypt_aeropause_psn(VelnorTarget(target), column, out, amb.data()), VELNOR_ERR_SUCCESS);
            for (int i = 0; i < 16; i++) ref[i] = uint8_t(((amb[i] + add_psn[i]) & 0xff) ^ t1[i]);
            EXPECT_EQ(bytes_of(out), ref) << target << " column " << column;
        }
    }
}

TEST_F(RPCryptTest, Pre10RegistAndAeropause) {
    const Bytes amb = pattern(16, 0x77);
    VelnorRPCrypt rp;
    ASSERT_EQ(velnor_rpcrypt_init_regist_ps4_pre10(&rp, amb.data(), 0xa1b2c3d4), VELNOR_ERR_SUCCESS);
    Bytes key = GeneratedConstants::bytes("regist_aes_key");
    // The PIN goes into the first four bytes here, while the newer targets put it into the last
    // four.
    key[0] ^= 0xa1, key[1] ^= 0xb2, key[2] ^= 0xc3, key[3] ^= 0xd4;
    EXPECT_EQ(bytes_of(rp.bright), key);
    EXPECT_EQ(bytes_of(rp.ambassador), amb);
    // This init takes no target, yet the cipher needs one to choose its HMAC key, so it records
    // 9.0 itself.
    EXPECT_EQ(rp.target, VELNOR_TARGET_PS4_9_0);

    const Bytes c3 = GeneratedConstants::bytes("aeropause_pre10_xor");
    const Bytes a = GeneratedConstants::bytes("aeropause_pre10_add");
    uint8_t out[16];
    ASSERT_EQ(velnor_rpcrypt_aeropause_ps4_pre10(out, amb.data()), VELNOR_ERR_SUCCESS);
    Bytes ref(16);
    // Stops before the last byte, which swaps the two steps: bytes 0 to 14 subtract and then XOR,
    // byte 15 does the XOR first. With amb = 5, a = 3 and c3 = 1 the first order gives 2 ^ 1 = 3,
    // the second 4 - 3 = 1.
    for (int i = 0; i < 15; i++) ref[i] = uint8_t(((amb[i] - a[i]) & 0xff) ^ c3[i]);
    ref[15] = uint8_t(((amb[15] ^ c3[15]) - a[15]) & 0xff);
    EXPECT_EQ(bytes_of(out), ref);
}

TEST_F(RPCryptTest, RegistArgumentsOutOfRange) {
    const Bytes amb = pattern(16, 1), x = pattern(16, 2);
    uint8_t out[16];
    struct Case {
        uint32_t target;
        size_t column;
        const char *why;
    };
    // Each row has a single bad argument, so a rejection can only come from that one. Valid
    // columns are 0 to 31.
    const Case cases[] = {{1000, 32, "column past the table"},
                          {900, 0, "target below 10.0"},
                          {0, 5, "unknown PS4"},
                          {1000100, 1000, "column far past the table"}};
    for (const Case &c : cases) {
        VelnorRPCrypt rp;
        // The same row goes through all four functions that take a column, since each has to
        // refuse it by itself.
        EXPECT_EQ(velnor_rpcrypt_init_regist(&rp, VelnorTarget(c.target), amb.data(), c.column, 1234),
                  VELNOR_ERR_INVALID_DATA)
            << c.why;
        EXPECT_FALSE(rp.ready);
        EXPECT_EQ(velnor_rpcrypt_init_regist_psn(&rp, VelnorTarget(c.target), amb.data(), c.column, x.data(),
                                                 x.data(), x.data()),
                  VELNOR_ERR_INVALID_DATA)
            << c.why;
        EXPECT_EQ(velnor_rpcrypt_aeropause(VelnorTarget(c.target), c.column, out, amb.data()), VELNOR_ERR_INVALID_DATA)
            << c.why;
        EXPECT_EQ(velnor_rpcrypt_aeropause_psn(VelnorTarget(c.target), c.column, out, amb.data()),
                  VELNOR_ERR_INVALID_DATA)
            << c.why;
    }
    VelnorRPCrypt rp;
    // The other side of the limit: the last column is accepted, and so is a PIN of 0.
    EXPECT_EQ(velnor_rpcrypt_init_regist(&rp, VELNOR_TARGET_PS4_10_0, amb.data(), 31, 0), VELNOR_ERR_SUCCESS);
}

// ---- Payload cipher ----

TEST_F(RPCryptTest, PayloadCipherMatchesOpensslToolForEveryKeyChoice) {
    struct Case {
        uint32_t target;
        uint64_t counter;
        size_t size;
        const char *why;
    };
    // The sizes cover a whole block, a single byte and several lengths with a partial last block.
    // The counter in the third row has eight different bytes, so a wrong byte order would change
    // the IV.
    const Case cases[] = {
        {800, 0, 16, "8.0 uses the pre-10 IV key"},
        {900, 1, 33, "9.0 uses the pre-10 IV key"},
        {1000, 0x0102030405060708ull, 100, "10.0 uses the PS4 IV key; counter is big-endian"},
        {1000000, 7, 1, "unknown PS5 uses the PS4 IV key"},
        {1000100, 7, 257, "PS5 1.0 uses the PS5 IV key"},
    };
    for (const Case &c : cases) {
        VelnorRPCrypt rp;
        // The cast keeps only the low byte of the target, 32 for 800. It just varies the nonce
        // between rows.
        const Bytes nonce = pattern(16, uint8_t(c.target)), morning = pattern(16, 3);
        ASSERT_EQ(velnor_rpcrypt_init_auth(&rp, VelnorTarget(c.target), nonce.data(), morning.data()),
                  VELNOR_ERR_SUCCESS);
        const Bytes plain = pattern(c.size, 11);
        Bytes enc(c.size);
        ASSERT_EQ(velnor_rpcrypt_encrypt(&rp, c.counter, plain.data(), enc.data(), c.size), VELNOR_ERR_SUCCESS);
        // The reference takes the keys from rp, not from its own derivation, so a failure here
        // points at the IV or the cipher and not at the session keys.
        EXPECT_EQ(enc, ref_payload(c.target, bytes_of(rp.bright), bytes_of(rp.ambassador), c.counter, plain, true))
            << c.why;
        Bytes dec = enc;  // in place
        // Input and output are the same buffer. CFB decryption needs each ciphertext block again
        // for the next one, so the implementation must not lose it when it overwrites the data.
        ASSERT_EQ(velnor_rpcrypt_decrypt(&rp, c.counter, dec.data(), dec.data(), dec.size()), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(dec, plain) << c.why;
    }
}

TEST_F(RPCryptTest, CountersGiveDifferentStreamsAndEmptyPayloadsPass) {
    VelnorRPCrypt rp;
    const Bytes nonce = pattern(16, 1), morning = pattern(16, 2);
    ASSERT_EQ(velnor_rpcrypt_init_auth(&rp, VELNOR_TARGET_PS4_10_0, nonce.data(), morning.data()), VELNOR_ERR_SUCCESS);
    // Encrypting zeros shows the cipher's output on its own, so any difference between the two
    // results comes from the counter.
    const Bytes zero(32, 0);
    Bytes s0(32), s1(32);
    ASSERT_EQ(velnor_rpcrypt_encrypt(&rp, 0, zero.data(), s0.data(), 32), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_rpcrypt_encrypt(&rp, 1, zero.data(), s1.data(), 32), VELNOR_ERR_SUCCESS);
    // Holds for these inputs only. With other keys or another nonce the first bytes could be
    // equal, about one time in 256, while the full comparison below would still pass.
    EXPECT_NE(s0[0], s1[0]);  // this pair differs from the first byte on
    EXPECT_NE(s0, s1);
    // Null pointers are allowed when the size is 0.
    EXPECT_EQ(velnor_rpcrypt_encrypt(&rp, 5, nullptr, nullptr, 0), VELNOR_ERR_SUCCESS);
}

// ---- Missing constants ----

TEST(RPCryptConstants, MissingValueFailsWithTheLoadersMessage) {
    // A local object and not the fixture's, because this test removes values from it.
    GeneratedConstants constants(3);
    constants.drop("hmac_key_ps5");
    const Bytes nonce = pattern(16, 1), morning = pattern(16, 2);
    VelnorRPCrypt rp;
    // The session formulas do not use the HMAC key, yet init already fails without it. The caller
    // learns of the problem here and not at the first encryption.
    EXPECT_EQ(velnor_rpcrypt_init_auth(&rp, VELNOR_TARGET_PS5_1_0, nonce.data(), morning.data()),
              VELNOR_ERR_UNINITIALIZED);
    EXPECT_FALSE(rp.ready);
    // The message must name both the missing value and the file, so that a user can tell what to
    // add and where.
    const std::string err = velnor_constants_last_error();
    EXPECT_NE(err.find("hmac_key_ps5"), std::string::npos) << err;
    EXPECT_NE(err.find(constants.path()), std::string::npos) << err;
    // Targets that do not need the value still work.
    EXPECT_EQ(velnor_rpcrypt_init_auth(&rp, VELNOR_TARGET_PS5_UNKNOWN, nonce.data(), morning.data()),
              VELNOR_ERR_SUCCESS);

    // Removed after other values have been used successfully, so the change must take effect
    // without a restart. This is the table the aeropause value takes its column from.
    constants.drop("ps5_keys_1");
    uint8_t out[16];
    EXPECT_EQ(velnor_rpcrypt_aeropause(VELNOR_TARGET_PS5_1_0, 0, out, nonce.data()), VELNOR_ERR_UNINITIALIZED);

    // Now the file itself is absent. The call must fail in the same way, and the message still
    // names the value that was asked for.
    velnor_constants_set_path(constants.dir() + "/absent.json");
    EXPECT_EQ(velnor_rpcrypt_init_regist_ps4_pre10(&rp, nonce.data(), 1), VELNOR_ERR_UNINITIALIZED);
    EXPECT_NE(velnor_constants_last_error().find("regist_aes_key"), std::string::npos);
}

}  // namespace
