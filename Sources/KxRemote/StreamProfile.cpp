/*
 * Converts a stream profile to JSON and back. Both fromJSON overloads run the same decode
 * template, which fetches each key through member and checks its type, so the first missing or
 * mistyped key ends decoding with a DecodeError. Numbers are checked only for type and for fitting
 * int64_t, not for a sensible range.
 */
#include "KxRemote/StreamProfile.h"

#include <string>

namespace kx {

namespace {

// The result refers into `j`, which must outlive it.
template <typename Json>
const Json &member(const Json &j, const char *key) {
    if (!j.is_object()) throw StreamProfile::DecodeError("a stream profile must be a JSON object");
    auto it = j.find(key);
    if (it == j.end()) throw StreamProfile::DecodeError(std::string("missing key \"") + key + "\"");
    return *it;
}

template <typename Json>
int64_t integer(const Json &j, const char *key) {
    const Json &v = member(j, key);
    if (!v.is_number_integer()) throw StreamProfile::DecodeError(std::string("\"") + key + "\" must be a whole number");
    // Without this check 9223372036854775808, one above INT64_MAX, would convert to a negative
    // number.
    if (v.is_number_unsigned() && v.template get<uint64_t>() > uint64_t(INT64_MAX))
        throw StreamProfile::DecodeError(std::string("\"") + key + "\" is too large");
    return v.template get<int64_t>();
}

template <typename Json>
StreamProfile decode(const Json &j) {
    StreamProfile p;
    p.width = integer(j, "width");
    p.height = integer(j, "height");
    p.fps = integer(j, "fps");
    p.bitrateKbps = integer(j, "bitrateKbps");
    const Json &codec = member(j, "codec");
    // Testing for a string first keeps the JSON library's own type exception from escaping; a
    // non-string fails like an unknown name.
    const auto parsed = codec.is_string() ? parseVideoCodec(codec.template get<std::string>()) : std::nullopt;
    if (!parsed) throw StreamProfile::DecodeError("\"codec\" must be \"h264\" or \"hevc\"");
    p.codec = *parsed;
    return p;
}

}  // namespace

nlohmann::ordered_json StreamProfile::toJSON() const {
    nlohmann::ordered_json j;
    j["width"] = width;
    j["height"] = height;
    j["fps"] = fps;
    j["bitrateKbps"] = bitrateKbps;
    j["codec"] = std::string(toString(codec));
    return j;
}

StreamProfile StreamProfile::fromJSON(const nlohmann::json &j) { return decode(j); }
StreamProfile StreamProfile::fromJSON(const nlohmann::ordered_json &j) { return decode(j); }

}  // namespace kx
