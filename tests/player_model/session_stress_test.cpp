// Eight control clients polling, pressing and reading frames while the model connects to the
// simulator and disconnects again, under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxRemote/ConsoleNetwork.h"
#include "loopback.h"
#include "model_support.h"

using json = nlohmann::json;
using Phase = lumra::AppModel::Phase;

// Qt is not instrumented: its own locking is invisible, so the allocations it makes under that
// locking (the posted-event list) would look like races. Calls from Qt are ignored; the player's
// own hand-over to the GUI thread is announced to the sanitizer in MainHop.cpp.
extern "C" const char *__tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\n"; }

TEST(PlayerSessionStress, ClientsDuringConnectDisconnectCycles) {
    kxsim::Config cfg = kxtest::sim_config(kxtest::process_loopback(0), true);
    memcpy(cfg.regist_key.data(), "0a1b2c3d4e5f6789", 16);
    cfg.heartbeat_interval_ms = 0;
    cfg.stream.enabled = true;
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));

    kxtest::ModelRig rig;
    kx::RegisteredConsole r;
    r.nickname = cfg.nickname;
    r.address = cfg.address;
    r.isPS5 = true;
    r.mac = kx::RegisteredConsole::macText(cfg.mac.data());
    r.registKey.assign(cfg.regist_key.begin(), cfg.regist_key.end());
    r.morning.assign(cfg.morning.begin(), cfg.morning.end());
    rig.creds->value.accountID = "AQIDBAUGBwg=";
    rig.creds->value.console = r;
    rig.creds->value.psn = kx::PSNTokens{"a", "r", kx::Instant::now() + 3600};
    const std::string address = cfg.address;
    rig.services.discover = [address](const std::optional<std::string> &host, int64_t ms) {
        return kx::ConsoleNetwork::discover(host ? *host : address, ms);
    };
    std::filesystem::create_directories(std::filesystem::path(rig.services.settingsPath).parent_path());
    std::ofstream(rig.services.settingsPath)
        << R"({"profile": {"width": 640, "height": 360, "fps": 30, "bitrateKbps": 2000, "codec": "h264"}})";
    auto &m = rig.make();

    std::atomic<bool> stop{false};
    std::atomic<int> replies{0}, bad{0};
    std::vector<std::thread> clients;
    const json requests[] = {{{"cmd", "status"}}, {{"cmd", "stats"}}, {{"cmd", "press"}, {"buttons", {"cross"}}, {"ms", 50}},
                             {{"cmd", "trace"}, {"count", 5}}, {{"cmd", "pixels"}, {"out_w", 8}, {"out_h", 8}},
                             {{"cmd", "set"}, {"muted", true}}, {{"cmd", "key_log"}}, {{"cmd", "connect"}}};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&, i] {
            kx::ControlClient client(rig.services.socketPath);
            for (int n = 0; !stop && n < 2000; ++n) {
                const json reply = client.send(requests[(i + n) % 8]);
                if (!reply.contains("ok")) ++bad;
                ++replies;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    for (int cycle = 0; cycle < 3; ++cycle) {
        m.connect();
        EXPECT_TRUE(kxtest::spinUntil([&] { return m.phase().is(Phase::Kind::streaming); }, 60000)) << m.phase().text;
        kxtest::spinUntil([&] { return false; }, 300);
        m.disconnect();
        kxtest::spinUntil([&] { return false; }, 100);
    }
    stop = true;
    kxtest::spinUntil([&] { return false; }, 50);
    kxtest::whileLooping([&] {
        for (auto &t : clients) t.join();
    });
    EXPECT_GT(replies.load(), 8);
    EXPECT_EQ(bad.load(), 0);
    m.shutdown();
    rig.model.reset();
}
