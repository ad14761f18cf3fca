// The engine's session request and control channel against the console simulator. Each test
// serves its console on its own loopback address (127.0.7.N), so tests run in parallel.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "e2e_support.h"
#include "velnor/ctrl.h"

using kxsim::RecordKind;
using kxsim::Stage;
using kxtest::SessionRun;

namespace {

std::string hex(const std::vector<uint8_t> &v) {
    std::string out;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x", x);
        out += b;
    }
    return out;
}

std::vector<kxsim::Record> of_kind(const kxsim::Console &console, RecordKind kind) {
    std::vector<kxsim::Record> out;
    for (auto &r : console.log().records())
        if (r.kind == kind) out.push_back(r);
    return out;
}

TEST(SessionE2E, Ps5ReachesOpenControlChannelWithSessionIdAndHeartbeats) {
    kxsim::Config cfg = kxtest::sim_config("127.0.7.1", true);
    cfg.heartbeat_interval_ms = 30;
    cfg.session_id_delay_ms = 250;  // heartbeats flow before the session id
    cfg.session_id = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
    kxsim::Console console(cfg);
    kxtest::start_console(console);

    SessionRun run;
    VelnorConnectParams params = kxtest::default_params("127.0.7.1", true);
    params.enable_dualsense = true;
    ASSERT_EQ(run.init(params), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    const kxtest::SeenEvent quit = run.finish();
    // The console reads on its own thread: wait until it saw the connection end.
    ASSERT_TRUE(console.log().wait_for_kind(RecordKind::CtrlClosed, kxtest::kEventTimeoutMs));

    EXPECT_STREQ(run.session.session_id, cfg.session_id.c_str());
    EXPECT_TRUE(run.logs.contains("Ctrl received valid Session Id: " + cfg.session_id));

    // Every heartbeat request got one reply, and the client sent none of its own.
    const size_t requests = console.log().count(RecordKind::CtrlSent) > 0
                                ? [&] {
                                      size_t n = 0;
                                      for (auto &r : of_kind(console, RecordKind::CtrlSent)) n += r.type == 0x00fe;
                                      return n;
                                  }()
                                : 0;
    const size_t replies = console.log().count_ctrl_received(0x01fe);
    EXPECT_GE(replies, 2u);
    EXPECT_LE(replies, requests);
    EXPECT_GE(replies + 1, requests);  // at most the last request was still unanswered at the end

    // Feature set-up as the console sees it: DualSense, then two mic mutes and the final message.
    std::vector<std::pair<uint16_t, std::string>> features;
    for (auto &r : of_kind(console, RecordKind::CtrlReceived))
        if (r.type != 0x01fe) features.emplace_back(r.type, hex(r.payload));
    const std::vector<std::pair<uint16_t, std::string>> expected = {
        {0x0013, "004000"},
        {0x0011, "a0ab51bdd17e0000ffffffffff000000"},
        {0x0036, "00010159"},
        {0x0036, "00010159"},
        {0x0910, "00000000"},
    };
    EXPECT_EQ(features, expected);

    // The opening request, deciphered by the console.
    auto reqs = of_kind(console, RecordKind::CtrlRequest);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/sie/ps5/rp/sess/ctrl");
    EXPECT_EQ(reqs[0].fields["RP-Auth"], "ok");
    EXPECT_EQ(reqs[0].fields["RP-OSType"], "57696e31302e302e3000");  // "Win10.0.0" and its NUL
    EXPECT_EQ(reqs[0].fields["RP-StartBitrate"], "00000000");
    EXPECT_EQ(reqs[0].fields["RP-StreamingType"], "01000000");  // H.264
    EXPECT_EQ(reqs[0].fields["RP-Did"].substr(0, 20), "00180000000700400080");
    EXPECT_EQ(reqs[0].fields["RP-Did"].substr(52), "000000000000");
    EXPECT_EQ(reqs[0].headers["RP-PadProcNo"], "3");

    // The steps after the control channel are not built yet: a clear reason, never NONE.
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(run.logs.contains("Network test is not available in this build"));
    EXPECT_TRUE(run.logs.contains("Stream connection is not available in this build"));
    EXPECT_TRUE(run.logs.contains("Ctrl stopped"));
}

}  // namespace
