// The remote session and the pairing call without a console: construction, the engine's
// events and frames injected through the bridge handle, and the argument checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/RemoteSession.h"
#include "KxRemote/Text.h"
#include "kxsim/encoder.h"
#include "remote_support.h"
#include "session_harness.h"
#include "velnor/session.h"
#include "CVelnorShim/shim.h"

namespace kx {
// Reaches the bridge handle, whose first member is the engine session.
struct RemoteSessionTestAccess {
    // The cast holds only while the engine session stays at offset zero of the handle; a member
    // put before it would still compile and make the tests poke at the wrong object.
    static VelnorSession *engine(RemoteSession &s) { return reinterpret_cast<VelnorSession *>(s.handle_); }
};
}  // namespace kx

using kx::RegisteredConsole;
using kx::RemoteError;
using kx::RemoteSession;
using kx::SessionEvent;
using kx::StreamProfile;

namespace {

// Twelve base64 characters with one padding sign: 9 bytes less one.
const char kAccountID[] = "AQIDBAUGBwg=";  // 8 bytes

// Describes a console that the session's constructor accepts as it is, so that a test can spoil
// one field and know which one was refused.
RegisteredConsole console_at(const std::string &address) {
    // The session's constructor reads the constants file, so a good one has to be in place first.
    // The returned path is not needed here; the constants test keeps it to put the good file back.
    kxtest::generated_constants();
    RegisteredConsole c;
    c.nickname = "Test";
    c.address = address;
    c.isPS5 = true;
    c.mac = "0a:1b:2c:3d:4e:5f";
    // Both keys are exactly 16 bytes long; 15 and 17 are refused further down.
    c.registKey.assign(16, uint8_t('a'));
    c.morning.assign(16, 0x42);
    return c;
}

// Turns the outcome into a string that can be compared. Only RemoteError is caught, so an
// exception of another type leaves the helper and fails the test.
std::string thrown(const std::function<void()> &f) {
    try {
        f();
    } catch (const RemoteError &e) {
        return e.message;
    }
    // A marker no error message equals, so that success is told apart from an error with an empty
    // message.
    return "(nothing thrown)";
}

}  // namespace

// The defaults are compared as text, which fixes the key order too: a plain nlohmann::json would
// sort the keys and put bitrateKbps first.
TEST(StreamProfile, DefaultsAndJSON) {
    const StreamProfile p;
    EXPECT_EQ(p.toJSON().dump(), R"({"width":1920,"height":1080,"fps":60,"bitrateKbps":15000,"codec":"h264"})");
    StreamProfile hevc;
    hevc.codec = kx::VideoCodec::hevc;
    hevc.width = 3840;
    EXPECT_EQ(StreamProfile::fromJSON(nlohmann::json::parse(hevc.toJSON().dump())), hevc);
    // No key has a fallback on reading. The JSON is built anew for each key, so exactly one is
    // missing at a time.
    for (const char *key : {"width", "height", "fps", "bitrateKbps", "codec"}) {
        auto j = nlohmann::json::parse(p.toJSON().dump());
        j.erase(key);
        EXPECT_THROW(StreamProfile::fromJSON(j), StreamProfile::DecodeError) << key;
    }
    auto j = nlohmann::json::parse(p.toJSON().dump());
    // An unknown codec name is an error and does not fall back to h264.
    j["codec"] = "av1";
    EXPECT_THROW(StreamProfile::fromJSON(j), StreamProfile::DecodeError);
    j = nlohmann::json::parse(p.toJSON().dump());
    // A fraction is refused, not cut to 59.
    j["fps"] = 59.94;
    EXPECT_THROW(StreamProfile::fromJSON(j), StreamProfile::DecodeError);
}

TEST(RemoteSession, ConstructionRefusesIncompleteOrUnusableInput) {
    const std::string incomplete = "Pairing data is incomplete. Pair with the console again.";
    struct Case {
        std::function<void(RegisteredConsole &, std::string &, StreamProfile &)> change;
        std::string message;
    };
    // Each row spoils one input and leaves the rest good. The range messages show the number as it
    // was given, so the check has to come before any narrowing: 2147483648 forced into 32 bits
    // would read as -2147483648. The bad address is reported with the session creation prefix,
    // unlike the rows above it.
    const Case cases[] = {
        {[](RegisteredConsole &c, std::string &, StreamProfile &) { c.morning.resize(15); }, incomplete},
        {[](RegisteredConsole &c, std::string &, StreamProfile &) { c.registKey.resize(17); }, incomplete},
        {[](RegisteredConsole &, std::string &a, StreamProfile &) { a = "AQID"; }, incomplete},  // 3 bytes
        {[](RegisteredConsole &, std::string &a, StreamProfile &) { a = "AQIDBAUGBwg"; }, incomplete},  // no padding
        {[](RegisteredConsole &, std::string &, StreamProfile &p) { p.width = int64_t(INT32_MAX) + 1; },
         "The stream profile's width (2147483648) is out of range."},
        {[](RegisteredConsole &, std::string &, StreamProfile &p) { p.bitrateKbps = -1; },
         "The stream profile's bitrate (-1) is out of range."},
        {[](RegisteredConsole &, std::string &, StreamProfile &p) { p.fps = INT64_MAX; },
         "The stream profile's frame rate (9223372036854775807) is out of range."},
        {[](RegisteredConsole &c, std::string &, StreamProfile &) { c.address = "::zz"; },
         "Could not create the session: Failed to parse host address"},
    };
    for (const Case &c : cases) {
        // Fresh inputs for each row, or one row's damage would decide the next row's message.
        RegisteredConsole console = console_at("127.0.0.1");
        std::string account = kAccountID;
        StreamProfile profile;
        c.change(console, account, profile);
        // The pipeline and the audio player may be null when a session is only constructed.
        EXPECT_EQ(thrown([&] { RemoteSession s(console, account, profile, nullptr, nullptr); }), c.message);
    }
}

// The constants file is read when the session is made, on the caller's thread: a bad or
// incomplete file fails there with one line naming the file or the value. An internet session
// also needs the account service's hosts, which a LAN session does without.
TEST(RemoteSession, ABadConstantsFileFailsConstructionWithItsLine) {
    const RegisteredConsole console = console_at("127.0.0.1");
    const std::string good = kxtest::generated_constants();
    std::vector<std::string> written;
    // Writes a constants file that lacks one key and returns its path. The process id in the name
    // keeps parallel runs apart. Asking for the same key twice rewrites the same file and lists it
    // twice; the second unlink then finds nothing, which does no harm.
    const auto without = [&](const char *key) {
        const std::string path = "/tmp/kx-remote-no-" + std::string(key) + "-" + std::to_string(getpid()) + ".json";
        auto j = nlohmann::json::parse(velnor_constants_generate_json(7));
        j.erase(key);
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before anyone reads it.
        std::ofstream(path) << j.dump();
        written.push_back(path);
        return path;
    };
    struct Case {
        std::string path;
        bool internet;
        std::string expected;  // part of the message; "": the session is made
    };
    // /dev/zero has no end, so a reader that waits for one would hang here, and /tmp is a
    // directory. The file without psn_push_host appears twice: it fails the internet session and
    // is enough for the LAN one.
    const Case cases[] = {
        {"/dev/zero", false, "Protocol constants file /dev/zero "},
        {"/tmp", false, "Protocol constants file /tmp "},
        {without("keys_a_ps5"), false, "keys_a_ps5"},
        {without("keys_a_ps5"), true, "keys_a_ps5"},
        {without("psn_push_host"), true, "\"psn_push_host\""},
        {without("psn_api_host"), true, "\"psn_api_host\""},
        {without("psn_push_host"), false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path + (c.internet ? " (internet)" : " (LAN)"));
        velnor_constants_set_path(c.path);
        std::optional<kx::InternetRoute> route;
        // The string is 64 characters long because the constructor refuses 63, as the test of the
        // unstarted session shows.
        if (c.internet) route = kx::InternetRoute("token", std::string(64, 'c'), false);
        const std::string message =
            thrown([&] { RemoteSession s(console, kAccountID, StreamProfile(), nullptr, nullptr, route); });
        // Success needs its own branch: find("") matches at position 0 of any text, so the search
        // below would pass whatever was thrown.
        if (c.expected.empty())
            EXPECT_EQ(message, "(nothing thrown)");
        else
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
    // The path is a setting of the whole process, so it goes back to the good file before the
    // written ones are deleted.
    velnor_constants_set_path(good);
    for (const auto &path : written) unlink(path.c_str());
    // Constructing once more shows that the earlier failures are not remembered.
    RemoteSession fine(console, kAccountID, StreamProfile(), nullptr, nullptr);
}

// The internet connect's outcome by code and step, first matching row wins.
TEST(RemoteSession, InternetFailuresByCodeAndStep) {
    using F = kx::InternetFailure;
    // The step matters as much as the code: a timeout counts as blocked at the punch, as a silent
    // console at the session start and as a plain network failure at the UPnP step. Host down and
    // canceled give the same result at both steps tried.
    struct Case {
        int32_t code, step;
        F expected;
    } cases[] = {
        {0, KX_PSN_STEP_DONE, F::network("Could not start the session: Text")},
        {VELNOR_ERR_HOST_DOWN, KX_PSN_STEP_PUNCH, F::consoleSilent()},
        {VELNOR_ERR_HOST_DOWN, KX_PSN_STEP_SESSION_CREATE, F::consoleSilent()},
        {VELNOR_ERR_TIMEOUT, KX_PSN_STEP_PUNCH, F::blocked(true, 1)},
        {VELNOR_ERR_TIMEOUT, KX_PSN_STEP_SESSION_START, F::consoleSilent()},
        {VELNOR_ERR_TIMEOUT, KX_PSN_STEP_UPNP, F::network("step 1 of 5 failed: Text")},
        {VELNOR_ERR_CANCELED, KX_PSN_STEP_PUNCH, F::canceled()},
        {VELNOR_ERR_CANCELED, KX_PSN_STEP_OFFER, F::canceled()},
        {VELNOR_ERR_HTTP_STATUS, KX_PSN_STEP_SESSION_START, F::refused("Text")},
        {VELNOR_ERR_NO_ROUTE, KX_PSN_STEP_PUNCH, F::blocked(true, 1)},
        {VELNOR_ERR_NETWORK, KX_PSN_STEP_OFFER, F::network("step 3 of 5 failed: Text")},
        {VELNOR_ERR_HTTP_STATUS, KX_PSN_STEP_SESSION_CREATE, F::network("step 2 of 5 failed: Text")},
    };
    // The same flag, number and text go into every call; they show up only in the outcomes that
    // carry them, such as blocked(true, 1).
    for (const Case &c : cases)
        EXPECT_EQ(kx::internetFailureFor(c.code, c.step, true, 1, "Text"), c.expected) << c.code << " at " << c.step;
}

// Made for the internet route, never started: close() neither waits nor reports anything.
TEST(RemoteSession, AnInternetSessionNeverStartedClosesAtOnce) {
    // Declared outside the block so that it outlives the session: anything reported by the
    // destructor would be recorded as well.
    std::vector<SessionEvent> seen;
    {
        RemoteSession s(console_at("127.0.0.1"), kAccountID, StreamProfile(), nullptr, nullptr,
                        kx::InternetRoute("token", std::string(64, 'c'), false));
        EXPECT_TRUE(s.isInternet());
        s.onEvent = [&](const SessionEvent &e) { seen.push_back(e); };
        s.close();
        // A second close() has to be harmless, and the destructor follows it.
        s.close();
    }
    EXPECT_TRUE(seen.empty());
    // One character short of the 64 used above, and already the constructor throws.
    EXPECT_EQ(thrown([] {
                  RemoteSession s(console_at("127.0.0.1"), kAccountID, StreamProfile(), nullptr, nullptr,
                                  kx::InternetRoute("token", std::string(63, 'c'), false));
              }),
              "Could not create the session: Invalid data");
}

TEST(RemoteSession, EngineEventsBecomeSessionEvents) {
    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    RemoteSession s(console_at("127.0.0.1"), kAccountID, StreamProfile(), pipeline, nullptr);
    kxtest::SessionEvents seen;
    s.onEvent = seen.handler();
    s.onLog = seen.log_handler();
    VelnorSession *engine = kx::RemoteSessionTestAccess::engine(s);

    // Sends an event through the engine's own entry point, as the engine would. The event starts
    // zeroed, so what `fill` leaves alone is zero or null. Nothing waits before the results are
    // compared, so the test relies on the handlers having run when this returns.
    const auto send = [&](VelnorEventType type, const std::function<void(VelnorEvent &)> &fill = {}) {
        VelnorEvent e{};
        e.type = type;
        if (fill) fill(e);
        velnor_session_send_event(engine, &e);
    };
    send(VELNOR_EVENT_CONNECTED);
    send(VELNOR_EVENT_LOGIN_PIN_REQUEST, [](VelnorEvent &e) { e.login_pin_request.pin_incorrect = true; });
    // 19 ASCII bytes, six letters of two bytes and one lone lead byte make 19 + 12 + 1 = 32, which
    // fills the field. The lone byte comes out as U+FFFD, the ef bf bd in the expected list.
    send(VELNOR_EVENT_CONSOLE_NICKNAME, [](VelnorEvent &e) {
        // 32 bytes without a NUL, the last character cut after its first byte.
        memcpy(e.console_nickname.nickname, "Wohnzimmer-Konsole-\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3", 32);
    });
    // Rumble and holepunch yield no session event. The two FEC failures yield none either, but are
    // counted in the pipeline's statistics.
    send(VELNOR_EVENT_RUMBLE);
    send(VELNOR_EVENT_HOLEPUNCH);
    send(VELNOR_EVENT_FEC_FAILURE);
    send(VELNOR_EVENT_FEC_FAILURE);
    // No reason_text is set here, so the message is made from the reason; the next quit brings its
    // own text, which is used alone. The flag in the expected events is true just for the console
    // being in use.
    send(VELNOR_EVENT_QUIT, [](VelnorEvent &e) { e.quit.reason = VELNOR_QUIT_REASON_SERVER_SHUTDOWN; });
    send(VELNOR_EVENT_QUIT, [](VelnorEvent &e) {
        e.quit.reason = VELNOR_QUIT_REASON_CONSOLE_IN_USE;
        e.quit.reason_text = "In use by another player";
    });
    // Of these two lines only the warning reaches onLog.
    velnor_log(engine->log, VELNOR_LOG_WARNING, "a warning");
    velnor_log(engine->log, VELNOR_LOG_INFO, "an info line");

    const std::vector<SessionEvent> expected = {
        SessionEvent::connected(),
        SessionEvent::loginPinRequested(true),
        SessionEvent::nickname("Wohnzimmer-Konsole-\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xef\xbf\xbd"),
        SessionEvent::quit("Remote has disconnected from Stream Connection the because Server shut down", false),
        SessionEvent::quit("In use by another player", true),
    };
    EXPECT_EQ(seen.events(), expected);
    EXPECT_EQ(seen.logs(), std::vector<std::string>{"a warning"});
    EXPECT_EQ(pipeline->stats().snapshot().fecFailures, 2);
    // Without a running stream the round trip reads 0, and it can still be asked for after
    // close().
    EXPECT_EQ(s.roundTripMs(), 0.0);
    s.close();
    EXPECT_EQ(s.roundTripMs(), 0.0);
    s.close();
}

TEST(RemoteSession, FrameIndicesCountTheFramesTheConsoleSent) {
    kxsim::VideoProfile vp;
    vp.width = 320;
    vp.height = 192;
    vp.fps = 30;
    vp.bitrate_kbps = 1000;
    kxsim::VideoEncoder encoder(vp);
    std::string error;
    ASSERT_TRUE(encoder.open(&error)) << error;
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> unit;
        bool idr = false;
        ASSERT_TRUE(encoder.encode(kxsim::PictureInput{}, i == 0, &unit, &idr, &error)) << error;
        // The codec header goes in front of the first unit only; the decoder needs it before the
        // first picture, and the later units build on it.
        if (i == 0) unit.insert(unit.begin(), encoder.codec_header().begin(), encoder.codec_header().end());
        units.push_back(unit);
    }

    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    StreamProfile profile;
    profile.fps = 30;
    RemoteSession s(console_at("127.0.0.1"), kAccountID, profile, pipeline, nullptr);
    VelnorSession *engine = kx::RemoteSessionTestAccess::engine(s);
    // Frames reported lost just before each unit. They use up indices: units 0 and 1 get 0 and 1,
    // the three lost ones take 2, 3 and 4, so the third unit gets 5 and the last one 6.
    const int32_t lost[] = {0, 0, 3, 0};
    // The engine's video callback is called directly on this thread, so the trace can be read
    // without waiting.
    for (size_t i = 0; i < units.size(); i++)
        EXPECT_TRUE(engine->video_cb(units[i].data(), units[i].size(), lost[i], false, engine->video_cb_user)) << i;

    std::vector<int64_t> indices;
    for (const auto &r : pipeline->trace()) indices.push_back(r.index);
    EXPECT_EQ(indices, (std::vector<int64_t>{0, 1, 5, 6}));
    const kx::StatsSnapshot stats = pipeline->stats().snapshot();
    EXPECT_EQ(stats.networkFramesLost, 3);
    // The loss is only reported: all four encoded units are delivered in order, so the decoder
    // finds no gap.
    EXPECT_EQ(stats.decodeErrors, 0);
    EXPECT_GT(stats.decodeMs.mean, 0.0) << "decode times are sampled";

    // Once close() began nothing reaches the pipeline (here: after it, through the stale path).
    s.close();
    // The test holds its own reference to the pipeline, so the trace can be read after close().
    EXPECT_EQ(pipeline->trace().size(), 4u);
}

TEST(ConsoleNetwork, PairingRefusesBadCodesAndAccountIDsBeforeAnyTraffic) {
    const std::string digits8 = "The pairing code has 8 digits.";
    const std::string account8 = "The account ID must be 8 bytes, base64 encoded.";
    struct Case {
        const char *account;
        const char *pin;
        std::string message;
    };
    // The three codes with a foreign digit have seven ASCII digits each, so they would reach eight
    // if that digit counted. The fullwidth literal is split in two because a hex escape would
    // swallow the digits after it. The account rows use a good code, which leaves the account ID
    // as the only cause.
    const Case cases[] = {
        {kAccountID, "1234 567", digits8},
        {kAccountID, "1234 56789", digits8},
        {kAccountID, "1234 567\xd9\xa3", digits8},   // ARABIC-INDIC DIGIT THREE
        {kAccountID, "\xef\xbc\x91""2345678", digits8},  // FULLWIDTH DIGIT ONE
        {kAccountID, "1234567\xc2\xb2", digits8},    // SUPERSCRIPT TWO
        {kAccountID, "", digits8},
        {"AQID", "12345678", account8},               // 3 bytes
        {"AQIDBAUGBwg", "12345678", account8},        // no padding
        {"AQIDBAUG\nBwg=", "12345678", account8},     // a line break
        {"", "12345678", account8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(thrown([&] { kx::ConsoleNetwork::registerConsole("127.0.0.1", true, c.account, c.pin); }),
                  c.message)
            << c.account << " / " << c.pin;

    // Separators are dropped before the digits are counted, so a code typed in groups is accepted;
    // here a space, a hyphen, a no-break space and an en dash.
    EXPECT_EQ(kx::asciiDigits("1234 5678"), "12345678");
    EXPECT_EQ(kx::asciiDigits("12-34\xc2\xa0" "56\xe2\x80\x93" "78"), "12345678") << "separators of any script";
}

TEST(ConsoleNetwork, WakeWithAKeyOfTheWrongLengthSendsNothing) {
    RegisteredConsole c = console_at("127.0.0.1");
    c.registKey.resize(4);
    // wake() gives its caller no error for a bad key, so the line on stderr is the only thing to
    // check. The capture has to start before the call.
    testing::internal::CaptureStderr();
    kx::ConsoleNetwork::wake(c);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not 16"), std::string::npos) << err;
}

TEST(ConsoleNetwork, DiscoverClampsItsTime) {
    // Outside the signed 32-bit range: clamped, no crash. No address: nothing is sent.
    EXPECT_TRUE(kx::ConsoleNetwork::discover(std::string("::1"), int64_t(1) << 40).empty());
    // A negative time ends in an empty result too, not in an error or an endless wait.
    EXPECT_TRUE(kx::ConsoleNetwork::discover(std::string("127.0.0.1"), -5).empty());
    // The length is passed along, so the text ends after two bytes of a three-byte character; both
    // together become one U+FFFD.
    EXPECT_EQ(kx::textFromBytes("ab\xe2\x82", 4), "ab\xef\xbf\xbd") << "a cut character is repaired";
}
