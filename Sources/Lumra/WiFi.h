// A one-line summary of this computer's Wi-Fi link for the inspector ("5 GHz channel 36, 80 MHz,
// signal -52 dBm, 866 Mbit/s"), asked of the kernel over nl80211. GUI thread: each query waits at
// most 50 ms for each answer and caches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct nlmsghdr;

namespace lumra::WiFi {

constexpr int kReceiveTimeoutMs = 50;

// The first associated station interface's link, or none: no wireless interface, Wi-Fi off, not
// associated, a transmit rate of 0, or no answer in time.
std::optional<std::string> summary();

// ---- The parts, for tests.

// What one interface answer tells: a station interface with a channel is associated.
struct Interface {
    uint32_t index = 0;
    bool station = false;
    std::optional<uint32_t> frequencyMHz;
    std::optional<uint32_t> widthCode;  // nl80211's channel width
};
// What the access point's station entry tells.
struct Link {
    int signalDBm = 0;
    double rateMbit = 0;
};

// From one NL80211_CMD_NEW_INTERFACE message; none without an interface index.
std::optional<Interface> parseInterface(nlmsghdr *message);
// From one NL80211_CMD_NEW_STATION message; none without station info or a transmit rate.
std::optional<Link> parseStation(nlmsghdr *message);

// "2.4 GHz", "5 GHz", "6 GHz", or "" for any other band.
std::string bandText(uint32_t frequencyMHz);
// The channel number of a frequency, 0 when it lies in no known band.
int channel(uint32_t frequencyMHz);
// The width in MHz (80+80 counts as 160); none for widths other than 20, 40, 80 and 160.
std::optional<int> widthMHz(uint32_t widthCode);
// The summary text of a link; none when the rate is not above 0.
std::optional<std::string> format(uint32_t frequencyMHz, std::optional<uint32_t> widthCode, const Link &link);

}  // namespace lumra::WiFi
