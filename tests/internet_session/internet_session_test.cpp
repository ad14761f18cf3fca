// The internet route after the punch, on loopback: the engine session gets a holepunch session
// whose control and data sockets are already connected to the simulated console's punched
// sockets, and runs the registration, the session request and the control channel over
// reliable UDP, the network test and the stream on the data socket, to decoded pictures. Then
// the ways it ends: a refused registration, a data punch that fails, a finish from the console.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../sim_stream/stream_support.h"
#include "loopback.h"
#include "velnor/holepunch.h"

using namespace kxtest;

namespace {
constexpr int kWaitMs = 20000;
constexpr uint64_t kShortNotificationWaitMs = 300;

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The generated constants without the built-in STUN servers: a data offer then fails at once
// instead of waiting on STUN servers that do not exist here. One file per test process.
const std::string &constants_without_stun() {
    static const std::string path = [] {
        std::ifstream in(generated_constants());
        const std::string p = "/tmp/kx-internet-session-constants-" + std::to_string(getpid()) + ".json";
        std::ofstream out(p);
        for (std::string line; std::getline(in, line);)
            if (line.find("stun_builtin_host") == std::string::npos) out << line << "\n";
        out.close();
        atexit([] { unlink(("/tmp/kx-internet-session-constants-" + std::to_string(getpid()) + ".json").c_str()); });
        velnor_constants_set_path(p);
        return p;
    }();
    return path;
}

// A UDP socket of the client connected to the console's port, as a punch leaves it.
int punched_socket(const std::string &address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Rig {
    std::string address = process_loopback();
    uint16_t ctrl_port = uint16_t(20000 + getpid() % 20000);
    kxsim::Config config = stream_config(address, true);

    Rig() {
        config.constants_path = constants_without_stun();
        config.heartbeat_interval_ms = 300;  // the engine answers, then keeps its own heartbeat
        config.internet.port = ctrl_port;
        config.internet.psn_keys = true;
        for (size_t i = 0; i < 16; i++) {
            config.internet.data1[i] = uint8_t(0x21 + i);
            config.internet.data2[i] = uint8_t(0x42 + 3 * i);
            config.internet.custom_data1[i] = uint8_t(0x90 ^ i);
        }
        config.rudp_session.data_port = uint16_t(ctrl_port + 1);
    }

    // The holepunch session the connect steps would have left: punched sockets and the account
    // service's values. bad_custom_data1 spoils the registration; no_data leaves the data punch
    // to the session thread.
    VelnorHolepunchSession *holepunch(VelnorLog *log, bool bad_custom_data1, bool no_data) {
        VelnorHolepunchSession *hp = velnor_holepunch_session_init("loopback-token", log);
        if (!hp) return nullptr;
        hp->notification_wait_ms = kShortNotificationWaitMs;
        // As after a control punch: the allocation was measured already (and no STUN server is
        // known here, so a data offer fails at once instead of asking anyone).
        hp->stun_allocation_increment = 0;
        VelnorHolepunchRegistInfo info = {};
        memcpy(info.data1, config.internet.data1.data(), 16);
        memcpy(info.data2, config.internet.data2.data(), 16);
        memcpy(info.custom_data1, config.internet.custom_data1.data(), 16);
        if (bad_custom_data1) info.custom_data1[3] ^= 0x01;
        snprintf(info.regist_local_addr, sizeof(info.regist_local_addr), "192.168.1.20");
        const int ctrl = punched_socket(address, ctrl_port);
        const int data = no_data ? -1 : punched_socket(address, config.rudp_session.data_port);
        if (velnor_holepunch_session_set_punched(hp, ctrl, data, address.c_str(), ctrl_port, &info) !=
            VELNOR_ERR_SUCCESS) {
            velnor_holepunch_session_fini(hp);
            return nullptr;
        }
        return hp;
    }

    VelnorConnectParams params(VelnorHolepunchSession *hp) {
        VelnorConnectParams p = stream_params(nullptr, true);
        // The keys come from the registration on this route: whatever pairing left is unused.
        memset(p.regist_key, 0, sizeof(p.regist_key));
        memset(p.morning, 0, sizeof(p.morning));
        p.holepunch_session = hp;
        for (int i = 0; i < 8; i++) p.psn_account_id[i] = uint8_t(0x70 + i);
        return p;
    }
};

bool log_has(const kxsim::Console &console, const std::string &needle) {
    for (const auto &r : console.log().records())
        if (r.text.find(needle) != std::string::npos) return true;
    return false;
}
}  // namespace

TEST(InternetSession, PunchedPairStreamsToDecodedPictures) {
    Rig rig;
    kxsim::Console console(rig.config);
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    VelnorHolepunchSession *hp = rig.holepunch(s.run.logs.log(), false, false);
    ASSERT_NE(hp, nullptr);
    ASSERT_EQ(s.start(rig.params(hp)), VELNOR_ERR_SUCCESS);

    ASSERT_TRUE(s.run.events.wait_for(VELNOR_EVENT_CONNECTED, kWaitMs)) << "never streamed";
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 1; }, kWaitMs)) << "no decoded picture";
    EXPECT_TRUE(s.run.logs.contains("successfully registered for Remote Play"));
    EXPECT_TRUE(s.run.logs.contains("SESSION START THREAD - Starting RUDP session"));
    EXPECT_TRUE(s.run.logs.contains("CTRL - Starting RUDP session"));
    EXPECT_TRUE(s.run.logs.contains("Senkusha completed successfully"));
    EXPECT_TRUE(s.run.logs.contains("Received Switch to Stream Connection Ack"));
    EXPECT_EQ(console.session_request_count(), 1);
    EXPECT_TRUE(log_has(console, "data relay: first datagram to the network test"));
    EXPECT_TRUE(log_has(console, "data relay: first datagram to the stream"));
    // Heartbeats the console asked for were answered over reliable UDP.
    EXPECT_TRUE(wait_until([&] { return log_has(console, "type 0x01fe"); }, kWaitMs));

    s.run.stop();
    const SeenEvent quit = s.run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STOPPED);
    // The keys the registration delivered never reach the log.
    char key_hex[9];
    snprintf(key_hex, sizeof(key_hex), "%02x%02x%02x%02x", rig.config.regist_key[0], rig.config.regist_key[1],
             rig.config.regist_key[2], rig.config.regist_key[3]);
    for (const auto &l : s.run.logs.lines()) EXPECT_EQ(l.find(key_hex), std::string::npos) << l;
    console.stop();
}

struct EndCase {
    const char *name;
    bool bad_custom_data1;
    bool no_data;
    int finish_after_ms;
    VelnorQuitReason reason;
    bool requested;  // a session request reached the console
    bool text;       // the quit event carries a text
};

TEST(InternetSession, EndsByItsCase) {
    const EndCase cases[] = {
        {"registration refused", true, false, 0, VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED, false, true},
        {"data punch fails", false, true, 0, VELNOR_QUIT_REASON_STREAM_ERROR, true, true},
        {"the console finishes the control channel", false, false, 1500, VELNOR_QUIT_REASON_CTRL_ERROR, true, true},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.config.rudp_session.finish_after_ms = c.finish_after_ms;
        kxsim::Console console(rig.config);
        ASSERT_TRUE(start_console(console));
        {
            StreamRun s(kx::VideoCodec::h264);
            VelnorHolepunchSession *hp = rig.holepunch(s.run.logs.log(), c.bad_custom_data1, c.no_data);
            ASSERT_NE(hp, nullptr);
            ASSERT_EQ(s.start(rig.params(hp)), VELNOR_ERR_SUCCESS);
            ASSERT_TRUE(s.run.events.wait_for(VELNOR_EVENT_QUIT, 2 * kWaitMs));
            const SeenEvent quit = s.run.finish();
            EXPECT_EQ(quit.reason, c.reason) << quit.text.value_or("");
            EXPECT_EQ(quit.text.has_value() && !quit.text->empty(), c.text);
            EXPECT_EQ(console.session_request_count() > 0, c.requested);
        }
        console.stop();
    }
}
