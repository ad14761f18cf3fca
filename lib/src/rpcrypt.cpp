// Remote-play key derivation and payload cipher. Tables and constants are read from the
// protocol-constants file by each init, wiped from the stack after use and never logged.
#include "velnor/rpcrypt.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "velnor/constants.h"
#include "velnor/cryptoutil.h"

namespace {
constexpr size_t kKeySize = VELNOR_RPCRYPT_KEY_SIZE;
constexpr size_t kSessionRows = 32;
constexpr size_t kSessionRowSize = 112;  // of which the first 16 bytes are used
// The whole table is 32 * 112 = 3584 bytes. It is loaded in full even though a derivation copies
// 16 bytes of one row.
constexpr size_t kSessionTableSize = kSessionRows * kSessionRowSize;
constexpr size_t kRegistRows = 16;
constexpr size_t kRegistTableSize = kRegistRows * VELNOR_RPCRYPT_REGIST_COLUMNS;
constexpr size_t kPinBytes = 4;
constexpr size_t kPinOffset = kKeySize - kPinBytes;  // the PIN goes into bytes 12..15 of `bright`
constexpr size_t kCounterSize = 8;

using Key = std::array<uint8_t, kKeySize>;

// Holds secret bytes and wipes them when it goes out of scope.
template <size_t N>
struct Secret {
    // Left uninitialised on construction, so read it only after a load or a computation has filled
    // it. The destructor also runs on early error returns, which is why the functions below can
    // return from the middle of a load chain.
    std::array<uint8_t, N> bytes;
    ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
    uint8_t *data() { return bytes.data(); }
    uint8_t operator[](size_t i) const { return bytes[i]; }
};

VelnorErrorCode load(const char *name, uint8_t *out, size_t size) {
    // No log object reaches these functions: the loader's message goes to the console printer
    // and stays readable through velnor_constants_last_error().
    return velnor_constants_bytes(nullptr, name, out, size);
}

// Tests for two exact targets, not a range. Callers that get false still have to check the lower
// bound themselves before they use the newer tables.
bool target_is_pre10(VelnorTarget target) {
    return target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0;
}

const char *hmac_key_name(VelnorTarget target) {
    if (target_is_pre10(target)) return "hmac_key_ps4_pre10";
    if (target == VELNOR_TARGET_PS5_1_0) return "hmac_key_ps5";
    return "hmac_key_ps4";
}

void wipe(VelnorRPCrypt *rpcrypt) {
    // The explicit write after the cleanse states the rule the rest relies on: a wiped instance is
    // refused by crypt() until finish_init() succeeds.
    OPENSSL_cleanse(rpcrypt, sizeof(*rpcrypt));
    rpcrypt->ready = false;
}

// Loads the IV key of the target and marks the instance usable.
VelnorErrorCode finish_init(VelnorRPCrypt *rpcrypt, VelnorTarget target) {
    // Call this last, once bright and ambassador are in place, because success opens the instance
    // for use. A failed load wipes those keys too, so no half-built instance is left behind.
    rpcrypt->target = target;
    const VelnorErrorCode err = load(hmac_key_name(target), rpcrypt->hmac_key, kKeySize);
    if (err != VELNOR_ERR_SUCCESS) {
        wipe(rpcrypt);
        return err;
    }
    rpcrypt->ready = true;
    return VELNOR_ERR_SUCCESS;
}

// Row `row` (first 16 bytes) of a 32-row session table.
VelnorErrorCode load_session_row(const char *name, size_t row, uint8_t out[kKeySize]) {
    // The caller keeps row below 32, as there is no check here. Row 31 starts at 31 * 112 = 3472
    // and its 16 bytes end at 3488, inside the 3584-byte table.
    Secret<kSessionTableSize> table;
    const VelnorErrorCode err = load(name, table.data(), kSessionTableSize);
    if (err != VELNOR_ERR_SUCCESS) return err;
    memcpy(out, table.data() + row * kSessionRowSize, kKeySize);
    return VELNOR_ERR_SUCCESS;
}

// Column `column` of a 16x32 registration table: byte i at i * 32 + column.
VelnorErrorCode load_regist_column(bool ps5, const char *ps4_name, const char *ps5_name, size_t column,
                                   uint8_t out[kKeySize]) {
    Secret<kRegistTableSize> table;
    const VelnorErrorCode err = load(ps5 ? ps5_name : ps4_name, table.data(), kRegistTableSize);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // Walks down one column, so neighbouring output bytes lie 32 apart in the table. Column 5
    // gives out[0] = table[5], out[1] = table[37] and out[15] = table[485]. The column must be
    // below 32, which regist_args_valid() checks for the callers.
    for (size_t i = 0; i < kKeySize; i++) out[i] = table[i * VELNOR_RPCRYPT_REGIST_COLUMNS + column];
    return VELNOR_ERR_SUCCESS;
}

bool regist_args_valid(VelnorTarget target, size_t column) {
    // The column is unsigned, so one upper bound is enough: a negative value converted by a caller
    // arrives as a huge number and is refused.
    return target >= VELNOR_TARGET_PS4_10_0 && column < VELNOR_RPCRYPT_REGIST_COLUMNS;
}

VelnorErrorCode session_pre10(uint8_t bright[16], uint8_t ambassador[16], const uint8_t n[16], const uint8_t m[16]) {
    Secret<kKeySize> c1, c2, a, b;
    VelnorErrorCode err;
    // The chain stops at the first load that fails and keeps its code in err. This works because
    // the success code converts to false, so it has to stay zero.
    if ((err = load("session_pre10_xor_ambassador", c1.data(), kKeySize)) ||
        (err = load("session_pre10_xor_bright", c2.data(), kKeySize)) ||
        (err = load("session_pre10_add_ambassador", a.data(), kKeySize)) ||
        (err = load("session_pre10_add_bright", b.data(), kKeySize)))
        return err;
    for (size_t i = 0; i < kKeySize; i++) {
        // Byte arithmetic wraps modulo 256. With n = 0x05, a = 0x07 and c1 = 0x0F, the difference
        // is 0xFE and the result 0xF1.
        ambassador[i] = uint8_t(uint8_t(n[i] - a[i]) ^ c1[i]);
        // The sum wraps before the XORs. With m = 0xF0, b = 0x20, n = 0x01 and c2 = 0x03, the sum
        // 0x110 becomes 0x10 and the result is 0x12.
        bright[i] = uint8_t(n[i] ^ uint8_t(m[i] + b[i]) ^ c2[i]);
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode session_tables(bool ps5, uint8_t bright[16], uint8_t ambassador[16], const uint8_t n[16],
                               const uint8_t m[16]) {
    Secret<kKeySize> rowA, rowB, a, b;
    VelnorErrorCode err;
    // The top five bits of two bytes of n pick the rows: byte 0 for table a, byte 7 for table b.
    // Shifting by 3 maps 0..255 to 0..31, so the row is in range for any input; 0xA7, for example,
    // picks row 20.
    if ((err = load_session_row(ps5 ? "keys_a_ps5" : "keys_a_ps4", n[0] >> 3, rowA.data())) ||
        (err = load_session_row(ps5 ? "keys_b_ps5" : "keys_b_ps4", n[7] >> 3, rowB.data())) ||
        (err = load(ps5 ? "session_ps5_add_ambassador" : "session_ps4_add_ambassador", a.data(), kKeySize)) ||
        (err = load(ps5 ? "session_ps5_add_bright" : "session_ps4_add_bright", b.data(), kKeySize)))
        return err;
    for (size_t i = 0; i < kKeySize; i++) {
        // The two families mix the same inputs in a different order, and addition does not commute
        // with XOR, so the branches cannot be merged. With m = 0xF0, b = 0x02, n = 0x10 and rowB =
        // 0x0F, bright is 0xED on the PS5 branch and 0x11 on the other.
        if (ps5) {
            ambassador[i] = uint8_t(uint8_t(n[i] - a[i]) ^ rowA[i]);
            bright[i] = uint8_t(uint8_t(m[i] + b[i]) ^ n[i] ^ rowB[i]);
        } else {
            ambassador[i] = uint8_t(uint8_t(n[i] + a[i]) ^ rowA[i]);
            bright[i] = uint8_t(uint8_t((rowB[i] ^ m[i]) + b[i]) ^ n[i]);
        }
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode crypt(const VelnorRPCrypt *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out, size_t size,
                      bool encrypt) {
    // Refuses an instance that was never finished or was wiped after a failure, before any key
    // bytes are read.
    if (!rpcrypt->ready) return VELNOR_ERR_UNINITIALIZED;
    uint8_t hmac_in[kKeySize + kCounterSize];
    memcpy(hmac_in, rpcrypt->ambassador, kKeySize);
    // The counter is appended big-endian, whatever the host's byte order, making a 24-byte HMAC
    // input. Counter 0x0102 ends it with 01 02 after six zero bytes. Both ends must use the same
    // counter for a payload, since it decides the IV.
    for (size_t i = 0; i < kCounterSize; i++) hmac_in[kKeySize + i] = uint8_t(counter >> (56 - 8 * i));
    Secret<VELNOR_SHA256_SIZE> digest;
    if (velnor_hmac_sha256(rpcrypt->hmac_key, kKeySize, hmac_in, sizeof(hmac_in), digest.data()) != VELNOR_ERR_SUCCESS)
        return VELNOR_ERR_UNKNOWN;
    // The IV is the first 16 bytes of the digest.
    if (size == 0) return VELNOR_ERR_SUCCESS;
    // The output has the same length as the input, because CFB128 needs no padding. Failures of
    // the helper are reduced to one general code.
    return velnor_aes128_cfb128(rpcrypt->bright, digest.data(), in, out, size, encrypt) == VELNOR_ERR_SUCCESS
               ? VELNOR_ERR_SUCCESS
               : VELNOR_ERR_UNKNOWN;
}
}  // namespace

VelnorErrorCode velnor_rpcrypt_bright_ambassador(VelnorTarget target, uint8_t bright_out[16], uint8_t ambassador_out[16],
                                                 const uint8_t nonce[16], const uint8_t morning[16]) {
    // Results are built in temporaries and copied out at the end, so the caller's buffers stay
    // untouched on failure and may overlap the inputs.
    Secret<kKeySize> bright, ambassador;
    VelnorErrorCode err;
    if (target_is_pre10(target))
        err = session_pre10(bright.data(), ambassador.data(), nonce, morning);
    else if (target >= VELNOR_TARGET_PS4_10_0)
        err = session_tables(velnor_target_is_ps5(target), bright.data(), ambassador.data(), nonce, morning);
    else
        err = VELNOR_ERR_INVALID_DATA;  // no branch derives keys for this target
    if (err != VELNOR_ERR_SUCCESS) return err;
    memcpy(bright_out, bright.data(), kKeySize);
    memcpy(ambassador_out, ambassador.data(), kKeySize);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_rpcrypt_init_auth(VelnorRPCrypt *rpcrypt, VelnorTarget target, const uint8_t nonce[16],
                                         const uint8_t morning[16]) {
    // The instance is wiped before the inputs are read, so nonce and morning must not point into
    // it. Any earlier keys are gone even if this call fails.
    wipe(rpcrypt);
    const VelnorErrorCode err =
        velnor_rpcrypt_bright_ambassador(target, rpcrypt->bright, rpcrypt->ambassador, nonce, morning);
    if (err != VELNOR_ERR_SUCCESS) {
        wipe(rpcrypt);
        return err;
    }
    return finish_init(rpcrypt, target);
}

VelnorErrorCode velnor_rpcrypt_init_regist_ps4_pre10(VelnorRPCrypt *rpcrypt, const uint8_t ambassador[16],
                                                     uint32_t pin) {
    wipe(rpcrypt);
    const VelnorErrorCode err = load("regist_aes_key", rpcrypt->bright, kKeySize);
    if (err != VELNOR_ERR_SUCCESS) {
        wipe(rpcrypt);
        return err;
    }
    // Here the PIN is mixed big-endian into bytes 0..3, unlike velnor_rpcrypt_init_regist(), which
    // uses the last four. PIN 12345678 is 0x00BC614E, so the bytes XORed in are 00, BC, 61 and 4E.
    for (size_t i = 0; i < kPinBytes; i++) rpcrypt->bright[i] ^= uint8_t(pin >> (24 - 8 * i));
    memcpy(rpcrypt->ambassador, ambassador, kKeySize);
    // This entry point takes no target. Passing this one selects the pre10 HMAC key and is what
    // the instance records.
    return finish_init(rpcrypt, VELNOR_TARGET_PS4_9_0);
}

VelnorErrorCode velnor_rpcrypt_init_regist(VelnorRPCrypt *rpcrypt, VelnorTarget target, const uint8_t ambassador[16],
                                           size_t column, uint32_t pin) {
    wipe(rpcrypt);
    // The wipe comes first, so bad arguments also leave a previously usable instance unusable.
    if (!regist_args_valid(target, column)) return VELNOR_ERR_INVALID_DATA;
    const VelnorErrorCode err =
        load_regist_column(velnor_target_is_ps5(target), "ps4_keys_0", "ps5_keys_0", column, rpcrypt->bright);
    if (err != VELNOR_ERR_SUCCESS) {
        wipe(rpcrypt);
        return err;
    }
    // Bytes 0..11 stay as they came from the column; the PIN changes the last four, highest byte
    // first.
    for (size_t i = 0; i < kPinBytes; i++) rpcrypt->bright[kPinOffset + i] ^= uint8_t(pin >> (24 - 8 * i));
    memcpy(rpcrypt->ambassador, ambassador, kKeySize);
    return finish_init(rpcrypt, target);
}

VelnorErrorCode velnor_rpcrypt_init_regist_psn(VelnorRPCrypt *rpcrypt, VelnorTarget target,
                                               const uint8_t ambassador[16], size_t column,
                                               const uint8_t custom_data1[16], const uint8_t data1[16],
                                               const uint8_t data2[16]) {
    wipe(rpcrypt);
    if (!regist_args_valid(target, column)) return VELNOR_ERR_INVALID_DATA;
    // A second, short-lived cipher takes the PIN's place: keyed by data1, with data2 as its
    // ambassador and counter 0, it encrypts custom_data1. The 16-byte result is then XORed over
    // the whole column.
    VelnorRPCrypt inner;
    wipe(&inner);
    memcpy(inner.bright, data1, kKeySize);
    memcpy(inner.ambassador, data2, kKeySize);
    VelnorErrorCode err = finish_init(&inner, target);
    // No wipe is needed on this path: finish_init() has already wiped inner, and rpcrypt has held
    // no keys since the start.
    if (err != VELNOR_ERR_SUCCESS) return err;
    Secret<kKeySize> e;
    err = velnor_rpcrypt_encrypt(&inner, 0, custom_data1, e.data(), kKeySize);
    // Done before the result is checked, so inner's keys are cleared on both outcomes.
    wipe(&inner);
    if (err != VELNOR_ERR_SUCCESS) return VELNOR_ERR_UNKNOWN;
    err = load_regist_column(velnor_target_is_ps5(target), "ps4_keys_0", "ps5_keys_0", column, rpcrypt->bright);
    if (err != VELNOR_ERR_SUCCESS) {
        wipe(rpcrypt);
        return err;
    }
    for (size_t i = 0; i < kKeySize; i++) rpcrypt->bright[i] ^= e[i];
    memcpy(rpcrypt->ambassador, ambassador, kKeySize);
    return finish_init(rpcrypt, target);
}

VelnorErrorCode velnor_rpcrypt_aeropause_ps4_pre10(uint8_t out[16], const uint8_t ambassador[16]) {
    Secret<kKeySize> c3, a;
    VelnorErrorCode err;
    if ((err = load("aeropause_pre10_xor", c3.data(), kKeySize)) ||
        (err = load("aeropause_pre10_add", a.data(), kKeySize)))
        return err;
    // Stops after byte 14, because the last byte mixes in another order.
    for (size_t i = 0; i + 1 < kKeySize; i++) out[i] = uint8_t(uint8_t(ambassador[i] - a[i]) ^ c3[i]);
    // XOR first, then subtract. With ambassador = 0x10, c3 = 0xFF and a = 0x01 this gives 0xEE,
    // where the loop's order would give 0xF0.
    out[15] = uint8_t((ambassador[15] ^ c3[15]) - a[15]);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_rpcrypt_aeropause(VelnorTarget target, size_t column, uint8_t out[16],
                                         const uint8_t ambassador[16]) {
    if (!regist_args_valid(target, column)) return VELNOR_ERR_INVALID_DATA;
    const bool ps5 = velnor_target_is_ps5(target);
    Secret<kKeySize> k, a;
    VelnorErrorCode err;
    if ((err = load_regist_column(ps5, "ps4_keys_1", "ps5_keys_1", column, k.data())) ||
        (err = load(ps5 ? "aeropause_ps5_add" : "aeropause_ps4_add", a.data(), kKeySize)))
        return err;
    // Uses the `_1` tables, while registration keys come from the `_0` tables at a column of the
    // same range. The XOR comes before the wrapping addition: k = 0xF0, ambassador = 0x0F and a =
    // 0x01 give 0x00.
    for (size_t i = 0; i < kKeySize; i++) out[i] = uint8_t((k[i] ^ ambassador[i]) + a[i]);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_rpcrypt_aeropause_psn(VelnorTarget target, size_t column, uint8_t out[16],
                                             const uint8_t ambassador[16]) {
    if (!regist_args_valid(target, column)) return VELNOR_ERR_INVALID_DATA;
    const bool ps5 = velnor_target_is_ps5(target);
    Secret<kKeySize> k, a;
    VelnorErrorCode err;
    if ((err = load_regist_column(ps5, "ps4_keys_1", "ps5_keys_1", column, k.data())) ||
        (err = load(ps5 ? "aeropause_psn_ps5_add" : "aeropause_psn_ps4_add", a.data(), kKeySize)))
        return err;
    // The addition comes first here, so the inputs that give 0x00 in velnor_rpcrypt_aeropause()
    // give 0xE0, even before the different add constant is counted.
    for (size_t i = 0; i < kKeySize; i++) out[i] = uint8_t(uint8_t(ambassador[i] + a[i]) ^ k[i]);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_rpcrypt_encrypt(const VelnorRPCrypt *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out,
                                       size_t size) {
    // The instance is const and keeps no position, so the caller has to supply and advance the
    // counter.
    return crypt(rpcrypt, counter, in, out, size, true);
}

VelnorErrorCode velnor_rpcrypt_decrypt(const VelnorRPCrypt *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out,
                                       size_t size) {
    return crypt(rpcrypt, counter, in, out, size, false);
}
