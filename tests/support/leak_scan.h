// Looks for a secret in a text in the forms a leak takes: raw, percent-encoded and Base64 (at
// any of the three alignments it can have inside a longer encoded text).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxtest {

inline std::string base64Of(const std::string &bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = unsigned(uint8_t(bytes[i])) << 16 | unsigned(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (bytes.size() - i == 1) {
        const unsigned v = unsigned(uint8_t(bytes[i])) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = unsigned(uint8_t(bytes[i])) << 16 | unsigned(uint8_t(bytes[i + 1])) << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

inline std::string percentOf(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The forms to look for; each is long enough to mean the secret (secrets of 12+ characters).
inline std::vector<std::string> leakForms(const std::string &secret) {
    std::vector<std::string> forms{secret, percentOf(secret)};
    for (size_t shift = 0; shift < 3; shift++) {
        const std::string encoded = base64Of(std::string(shift, 'x') + secret);
        const size_t skip = (shift * 4 + 2) / 3 + 1;  // characters touched by the prefix
        if (encoded.size() > skip + 4) forms.push_back(encoded.substr(skip, encoded.size() - skip - 4));
    }
    return forms;
}

// "" when the text holds none of the secret's forms, else the form found.
inline std::string findLeak(const std::string &text, const std::string &secret) {
    for (const auto &form : leakForms(secret))
        if (!form.empty() && text.find(form) != std::string::npos) return form;
    return "";
}

inline std::string hexOf(const std::string &bytes, bool upper) {
    static const char lower[] = "0123456789abcdef", capital[] = "0123456789ABCDEF";
    const char *digits = upper ? capital : lower;
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// findLeak, and also hex in either case and Base64 of the Base64 text: the forms a key or a
// Base64 field of a protocol takes once more; "" when none, else which form.
inline std::string findLeakAnyForm(const std::string &text, const std::string &secret) {
    if (secret.empty()) return "";
    if (const std::string found = findLeak(text, secret); !found.empty()) return "raw, percent-encoded or Base64";
    for (bool upper : {false, true})
        if (text.find(hexOf(secret, upper)) != std::string::npos) return "hex";
    if (!findLeak(text, base64Of(secret)).empty()) return "double Base64";
    return "";
}

// The bytes of the engine's hex dumps in a session log ("[L] offset  xx xx ... ascii" lines,
// 16 bytes a line), each dump joined into one run and the runs separated by a line break, so
// that a secret split across two lines of a dump, or sent as hex text inside one, is found.
inline std::string hexDumpBytes(const std::string &log) {
    auto hexValue = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    std::string out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        start = end + 1;
        const size_t close = line.find("] ");
        if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
        const std::string row = line.substr(close + 2);
        if (row.size() < 7 + 48 || row[6] != ' ') continue;
        bool offset = false, other = false;
        for (size_t i = 0; i < 6; i++) {
            if (hexValue(row[i]) >= 0) offset = true;
            else if (row[i] != ' ' || offset) other = true;
        }
        if (!offset || other) continue;
        if (row.compare(0, 6, "     0") == 0 && !out.empty()) out += '\n';
        for (size_t i = 0; i < 16; i++) {
            const int hi = hexValue(row[7 + i * 3]), lo = hexValue(row[8 + i * 3]);
            if (hi < 0 || lo < 0) break;
            out += char(hi << 4 | lo);
        }
    }
    return out;
}

}  // namespace kxtest
