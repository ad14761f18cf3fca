/*
 * Asks the kernel over one generic netlink socket for the wireless interfaces, then for the
 * station entry of the first associated one, and turns the answers into one line of text.
 * summary() drives it: dump() sends a request and passes each answer to a callback,
 * parseInterface() and parseStation() copy plain values out of it, and format() words them with
 * bandText(), channel() and widthMHz(). The interfaces are collected before the second request, so
 * the two dumps never overlap on the socket. A request that fails or times out ends the whole
 * summary without text.
 */
#include "Lumra/WiFi.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <sys/socket.h>

#include <cmath>
#include <memory>
#include <vector>

namespace lumra::WiFi {

namespace {

constexpr uint32_t kRateUnitKbit = 100;  // nl80211 gives bit rates in units of 100 kbit/s

struct SocketDeleter {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct MessageDeleter {
    void operator()(nl_msg *m) const { nlmsg_free(m); }
};
using Socket = std::unique_ptr<nl_sock, SocketDeleter>;
using Message = std::unique_ptr<nl_msg, MessageDeleter>;

// Sends one dump request and hands each answer to `each`; false when it could not be asked or
// answered in time.
template <class F>
bool dump(nl_sock *sock, int family, uint8_t command, std::optional<uint32_t> ifindex, F &&each) {
    Message msg(nlmsg_alloc());
    if (!msg) return false;
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, command, 0)) return false;
    if (ifindex && nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, *ifindex) < 0) return false;
    // libnl's callback is a plain function with one void pointer, so the lambda captures nothing
    // and finds `each` through this struct. The struct may live on the stack because nl_recvmsgs
    // calls back only before it returns.
    struct Context {
        F *each;
    } context{&each};
    nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
    if (!cb) return false;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, [](nl_msg *m, void *arg) -> int {
        (*static_cast<Context *>(arg)->each)(nlmsg_hdr(m));
        return NL_OK;
    }, &context);
    bool ok = nl_send_auto(sock, msg.get()) >= 0;
    // nl_recvmsgs_report ends at the dump's end; a receive time-out ends it with an error.
    if (ok) ok = nl_recvmsgs(sock, cb) >= 0;
    nl_cb_put(cb);
    return ok;
}

}  // namespace

std::optional<Interface> parseInterface(nlmsghdr *message) {
    if (!message) return std::nullopt;
    // Attribute types index this array directly, hence one slot more than the highest type. An
    // absent attribute stays null, so each is tested before it is read.
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(message));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0)
        return std::nullopt;
    if (!attrs[NL80211_ATTR_IFINDEX]) return std::nullopt;
    Interface i;
    i.index = nla_get_u32(attrs[NL80211_ATTR_IFINDEX]);
    i.station = attrs[NL80211_ATTR_IFTYPE] && nla_get_u32(attrs[NL80211_ATTR_IFTYPE]) == NL80211_IFTYPE_STATION;
    if (attrs[NL80211_ATTR_WIPHY_FREQ]) i.frequencyMHz = nla_get_u32(attrs[NL80211_ATTR_WIPHY_FREQ]);
    if (attrs[NL80211_ATTR_CHANNEL_WIDTH]) i.widthCode = nla_get_u32(attrs[NL80211_ATTR_CHANNEL_WIDTH]);
    return i;
}

std::optional<Link> parseStation(nlmsghdr *message) {
    if (!message) return std::nullopt;
    nlattr *attrs[NL80211_ATTR_MAX + 1] = {};
    auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(message));
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0)
        return std::nullopt;
    if (!attrs[NL80211_ATTR_STA_INFO]) return std::nullopt;
    nlattr *info[NL80211_STA_INFO_MAX + 1] = {};
    if (nla_parse_nested(info, NL80211_STA_INFO_MAX, attrs[NL80211_ATTR_STA_INFO], nullptr) < 0) return std::nullopt;
    if (!info[NL80211_STA_INFO_TX_BITRATE]) return std::nullopt;
    nlattr *rate[NL80211_RATE_INFO_MAX + 1] = {};
    if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, info[NL80211_STA_INFO_TX_BITRATE], nullptr) < 0)
        return std::nullopt;
    Link link;
    // The 32-bit value comes first because the 16-bit one ends at 65535 units, 6553.5 Mbit/s. A
    // value of 8667 gives 8667 * 100 / 1000 = 866.7.
    if (rate[NL80211_RATE_INFO_BITRATE32]) link.rateMbit = nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) * kRateUnitKbit / 1000.0;
    else if (rate[NL80211_RATE_INFO_BITRATE]) link.rateMbit = nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) * kRateUnitKbit / 1000.0;
    else return std::nullopt;
    // The byte holds a signed number: 204 read as int8_t is -52 dBm. Without the attribute the
    // signal stays 0.
    if (info[NL80211_STA_INFO_SIGNAL]) link.signalDBm = int8_t(nla_get_u8(info[NL80211_STA_INFO_SIGNAL]));
    return link;
}

std::string bandText(uint32_t f) {
    if (f >= 2400 && f < 2500) return "2.4 GHz";
    if (f >= 5150 && f < 5925) return "5 GHz";
    if (f >= 5925 && f <= 7125) return "6 GHz";
    return "";
}

// The bands count channels from different base frequencies: 5180 MHz gives (5180 - 5000) / 5 = 36,
// and 5955 gives (5955 - 5950) / 5 = 1. The 2.4 GHz formula would make 2484 channel 15, so 14 has
// its own case.
int channel(uint32_t f) {
    if (f == 2484) return 14;
    if (f >= 2412 && f < 2484) return int(f - 2407) / 5;
    if (f == 5935) return 2;  // 6 GHz's one channel off the 5 MHz grid
    if (f >= 5955 && f <= 7115) return int(f - 5950) / 5;
    if (f >= 4910 && f < 5925) return int(f - 5000) / 5;
    if (f >= 58320 && f <= 70200) return int(f - 56160) / 2160;  // 60 GHz
    return 0;
}

std::optional<int> widthMHz(uint32_t code) {
    switch (code) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20: return 20;
    case NL80211_CHAN_WIDTH_40: return 40;
    case NL80211_CHAN_WIDTH_80: return 80;
    case NL80211_CHAN_WIDTH_80P80:
    case NL80211_CHAN_WIDTH_160: return 160;
    default: return std::nullopt;
    }
}

std::optional<std::string> format(uint32_t frequencyMHz, std::optional<uint32_t> widthCode, const Link &link) {
    // The negated test refuses NaN as well as 0 and negative rates.
    if (!(link.rateMbit > 0)) return std::nullopt;
    std::string s = bandText(frequencyMHz) + " channel " + std::to_string(channel(frequencyMHz));
    if (widthCode)
        if (auto w = widthMHz(*widthCode)) s += ", " + std::to_string(*w) + " MHz";
    s += ", signal " + std::to_string(link.signalDBm) + " dBm, " +
         std::to_string(static_cast<long long>(std::trunc(link.rateMbit))) + " Mbit/s";
    return s;
}

std::optional<std::string> summary() {
    Socket sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) < 0) return std::nullopt;
    // Set before the family lookup so that this wait is bounded too. The whole time goes into the
    // microseconds field, 50 * 1000 = 50000, which must stay below 1000000, so the constant must
    // stay below 1000 ms.
    const timeval timeout{0, kReceiveTimeoutMs * 1000};
    setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0) return std::nullopt;  // no wireless driver at all

    std::vector<Interface> interfaces;
    if (!dump(sock.get(), family, NL80211_CMD_GET_INTERFACE, std::nullopt, [&](nlmsghdr *m) {
            if (auto i = parseInterface(m)) interfaces.push_back(*i);
        }))
        return std::nullopt;
    for (const Interface &i : interfaces) {
        if (!i.station || !i.frequencyMHz) continue;  // not a station, or not associated
        // The first associated station decides: whatever its dump brings, the function returns in
        // this pass and tries no later interface.
        std::optional<Link> link;
        if (!dump(sock.get(), family, NL80211_CMD_GET_STATION, i.index, [&](nlmsghdr *m) {
                if (!link) link = parseStation(m);  // a station interface's one entry: its access point
            }))
            return std::nullopt;
        if (!link) return std::nullopt;
        return format(*i.frequencyMHz, i.widthCode, *link);
    }
    return std::nullopt;
}

}  // namespace lumra::WiFi
