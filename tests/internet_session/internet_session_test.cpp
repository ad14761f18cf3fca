// The internet route after the punch, on loopback: the engine session gets a holepunch session
// whose control and data sockets are already connected to the simulated console's punched
// sockets, and runs the registration, the session request and the control channel over
// reliable UDP, the network test and the stream on the data socket, to decoded pictures. Then
// the ways it ends: a refused registration, a data punch that fails, a finish from the console.
#include <gtest/gtest.h>

#include "internet_session_support.h"

using namespace kxtest;

namespace {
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
    // The feature set-up arrived deciphered: both ends count the same over reliable UDP.
    EXPECT_TRUE(wait_until([&] { return log_has(console, "type 0x0036 size 4 00010159"); }, kWaitMs));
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
    bool unusable_data = false;  // the data socket is one end of a local stream pair, which the transport cannot use
};

TEST(InternetSession, EndsByItsCase) {
    const EndCase cases[] = {
        {"registration refused", true, false, 0, VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED, false, true},
        {"data punch fails", false, true, 0, VELNOR_QUIT_REASON_STREAM_ERROR, true, true},
        {"the console finishes the control channel", false, false, 1500, VELNOR_QUIT_REASON_CTRL_ERROR, true, true},
        {"the stream's transport cannot use the data socket", false, false, 0, VELNOR_QUIT_REASON_STREAM_ERROR, true,
         false, true},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.config.rudp_session.finish_after_ms = c.finish_after_ms;
        kxsim::Console console(rig.config);
        ASSERT_TRUE(start_console(console));
        int pair[2] = {-1, -1};
        if (c.unusable_data) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        {
            StreamRun s(kx::VideoCodec::h264);
            VelnorHolepunchSession *hp = rig.holepunch(s.run.logs.log(), c.bad_custom_data1, c.no_data, pair[0]);
            ASSERT_NE(hp, nullptr);
            ASSERT_EQ(s.start(rig.params(hp)), VELNOR_ERR_SUCCESS);
            ASSERT_TRUE(s.run.events.wait_for(VELNOR_EVENT_QUIT, 2 * kWaitMs));
            const SeenEvent quit = s.run.finish();
            EXPECT_EQ(quit.reason, c.reason) << quit.text.value_or("");
            EXPECT_EQ(quit.text.has_value() && !quit.text->empty(), c.text);
            EXPECT_EQ(console.session_request_count() > 0, c.requested);
            if (c.unusable_data) EXPECT_TRUE(s.run.logs.contains("StreamConnection connect failed"));
        }
        if (c.unusable_data) {
            // The session, done, holds no end of the pair: ours reads the end of the stream.
            char byte;
            EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), 0) << "the adopted data socket was left open";
            close(pair[1]);
        }
        console.stop();
    }
}
