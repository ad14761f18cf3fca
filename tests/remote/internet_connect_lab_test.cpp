// The remote session's internet connect against the fake account service over real HTTPS and
// coturn for STUN, in a namespace of its own (lo only, trusting the test root alone): how each
// ending is reported, the bridge's two test switches, close() during the steps, and one whole
// session with the simulated console (its own push channel) to its first frame.
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "CVelnorShim/shim.h"
#include "KxRemote/PSNConsoles.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/console.h"
#include "psn_lab.h"
#include "remote_support.h"
#include "velnor/common.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
using kx::InternetFailure;
using kx::SessionEvent;
using Clock = std::chrono::steady_clock;

constexpr const char *kToken = "LabAccessToken-9e21b0c4";
constexpr const char *kConsoleToken = "LabConsoleToken-4b7d20e9";
constexpr const char *kConsoleAddress = "127.0.0.2";
constexpr uint16_t kConsolePort = 9402;
constexpr const char *kAccountID = "AQIDBAUGBwg=";
const std::string kDuid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
    o.consoleToken = kConsoleToken;  // used only by a console that connects itself
    o.constantsSeed = 12;
    o.stun = true;
    return o;
}

// Inner half: the fake service and coturn in this namespace.
struct Lab : kxtest::PsnLab {
    Lab() : PsnLab(labOptions()) {}
};

kx::RegisteredConsole internetConsole() {
    kx::RegisteredConsole c;
    c.nickname = "Lab console";
    c.isPS5 = true;
    c.registKey.assign(16, uint8_t('b'));
    c.morning.assign(16, 0x5a);
    return c;
}

// The session's events, waited for.
class Events {
public:
    std::function<void(const SessionEvent &)> handler() {
        return [this](const SessionEvent &e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            cond_.notify_all();
        };
    }
    std::optional<SessionEvent> first(int timeoutMs) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); });
        if (events_.empty()) return std::nullopt;
        return events_.front();
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<SessionEvent> events_;
};

#define LAB_TEST(suite, name) PSN_LAB_TEST(labOptions(), suite, name)

// Each ending as the player sees it. The switches act by presence; the unreachable console
// is the account's own with its DUID's tail reversed.
LAB_TEST(InternetConnectLab, EndingsAndSwitches) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    struct Case {
        const char *name;
        Fault fault;
        const char *switchVariable;  // set for this case, or null
        InternetFailure::Kind kind;
        std::string text;  // network and refused
    } cases[] = {
        {"token refused", Fault::RefuseToken, nullptr, InternetFailure::Kind::network,
         std::string("step 2 of 5 failed: ") + kx_error_string(VELNOR_ERR_HTTP_STATUS)},
        {"silent console switch", Fault::None, "KX_TEST_CONSOLE_SILENT", InternetFailure::Kind::consoleSilent, ""},
        {"blocked path switch", Fault::None, "KX_TEST_BLOCK_PATH", InternetFailure::Kind::blocked, ""},
        {"unreachable console switch", Fault::None, "KX_TEST_UNREACHABLE_CONSOLE", InternetFailure::Kind::refused,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lab.service().setFault(c.fault);
        if (c.switchVariable) setenv(c.switchVariable, "1", 1);
        // The unreachable console must not reach the punch: the path stays blocked after it.
        if (c.kind == InternetFailure::Kind::refused) setenv("KX_TEST_BLOCK_PATH", "1", 1);
        Events events;
        // The tool probe sees each step that ran, in order, and the connect's end.
        std::mutex probeLock;
        std::vector<std::pair<int32_t, int32_t>> steps;  // (step, code)
        std::optional<std::pair<int32_t, int32_t>> done;
        {
            kx::RemoteSession session(internetConsole(), kAccountID, kx::StreamProfile(), nullptr, nullptr,
                                      kx::InternetRoute(kToken, kDuid, false));
            session.onEvent = events.handler();
            kx::RemoteSession::ConnectProbe probe;
            probe.onStep = [&](int32_t step, int32_t code, double ms) {
                std::lock_guard lock(probeLock);
                steps.push_back({step, code});
                EXPECT_GE(ms, 0.0);
            };
            probe.onDone = [&](int32_t step, int32_t code, int32_t, bool) {
                std::lock_guard lock(probeLock);
                done = {step, code};
            };
            ASSERT_TRUE(session.setConnectProbe(std::move(probe)));
            session.start();
            const auto e = events.first(60000);
            ASSERT_TRUE(e) << "no event";
            ASSERT_EQ(e->kind, SessionEvent::Kind::internetFailed);
            std::printf("%s: failure %d \"%s\" random %d increment %lld\n", c.name, int(e->failure.kind),
                        e->failure.text.c_str(), e->failure.randomPorts, (long long)e->failure.increment);
            EXPECT_EQ(e->failure.kind, c.kind);
            if (!c.text.empty()) EXPECT_EQ(e->failure.text, c.text);
            if (c.kind == InternetFailure::Kind::blocked) {
                EXPECT_GE(e->failure.increment, 0) << "the STUN test ran; its result is reported";
            }
            session.close();
        }
        EXPECT_EQ(events.count(), 1u) << "one report, nothing after close()";
        ASSERT_TRUE(done) << "the probe saw no end";
        ASSERT_EQ(steps.size(), size_t(done->first) + 1) << "one report per step that ran";
        for (size_t i = 0; i < steps.size(); i++) {
            EXPECT_EQ(steps[i].first, int32_t(i));
            EXPECT_EQ(steps[i].second, i + 1 == steps.size() ? done->second : 0) << "step " << i;
        }
        const std::pair<int32_t, int32_t> expected[] = {
            {KX_PSN_STEP_SESSION_CREATE, VELNOR_ERR_HTTP_STATUS},
            {KX_PSN_STEP_SESSION_START, VELNOR_ERR_TIMEOUT},
            {KX_PSN_STEP_PUNCH, VELNOR_ERR_NO_ROUTE},
            {KX_PSN_STEP_SESSION_START, done->second},
        };
        EXPECT_EQ(*done, expected[&c - cases]);
        if (c.switchVariable) unsetenv(c.switchVariable);
        unsetenv("KX_TEST_BLOCK_PATH");
        lab.service().setFault(Fault::None);
    }
}

// close() at several moments of the connect: it returns promptly, and the attempt ends
// without any report.
LAB_TEST(InternetConnectLab, CloseDuringTheConnectReportsNothing) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    lab.service().setFault(Fault::NoJoin);  // the join wait is the longest step
    // The engine's log: a close stops the push channel, so the end of the session must not
    // wait for a deletion notice that channel can no longer bring.
    char logPath[] = "/tmp/kx-close-log-XXXXXX";
    const int logFd = mkstemp(logPath);
    ASSERT_GE(logFd, 0);
    close(logFd);
    setenv("KX_SESSION_LOG", logPath, 1);
    for (int delayMs : {0, 300, 1500, 4000}) {
        SCOPED_TRACE(delayMs);
        Events events;
        double closeSeconds = 0;
        {
            kx::RemoteSession session(internetConsole(), kAccountID, kx::StreamProfile(), nullptr, nullptr,
                                      kx::InternetRoute(kToken, kDuid, false));
            session.onEvent = events.handler();
            session.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            const auto t0 = Clock::now();
            session.close();
            closeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        std::printf("close() after %d ms took %.3f s\n", delayMs, closeSeconds);
        EXPECT_LT(closeSeconds, 10.0) << "close() waited out a step";  // loose: no timing test
        EXPECT_EQ(events.count(), 0u);
        if (delayMs == 0) {
            // The gateway lookup (2 s without a gateway) was let go, not waited for: it writes
            // nothing once the session is gone.
            struct stat before {};
            ASSERT_EQ(stat(logPath, &before), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            struct stat after {};
            ASSERT_EQ(stat(logPath, &after), 0);
            EXPECT_EQ(after.st_size, before.st_size) << "a line came after close() returned";
        }
    }
    unsetenv("KX_SESSION_LOG");
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(logPath);
    EXPECT_NE(log.find("velnor_holepunch"), std::string::npos) << "the engine's log was not kept";
    EXPECT_NE(log.find("UPnP discovery left to end on its own"), std::string::npos) << "the close waited for the lookup";
    EXPECT_EQ(log.find("Timed out waiting for holepunch session deletion"), std::string::npos)
        << "the end waited for a deletion notice after its push channel was stopped";
}

// One internet session to its first decoded frame through the remote session: the connect
// steps against the service and the simulated console's own push channel, the punches on this
// namespace's loopback, then the stream into the pipeline and the audio player; close() ends
// it as stopped, and nothing is reported after it.
LAB_TEST(InternetConnectLab, WholeSessionToTheFirstFrame) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    kxsim::Config cfg;
    cfg.address = kConsoleAddress;
    cfg.constants_path = kxtest::psnLabConstants(kxtest::labDir());
    cfg.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    const kx::RegisteredConsole paired = internetConsole();
    std::copy(paired.registKey.begin(), paired.registKey.end(), cfg.regist_key.begin());
    std::copy(paired.morning.begin(), paired.morning.end(), cfg.morning.begin());
    cfg.stream.enabled = true;
    cfg.internet.port = kConsolePort;
    cfg.internet.psn_token = kConsoleToken;
    ASSERT_EQ(velnor_holepunch_hex_to_bytes(kDuid.c_str(), cfg.internet.psn_duid.data(), nullptr), VELNOR_ERR_SUCCESS);
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    ASSERT_TRUE(console.log().wait_for(
        [](const kxsim::Record &r) { return r.text.rfind("push: connected", 0) == 0; }, 10000));

    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    auto audio = std::make_shared<kx::AudioPlayer>();
    kxtest::SessionEvents seen;
    kx::StreamProfile profile;
    profile.width = 640;
    profile.height = 360;
    profile.fps = 30;
    profile.bitrateKbps = 2000;
    kx::RemoteSession session(paired, kAccountID, profile, pipeline, audio, kx::InternetRoute(kToken, kDuid, false));
    EXPECT_TRUE(session.isInternet());
    session.onEvent = seen.handler();
    session.onLog = seen.log_handler();
    const auto t0 = Clock::now();
    session.start();
    ASSERT_TRUE(seen.wait_for(SessionEvent::Kind::progress, 60000)) << lab.allLines();
    EXPECT_EQ(seen.first(SessionEvent::Kind::progress), SessionEvent::progress("Opening the video connection\u2026"));
    EXPECT_EQ(seen.count(SessionEvent::Kind::internetFailed), 0u);
    ASSERT_TRUE(seen.wait_for(SessionEvent::Kind::connected, 30000)) << "never streamed";
    ASSERT_TRUE(kxtest::wait_until([&] { return !pipeline->trace().empty(); }, 20000)) << "no picture";
    const double firstFrame = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("start() to the first picture: %.3f s\n", firstFrame);
    EXPECT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 10; }, 20000)) << "the stream stalled";
    EXPECT_TRUE(kxtest::wait_until([&] { return audio->snapshot().framesReceived > 0; }, 20000)) << "no sound";
    EXPECT_EQ(pipeline->stats().snapshot().decodeErrors, 0);

    kxtest::within(15000, "close()", [&] { session.close(); });
    seen.mark_closed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.late(), 0) << "a callback ran after close() returned";
    EXPECT_EQ(seen.count(SessionEvent::Kind::quit), 1u);
    EXPECT_EQ(seen.first(SessionEvent::Kind::quit), SessionEvent::quit("Stopped", false));
    console.stop();
}

// The account's consoles through the bridge; a refused token is one message, without it.
LAB_TEST(InternetConnectLab, AccountConsoleList) {
    Lab lab;
    ASSERT_TRUE(lab.started());
    const std::vector<kx::PSNConsole> consoles = kx::PSNConsoles::list(kToken);
    ASSERT_EQ(consoles.size(), 1u);
    EXPECT_EQ(consoles[0], (kx::PSNConsole{"Lab console", kDuid, true}));
    std::string message;
    try {
        kx::PSNConsoles::list("SomeOtherToken");
    } catch (const kx::RemoteError &e) {
        message = e.message;
    }
    EXPECT_EQ(message, std::string("PlayStation Network did not return your consoles (") +
                           kx_error_string(VELNOR_ERR_HTTP_STATUS) + "). Check this computer's internet connection.");
}

}  // namespace
