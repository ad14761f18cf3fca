// The network test as a step of the session: its results, its fallback values, and a stop
// while it runs.
#include <chrono>
#include <thread>

#include "senkusha_support.h"
#include "transport_support.h"

using namespace kxtest;

namespace {

constexpr int kQuitWaitMs = 60000;  // the silent case waits out the transport's three attempts

kxsim::Config session_console(const std::string &address) {
    kxsim::Config c = network_console_config(address);
    const VelnorConnectParams p = default_params(address.c_str(), true);
    for (int i = 0; i < 16; i++) {
        c.regist_key[size_t(i)] = p.regist_key[i];
        c.morning[size_t(i)] = p.morning[i];
    }
    return c;
}

// One session from init to fini; the test decides when to stop.
struct Session {
    LogCapture logs;
    EventCapture events;
    VelnorSession session{};
    bool started = false;

    explicit Session(const std::string &host) {
        generated_constants();
        const VelnorConnectParams p = default_params(host.c_str(), true);
        EXPECT_EQ(velnor_session_init(&session, &p, logs.log()), VELNOR_ERR_SUCCESS);
        events.install(&session);
        started = velnor_session_start(&session) == VELNOR_ERR_SUCCESS;
    }
    ~Session() {
        if (started) {
            velnor_session_stop(&session);
            velnor_session_join(&session);
        }
        velnor_session_fini(&session);
    }
    VelnorQuitReason wait_quit(int timeout_ms) {
        EXPECT_TRUE(events.wait_for(VELNOR_EVENT_QUIT, timeout_ms)) << "no quit event";
        velnor_session_join(&session);
        started = false;
        auto q = events.quit();
        return q ? q->reason : VELNOR_QUIT_REASON_NONE;
    }
};

TEST(SessionNetworkTest, SilentNetworkTestFallsBackToTheDefaults) {
    kxsim::Config cfg = session_console("127.0.8.80");
    cfg.network.network_test_silent = true;
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    Session s("127.0.8.80");
    ASSERT_TRUE(s.started);
    EXPECT_EQ(s.wait_quit(kQuitWaitMs), VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(s.logs.contains("Takion failed to receive init ack"));
    // The transport gave up after its three attempts: the test stops waiting then, not at 30 s.
    EXPECT_TRUE(s.logs.contains("Senkusha transport ended before it connected"));
    EXPECT_TRUE(s.logs.contains("Senkusha failed, but we still try to connect with fallback values"));
    EXPECT_FALSE(s.logs.contains("Senkusha is disconnecting")) << "no DISCONNECT before a BANG";
    EXPECT_EQ(s.session.mtu_in, 1454u);
    EXPECT_EQ(s.session.mtu_out, 1454u);
    EXPECT_EQ(s.session.rtt_us, 1000u);
    EXPECT_FALSE(s.session.dont_fragment);
    EXPECT_TRUE(s.logs.contains("StreamConnection Takion connect failed"));  // no stream service here
    console.stop();
}

TEST(SessionNetworkTest, StopDuringTheNetworkTestEndsTheSessionPromptly) {
    kxsim::Config cfg = session_console("127.0.8.81");
    cfg.network.network_test_silent = true;
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    Session s("127.0.8.81");
    ASSERT_TRUE(s.logs.wait_for("Takion sent init", 15000));
    const auto stop_at = std::chrono::steady_clock::now();
    velnor_session_stop(&s.session);
    EXPECT_EQ(s.wait_quit(10000), VELNOR_QUIT_REASON_STOPPED);
    // Not waiting out the 30-second connect (a loose bound: this is no timing test).
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, std::chrono::seconds(10));
    EXPECT_TRUE(s.logs.contains("Senkusha closed takion"));
    console.stop();
}

TEST(SessionNetworkTest, MeasuredValuesReachTheSession) {
    kxsim::Config cfg = session_console("127.0.8.82");
    cfg.network.mtu_in_limit = 1100;
    cfg.network.mtu_out_limit = 1200;
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    Session s("127.0.8.82");
    EXPECT_EQ(s.wait_quit(kQuitWaitMs), VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(s.logs.contains("Senkusha completed successfully"));
    EXPECT_EQ(s.session.mtu_in, 1100u);
    EXPECT_EQ(s.session.mtu_out, 1200u);
    EXPECT_GT(s.session.rtt_us, 0u);
    EXPECT_TRUE(s.session.dont_fragment);
    console.stop();
}

// A console that refuses the network test's transport (its INIT_ACK carries tag 0: the
// handshake ends at once) does not cost the 30-second connect wait.
TEST(SessionNetworkTest, RefusedNetworkTestHandshakeEndsTheWaitAtOnce) {
    kxsim::Config cfg = session_console("127.0.8.83");
    cfg.network.network_test = false;  // the test's port is played below
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    FakeConsole test_port("127.0.8.83", VELNOR_TAKION_SENKUSHA_PORT);
    ASSERT_TRUE(test_port.bound());
    Session s("127.0.8.83");
    Bytes init = test_port.recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, 15000);
    ASSERT_EQ(init.size(), VELNOR_TAKION_INIT_PACKET_SIZE);
    VelnorTakionInit in = {};
    velnor_takion_init_parse(init.data(), init.size(), false, &in);
    test_port.client_tag = in.tag;
    const auto refused_at = std::chrono::steady_clock::now();
    test_port.send(test_port.init_ack(0));
    ASSERT_TRUE(s.logs.wait_for("Senkusha Takion connect failed", kQuitWaitMs));
    EXPECT_TRUE(s.logs.contains("Senkusha transport ended before it connected"));
    EXPECT_FALSE(s.logs.contains("Senkusha connect timeout"));
    // Far below the 30-second wait (a loose bound: this is no timing test).
    EXPECT_LT(std::chrono::steady_clock::now() - refused_at, std::chrono::seconds(10));
    console.stop();
}

}  // namespace
