/*
 * Turns raw bytes into valid UTF-8 and reduces typed codes to ASCII digits. Both public functions
 * walk their input with the strict decoder decodeOne, but treat its failures differently:
 * textFromBytes writes a replacement character, asciiDigits drops the bytes. The number tables
 * serve asciiDigits alone, which uses them to reject a code instead of silently losing a digit.
 */
#include "KxRemote/Text.h"

#include <cstdint>
#include <cstring>

namespace kx {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 for an invalid one.
size_t decodeOne(std::string_view s, size_t i, char32_t *out) {
    // Bytes are read as unsigned because char may be signed, which would upset the comparisons
    // below. The caller must pass `i` below the size.
    const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
    const uint8_t c = b(0);
    if (c < 0x80) {
        *out = c;
        return 1;
    }
    size_t n;
    char32_t cp, min;
    // The lead byte gives the length `n` and the top bits of the code point; `min` is the smallest
    // value that needs that length.
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must precede the loop, which reads up to `n` bytes without a bounds check.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = cp << 6 | (b(k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past Unicode's end and
    // surrogates. `*out` is written only on success.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return n;
}

// The inverse of decodeOne, without its checks, so `cp` must already be a valid code point. U+FFFD
// becomes EF BF BD.
void append(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The zero of every run of ten decimal digits outside ASCII (general category Nd).
constexpr char32_t kDecimalZeros[] = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,
    0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,
    0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
    0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60,
    0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Both ends are inclusive.
struct Range {
    char32_t first, last;
};
// Other characters that are numbers: superscripts, fractions, Roman numerals, circled and
// mathematical digits, ideographic numbers.
constexpr Range kOtherNumbers[] = {
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x00BC, 0x00BE},   {0x09F4, 0x09F9},   {0x0BF0, 0x0BF2},
    {0x0F2A, 0x0F33},   {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17F0, 0x17F9},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},
    {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0x10107, 0x10133}, {0x1D7CE, 0x1D7FF}, {0x1F100, 0x1F10C},
};

// A decimal run covers its zero and the nine after it: 0x0663 lies in the run from 0x0660, while
// 0x066A is outside.
bool isNonAsciiNumber(char32_t cp) {
    for (char32_t zero : kDecimalZeros)
        if (cp >= zero && cp < zero + 10) return true;
    for (const Range &r : kOtherNumbers)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

}  // namespace

std::string textFromBytes(const char *bytes, size_t size) {
    if (!bytes) return {};
    // The search for NUL stops at `size`, so the buffer needs no terminator.
    const std::string_view s(bytes, strnlen(bytes, size));
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t n = decodeOne(s, i, &cp);
        if (n == 0) {
            append(out, kReplacement);
            // Stepping past the bad byte guarantees progress. With E2 82 41, E2 fails, 82 is
            // skipped below, and the output is one U+FFFD followed by "A".
            i++;
            // One replacement per broken sequence: skip its continuation bytes.
            while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) i++;
        } else {
            append(out, cp);
            i += n;
        }
    }
    return out;
}

// "12-34 5" gives "12345", and input without digits gives an empty string, not an absent one. The
// number of digits is left to the caller.
std::optional<std::string> asciiDigits(std::string_view typed) {
    std::string digits;
    for (size_t i = 0; i < typed.size();) {
        char32_t cp;
        size_t n = decodeOne(typed, i, &cp);
        if (n == 0) {
            i++;  // not text at all: not a digit either
            continue;
        }
        i += n;
        // ASCII digits are taken first. A number of another script, such as fullwidth U+FF11,
        // discards everything collected so far.
        if (cp >= '0' && cp <= '9')
            digits += char(cp);
        else if (isNonAsciiNumber(cp))
            return std::nullopt;
    }
    return digits;
}

}  // namespace kx
