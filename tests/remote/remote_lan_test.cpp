// The LAN route end to end through ConsoleNetwork and RemoteSession against the console
// simulator: search, wake-up, pairing, a stream with audio and input, and every way it ends.
// Each test process serves its consoles on loopback addresses of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxRemote/ConsoleNetwork.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "remote_support.h"

using kx::ConsoleNetwork::discover;
using kx::RegisteredConsole;
using kx::RemoteSession;
using kx::SessionEvent;
using Kind = kx::SessionEvent::Kind;

namespace {

constexpr int kWaitMs = 20000;
// This is longer than any pause the tests make around close(), so only close() itself can use it
// up.
constexpr int kCloseWatchdogMs = 15000;  // a close() this slow is a hang; the bound is the benchmark's
constexpr int64_t kSearchMs = 750;
// This is Base64 for the eight bytes 1 to 8.
const char kAccountID[] = "AQIDBAUGBwg=";
const char kRegistKeyText[] = "0ae24b0c2c9def2c";  // consoles' keys are hex text, so the credential is not 0

kxsim::Config console_config(const std::string &address, bool ps5) {
    kxsim::Config c = kxtest::sim_config(address, ps5);
    // Sixteen characters are copied, without the terminating null.
    memcpy(c.regist_key.data(), kRegistKeyText, 16);
    c.heartbeat_interval_ms = 0;
    return c;
}

kx::StreamProfile small_profile(kx::VideoCodec codec = kx::VideoCodec::h264) {
    kx::StreamProfile p;
    p.width = 640;
    p.height = 360;
    p.fps = 30;
    p.bitrateKbps = 2000;
    p.codec = codec;
    return p;
}

// Builds the record that pairing with this console should yield, so that most tests can skip the
// pairing. The first test compares it with a real registration, which keeps the two in step.
RegisteredConsole paired_with(const kxsim::Config &c) {
    RegisteredConsole r;
    r.nickname = c.nickname;
    r.address = c.address;
    r.isPS5 = c.kind == kxsim::Kind::PS5;
    r.mac = RegisteredConsole::macText(c.mac.data());
    r.registKey.assign(c.regist_key.begin(), c.regist_key.end());
    r.morning.assign(c.morning.begin(), c.morning.end());
    return r;
}

bool console_noted(const kxsim::Console &console, const std::string &needle, int timeout_ms) {
    return console.log().wait_for([&](const kxsim::Record &r) { return r.text.find(needle) != std::string::npos; },
                                  timeout_ms);
}

// Only a single answer counts: silence and a console listed twice both give nullopt, so a caller's
// check for a host also covers duplicates.
std::optional<kx::ConsoleHost> search(const std::string &address) {
    const auto hosts = discover(address, kSearchMs);
    if (hosts.size() != 1) return std::nullopt;
    return hosts[0];
}

// Closes under a watchdog and checks that nothing is called afterwards.
void close_checked(RemoteSession &s, kxtest::SessionEvents &seen) {
    kxtest::within(kCloseWatchdogMs, "close()", [&] { s.close(); });
    // The mark goes directly after the first close(), so that callbacks during it are allowed and
    // later ones count as late. The second close() shows that repeating the call neither hangs nor
    // calls back.
    seen.mark_closed();
    kxtest::within(kCloseWatchdogMs, "a second close()", [&] { s.close(); });
    // A thread left running by mistake gets this time to make its callback before the count is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.late(), 0) << "a callback ran after close() returned";
}

}  // namespace

TEST(RemoteLan, DiscoverWakePairStreamAndClose) {
    // Ports below 1024 need root, so without it the second console is a PS5 as well. That is why
    // !root serves as its PS5 flag here and in the expected host.
    const bool root = geteuid() == 0;  // a PS4 answers on UDP 987
    kxsim::Config standby = console_config(kxtest::process_loopback(0), true);
    standby.stream.enabled = true;
    standby.standby = true;
    standby.regist_pin = "12345678";
    standby.nickname = "Sim Standby";
    kxsim::Config ready = console_config(kxtest::process_loopback(1), !root);
    ready.nickname = "Sim Ready";
    // Each console has its own address, so a search of one address can find only one of them.
    kxsim::Console sleeping(standby), awake(ready);
    ASSERT_TRUE(kxtest::start_console(sleeping));
    ASSERT_TRUE(kxtest::start_console(awake));

    // 1. Both are found, each once, with their state.
    auto host = search(ready.address);
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, (kx::ConsoleHost{ready.address, "Sim Ready", !root, "ready", "", "0A1B2C3D4E5F"}));
    host = search(standby.address);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->state, "standby");
    EXPECT_TRUE(host->isPS5);
    EXPECT_EQ(host->name, "Sim Standby");

    // 2. A wrong key does not wake it; its own key does.
    RegisteredConsole wrong = paired_with(standby);
    // Only the key differs from the right record, so a refusal can have no other cause. It is
    // still sixteen characters of hex text.
    memcpy(wrong.registKey.data(), "ffffffffffffffff", 16);
    kx::ConsoleNetwork::wake(wrong);
    // Waiting for the console's log line first matters: a search made before the packet arrived
    // would find it in standby in any case.
    EXPECT_TRUE(console_noted(sleeping, "refused: wrong credential", kWaitMs));
    EXPECT_EQ(search(standby.address)->state, "standby");
    kx::ConsoleNetwork::wake(paired_with(standby));
    EXPECT_TRUE(console_noted(sleeping, "accepted, leaving rest mode", kWaitMs));
    EXPECT_EQ(search(standby.address)->state, "ready");

    // 3. Pairing with the code as typed, in two groups.
    const RegisteredConsole paired =
        kx::ConsoleNetwork::registerConsole(standby.address, true, kAccountID, "1234 5678");
    // The whole record is compared, so the name, address and MAC must be right as well as the two
    // keys.
    EXPECT_EQ(paired, paired_with(standby));

    // 4. A stream with those keys: pictures, sound, input and a round-trip time.
    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    auto audio = std::make_shared<kx::AudioPlayer>();
    kxtest::SessionEvents seen;
    RemoteSession s(paired, kAccountID, small_profile(), pipeline, audio);
    // The handlers are set before start(), so that no early event can be missed.
    s.onEvent = seen.handler();
    s.onLog = seen.log_handler();
    s.start();
    ASSERT_TRUE(seen.wait_for(Kind::connected, kWaitMs)) << "never streamed";
    ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 15; }, kWaitMs)) << "no pictures";
    EXPECT_TRUE(kxtest::wait_until([&] { return audio->snapshot().framesReceived > 0; }, kWaitMs)) << "no sound";
    EXPECT_GT(s.roundTripMs(), 0.0);
    EXPECT_FALSE(s.isInternet());

    kx::ControllerState pad;
    // Bits 0 and 9 give 0x201.
    pad.buttons = 1u << 0 | 1u << 9;  // cross, r1
    pad.l2 = 77;
    pad.lx = 12000;
    // The signature covers all seven values, including the sticks and trigger left at their
    // defaults, and is compared with the ones the console computed from what it received.
    const uint16_t signature = kxsim::controller_signature(pad.buttons, pad.l2, pad.r2, pad.lx, pad.ly, pad.rx, pad.ry);
    EXPECT_TRUE(kxtest::wait_until(
        [&] {
            // The state is set again at each poll, and all arrivals so far are searched, so the
            // match need not be the newest one.
            s.setController(pad);
            for (const auto &a : sleeping.stream()->input_arrivals())
                if (a.signature == signature) return true;
            return false;
        },
        kWaitMs))
        << "the console never held the controller state";
    // The statistics are read while the session is still running, before close() ends the
    // decoding.
    const kx::StatsSnapshot stats = pipeline->stats().snapshot();
    EXPECT_EQ(stats.decodeErrors, 0);
    EXPECT_GT(stats.decodeMs.p50, 0.0);

    // 5. Closing: one quit, "Stopped", not an error.
    close_checked(s, seen);
    EXPECT_EQ(seen.count(Kind::quit), 1u);
    EXPECT_EQ(seen.first(Kind::quit), SessionEvent::quit("Stopped", false));
    // The round-trip time was above zero while streaming and must read zero once closed, not keep
    // its last value.
    EXPECT_EQ(s.roundTripMs(), 0.0);
    s.setController(pad);  // after close: nothing
}

TEST(RemoteLan, TheConsoleEndingTheSessionIsReportedWithItsText) {
    struct Case {
        const char *why;
        // Runs on the configuration before the console is built from it, so a row can change
        // anything the console reads at its start.
        std::function<void(kxsim::Config &)> setup;
        bool disconnect;     // the console ends the stream with "Server shutting down"
        SessionEvent quit;
    };
    // The rows differ in the quit's second value: a refusal is reported as an error, an orderly
    // shutdown by the console is not. Only the second row needs a stream, because its ending is
    // sent through it.
    const Case cases[] = {
        {"refused: console in use",
         [](kxsim::Config &c) {
             c.refuse_status = 403;
             c.refuse_reason = VELNOR_RP_APPLICATION_REASON_IN_USE;
         },
         false, SessionEvent::quit("Remote Play on Console is already in use", true)},
        {"server shutdown", [](kxsim::Config &c) { c.stream.enabled = true; }, true,
         SessionEvent::quit("Server shutting down", false)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = console_config(kxtest::process_loopback(0), true);
        c.setup(cfg);
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        kxtest::SessionEvents seen;
        // This test streams HEVC where the others use H.264, and runs without an audio player. The
        // session is declared last, so it is destroyed before the console, the pipeline and the
        // event store it works with.
        RemoteSession s(paired_with(cfg), kAccountID, small_profile(kx::VideoCodec::hevc), pipeline, nullptr);
        s.onEvent = seen.handler();
        s.start();
        if (c.disconnect) {
            // Three pictures show that the stream is up before the console is told to end it.
            ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 3; }, kWaitMs));
            ASSERT_TRUE(console.stream()->disconnect("Server shutting down"));
        }
        // The quit has to arrive before close() is called, or the reason seen could be close()'s
        // own "Stopped" instead of the console's.
        ASSERT_TRUE(seen.wait_for(Kind::quit, kWaitMs));
        EXPECT_EQ(seen.first(Kind::quit), c.quit);
        close_checked(s, seen);
        // Counted again after both close() calls: closing a session that has already ended must
        // not report a second quit.
        EXPECT_EQ(seen.count(Kind::quit), 1u);
    }
}

TEST(RemoteLan, PairingFailuresSayWhy) {
    kxsim::Config cfg = console_config(kxtest::process_loopback(0), true);
    cfg.regist_pin = "12345678";
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    // The test compares the full text, so a change to the wording has to be made here too.
    const std::string refused =
        "The console refused the pairing. Check the code (it expires after a few minutes) and that you signed in "
        "with the console's account.";
    try {
        kx::ConsoleNetwork::registerConsole(cfg.address, true, kAccountID, "8765-4321");
        // Without this line a pairing that wrongly succeeded would pass the test, since no
        // assertion would run.
        ADD_FAILURE() << "a wrong PIN paired";
    } catch (const kx::RemoteError &e) {
        EXPECT_EQ(e.message, refused);
    }
}

// close() while the console has gone silent at each stage of the set-up, and mid-stream: it
// returns, the session reports one quit, and nothing is called after it.
TEST(RemoteLan, CloseReturnsAtEverySilentStage) {
    struct Case {
        const char *why;
        std::function<void(kxsim::Config &)> setup;
        const char *reached;  // a console log line that shows the stage was reached, or none
        bool mid_stream;
    };
    using kxsim::Stage;
    // The rows follow the set-up in order, from the first connection to a running stream. In the
    // PIN row the console is not silent: it waits for an answer, because this test never calls
    // setLoginPin().
    const Case cases[] = {
        {"session connect", [](kxsim::Config &c) { c.silent = Stage::SessionConnect; }, nullptr, false},
        {"session request", [](kxsim::Config &c) { c.silent = Stage::Session; }, nullptr, false},
        {"control connect", [](kxsim::Config &c) { c.silent = Stage::CtrlConnect; }, nullptr, false},
        {"control request", [](kxsim::Config &c) { c.silent = Stage::CtrlRequest; }, nullptr, false},
        {"control running", [](kxsim::Config &c) { c.silent = Stage::CtrlRunning; }, nullptr, false},
        {"login PIN never typed", [](kxsim::Config &c) { c.login_pin = "4321"; }, nullptr, false},
        {"network test", [](kxsim::Config &c) { c.network.network_test_silent = true; }, nullptr, false},
        {"mid-stream", [](kxsim::Config &c) { c.stream.enabled = true; }, nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The console of the previous row is destroyed at the end of its turn, which frees the
        // address for this one.
        kxsim::Config cfg = console_config(kxtest::process_loopback(1), true);
        c.setup(cfg);
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        auto audio = std::make_shared<kx::AudioPlayer>();
        kxtest::SessionEvents seen;
        RemoteSession s(paired_with(cfg), kAccountID, small_profile(), pipeline, audio);
        s.onEvent = seen.handler();
        s.onLog = seen.log_handler();
        s.start();
        if (c.mid_stream) {
            // The outage begins only after pictures have arrived, so that close() meets a session
            // that is busy decoding.
            ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 3; }, kWaitMs));
            console.stream()->outage(10000);
        }
        // Nothing reports that a silent stage has been reached, so a fixed pause gives the session
        // time to get there and block.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        close_checked(s, seen);
        EXPECT_EQ(seen.count(Kind::quit), 1u);
        // The count is taken after close() and must not grow, which would mean that something
        // still feeds the pipeline.
        const size_t pictures = pipeline->trace().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pipeline->trace().size(), pictures);
    }
}
