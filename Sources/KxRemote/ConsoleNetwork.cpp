/*
 * Wraps the C bridge's blocking search, wake-up and pairing calls in C++ types. Input is checked
 * or clamped before it crosses, since the bridge takes bare pointers and fixed-size records, and
 * its answers are copied into owned strings and key bytes. A search yields ConsoleHost values,
 * while a pairing yields the RegisteredConsole whose address and key wake() later needs. Pairing
 * failures become RemoteError; search and wake-up report none to the caller.
 */
#include "KxRemote/ConsoleNetwork.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "CVelnorShim/shim.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/Text.h"

namespace kx {

namespace {

constexpr size_t kKeyBytes = 16;
constexpr size_t kAccountIDBytes = 8;
constexpr size_t kPinDigits = 8;

std::string stateText(int32_t state) {
    switch (state) {
        case 1: return "ready";
        case 2: return "standby";
        default: return "unknown";
    }
}

// N comes from the array's type, so the bound always matches the record's field.
template <size_t N>
std::string field(const char (&bytes)[N]) {
    return textFromBytes(bytes, N);
}

}  // namespace

namespace ConsoleNetwork {

std::vector<ConsoleHost> discover(const std::optional<std::string> &host, int64_t timeoutMs) {
    // The null pointer makes an empty function, so the search below gets no stop callback.
    return discover(host, timeoutMs, nullptr);
}

std::vector<ConsoleHost> discover(const std::optional<std::string> &host, int64_t timeoutMs,
                                  const std::function<bool()> &stop) {
    std::array<kx_host, kMaxHosts> records{};
    // Clamped before narrowing: 3000000000 becomes 2147483647 instead of a negative timeout, and
    // -5 becomes 0.
    const int32_t timeout = int32_t(std::clamp<int64_t>(timeoutMs, 0, INT32_MAX));
    // A lambda without captures converts to a plain C function pointer; the caller's `stop`
    // travels as the user pointer and is called through const again.
    const kx_stop_fn asked = +[](void *user) { return (*static_cast<const std::function<bool()> *>(user))(); };
    const int32_t found = kx_discover_until(host ? host->c_str() : nullptr, timeout, records.data(), kMaxHosts,
                                            nullptr, stop ? asked : nullptr, const_cast<std::function<bool()> *>(&stop));
    std::vector<ConsoleHost> hosts;
    // A negative count runs no pass, and a count of 9 would still read only the 8 records there
    // are.
    for (int32_t i = 0; i < std::min(found, kMaxHosts); i++) {
        const kx_host &r = records[size_t(i)];
        ConsoleHost h;
        h.address = field(r.addr);
        h.name = field(r.name);
        h.isPS5 = r.ps5;
        h.state = stateText(r.state);
        h.runningApp = field(r.app_name);
        h.hostID = field(r.id);
        hosts.push_back(std::move(h));
    }
    return hosts;
}

void wake(const RegisteredConsole &console) {
    if (console.registKey.size() != kKeyBytes) {
        // Only a hand-edited credentials file gets here; the bridge would read 16 bytes.
        fprintf(stderr, "ConsoleNetwork: no wake-up sent to %s: its stored registration key has %zu bytes, not 16\n",
                console.address.c_str(), console.registKey.size());
        return;
    }
    kx_wakeup(console.address.c_str(), console.registKey.data(), console.isPS5);
}

RegisteredConsole registerConsole(const std::string &address, bool isPS5, const std::string &accountID,
                                  const std::string &pin) {
    const auto account = base64DecodeStrict(accountID);
    // The bridge gets only a pointer to these bytes, so their length has to be settled here.
    if (!account || account->size() != kAccountIDBytes)
        throw RemoteError("The account ID must be 8 bytes, base64 encoded.");
    const auto digits = asciiDigits(pin);
    if (!digits || digits->size() != kPinDigits) throw RemoteError("The pairing code has 8 digits.");
    // Leading zeros count towards the 8 digits but not the value: 00123456 passes as 123456.
    const uint32_t code = uint32_t(std::stoul(*digits));  // 8 digits always fit

    kx_regist_result result{};
    const int32_t err =
        kx_regist(address.c_str(), isPS5, account->data(), code, kPairingTimeoutMs, nullptr, &result);
    if (err != 0) throw RemoteError(std::string("Could not start pairing: ") + kx_error_string(err));

    switch (result.status) {
        case KX_REGIST_OK: {
            RegisteredConsole c;
            c.nickname = field(result.nickname);
            c.address = address;
            c.isPS5 = result.ps5;
            c.mac = RegisteredConsole::macText(result.mac);
            // Copies exactly 16 bytes, zeros included; wake() refuses a key of another size.
            c.registKey.assign(result.regist_key, result.regist_key + kKeyBytes);
            c.morning.assign(result.morning, result.morning + kKeyBytes);
            // Wipes the keys from the stack once copied; a plain memset before returning could be
            // optimised away.
            explicit_bzero(&result, sizeof(result));
            return c;
        }
        case KX_REGIST_NO_ANSWER:
            throw RemoteError(
                "The console did not answer. Check that it is on, on the same network, and showing the pairing code.");
        default:
            throw RemoteError(
                "The console refused the pairing. Check the code (it expires after a few minutes) and that you signed "
                "in with the console's account.");
    }
}

}  // namespace ConsoleNetwork

}  // namespace kx

// Mixes the same six fields that the defaulted == compares, so equal hosts hash alike; a field
// added to the struct may be left out here, but one that == ignores must not be mixed in.
size_t std::hash<kx::ConsoleHost>::operator()(const kx::ConsoleHost &h) const noexcept {
    size_t seed = 0;
    const auto mix = [&seed](size_t v) { seed ^= v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
    const std::hash<std::string> text;
    mix(text(h.address));
    mix(text(h.name));
    mix(std::hash<bool>()(h.isPS5));
    mix(text(h.state));
    mix(text(h.runningApp));
    mix(text(h.hostID));
    return seed;
}
