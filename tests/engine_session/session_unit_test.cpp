// Session records without a console: init, presets, and how a session-request answer is judged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session_harness.h"
#include "velnor/session.h"

namespace {

// Calls the session API directly and reads back the fields it fills in, so no peer has to answer.
// Parameters from kxtest::default_params go into velnor_session_init, and a session that init
// accepts is released with velnor_session_fini; the one that is started is joined before its quit
// event is read. Answers to a session request need no session: their text goes straight to
// velnor_session_response_evaluate, which gives an error code, a quit reason and a target for a
// retry. In both tables the row's `why` is attached to the checks, so a failure names its row.
TEST(VideoProfilePreset, Table) {
    struct Case {
        int preset;
        unsigned fps;
        VelnorConnectVideoProfile expected;
        const char *why;
    } cases[] = {
        {1, 60, {640, 360, 60, 2000, VELNOR_CODEC_H264}, "360p"},
        {2, 30, {960, 540, 30, 6000, VELNOR_CODEC_H264}, "540p"},
        {3, 50, {1280, 720, 0, 10000, VELNOR_CODEC_H264}, "fps other than 30 or 60 gives 0"},
        {4, 60, {1920, 1080, 60, 15000, VELNOR_CODEC_H264}, "1080p"},
        {5, 60, {0, 0, 0, 0, VELNOR_CODEC_H264}, "unknown preset is all zeros"},
        {0, 60, {0, 0, 0, 0, VELNOR_CODEC_H264}, "preset 0 too"},
    };
    for (const Case &c : cases) {
        VelnorConnectVideoProfile p;
        // Filling the record with 0xff first makes a field that the preset leaves unwritten show
        // up as a mismatch. The rows that expect zeros pass because the zeros are really stored.
        memset(&p, 0xff, sizeof(p));
        // An odd frame rate costs just the rate: preset 3 at 50 fps still gives 1280x720 and
        // 10000, with max_fps 0. An unknown preset such as 5 clears the size, rate and bitrate but
        // still sets the codec to H.264.
        velnor_connect_video_profile_preset(&p, c.preset, c.fps);
        EXPECT_EQ(p.width, c.expected.width) << c.why;
        EXPECT_EQ(p.height, c.expected.height) << c.why;
        EXPECT_EQ(p.max_fps, c.expected.max_fps) << c.why;
        EXPECT_EQ(p.bitrate, c.expected.bitrate) << c.why;
        EXPECT_EQ(p.codec, c.expected.codec) << c.why;
    }
}

TEST(SessionInit, PreparesTheRecord) {
    kxtest::LogCapture logs;
    VelnorConnectParams params = kxtest::default_params("127.0.0.1", true);
    // The same params serve both sessions below. The first must keep HEVC; the second, with video
    // disabled, must end up with H.264 although HEVC is still requested here.
    params.video_profile.codec = VELNOR_CODEC_HEVC;
    params.enable_keyboard = true;
    VelnorSession s;
    ASSERT_EQ(velnor_session_init(&s, &params, logs.log()), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(s.target, VELNOR_TARGET_PS5_1_0);
    EXPECT_EQ(s.quit_reason, VELNOR_QUIT_REASON_NONE);
    EXPECT_TRUE(s.dont_fragment);
    EXPECT_EQ(memcmp(s.regist_key, params.regist_key, 16), 0);
    EXPECT_EQ(memcmp(s.morning, params.morning, 16), 0);
    // The device id is 32 bytes: this fixed prefix of 10, then 16 that differ between sessions,
    // then 6 zeros at 26 to 31.
    const uint8_t did_prefix[10] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
    EXPECT_EQ(memcmp(s.did, did_prefix, 10), 0);
    for (int i = 26; i < 32; i++) EXPECT_EQ(s.did[i], 0) << i;
    EXPECT_EQ(s.video_profile.codec, VELNOR_CODEC_HEVC);
    EXPECT_TRUE(s.enable_keyboard);
    // The idle controller state is not all zeros, and s was not initialised by its declaration, so
    // these three values must come from init.
    EXPECT_EQ(s.controller_state.touches[0].id, -1);
    EXPECT_FLOAT_EQ(s.controller_state.accel_y, 1.0f);
    EXPECT_FLOAT_EQ(s.controller_state.orient_w, 1.0f);
    // 0 is a valid descriptor number, so a socket that is not open has to be marked with -1.
    EXPECT_EQ(s.ctrl.sock, -1);
    velnor_session_fini(&s);

    VelnorSession t;
    params.ps5 = false;
    // Disabling video replaces the requested profile as a whole. The result has the size and
    // bitrate of preset 1, but with max_fps 0.
    params.media_disabled = VELNOR_MEDIA_DISABLED_VIDEO;
    ASSERT_EQ(velnor_session_init(&t, &params, logs.log()), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(t.target, VELNOR_TARGET_PS4_10_0);
    EXPECT_EQ(t.video_profile.width, 640u) << "video off: the smallest profile";
    EXPECT_EQ(t.video_profile.height, 360u);
    EXPECT_EQ(t.video_profile.bitrate, 2000u);
    EXPECT_EQ(t.video_profile.max_fps, 0u);
    EXPECT_EQ(t.video_profile.codec, VELNOR_CODEC_H264);
    // Compares bytes 10 to 25 alone, because the prefix and the zero tail are the same in both
    // sessions and would hide nothing but noise.
    EXPECT_NE(memcmp(t.did + 10, s.did + 10, 16), 0) << "a new device id per session";
    velnor_session_fini(&t);
    velnor_session_fini(nullptr);
}

TEST(SessionInit, UnresolvableHostFails) {
    kxtest::LogCapture logs;
    // Only malformed numeric addresses: a name would ask a resolver this machine does not have.
    for (const char *host : {"::zz", "1::2::3", static_cast<const char *>(nullptr)}) {
        // The first host has a character that is no hex digit, the second has "::" twice where
        // IPv6 permits it once, and the third is null. Init must refuse them itself, so there is
        // no session to finish afterwards.
        VelnorConnectParams params = kxtest::default_params(host, true);
        VelnorSession s;
        EXPECT_EQ(velnor_session_init(&s, &params, logs.log()), VELNOR_ERR_HOST_ADDRESS) << (host ? host : "null");
    }
}

// A stop before start ends the session at once with STOPPED.
TEST(SessionLifecycle, StopBeforeStart) {
    kxtest::LogCapture logs;
    kxtest::EventCapture events;
    VelnorConnectParams params = kxtest::default_params("127.0.0.1", true);
    VelnorSession s;
    ASSERT_EQ(velnor_session_init(&s, &params, logs.log()), VELNOR_ERR_SUCCESS);
    // The callback goes in before stop and start, so that the quit event cannot be raised before
    // there is something to record it.
    events.install(&s);
    EXPECT_EQ(velnor_session_stop(&s), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_session_stop(&s), VELNOR_ERR_SUCCESS) << "any number of times";
    // Start still succeeds after a stop. The stop shows in the quit event, which is counted after
    // the join, when the session thread can add no more.
    ASSERT_EQ(velnor_session_start(&s), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_session_join(&s), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(events.count(VELNOR_EVENT_QUIT), 1u);
    EXPECT_EQ(events.quit()->reason, VELNOR_QUIT_REASON_STOPPED);
    // The missing log line shows that the session ended before it tried to contact the host.
    EXPECT_FALSE(logs.contains("Starting session request"));
    velnor_session_fini(&s);
}

TEST(SessionLifecycle, ControllerStateAndPinAreCopied) {
    VelnorConnectParams params = kxtest::default_params("127.0.0.1", true);
    VelnorSession s;
    ASSERT_EQ(velnor_session_init(&s, &params, nullptr), VELNOR_ERR_SUCCESS);
    VelnorControllerState state;
    velnor_controller_state_set_idle(&state);
    // Two fields are moved away from idle so that a state left untouched by the setter would be
    // noticed. The session is not started, so its members can be read here without a lock.
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    state.left_x = -1234;
    EXPECT_EQ(velnor_session_set_controller_state(&s, &state), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(s.controller_state.buttons, VELNOR_CONTROLLER_BUTTON_CROSS);
    EXPECT_EQ(s.controller_state.left_x, -1234);

    uint8_t pin[4] = {'1', '2', '3', '4'};
    ASSERT_EQ(velnor_session_set_login_pin(&s, pin, 4), VELNOR_ERR_SUCCESS);
    pin[0] = '9';
    // No thread is running to take the first PIN, so it is still pending when the second arrives.
    // The record must then hold "9234" and stay marked as entered.
    ASSERT_EQ(velnor_session_set_login_pin(&s, pin, 4), VELNOR_ERR_SUCCESS) << "replaces an unconsumed PIN";
    EXPECT_TRUE(s.login_pin_entered);
    ASSERT_EQ(s.login_pin_size, 4u);
    EXPECT_EQ(memcmp(s.login_pin, "9234", 4), 0);
    velnor_session_fini(&s);  // frees the PIN
}

// How the answer to a session request is judged.
TEST(SessionResponse, Table) {
    // A version mismatch has two outcomes. With quit reason NONE the caller may ask again using
    // server_target, as when a 10.0 request meets a 9.0 server. With VERSION_MISMATCH the session
    // is over and server_target stays PS4_UNKNOWN, as when the server names 7.0 or the same 10.0
    // again.
    struct Case {
        const char *text;
        VelnorTarget target;
        bool ps5;
        // False stands for a caller that will not retry: the 9.0 answer that otherwise yields a
        // target then ends in VERSION_MISMATCH.
        bool want_version;
        VelnorErrorCode err;
        VelnorQuitReason reason;
        VelnorTarget server_target;
        const char *log_line;  // a line the judgement must log (or null)
        const char *why;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0ODw==\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_SUCCESS, VELNOR_QUIT_REASON_NONE, VELNOR_TARGET_PS4_UNKNOWN, nullptr, "16-byte nonce"},
        {"HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0O\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN, "Nonce invalid",
         "15-byte nonce"},
        {"HTTP/1.1 200 OK\r\nRP-Nonce: AAECAwQFBgcICQoLDA0ODxAR\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN, "Nonce invalid",
         "18-byte nonce"},
        {"HTTP/1.1 200 OK\r\nRP-Nonce: *not base64*\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true, VELNOR_ERR_UNKNOWN,
         VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN, "Nonce invalid", "bad Base64"},
        {"HTTP/1.1 200 OK\r\nrp-nonce: AAECAwQFBgcICQoLDA0ODw==\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN,
         "Reported Application Reason: 0", "RP-Nonce is matched with exact case"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b10\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_CONSOLE_IN_USE, VELNOR_TARGET_PS4_UNKNOWN,
         "Reported Application Reason: 0x80108b10 (Remote is already in use)", "in use"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108B15\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_CONSOLE_CRASHED, VELNOR_TARGET_PS4_UNKNOWN, nullptr,
         "crashed, upper-case hex"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b02\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_UNKNOWN, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN, "(Invalid PSN ID)",
         "other reason"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 9.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_NONE,
         VELNOR_TARGET_PS4_9_0, "Detected Server RP-Version 9.0", "PS4 mismatch names 9.0"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108bff\r\nrp-version: 9.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_NONE,
         VELNOR_TARGET_PS4_9_0, "Reported RP-Version mismatch. ours = 10.0, server = 9.0",
         "second mismatch code; RP-Version in any case"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 5.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_NONE,
         VELNOR_TARGET_PS4_9_0, "This is probably nonsense", "5.0 is retried as 9.0"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 7.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_VERSION_MISMATCH,
         VELNOR_TARGET_PS4_UNKNOWN, "Server RP-Version is unknown", "unknown version cannot be retried"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 2.0\r\n\r\n",
         VELNOR_TARGET_PS5_1_0, true, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_VERSION_MISMATCH,
         VELNOR_TARGET_PS4_UNKNOWN, "Server RP-Version is unknown", "unknown PS5 version"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 10.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, true, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_VERSION_MISMATCH,
         VELNOR_TARGET_PS4_UNKNOWN, "RP-Version mismatch", "same version: not retried"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\nRP-Version: 9.0\r\n\r\n",
         VELNOR_TARGET_PS4_10_0, false, false, VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_VERSION_MISMATCH,
         VELNOR_TARGET_PS4_UNKNOWN, nullptr, "third request asks for no version"},
        {"HTTP/1.1 403 Forbidden\r\nRP-Application-Reason: 80108b11\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true,
         VELNOR_ERR_VERSION_MISMATCH, VELNOR_QUIT_REASON_VERSION_MISMATCH, VELNOR_TARGET_PS4_UNKNOWN, nullptr,
         "mismatch without RP-Version"},
        {"HTTP/1.0 200 OK\r\n\r\n", VELNOR_TARGET_PS5_1_0, true, true, VELNOR_ERR_NETWORK,
         VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR, VELNOR_TARGET_PS4_UNKNOWN,
         "Failed to parse session request response", "unparsable"},
    };
    for (const Case &c : cases) {
        kxtest::LogCapture logs;
        // The evaluator gets a writable copy and its length, not the literal itself.
        std::string buf = c.text;
        // Left uninitialised on purpose of the checks below: the quit reason and server target are
        // compared on failing rows too, so they must be set on those paths as well.
        VelnorSessionResponse out;
        EXPECT_EQ(velnor_session_response_evaluate(logs.log(), buf.data(), buf.size(), c.target, c.ps5,
                                                   c.want_version, &out),
                  c.err)
            << c.why;
        EXPECT_EQ(out.quit_reason, c.reason) << c.why;
        EXPECT_EQ(out.server_target, c.server_target) << c.why;
        if (c.log_line) EXPECT_TRUE(logs.contains(c.log_line)) << c.why;
        // The nonce has a meaning just on success. The accepted text encodes the bytes 0 to 15, so
        // byte i must equal i. Its 24 characters with two padding signs give 16 bytes; 20 without
        // padding give 15, and 24 without padding give 18.
        if (c.err == VELNOR_ERR_SUCCESS)
            for (int i = 0; i < 16; i++) EXPECT_EQ(out.nonce[i], i) << c.why;
    }
}

}  // namespace
