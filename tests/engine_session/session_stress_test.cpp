// Stress for ThreadSanitizer: sessions against simulated consoles, stopped at random moments
// while other threads hand over PINs and controller states and stop them again. Every run
// must end with exactly one quit event and a join that returns.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "loopback.h"

namespace {

constexpr int kRunsPerLane = 30;
constexpr int kLanes = 2;  // two consoles at once, one per loopback slot

void lane(int slot, uint32_t seed) {
    std::mt19937 rng(seed);
    const std::string address = kxtest::process_loopback(slot);
    for (int i = 0; i < kRunsPerLane; i++) {
        kxsim::Config cfg = kxtest::sim_config(address, true);
        cfg.heartbeat_interval_ms = 5;
        switch (rng() % 4) {
            case 0: cfg.login_pin = "2468"; break;
            case 1: cfg.session_id_delay_ms = 30; break;
            case 2: cfg.silent = kxsim::Stage::CtrlRunning; break;
            default: cfg.drop_ctrl = kxsim::Stage::SessionId; break;
        }
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));

        kxtest::SessionRun run;
        ASSERT_EQ(run.init(kxtest::default_params(address.c_str(), true)), VELNOR_ERR_SUCCESS);
        ASSERT_EQ(run.start(), VELNOR_ERR_SUCCESS);

        std::atomic<bool> done{false};
        std::thread helper([&] {
            VelnorControllerState state;
            velnor_controller_state_set_idle(&state);
            while (!done.load()) {
                state.buttons ^= VELNOR_CONTROLLER_BUTTON_CROSS;
                velnor_session_set_controller_state(&run.session, &state);
                if (run.events.count(VELNOR_EVENT_LOGIN_PIN_REQUEST) > 0)
                    velnor_session_set_login_pin(&run.session, reinterpret_cast<const uint8_t *>("2468"), 4);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
        std::thread second_stop([&] { run.stop(); });
        run.stop();
        second_stop.join();
        run.join();
        done = true;
        helper.join();
        EXPECT_EQ(run.events.count(VELNOR_EVENT_QUIT), 1u);
        const auto quit = run.events.quit();
        ASSERT_TRUE(quit.has_value());
        EXPECT_NE(quit->reason, VELNOR_QUIT_REASON_NONE);
    }
}

TEST(SessionStress, RandomStopsWithConcurrentCallers) {
    std::vector<std::thread> lanes;
    for (int slot = 0; slot < kLanes; slot++) lanes.emplace_back(lane, slot, 1234u + uint32_t(slot));
    for (auto &t : lanes) t.join();
}

}  // namespace
