// The remote session's internet connect against the fake account service over real HTTPS and
// coturn for STUN, in a namespace of its own (lo only, trusting the test root alone): how each
// ending is reported, the bridge's two test switches, and close() during the steps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "CVelnorShim/shim.h"
#include "KxRemote/PSNConsoles.h"
#include "KxRemote/RemoteError.h"
#include "KxRemote/RemoteSession.h"
#include "psn_lab.h"
#include "velnor/common.h"
#include "velnor/constants.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
using kx::InternetFailure;
using kx::SessionEvent;
using Clock = std::chrono::steady_clock;

constexpr const char *kToken = "LabAccessToken-9e21b0c4";
constexpr const char *kAccountID = "AQIDBAUGBwg=";
const std::string kDuid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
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
        {
            kx::RemoteSession session(internetConsole(), kAccountID, kx::StreamProfile(), nullptr, nullptr,
                                      kx::InternetRoute(kToken, kDuid, false));
            session.onEvent = events.handler();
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
    }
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
