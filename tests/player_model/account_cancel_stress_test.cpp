// The connect attempt's account-service requests cut short while they run, under
// ThreadSanitizer: Stops and model ends (the quit) against a host that never answers, the token
// refresh or the console list hanging, with a control client asking for the status all along.
// Tokens renewed just before the list are kept whichever way the attempt ends; an attempt
// started during a hanging refresh waits for it and ends with it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

// The engine's headers before Qt's keywords.
#include "session_harness.h"

#include "KxRemote/PSNAccount.h"
#include "model_support.h"
#include "silent_host.h"
#include "velnor/constants.h"

using Phase = lumra::AppModel::Phase;

namespace {

kx::StoredCredentials paired(const kx::PSNTokens &tokens) {
    kx::StoredCredentials c;
    c.accountID = "AQIDBAUGBwg=";
    kx::RegisteredConsole console;
    console.nickname = "Den PS5";
    console.address = "127.0.0.9";
    console.isPS5 = true;
    console.registKey.assign(16, 1);
    console.morning.assign(16, 2);
    c.console = console;
    c.psn = tokens;
    return c;
}

TEST(PlayerAccountCancelStress, StopsAndQuitsDuringHangingRequests) {
    kxtest::SilentHost silent;
    ASSERT_TRUE(silent.ok());
    kxtest::TempDir dir;
    auto constants = nlohmann::json::parse(velnor_constants_generate_json(9));
    constants["psn_client_id"] = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
    constants["psn_client_secret"] = "Sentinel7SecretQ";
    constants["psn_redirect_host"] = "remoteplay.kx.test";
    constants["psn_auth_host"] = silent.host();
    constants["psn_api_host"] = silent.host();
    const std::string path = dir.path() + "/constants.json";
    std::ofstream(path) << constants.dump();
    velnor_constants_set_path(path);

    constexpr int kRounds = 24;
    for (int round = 0; round < kRounds; ++round) {
        const bool listHangs = round % 2 == 1;  // else the refresh hangs
        const bool stopFirst = round / 2 % 2 == 1;
        SCOPED_TRACE(std::string(listHangs ? "list" : "refresh") + (stopFirst ? ", Stop, connect, quit" : ", quit"));
        const std::string n = std::to_string(round);
        const kx::PSNTokens given{"access" + n, "refresh" + n, kx::Instant::now() + -5};
        const kx::PSNTokens issued{"renewed" + n, "renewedRefresh" + n, kx::Instant::now() + 3600};
        kxtest::ModelRig rig;
        rig.creds->value = paired(given);
        // The refresh answered at once: the list is the request that hangs.
        if (listHangs) rig.services.freshTokens = [issued](const kx::PSNTokens &) { return issued; };
        auto &m = rig.make();

        std::atomic<bool> done{false};
        std::thread asker([&] {
            try {
                kx::ControlClient client(rig.services.socketPath);
                for (int i = 0; !done && i < 100000; ++i) client.send({{"cmd", "status"}});
            } catch (const std::exception &) {
                // the model closed its socket
            }
        });
        m.connect();
        ASSERT_TRUE(kxtest::spinUntil([&] { return silent.waitRequest(0); }, 30000)) << "no request reached the host";
        if (stopFirst) {
            m.disconnect();
            EXPECT_EQ(m.phase(), Phase::ready());
            if (listHangs)
                EXPECT_TRUE(kxtest::spinUntil([&] { return rig.creds->value.psn == issued; }))
                    << "the tokens renewed before the Stop were not kept";
            m.connect();
            if (listHangs) {
                ASSERT_TRUE(kxtest::spinUntil([&] { return silent.waitRequest(0); }, 30000)) << "no second request";
            } else {
                // The second attempt waits for the refresh in flight: its token must not be traded twice.
                ASSERT_TRUE(kxtest::spinUntil(
                    [&] { return m.phase().text.find("Asking PlayStation Network") != std::string::npos; }, 30000))
                    << m.phase().text;
            }
        }
        rig.model.reset();  // the quit: returns once the attempts have ended
        done = true;
        asker.join();
        EXPECT_EQ(rig.creds->value.psn, listHangs ? issued : given);
    }
    velnor_constants_set_path(kxtest::generated_constants());  // the binary's other tests read these
}

// Eight callers refresh the same due tokens while the service keeps silent: one request reaches
// it (the token is traded once, the others wait for that trade), and a stop ends them all.
TEST(PlayerAccountCancelStress, CallersOfOneTokenShareItsRefresh) {
    kxtest::SilentHost silent;
    ASSERT_TRUE(silent.ok());
    kxtest::TempDir dir;
    auto constants = nlohmann::json::parse(velnor_constants_generate_json(9));
    constants["psn_auth_host"] = silent.host();
    const std::string path = dir.path() + "/constants.json";
    std::ofstream(path) << constants.dump();
    velnor_constants_set_path(path);

    const kx::PSNTokens due{"sharedAccess", "sharedRefresh", kx::Instant::now() + -5};
    std::atomic<bool> stop{false};
    std::atomic<int> canceled{0}, other{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            try {
                kx::PSNAccount::fresh(due, [&] { return stop.load(); });
                other++;
            } catch (const kx::RequestCanceled &) {
                canceled++;
            } catch (const std::exception &) {
                other++;
            }
        });
    const bool asked = silent.waitRequest(30000);
    stop = true;
    for (auto &t : callers) t.join();
    EXPECT_TRUE(asked) << "no request reached the service";
    EXPECT_EQ(canceled.load(), 8);
    EXPECT_EQ(other.load(), 0);
    EXPECT_FALSE(silent.waitRequest(0)) << "the token was traded twice";
    velnor_constants_set_path(kxtest::generated_constants());
}

}  // namespace
