// Standard Base64 with "=" padding.
#include "velnor/base64.h"

#include <array>

namespace {
// Encodes bytes to padded text and decodes it back, carrying three bytes as four 6-bit symbols.
// Both directions write through a small bounds-checked helper and stop with an error once the
// output is full, leaving a partial result behind. The decoder looks characters up in a table
// built from the same alphabet at compile time.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;
constexpr int8_t kSkip = -2;
constexpr int8_t kPad = -3;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    // Zero is the value of 'A', so unused entries need a negative mark; the negative codes cannot
    // collide with the symbols 0 to 63.
    for (auto &v : table) v = kInvalid;
    for (int i = 0; i < 64; i++) table[uint8_t(kAlphabet[i])] = int8_t(i);
    table[uint8_t('\n')] = kSkip;
    table[uint8_t('=')] = kPad;
    return table;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();
}  // namespace

// Needs four characters per started group of three bytes plus the terminator: 4 bytes of data take
// 9.
VelnorErrorCode velnor_base64_encode(const uint8_t *data, size_t data_len, char *out, size_t out_size) {
    size_t pos = 0;
    auto put = [&](char c) {
        if (pos >= out_size) return false;
        out[pos++] = c;
        return true;
    };
    size_t i = 0;
    for (; i + 3 <= data_len; i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        if (!put(kAlphabet[v >> 18]) || !put(kAlphabet[(v >> 12) & 63]) || !put(kAlphabet[(v >> 6) & 63]) ||
            !put(kAlphabet[v & 63]))
            return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    const size_t rest = data_len - i;
    if (rest > 0) {
        // One or two bytes are left, padded with zero bits. 0x4D 0x61 gives the values 19, 22 and
        // 4, written as "TWE=".
        uint32_t v = uint32_t(data[i]) << 16;
        if (rest == 2) v |= uint32_t(data[i + 1]) << 8;
        if (!put(kAlphabet[v >> 18]) || !put(kAlphabet[(v >> 12) & 63]) ||
            !put(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=') || !put('='))
            return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    if (!put('\0')) return VELNOR_ERR_BUFFER_TOO_SMALL;
    return VELNOR_ERR_SUCCESS;
}

// inout_size brings in the capacity and takes back the byte count, but only on success; after an
// error it still holds the capacity.
VelnorErrorCode velnor_base64_decode(const char *text, size_t text_len, uint8_t *out, size_t *inout_size) {
    const size_t capacity = *inout_size;
    size_t written = 0;
    uint32_t group = 0;
    int have = 0;
    auto emit = [&](uint8_t b) {
        if (written >= capacity) return false;
        out[written++] = b;
        return true;
    };
    for (size_t i = 0; i < text_len; i++) {
        // The cast keeps characters above 127 from becoming negative indices where char is signed.
        const int8_t v = kDecode[uint8_t(text[i])];
        if (v == kSkip) continue;
        // Decoding ends at the first '='. The leftover symbols are handled after the loop, so text
        // without padding decodes too.
        if (v == kPad) break;
        if (v == kInvalid) return VELNOR_ERR_INVALID_DATA;
        group = group << 6 | uint32_t(v);
        if (++have == 4) {
            if (!emit(uint8_t(group >> 16)) || !emit(uint8_t(group >> 8)) || !emit(uint8_t(group)))
                return VELNOR_ERR_BUFFER_TOO_SMALL;
            group = 0;
            have = 0;
        }
    }
    // Two symbols hold 12 bits, of which the top 8 are data; three hold 18, of which 16 are. "TWE"
    // gives 79236: shifted by 10 that is 0x4D, by 2 and cut to a byte 0x61.
    if (have == 2) {
        if (!emit(uint8_t(group >> 4))) return VELNOR_ERR_BUFFER_TOO_SMALL;
    } else if (have == 3) {
        if (!emit(uint8_t(group >> 10)) || !emit(uint8_t(group >> 2))) return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    *inout_size = written;
    return VELNOR_ERR_SUCCESS;
}
