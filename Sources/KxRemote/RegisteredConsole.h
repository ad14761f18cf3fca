// A console this computer is paired with: what pairing produced and what a remote session
// and the stored credentials need. A plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

struct RegisteredConsole {
    std::string nickname;            // the console's nickname from pairing
    std::string address;             // where it was paired; the LAN target of wake-up and sessions
    bool isPS5 = false;
    std::string mac;                 // six lowercase two-digit hex bytes joined by ":"
    std::vector<uint8_t> registKey;  // 16 bytes when pairing made the record
    std::vector<uint8_t> morning;    // session key material, 16 bytes when pairing made it

    bool operator==(const RegisteredConsole &) const = default;

    // Keys "nickname", "address", "isPS5", "mac", "registKey", "morning"; the two keys as
    // Base64 text.
    nlohmann::ordered_json toJSON() const;
    // All six keys are required with their types, the keys as strict Base64 (of any length:
    // a remote session refuses keys that are not 16 bytes). Throws RegisteredConsole::DecodeError.
    static RegisteredConsole fromJSON(const nlohmann::json &j);
    static RegisteredConsole fromJSON(const nlohmann::ordered_json &j);

    // "0a:1b:2c:3d:4e:5f" for the bytes 0A 1B 2C 3D 4E 5F.
    static std::string macText(const uint8_t mac[6]);

    // The message names the key at fault.
    class DecodeError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
};

// Standard Base64 with "=" padding, as the credentials file and account ids use it.
std::string base64Encode(const uint8_t *data, size_t size);
inline std::string base64Encode(const std::vector<uint8_t> &data) { return base64Encode(data.data(), data.size()); }
// Strict: only the 64 letters, a length that is a multiple of 4 and at most two "=" at the
// end; no line breaks or spaces. Absent for anything else.
std::optional<std::vector<uint8_t>> base64DecodeStrict(std::string_view text);

}  // namespace kx
