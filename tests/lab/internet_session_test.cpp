// The internet route in the lab, end to end: kx-stream (the console link's connect steps, then
// the engine session) through a stepping NAT, the simulated console with its own push channel
// behind a masquerade, the fake account service over real TLS. The whole session, its failures
// before the punch as (step, code) by case, and one session at verbose level whose log holds
// none of the session's secrets. Root and the lab's tools, else skipped.
#include <gtest/gtest.h>

#include <string>

#include "internet_lab.h"
#include "leak_scan.h"
#include "velnor/base64.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
using kxtest::InternetLab;

bool labTools() {
    return kxtest::run_command({"sh", "-c", "command -v turnserver && command -v nft && command -v openssl && command -v miniupnpd"}, 10000,
                               true)
               .status == 0;
}

#define NEED_LAB()                                                                                  \
    do {                                                                                            \
        if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";                \
        if (!labTools()) GTEST_SKIP() << "coturn, nftables, miniupnpd and openssl are needed";       \
    } while (0)

std::string unbase64(const std::string &text) {
    uint8_t out[256];
    size_t size = sizeof out;
    if (velnor_base64_decode(text.c_str(), text.size(), out, &size) != VELNOR_ERR_SUCCESS) return "";
    return std::string(reinterpret_cast<const char *>(out), size);
}

TEST(InternetLab, FailuresBeforeThePunchByCase) {
    NEED_LAB();
    // The client's NAT plays no part before the probing; its UPnP gateway keeps each run short.
    InternetLab lab("masq", true);
    ASSERT_TRUE(lab.ok()) << lab.why();
    struct Row {
        const char *name;
        Fault fault;
        std::vector<std::string> console;
        const char *cancel_after;  // "" none
        int wait_ms;
        int step;
        VelnorErrorCode code;
    } rows[] = {
        {"token refused", Fault::RefuseToken, {}, "", 3000, 1, VELNOR_ERR_HTTP_STATUS},
        {"push socket refused", Fault::RefusePush, {}, "", 3000, 1, VELNOR_ERR_NETWORK},
        {"no join", Fault::NoJoin, {}, "", 2000, 3, VELNOR_ERR_HOST_DOWN},
        {"wrong console joins", Fault::WrongConsoleJoins, {}, "", 3000, 3, VELNOR_ERR_UNKNOWN},
        {"no OFFER", Fault::None, {"--psn-fault", "no-offer"}, "", 2000, 4, VELNOR_ERR_TIMEOUT},
        {"TERMINATE", Fault::None, {"--psn-fault", "terminate"}, "", 3000, 4, VELNOR_ERR_CANCELED},
        {"no probe answer", Fault::None, {"--probe-fault", "silent"}, "", 3000, 4, VELNOR_ERR_NO_ROUTE},
        {"cancel at the join wait", Fault::NoJoin, {}, "internet step 2 (offer)", 30000, 3, VELNOR_ERR_CANCELED},
        {"cancel at the OFFER wait", Fault::None, {"--psn-fault", "no-offer"}, "internet step 3 (session start)", 30000,
         4, VELNOR_ERR_CANCELED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab.service().setFault(row.fault);
        InternetLab::RunOptions o;
        o.console_args = row.console;
        o.cancel_after = row.cancel_after;
        o.wait_ms = row.wait_ms;
        const InternetLab::Run r = lab.run(o);
        lab.service().setFault(Fault::None);
        ASSERT_TRUE(r.ran) << r.failure << "\n" << r.output << "\n" << r.console_output;
        const auto &in = r.summary["internet"];
        EXPECT_EQ(in.value("step", -1), row.step) << r.output;
        EXPECT_EQ(in.value("codeNumber", -1), int(row.code)) << in.value("code", "") << "\n" << r.output;
        EXPECT_FALSE(r.summary.value("connected", true));
        EXPECT_EQ(kxtest::findLeak(r.output, kxtest::kLabClientToken), "");
    }
}

// The whole session through a stepping client NAT and a masquerading console, at verbose
// level: connect to the first decoded frame, and no secret of the session in any log.
TEST(InternetLab, WholeSessionThroughBothNats) {
    NEED_LAB();
    InternetLab lab("kxnat:4");
    ASSERT_TRUE(lab.ok()) << lab.why();
    InternetLab::RunOptions o;
    o.verbose = true;
    o.wait_ms = 30000;
    o.stream_args = {"--seconds", "5"};  // time for the first key frame on a busy machine
    const InternetLab::Run r = lab.run(o);
    ASSERT_TRUE(r.ran) << r.failure << "\n" << r.output << "\n" << r.console_output;
    const auto &in = r.summary["internet"];
    EXPECT_EQ(in.value("step", -1), 5) << in.value("code", "") << "\n" << r.output << "\n" << r.engine_log;
    EXPECT_EQ(in.value("natIncrement", 0), 4) << "the NAT's step as STUN measured it";
    EXPECT_FALSE(in.value("natRandom", true));
    EXPECT_EQ(in["stepMs"].size(), 5u);

    // The secrets of this session: the tokens, the keys the console pairs with, and data1,
    // data2 and customData1 as the service relayed them.
    const nlohmann::json command = nlohmann::json::parse(
        lab.service().lastBody("/api/cloudAssistedNavigation/v2/users/me/commands"), nullptr, false);
    ASSERT_TRUE(command.is_object());
    const nlohmann::json params = nlohmann::json::parse(
        command["commandDetail"]["parameters"].value("initialParams", ""), nullptr, false);
    ASSERT_TRUE(params.is_object());
    const std::string sid = lab.service().sessionID();
    const nlohmann::json custom = nlohmann::json::parse(
        lab.service().lastBody("/api/sessionManager/v1/remotePlaySessions/" + sid + "/customData1"), nullptr, false);
    ASSERT_TRUE(custom.is_object());
    const std::string key(reinterpret_cast<const char *>(kxsim::kDefaultRegistKey.data()), 16);
    const std::string morning(reinterpret_cast<const char *>(kxsim::kDefaultMorning.data()), 16);
    const struct {
        const char *name;
        std::string value;
    } secrets[] = {
        {"the token", kxtest::kLabClientToken},
        {"the registration key", key},
        {"morning", morning},
        {"data1", unbase64(params.value("data1", ""))},
        {"data2", unbase64(params.value("data2", ""))},
        {"customData1", unbase64(unbase64(custom.value("customData1", "")))},
    };
    // The hex dumps of the packets are read as the bytes they show.
    const std::string logs = r.engine_log + r.output + "\n" + kxtest::hexDumpBytes(r.engine_log);
    EXPECT_NE(r.engine_log.find("[8] "), std::string::npos) << "no verbose line in the engine's log";
    for (const auto &s : secrets) {
        ASSERT_FALSE(s.value.empty()) << s.name;
        EXPECT_EQ(kxtest::findLeakAnyForm(logs, s.value), "") << s.name;
    }
    EXPECT_EQ(kxtest::findLeak(r.console_output, kxtest::kLabConsoleToken), "");

    // The session after the punch is the engine session's.
    EXPECT_TRUE(r.summary.value("connected", false)) << r.summary.dump() << "\n" << r.output << "\n" << r.engine_log;
    EXPECT_GT(r.summary.value("framesDecoded", 0), 0) << r.summary.dump();
    EXPECT_TRUE(r.summary["firstFrameMs"].is_number()) << r.summary.dump();
}

// The whole session through pairs of NATs, each row in a lab of its own. Every router but the
// bare one is a home router, which drops what the internet sends to its own address unasked.
// The bare row cannot punch: whichever side probes first, its probe reaches the other side's
// router before that side's own flow left it, and the router keeps a conntrack entry for that
// probe, addressed to itself. The masquerade then moves the site's own flow to that peer to
// another port, and keeps using that port for every later flow of the socket (it maps by
// source), which the first side never offered; the resends meet the stale entry. No datagram
// reaches either side, and the control punch ends without a path.
TEST(InternetLab, SessionThroughNatPairs) {
    NEED_LAB();
    const struct Row {
        const char *client_nat, *console_nat;
        int step;
        VelnorErrorCode code;
        int increment;
    } rows[] = {
        {"masq", "masq", 5, VELNOR_ERR_SUCCESS, 0},
        {"kxnat:1", "masq", 5, VELNOR_ERR_SUCCESS, 1},
        {"kxnat:-2", "masq", 5, VELNOR_ERR_SUCCESS, -2},
        {"bare", "bare", 4, VELNOR_ERR_NO_ROUTE, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.client_nat) + " / " + row.console_nat);
        InternetLab lab(row.client_nat, false, row.console_nat);
        ASSERT_TRUE(lab.ok()) << lab.why();
        InternetLab::RunOptions o;
        o.verbose = true;
        o.wait_ms = 30000;
        // A row that connects must show pictures: it streams long enough for the console's
        // first key frame to be encoded, sent and decoded on a busy machine (in one second of
        // streaming beside stress-ng, none had come).
        if (row.code == VELNOR_ERR_SUCCESS) o.stream_args = {"--seconds", "5"};
        const InternetLab::Run r = lab.run(o);
        ASSERT_TRUE(r.ran) << r.failure << "\n" << r.output << "\n" << r.console_output;
        const auto &in = r.summary["internet"];
        const std::string why = in.value("code", "") + "\n" + r.output + "\n" + r.routers + "\n" + r.console_output;
        EXPECT_EQ(in.value("step", -1), row.step) << why << "\n" << r.engine_log;
        EXPECT_EQ(in.value("codeNumber", -1), int(row.code)) << why;
        EXPECT_EQ(in.value("natIncrement", 99), row.increment) << "the NAT's step as STUN measured it";
        EXPECT_FALSE(in.value("natRandom", true));
        if (row.code != VELNOR_ERR_SUCCESS) {
            EXPECT_FALSE(r.summary.value("connected", true));
            EXPECT_NE(r.summary.value("quit", "").find("no path through the routers"), std::string::npos)
                << r.summary.dump();
            EXPECT_EQ(r.console_output.find("probe: answered a request"), std::string::npos)
                << "a probe reached the console through the bare routers\n" << why;
            continue;
        }
        EXPECT_TRUE(r.summary.value("connected", false)) << r.summary.dump() << "\n" << why;
        EXPECT_GT(r.summary.value("framesDecoded", 0), 0) << r.summary.dump();
    }
}

}  // namespace
