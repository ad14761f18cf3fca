/*
 * Converts paired-console records to and from JSON and holds the Base64 code used for their keys
 * and for account ids. Reading runs through small helpers, each adding one check: member finds the
 * key, text requires a string, bytes requires strict Base64. The first failure throws DecodeError,
 * so no partly filled record is returned.
 */
#include "KxRemote/RegisteredConsole.h"

#include <array>
#include <cstdio>

namespace kx {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet at compile time. Bytes outside the alphabet, "=" among them, stay at -1, which
// the decoder takes as a refusal. The index is cast to unsigned because a plain char may be
// negative.
constexpr std::array<int8_t, 256> makeReverse()
{
    std::array<int8_t, 256> table{};
    for (auto &v : table)
        v = -1;
    for (int i = 0; i < 64; i++)
        table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr std::array<int8_t, 256> kReverse = makeReverse();

template <typename Json>
const Json &member(const Json &j, const char *key)
{
    // Checked before find so that an array or a plain value gets its own message instead of one
    // about a missing key.
    if (!j.is_object())
        throw RegisteredConsole::DecodeError("a registered console must be a JSON object");
    auto it = j.find(key);
    if (it == j.end())
        throw RegisteredConsole::DecodeError(std::string("missing key \"") + key + "\"");
    return *it;
}

template <typename Json>
std::string text(const Json &j, const char *key)
{
    const Json &v = member(j, key);
    if (!v.is_string())
        throw RegisteredConsole::DecodeError(std::string("\"") + key + "\" must be text");
    return v.template get<std::string>();
}

template <typename Json>
std::vector<uint8_t> bytes(const Json &j, const char *key)
{
    auto decoded = base64DecodeStrict(text(j, key));
    if (!decoded)
        throw RegisteredConsole::DecodeError(std::string("\"") + key + "\" must be Base64 text");
    return *decoded;
}

// A template so that both JSON types share one set of rules. Fields are read in this order, so a
// record with several faults reports the first.
template <typename Json>
RegisteredConsole decode(const Json &j)
{
    RegisteredConsole c;
    c.nickname = text(j, "nickname");
    c.address = text(j, "address");
    const Json &ps5 = member(j, "isPS5");
    if (!ps5.is_boolean())
        throw RegisteredConsole::DecodeError("\"isPS5\" must be true or false");
    c.isPS5 = ps5.template get<bool>();
    c.mac = text(j, "mac");
    c.registKey = bytes(j, "registKey");
    c.morning = bytes(j, "morning");
    return c;
}

}  // namespace

std::string base64Encode(const uint8_t *data, size_t size)
{
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Three bytes form a 24-bit group, cut into four 6-bit letters; absent bytes count as zero
        // and their letters become "=". For 4D 61 the group is 0x4D6100 and the text "TWE="; 4D
        // alone gives "TQ==".
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < size)
            v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size)
            v |= data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[v & 63] : '=';
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64DecodeStrict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Counts the "=" at the end, two at most. Empty text has none and decodes to an empty vector,
    // not to an absent value.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=')
        pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t v = 0;
        for (size_t k = 0; k < 4; k++) {
            const char c = text[i + k];
            int8_t d;
            // "=" counts as zero bits only in the padded places of the last group; anywhere else
            // the table gives -1 and the text is refused.
            if (c == '=' && last && k >= 4 - pad)
                d = 0;
            else
                d = kReverse[static_cast<uint8_t>(c)];
            if (d < 0)
                return std::nullopt;
            v = v << 6 | uint32_t(d);
        }
        out.push_back(uint8_t(v >> 16));
        // Padding drops the bytes it stands for: "TWE=" has pad 1 and yields 4D 61, while pad 2
        // leaves one byte.
        if (!last || pad < 2)
            out.push_back(uint8_t(v >> 8));
        if (!last || pad < 1)
            out.push_back(uint8_t(v));
    }
    return out;
}

nlohmann::ordered_json RegisteredConsole::toJSON() const
{
    // The ordered type keeps the keys in the order they are added here, where plain nlohmann::json
    // would sort them.
    nlohmann::ordered_json j;
    j["nickname"] = nickname;
    j["address"] = address;
    j["isPS5"] = isPS5;
    j["mac"] = mac;
    j["registKey"] = base64Encode(registKey);
    j["morning"] = base64Encode(morning);
    return j;
}

RegisteredConsole RegisteredConsole::fromJSON(const nlohmann::json &j) { return decode(j); }
RegisteredConsole RegisteredConsole::fromJSON(const nlohmann::ordered_json &j) { return decode(j); }

std::string RegisteredConsole::macText(const uint8_t mac[6])
{
    // Twelve hex digits, five colons and the terminating zero make 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

}  // namespace kx
