// The engine's session request and control channel against the console simulator. Each test
// process serves its consoles on a loopback address of its own, so tests run in parallel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "e2e_support.h"
#include "loopback.h"
#include "velnor/ctrl.h"

using kxsim::RecordKind;
using kxsim::Stage;
using kxtest::SessionRun;

namespace {

// This process's own loopback address: every case runs its console there, one after another.
const char *addr() {
    // Chosen on the first call and kept until the process exits, so the pointers stored in the
    // case tables stay valid.
    static const std::string a = kxtest::process_loopback();
    return a.c_str();
}

// Gives two lowercase digits per byte, so 0x0a becomes "0a"; the third char of the buffer holds
// the terminating NUL. Expected payloads must be written in the same form.
std::string hex(const std::vector<uint8_t> &v) {
    std::string out;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x", x);
        out += b;
    }
    return out;
}

// Returns copies in log order. Callers can therefore use operator[] on a record's fields or
// headers, which may insert a missing key, without changing the console's own log.
std::vector<kxsim::Record> of_kind(const kxsim::Console &console, RecordKind kind) {
    std::vector<kxsim::Record> out;
    for (auto &r : console.log().records())
        if (r.kind == kind) out.push_back(r);
    return out;
}

// The console sends nothing after the session id here: a close with unread data would reset
// the connection and could cost the console the last messages it has not read yet.
TEST(SessionE2E, Ps5ReachesOpenControlChannelWithSessionId) {
    kxsim::Config cfg = kxtest::sim_config(addr(), true);
    cfg.heartbeat_interval_ms = 0;
    cfg.session_id = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));

    // Declared after the console, so it is destroyed first: on an early return the session is
    // stopped and joined while its console still exists. The other tests keep this order too.
    SessionRun run;
    VelnorConnectParams params = kxtest::default_params(addr(), true);
    params.enable_dualsense = true;
    ASSERT_EQ(run.init(params), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    // finish() has joined the session when it returns, so the session's fields can be read below
    // without racing its threads.
    const kxtest::SeenEvent quit = run.finish();
    // The console reads on its own thread: wait until it saw the connection end.
    ASSERT_TRUE(console.log().wait_for_kind(RecordKind::CtrlClosed, kxtest::kEventTimeoutMs));

    EXPECT_STREQ(run.session.session_id, cfg.session_id.c_str());
    EXPECT_TRUE(run.logs.contains("Ctrl received valid Session Id: " + cfg.session_id));

    // Feature set-up as the console sees it: DualSense, then two mic mutes and the final message.
    std::vector<std::pair<uint16_t, std::string>> features;
    // 0x01fe is the heartbeat reply. It is left out so that the comparison below, which is exact
    // in content and order, sees only the set-up messages.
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
    // Must stay an ASSERT: the lines below index reqs[0], which does not exist if the console
    // logged no request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/sie/ps5/rp/sess/ctrl");
    EXPECT_EQ(reqs[0].fields["RP-Auth"], "ok");
    EXPECT_EQ(reqs[0].fields["RP-OSType"], "57696e31302e302e3000");  // "Win10.0.0" and its NUL
    EXPECT_EQ(reqs[0].fields["RP-StartBitrate"], "00000000");
    EXPECT_EQ(reqs[0].fields["RP-StreamingType"], "01000000");  // H.264
    // The value is checked at both ends only. The first 20 digits are 10 fixed bytes, digits 20 to
    // 51 are 16 bytes left unchecked, and the rest must be 6 zero bytes. This also fixes the total
    // length at 64 digits, or 32 bytes.
    EXPECT_EQ(reqs[0].fields["RP-Did"].substr(0, 20), "00180000000700400080");
    EXPECT_EQ(reqs[0].fields["RP-Did"].substr(52), "000000000000");
    EXPECT_EQ(reqs[0].headers["RP-PadProcNo"], "3");

    // The network test runs against the console's responder; this console serves no stream,
    // so the stream connection fails: a clear reason, never NONE.
    EXPECT_TRUE(run.logs.contains("Senkusha completed successfully"));
    EXPECT_EQ(run.session.mtu_in, 1454u);
    EXPECT_EQ(run.session.mtu_out, 1454u);
    EXPECT_GT(run.session.rtt_us, 0u);
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(run.logs.contains("StreamConnection Takion connect failed"));
    EXPECT_TRUE(run.logs.contains("Ctrl stopped"));
}

// Heartbeat requests are answered one for one while the channel is open; the client sends
// none of its own on the LAN.
TEST(SessionE2E, HeartbeatsAreAnswered) {
    kxsim::Config cfg = kxtest::sim_config(addr(), true);
    cfg.heartbeat_interval_ms = 20;
    // 60 s is far beyond the 15 s event timeout, so the session cannot move on to its later steps
    // while the heartbeats are counted.
    cfg.session_id_delay_ms = 60000;  // the channel stays open, waiting for the id
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params(addr(), true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    // Waits for three replies, not one, to show that answering goes on. At one request every 20 ms
    // this takes a small fraction of the timeout.
    ASSERT_TRUE(console.log().wait_for_ctrl_received(0x01fe, kxtest::kEventTimeoutMs, 3));
    run.stop();
    // finish() does not stop anything itself. After the stop above it waits for the quit event,
    // checks that there is exactly one, and joins.
    EXPECT_EQ(run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
    ASSERT_TRUE(console.log().wait_for_kind(RecordKind::CtrlClosed, kxtest::kEventTimeoutMs));

    size_t requests = 0;
    // The comparison adds 0 or 1. Counting starts only after CtrlClosed, when no further reply can
    // arrive. Requests may still outnumber replies, because the last one can be under way when the
    // stop comes, hence LE and not EQ below.
    for (auto &r : of_kind(console, RecordKind::CtrlSent)) requests += r.type == 0x00fe;
    const size_t replies = console.log().count_ctrl_received(0x01fe);
    EXPECT_GE(replies, 3u);
    EXPECT_LE(replies, requests) << "no heartbeat without a request";
    // With the session id held back, heartbeat replies are all the client may send; the set-up
    // messages seen in the first test must not show up here.
    for (auto &r : of_kind(console, RecordKind::CtrlReceived)) EXPECT_EQ(r.type, 0x01fe);
    EXPECT_NE(run.session.ctrl.last_heartbeat_ms, 0u);
}

// How each refusal maps to its quit reason and text.
TEST(SessionE2E, RefusalsMapToQuitReasons) {
    // Each row is a full run with its own session. setup edits the console's configuration and
    // params the client's, so a row can make the two disagree. ctrl_requested tells how far the
    // run got: false means it ended at the session request, true that a control request reached
    // the console.
    struct Case {
        const char *address;
        std::function<void(kxsim::Config &)> setup;  // null: no console at the address
        std::function<void(VelnorConnectParams &)> params;
        VelnorQuitReason reason;
        const char *text;
        bool ctrl_requested;
        const char *why;
    } cases[] = {
        {addr(), [](kxsim::Config &c) { c.refuse_status = 403, c.refuse_reason = 0x80108b10; }, nullptr,
         VELNOR_QUIT_REASON_CONSOLE_IN_USE, "Remote Play on Console is already in use", false, "console in use"},
        {addr(), [](kxsim::Config &c) { c.refuse_status = 403, c.refuse_reason = 0x80108b15; }, nullptr,
         VELNOR_QUIT_REASON_CONSOLE_CRASHED, "Remote Play on Console has crashed", false, "crashed"},
        {addr(), [](kxsim::Config &c) { c.refuse_status = 403, c.refuse_reason = 0x80108b11; }, nullptr,
         VELNOR_QUIT_REASON_VERSION_MISMATCH, "RP-Version mismatch", false, "mismatch without a version"},
        {addr(), [](kxsim::Config &c) { c.mismatch_first = "7.0"; }, nullptr,
         VELNOR_QUIT_REASON_VERSION_MISMATCH, "RP-Version mismatch", false, "mismatch naming an unknown version"},
        {addr(), [](kxsim::Config &c) { c.refuse_status = 500, c.refuse_reason = 0; }, nullptr,
         VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, "Unknown Session Request Error", false, "server error"},
        {addr(), [](kxsim::Config &c) { c.regist_key[0] ^= 0xff; }, nullptr,
         VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, "Unknown Session Request Error", false, "unknown key"},
        {addr(), [](kxsim::Config &c) { c.kind = kxsim::Kind::PS4, c.target = VELNOR_TARGET_PS4_10_0; },
         nullptr, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, "Unknown Session Request Error", false,
         "a PS5 request to a PS4"},
        {addr(), nullptr, nullptr, VELNOR_QUIT_REASON_SESSION_REQUEST_REFUSED,
         "Connection Refused in Session Request", false, "nothing listens"},
        {addr(), [](kxsim::Config &c) { c.drop_ctrl = Stage::CtrlRequest; }, nullptr,
         VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED, "Ctrl failed to connect", true, "control request unanswered"},
        {addr(), [](kxsim::Config &c) { c.morning[3] ^= 0x5a; }, nullptr,
         VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED, "Ctrl failed to connect", true,
         "other session keys: the console refuses RP-Auth"},
        {addr(), [](kxsim::Config &c) { c.drop_ctrl = Stage::CtrlRunning; }, nullptr,
         VELNOR_QUIT_REASON_CTRL_ERROR, "Unknown Ctrl Error", true, "control closed before the session id"},
        {addr(), [](kxsim::Config &c) { c.drop_ctrl = Stage::SessionId; }, nullptr,
         VELNOR_QUIT_REASON_CTRL_ERROR, "Unknown Ctrl Error", true,
         "control closed after the session id: reported as the channel's failure"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::unique_ptr<kxsim::Console> console;
        // A row without setup leaves the pointer null. The previous row's console was destroyed at
        // the end of its iteration, so nothing listens on the shared address and the connection is
        // refused.
        if (c.setup) {
            kxsim::Config cfg = kxtest::sim_config(c.address, true);
            c.setup(cfg);
            console = std::make_unique<kxsim::Console>(cfg);
            ASSERT_TRUE(kxtest::start_console(*console));
        }
        SessionRun run;
        // Built afresh from the defaults, not from cfg. When setup flips bits in regist_key[0] or
        // morning[3], only the console's key changes and the client presents one that no longer
        // matches.
        VelnorConnectParams params = kxtest::default_params(c.address, true);
        if (c.params) c.params(params);
        ASSERT_EQ(run.init(params), VELNOR_ERR_SUCCESS);
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
        const kxtest::SeenEvent quit = run.finish();
        EXPECT_EQ(quit.reason, c.reason);
        // Two rows end in CTRL_ERROR and only the wording of why tells them apart: the one
        // containing "after" must carry the console-closed text, the one with "before" must carry
        // none. Rewording why therefore changes what is checked.
        if (c.setup && c.reason == VELNOR_QUIT_REASON_CTRL_ERROR && std::string(c.why).find("after") != std::string::npos)
            EXPECT_EQ(quit.text.value_or(""), "The console closed the control connection");
        else
            EXPECT_FALSE(quit.text.has_value()) << "only a console's disconnect or a lost channel carries its own text";
        EXPECT_STREQ(velnor_quit_reason_string(quit.reason), c.text);
        // Looks for at least one control request, not an exact number, and is skipped for the row
        // that has no console to ask.
        if (console) EXPECT_EQ(console->log().count(RecordKind::CtrlRequest) > 0, c.ctrl_requested);
    }
}

// A PS4 that speaks 9.0 is asked first with 10.0, answers with a mismatch, and is asked again
// with its own version on the old path.
TEST(SessionE2E, Ps4VersionFallback) {
    // requests lists every session request the console should see, in order. In the "8.0" row the
    // client asks with 10.0 and is told 8.0, asks with 8.0 and is told 9.0, then asks with 9.0 and
    // is accepted, which makes three.
    struct Case {
        const char *address;
        const char *mismatch_first;
        std::vector<std::pair<std::string, std::string>> requests;  // path, version
        const char *log_line;
        const char *why;
    } cases[] = {
        {addr(), "", {{"/sie/ps4/rp/sess/init", "10.0"}, {"/sce/rp/session", "9.0"}},
         "Attempting to re-request session with Server's RP-Version", "the console names 9.0"},
        {addr(), "5.0", {{"/sie/ps4/rp/sess/init", "10.0"}, {"/sce/rp/session", "9.0"}},
         "This is probably nonsense", "5.0 is taken as 9.0"},
        {addr(), "8.0",
         {{"/sie/ps4/rp/sess/init", "10.0"}, {"/sce/rp/session", "8.0"}, {"/sce/rp/session", "9.0"}},
         "Attempting to re-request session even harder with Server's RP-Version!!!", "three requests at most"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = kxtest::sim_config(c.address, false);
        // Replaces the PS4 10.0 target from sim_config. The client still starts with 10.0, and
        // this difference is what sets off the fallback.
        cfg.target = VELNOR_TARGET_PS4_9_0;
        cfg.mismatch_first = c.mismatch_first;
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        SessionRun run;
        ASSERT_EQ(run.init(kxtest::default_params(c.address, false)), VELNOR_ERR_SUCCESS);
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
        const kxtest::SeenEvent quit = run.finish();
        EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR) << "got through the control channel";
        // The session must have taken over the negotiated version, since the control request
        // checked below depends on it for its path and fields.
        EXPECT_EQ(run.session.target, VELNOR_TARGET_PS4_9_0);
        EXPECT_TRUE(run.logs.contains(c.log_line));
        std::vector<std::pair<std::string, std::string>> seen;
        for (auto &r : of_kind(console, RecordKind::SessionRequest)) seen.emplace_back(r.path, r.headers["Rp-Version"]);
        EXPECT_EQ(seen, c.requests);
        auto ctrl = of_kind(console, RecordKind::CtrlRequest);
        // However many session requests it took, the control channel is opened once, after the
        // version is settled.
        ASSERT_EQ(ctrl.size(), 1u);
        EXPECT_EQ(ctrl[0].path, "/sce/rp/session/ctrl");
        EXPECT_EQ(ctrl[0].fields["RP-Auth"], "ok");
        // count() tests for absence without inserting the key. Both this field and the header
        // below are present in the PS5 request of the first test and must be missing for this
        // older version.
        EXPECT_EQ(ctrl[0].fields.count("RP-StartBitrate"), 0u);
        EXPECT_EQ(ctrl[0].headers.count("RP-PadProcNo"), 0u);
    }
}

// The login PIN: asked, typed wrong, asked again, typed right. Neither the PIN nor the keys
// appear in the engine's log at any level.
TEST(SessionE2E, LoginPinFlow) {
    const std::string pin = "86420135";
    kxsim::Config cfg = kxtest::sim_config(addr(), true);
    cfg.login_pin = pin;
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));

    SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params(addr(), true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);

    ASSERT_TRUE(run.events.wait_for(VELNOR_EVENT_LOGIN_PIN_REQUEST, kxtest::kEventTimeoutMs));
    // Read before a PIN is handed over, while the session is still waiting, so the newest event is
    // the request itself.
    EXPECT_FALSE(run.events.events().back().flag) << "first request: not incorrect";
    const std::string wrong = "11112222";
    velnor_session_set_login_pin(&run.session, reinterpret_cast<const uint8_t *>(wrong.data()), wrong.size());

    // The 2 asks for two requests in total. The first is already recorded and would satisfy a wait
    // for a single one at once, before the wrong PIN had been judged.
    ASSERT_TRUE(run.events.wait_for(VELNOR_EVENT_LOGIN_PIN_REQUEST, kxtest::kEventTimeoutMs, 2));
    EXPECT_TRUE(run.events.events().back().flag) << "second request: the PIN was incorrect";
    velnor_session_set_login_pin(&run.session, reinterpret_cast<const uint8_t *>(pin.data()), pin.size());

    const kxtest::SeenEvent quit = run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR) << "reached the stream steps";
    EXPECT_EQ(run.events.count(VELNOR_EVENT_LOGIN_PIN_REQUEST), 2u);
    // A full-length id shows that the console released it after the second PIN.
    EXPECT_EQ(strlen(run.session.session_id), 32u);
    ASSERT_TRUE(console.log().wait_for_kind(RecordKind::CtrlClosed, kxtest::kEventTimeoutMs));
    EXPECT_EQ(console.log().count_ctrl_received(VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP), 2u);
    EXPECT_TRUE(run.logs.contains("Login PIN was incorrect, requested again by Ctrl"));

    std::string all;
    // The newline keeps the end of one line and the start of the next from forming a match that no
    // single line contains.
    for (auto &l : run.logs.lines()) all += l + "\n";
    // PINs are searched as typed. Byte sequences are searched in hex both run together and
    // separated by spaces, so either style of dump is caught, and for the spaced forms a leading
    // part is enough.
    for (const std::string &secret : {pin, wrong, std::string("117b52bba3f96e24fef2f565eb23b43a"),
                                      std::string("11 12 13 14 15 16 17 18"), std::string("a0a1a2a3a4a5"),
                                      std::string("a0 a1 a2 a3 a4 a5")})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// The control thread dies while the session waits for the PIN: the session ends, it does not hang.
TEST(SessionE2E, ControlDeathDuringPinWaitEndsTheSession) {
    kxsim::Config cfg = kxtest::sim_config(addr(), true);
    cfg.login_pin = "1234";
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params(addr(), true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    // No PIN is ever supplied in this test, so once this event is seen, only the loss of the
    // control channel can end the wait.
    ASSERT_TRUE(run.events.wait_for(VELNOR_EVENT_LOGIN_PIN_REQUEST, kxtest::kEventTimeoutMs));
    console.drop_ctrl();
    const kxtest::SeenEvent quit = run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_CTRL_ERROR);
    EXPECT_TRUE(run.logs.contains("Ctrl has failed while waiting for PIN entry"));
}

// A console message announced larger than the receive buffer ends the channel with CTRL_ERROR.
TEST(SessionE2E, OversizedConsoleMessageFailsTheChannel) {
    kxsim::Config cfg = kxtest::sim_config(addr(), true);
    // Holds the session id back beyond the event timeout, so the channel is open and idle when the
    // raw bytes arrive.
    cfg.session_id_delay_ms = 60000;
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params(addr(), true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    // The bytes must follow the console's response to the control request; sent earlier, they
    // would be read as part of that response instead of as a message.
    ASSERT_TRUE(console.log().wait_for_kind(RecordKind::CtrlResponse, kxtest::kEventTimeoutMs));
    // This is a message header alone: a big-endian size, 0x0258 = 2 * 256 + 88 = 600, then type
    // 0x00fe, the heartbeat request, and two zero bytes. No payload follows, so the announced size
    // by itself must bring the channel down.
    ASSERT_TRUE(console.send_ctrl_raw({0x00, 0x00, 0x02, 0x58, 0x00, 0xfe, 0x00, 0x00}));  // 600 bytes
    const kxtest::SeenEvent quit = run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_CTRL_ERROR);
    EXPECT_TRUE(run.logs.contains("Ctrl buffer overflow!"));
}

// A stop at every wait of the session gives exactly one QUIT with STOPPED, and join returns.
TEST(SessionE2E, StopAtEveryWait) {
    // setup makes the console go silent or ask for a PIN at one stage, which holds the session in
    // that wait. reach then looks for a sign that the session got there, and the stop is sent only
    // after that.
    struct Case {
        const char *address;
        std::function<void(kxsim::Config &)> setup;
        // Returns once the session is in the wait; may act on the session first.
        std::function<bool(kxsim::Console &, SessionRun &)> reach;
        const char *log_line;  // shows the stop hit that wait (or null)
        const char *why;
    } cases[] = {
        {addr(), [](kxsim::Config &c) { c.silent = Stage::SessionConnect; },
         [](kxsim::Console &, SessionRun &r) {
             // The console has no request to record while the connection is still pending, so the
             // sign has to come from the engine's log. The control connection below is handled the
             // same way.
             return r.logs.wait_for("Trying to request session from", kxtest::kEventTimeoutMs);
         },
         "Session stopped while connecting for session request", "connecting for the session request"},
        {addr(), [](kxsim::Config &c) { c.silent = Stage::Session; },
         [](kxsim::Console &con, SessionRun &) {
             // Once the console has the request, the client has nothing left to do but wait for
             // the answer that never comes.
             return con.log().wait_for_kind(RecordKind::SessionRequest, kxtest::kEventTimeoutMs);
         },
         "Session stopped while receiving session request response", "waiting for the session response"},
        {addr(), [](kxsim::Config &c) { c.silent = Stage::CtrlConnect; },
         [](kxsim::Console &, SessionRun &r) {
             return r.logs.wait_for("Starting ctrl", kxtest::kEventTimeoutMs);
         },
         "Ctrl requested to stop while connecting", "connecting the control channel"},
        {addr(), [](kxsim::Config &c) { c.silent = Stage::CtrlRequest; },
         [](kxsim::Console &con, SessionRun &) {
             return con.log().wait_for_kind(RecordKind::CtrlRequest, kxtest::kEventTimeoutMs);
         },
         "Ctrl canceled while receiving ctrl request response", "waiting for the control response"},
        {addr(), [](kxsim::Config &c) { c.silent = Stage::CtrlRunning; },
         [](kxsim::Console &con, SessionRun &) {
             return con.log().wait_for_kind(RecordKind::CtrlResponse, kxtest::kEventTimeoutMs);
         },
         "Ctrl requested to stop", "waiting for the session id"},
        {addr(), [](kxsim::Config &c) { c.login_pin = "1234"; },
         [](kxsim::Console &, SessionRun &r) {
             return r.events.wait_for(VELNOR_EVENT_LOGIN_PIN_REQUEST, kxtest::kEventTimeoutMs);
         },
         nullptr, "waiting for the user's PIN (no time limit)"},
        {addr(), [](kxsim::Config &c) { c.login_pin = "1234", c.silent = Stage::AfterPin; },
         [](kxsim::Console &con, SessionRun &r) {
             // Without a request there is nothing to answer. Returning false fails the ASSERT on
             // reach, so the row ends there instead of stopping the session in some other state.
             if (!r.events.wait_for(VELNOR_EVENT_LOGIN_PIN_REQUEST, kxtest::kEventTimeoutMs)) return false;
             // The right PIN, passed with its length of 4 and so without the NUL. A wrong one
             // would bring a second request and put the session back in the PIN wait.
             velnor_session_set_login_pin(&r.session, reinterpret_cast<const uint8_t *>("1234"), 4);
             return con.log().wait_for_ctrl_received(VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP, kxtest::kEventTimeoutMs);
         },
         nullptr, "waiting for the session id after the PIN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = kxtest::sim_config(c.address, true);
        c.setup(cfg);
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        SessionRun run;
        ASSERT_EQ(run.init(kxtest::default_params(c.address, true)), VELNOR_ERR_SUCCESS);
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(c.reach(console, run));
        // Let the session settle into the wait it has reached.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A session that had already failed by itself would have its QUIT recorded by now, and the
        // stop would then prove nothing about this wait.
        EXPECT_EQ(run.events.count(VELNOR_EVENT_QUIT), 0u) << "still running before the stop";
        run.stop();
        const kxtest::SeenEvent quit = run.finish();
        EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STOPPED);
        if (c.log_line) EXPECT_TRUE(run.logs.contains(c.log_line));
    }
}

// Server type 0 downgrades 1080p and forces H.264; type 1 only the codec; RP-Prohibit reaches
// the display callback.
TEST(SessionE2E, ServerTypeAndProhibit) {
    // expected is the profile after the server type has been applied. All rows start from
    // 1920x1080, 50 fps, bitrate 15000 and HEVC, so the last row equals the input.
    struct Case {
        const char *address;
        uint8_t server_type;
        bool allow_downgrade;
        bool prohibit;
        VelnorConnectVideoProfile expected;
        const char *why;
    } cases[] = {
        {addr(), 0, true, false, {1280, 720, 30, 10000, VELNOR_CODEC_H264}, "1080p50 downgraded to 720p30"},
        {addr(), 0, false, false, {1920, 1080, 50, 15000, VELNOR_CODEC_H264}, "no downgrade: codec only"},
        {addr(), 1, true, true, {1920, 1080, 50, 15000, VELNOR_CODEC_H264}, "type 1: codec only; prohibit"},
        {addr(), 2, true, false, {1920, 1080, 50, 15000, VELNOR_CODEC_HEVC}, "other types change nothing"},
    };
    // cb is static so that it fits a plain function pointer; user brings the object back. The lock
    // keeps the vector consistent whichever thread makes the call.
    struct Display {
        std::mutex m;
        std::vector<bool> calls;
        static void cb(bool cant, void *user) {
            auto *d = static_cast<Display *>(user);
            std::lock_guard<std::mutex> lock(d->m);
            d->calls.push_back(cant);
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = kxtest::sim_config(c.address, true);
        cfg.server_type = c.server_type;
        cfg.prohibit = c.prohibit;
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        SessionRun run;
        VelnorConnectParams params = kxtest::default_params(c.address, true);
        params.video_profile.max_fps = 50;
        params.video_profile.codec = VELNOR_CODEC_HEVC;
        params.allow_profile_downgrade = c.allow_downgrade;
        ASSERT_EQ(run.init(params), VELNOR_ERR_SUCCESS);
        Display display;
        // Set before start, so the callback is in place when the session first needs it. display
        // is destroyed before run, so finish() must have joined the session before this scope
        // ends.
        run.session.display_cb = {&display, Display::cb};
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
        run.finish();
        // init takes params as const, so the adjusted profile is found in the session and not in
        // params.
        const VelnorConnectVideoProfile &p = run.session.video_profile;
        EXPECT_EQ(p.width, c.expected.width);
        EXPECT_EQ(p.height, c.expected.height);
        EXPECT_EQ(p.max_fps, c.expected.max_fps);
        EXPECT_EQ(p.bitrate, c.expected.bitrate);
        EXPECT_EQ(p.codec, c.expected.codec);
        // Exactly one call with true when prohibited. Otherwise there must be no call at all, not
        // even one with false.
        EXPECT_EQ(display.calls, c.prohibit ? std::vector<bool>{true} : std::vector<bool>{});
        auto reqs = of_kind(console, RecordKind::CtrlRequest);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].fields["RP-StreamingType"], "02000000") << "asked for H.265 before the downgrade";
    }
}

// Over IPv6 the Host headers are bracketed and the session gets through.
TEST(SessionE2E, Ipv6Loopback) {
    kxsim::Config cfg = kxtest::sim_config("::1", true);
    kxsim::Console console(cfg);
    std::string error;
    // ::1 is the one IPv6 loopback address: when a concurrent test run holds its port, skip
    // (the engine is never started, so it cannot reach the other run's console).
    if (!console.start(&error)) GTEST_SKIP() << "IPv6 loopback port not available: " << error;
    SessionRun run;
    ASSERT_EQ(run.init(kxtest::default_params("::1", true)), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);
    const kxtest::SeenEvent quit = run.finish();
    // This is the furthest a session can get here, as the console serves no stream. Any other
    // reason means it stopped at an earlier step.
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_EQ(strlen(run.session.session_id), 32u);
    auto sreq = of_kind(console, RecordKind::SessionRequest);
    auto creq = of_kind(console, RecordKind::CtrlRequest);
    ASSERT_EQ(sreq.size(), 1u);
    ASSERT_EQ(creq.size(), 1u);
    // The brackets separate the address's own colons from the one before the port. Both requests
    // go to the same port, so their Host values are equal.
    EXPECT_EQ(sreq[0].headers["Host"], "[::1]:9295");
    EXPECT_EQ(creq[0].headers["Host"], "[::1]:9295");
}

}  // namespace
