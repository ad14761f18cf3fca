// Looks for a secret in a text in the forms a leak takes: raw, percent-encoded and Base64 (at
// any of the three alignments it can have inside a longer encoded text).
#pragma once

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

}  // namespace kxtest
