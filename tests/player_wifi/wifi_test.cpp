// The Wi-Fi summary: its text from a frequency, a width code and the access point's entry; the
// nl80211 messages it reads, built here with attributes missing; the real query.
#include <gtest/gtest.h>
#include <linux/nl80211.h>
#include <netlink/genl/genl.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "Lumra/WiFi.h"

namespace WiFi = lumra::WiFi;

namespace {

// unique_ptr calls this only for a non-null message, so each test's message is released even when
// an ASSERT returns early.
struct MsgDeleter {
    void operator()(nl_msg *m) const { nlmsg_free(m); }
};
using Msg = std::unique_ptr<nl_msg, MsgDeleter>;

// Makes a message that holds only the netlink and generic netlink headers; the tests append
// attributes to it. It is parsed in this process and never sent, so the family id 28 needs no
// lookup with the kernel. The user header has length 0, so the first attribute follows the generic
// header directly.
Msg message(uint8_t command) {
    Msg m(nlmsg_alloc());
    genlmsg_put(m.get(), NL_AUTO_PORT, NL_AUTO_SEQ, 28, 0, 0, command, 0);
    return m;
}

TEST(WiFi, SummaryText) {
    struct Case {
        uint32_t frequency;
        std::optional<uint32_t> width;
        int signal;
        double rate;
        std::optional<std::string> text;
    };
    // Channels are 5 MHz steps from a band's base: (5180 - 5000) / 5 = 36, (2437 - 2407) / 5 = 6,
    // (5955 - 5950) / 5 = 1. 2484 and 5935 don't fit the step and are channels 14 and 2 by
    // exception. Widths 5, 10 and 320 leave the width out, and 80+80 reads as 160. Rates are cut,
    // not rounded: 866.7 gives 866. At 58320 the band name is empty, which leaves the leading
    // space.
    const Case cases[] = {
        {5180, NL80211_CHAN_WIDTH_80, -52, 866.7, "5 GHz channel 36, 80 MHz, signal -52 dBm, 866 Mbit/s"},
        {2437, NL80211_CHAN_WIDTH_5, -60, 144.4, "2.4 GHz channel 6, signal -60 dBm, 144 Mbit/s"},
        {2437, NL80211_CHAN_WIDTH_10, -60, 144.4, "2.4 GHz channel 6, signal -60 dBm, 144 Mbit/s"},
        {2412, NL80211_CHAN_WIDTH_20_NOHT, -40, 54, "2.4 GHz channel 1, 20 MHz, signal -40 dBm, 54 Mbit/s"},
        {2484, NL80211_CHAN_WIDTH_20, -70, 11, "2.4 GHz channel 14, 20 MHz, signal -70 dBm, 11 Mbit/s"},
        {5745, NL80211_CHAN_WIDTH_40, -61, 300, "5 GHz channel 149, 40 MHz, signal -61 dBm, 300 Mbit/s"},
        {5500, NL80211_CHAN_WIDTH_80P80, -58, 1733.3, "5 GHz channel 100, 160 MHz, signal -58 dBm, 1733 Mbit/s"},
        {5955, NL80211_CHAN_WIDTH_160, -50, 2401.9, "6 GHz channel 1, 160 MHz, signal -50 dBm, 2401 Mbit/s"},
        {6135, NL80211_CHAN_WIDTH_320, -50, 100, "6 GHz channel 37, signal -50 dBm, 100 Mbit/s"},
        {5935, std::nullopt, -45, 6.5, "6 GHz channel 2, signal -45 dBm, 6 Mbit/s"},
        {58320, NL80211_CHAN_WIDTH_20, -55, 385, " channel 1, 20 MHz, signal -55 dBm, 385 Mbit/s"},
        {5180, NL80211_CHAN_WIDTH_80, -52, 0, std::nullopt},
        {5180, NL80211_CHAN_WIDTH_80, -52, -1, std::nullopt},
    };
    // An absent text compares as an empty optional, so the rows with rates 0 and -1 demand no
    // summary at all, not an empty string.
    for (const Case &c : cases)
        EXPECT_EQ(WiFi::format(c.frequency, c.width, {c.signal, c.rate}), c.text) << c.frequency << " " << c.rate;
}

TEST(WiFi, InterfaceMessages) {
    struct Case {
        bool index, type, frequency, width;
        // Written only when type is true, so the 0 in the "no type" row never reaches the message.
        uint32_t ifType;
        const char *why;
    };
    const Case cases[] = {
        {true, true, true, true, NL80211_IFTYPE_STATION, "an associated station"},
        {true, true, false, false, NL80211_IFTYPE_STATION, "a station that is not associated"},
        {true, true, true, true, NL80211_IFTYPE_AP, "an access point"},
        {true, false, true, false, 0, "no type"},
        {false, true, true, true, NL80211_IFTYPE_STATION, "no index"},
    };
    for (const Case &c : cases) {
        Msg m = message(NL80211_CMD_NEW_INTERFACE);
        if (c.index) nla_put_u32(m.get(), NL80211_ATTR_IFINDEX, 3);
        nla_put_string(m.get(), NL80211_ATTR_IFNAME, "wlan0");
        if (c.type) nla_put_u32(m.get(), NL80211_ATTR_IFTYPE, c.ifType);
        if (c.frequency) nla_put_u32(m.get(), NL80211_ATTR_WIPHY_FREQ, 5180);
        if (c.width) nla_put_u32(m.get(), NL80211_ATTR_CHANNEL_WIDTH, NL80211_CHAN_WIDTH_80);
        const auto i = WiFi::parseInterface(nlmsg_hdr(m.get()));
        // The index is the one attribute the parser can't do without. A missing type, frequency or
        // width only leaves its own field unset.
        if (!c.index) {
            EXPECT_FALSE(i) << c.why;
            continue;
        }
        ASSERT_TRUE(i) << c.why;
        EXPECT_EQ(i->index, 3u);
        // A message without a type must count as no station, just like one that names an access
        // point.
        EXPECT_EQ(i->station, c.type && c.ifType == NL80211_IFTYPE_STATION) << c.why;
        EXPECT_EQ(i->frequencyMHz.has_value(), c.frequency) << c.why;
        EXPECT_EQ(i->widthCode.has_value(), c.width) << c.why;
    }
    EXPECT_FALSE(WiFi::parseInterface(nullptr));
}

TEST(WiFi, StationMessages) {
    struct Case {
        // Each flag says whether that attribute is put into the message. The inner ones matter
        // only when info is true, as they are nested in it.
        bool info, bitrate, rate32, rate16, signal;
        std::optional<double> rate;
        // Compared only when a link is expected, so the 0 in rows without a rate is never looked
        // at; in the "no signal" row 0 is the real expectation.
        int dBm;
        const char *why;
    };
    const Case cases[] = {
        {true, true, true, false, true, 866.7, -52, "the 32-bit rate"},
        {true, true, false, true, true, 54.0, -52, "only the 16-bit rate"},
        {true, true, true, true, true, 866.7, -52, "both: the 32-bit one wins"},
        {true, true, true, false, false, 866.7, 0, "no signal"},
        {true, true, false, false, true, std::nullopt, 0, "a rate entry without a rate"},
        {true, false, false, false, true, std::nullopt, 0, "no transmit rate"},
        {false, false, false, false, false, std::nullopt, 0, "no station info"},
    };
    for (const Case &c : cases) {
        Msg m = message(NL80211_CMD_NEW_STATION);
        nla_put_u32(m.get(), NL80211_ATTR_IFINDEX, 3);
        if (c.info) {
            // Nests close from the inside out, since nla_nest_end writes the length of everything
            // appended since its start: first the rate, then the station info.
            nlattr *info = nla_nest_start(m.get(), NL80211_ATTR_STA_INFO);
            // The signal travels as one byte in two's complement: -52 is sent as 204, and a parser
            // that read it unsigned would report 204 dBm.
            if (c.signal) nla_put_u8(m.get(), NL80211_STA_INFO_SIGNAL, uint8_t(int8_t(-52)));
            if (c.bitrate) {
                nlattr *rate = nla_nest_start(m.get(), NL80211_STA_INFO_TX_BITRATE);
                // Rates are in units of 100 kbit/s, so 8667 means 866.7 Mbit/s and 540 means 54.0.
                // The two differ on purpose, to show which one was used when both are present.
                if (c.rate32) nla_put_u32(m.get(), NL80211_RATE_INFO_BITRATE32, 8667);
                if (c.rate16) nla_put_u16(m.get(), NL80211_RATE_INFO_BITRATE, 540);
                // Present in every rate entry, so the entry without a rate is still not an empty
                // nest.
                nla_put_u8(m.get(), NL80211_RATE_INFO_MCS, 7);
                nla_nest_end(m.get(), rate);
            }
            nla_nest_end(m.get(), info);
        }
        const auto link = WiFi::parseStation(nlmsg_hdr(m.get()));
        // A link exists only with a rate: a signal alone gives none, while a rate without a signal
        // gives a link with signal 0.
        ASSERT_EQ(link.has_value(), c.rate.has_value()) << c.why;
        if (!link) continue;
        EXPECT_NEAR(link->rateMbit, *c.rate, 1e-9) << c.why;
        EXPECT_EQ(link->signalDBm, c.dBm) << c.why;
    }
}

// This machine has no wireless interface: the query gives none, at once.
TEST(WiFi, RealQuery) {
    bool wireless = false;
    std::error_code ec;
    // With the error code overload an unreadable folder yields no entries instead of throwing, and
    // the machine then counts as having no wireless interface.
    for (const auto &e : std::filesystem::directory_iterator("/sys/class/net", ec))
        wireless = wireless || std::filesystem::exists(e.path() / "wireless");
    const auto start = std::chrono::steady_clock::now();
    const auto summary = WiFi::summary();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf("Wi-Fi summary: %s (%.1f ms)\n", summary ? summary->c_str() : "none", ms);
    // Checked one way only: a wireless interface may be present without being associated, so there
    // either result is accepted. The time is printed, not checked.
    if (!wireless) EXPECT_FALSE(summary);
}

}  // namespace
