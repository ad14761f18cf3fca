/*
 * Turns outside text into checked values: a redirect address into its code and state, an HTTP
 * status and body into tokens, and a lookup body into the account id. The parsers return no value
 * for input they cannot use, while the token parser keeps that result for a refused grant and
 * throws RemoteError for other failures. Nothing is kept between calls, so they can run in any
 * order.
 */
#include "KxRemote/PSNAnswers.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "KxCore/BoundedJson.h"
#include "KxRemote/RegisteredConsole.h"
#include "KxRemote/RemoteError.h"

namespace kx::PSNAnswers {

namespace {

constexpr double kDefaultLifetime = 3600;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The -1 for a character that is no hex digit lets percentDecode check both halves of an escape
// before it combines them.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Characters an address may hold as they stand (RFC 3986), plus "%" for escapes.
bool addressChar(unsigned char c) {
    // The unsigned parameter matters: std::isalnum is undefined for negative values, which bytes
    // from 0x80 up become where char is signed.
    if (std::isalnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#': case '[': case ']':
        case '@': case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
        case ';': case '=': case '%':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%41" passes at i = 0 with size 3, while "%4" is
        // refused before text[i + 2] is read.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi << 4 | lo);
        i += 2;
    }
    return out;
}

std::string formEncode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned bytes keep c >> 4 within 0 to 15 as an index: 0xE9 becomes "%E9". A space becomes
    // "%20", not "+".
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<Redirect> parseRedirect(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    for (unsigned char c : text)
        if (!addressChar(c)) return std::nullopt;  // not an address
    const size_t question = text.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = text.substr(question + 1);
    // The fragment is cut off first, or it would end up in the last item's value. Without a "#",
    // find gives npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));

    std::optional<std::string> code, state;
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        // Items are split at "&" and "=" before they are decoded, so an escaped "%26" stays inside
        // its value. A malformed escape in any item refuses the whole address, even in an item
        // that is not used.
        const auto name = percentDecode(item.substr(0, eq));
        if (!name) return std::nullopt;
        std::optional<std::string> value;
        if (eq != std::string_view::npos) {
            value = percentDecode(item.substr(eq + 1));
            if (!value) return std::nullopt;
        }
        // The first "code" wins, even when it is empty: "code&code=x" stores "" and is refused
        // after the loop. A "state" without "=" is passed over, so a later one with a value can
        // still be taken.
        if (*name == "code" && !code) code = value.value_or("");
        if (*name == "state" && !state && value) state = value;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!code || code->empty()) return std::nullopt;
    return Redirect{std::move(*code), std::move(state)};
}

std::optional<PSNTokens> parseTokenAnswer(long status, std::string_view body, Instant now) {
    if (status == 400 || status == 401) return std::nullopt;
    const auto notAnswered = [&](long shown) {
        return RemoteError("PlayStation Network did not answer the sign-in request (HTTP " + std::to_string(shown) +
                           "). Try again in a moment.");
    };
    if (status != 200) throw notAnswered(status);
    const auto json = parseJson(body).value;
    // A 200 whose body is unusable is reported like any other failed answer, not as a refused
    // grant, which callers see as no value.
    if (json.is_discarded() || !json.is_object()) throw notAnswered(200);
    const auto access = json.find("access_token");
    const auto refresh = json.find("refresh_token");
    if (access == json.end() || !access->is_string() || refresh == json.end() || !refresh->is_string())
        throw notAnswered(200);
    double lifetime = kDefaultLifetime;
    if (const auto e = json.find("expires_in"); e != json.end() && e->is_number()) lifetime = e->get<double>();
    // An infinite or NaN lifetime would give an expiry that never arrives or that compares false
    // with every instant.
    if (!std::isfinite(lifetime)) lifetime = kDefaultLifetime;
    return PSNTokens{access->get<std::string>(), refresh->get<std::string>(), now + lifetime};
}

std::optional<std::string> parseAccountID(std::string_view body) {
    const auto json = parseJson(body).value;
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto id = json.find("user_id");
    if (id == json.end() || !id->is_string()) return std::nullopt;
    std::string_view digits = id->get_ref<const std::string &>();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161, a digit 5 gives
        // the largest 64-bit number and passes, while 6 lowers the limit to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    uint8_t bytes[8];
    // Shifting fixes the byte order whatever the machine's own is: id 258 gives 02 01 and six zero
    // bytes, "AgEAAAAAAAA=" in Base64.
    for (int i = 0; i < 8; i++) bytes[i] = uint8_t(value >> (8 * i));
    return base64Encode(bytes, sizeof bytes);
}

}  // namespace kx::PSNAnswers
