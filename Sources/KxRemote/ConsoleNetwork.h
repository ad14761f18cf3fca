// Finding, waking and pairing consoles on the local network. Each call blocks its thread
// (discovery for the whole time, pairing up to about 20 s) and keeps no state, so callers
// run them on a background thread, also several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KxRemote/RegisteredConsole.h"

namespace kx {

// A console that answered a search. Identity in lists: `address`.
struct ConsoleHost {
    std::string address;
    std::string name;
    bool isPS5 = false;
    std::string state;  // "ready", "standby" or "unknown"
    std::string runningApp;
    std::string hostID;

    const std::string &id() const { return address; }
    bool operator==(const ConsoleHost &) const = default;
};

namespace ConsoleNetwork {

constexpr int32_t kMaxHosts = 8;
constexpr int32_t kPairingTimeoutMs = 20000;

// Searches `host` (broadcast when absent) for `timeoutMs`, clamped to 0...INT32_MAX. At most
// 8 consoles, each once, in the order of their first answers; empty when none answered or
// the search could not be set up. Never throws.
std::vector<ConsoleHost> discover(const std::optional<std::string> &host, int64_t timeoutMs);
// The same search, ended early (with the consoles found so far) once `stop` returns true; it is
// asked on the calling thread at least every 10 ms. The player's quit ends its searches so.
std::vector<ConsoleHost> discover(const std::optional<std::string> &host, int64_t timeoutMs,
                                  const std::function<bool()> &stop);

// Sends one wake-up to the console; whether it woke shows in the next search. A stored key
// that is not 16 bytes sends nothing (the reason goes to standard error). Never throws.
void wake(const RegisteredConsole &console);

// Pairs with the console showing `pin` (8 digits; spaces and dashes are dropped) for the
// account id given as Base64 of 8 bytes. Throws RemoteError with the user-facing reason.
RegisteredConsole registerConsole(const std::string &address, bool isPS5, const std::string &accountID,
                                  const std::string &pin);

}  // namespace ConsoleNetwork

}  // namespace kx

template <>
struct std::hash<kx::ConsoleHost> {
    size_t operator()(const kx::ConsoleHost &h) const noexcept;
};
