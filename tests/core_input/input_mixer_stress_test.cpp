// Every input source at once from its own thread, with the timer running: deliveries stay in
// order and the last one equals the status's state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "KxCore/Input.h"

using namespace kx;

TEST(InputMixerStress, LastDeliveryEqualsStatusState) {
    InputMixer mixer;
    std::atomic<int> delivered{0}, outOfOrder{0}, repeats{0};
    std::mutex lock;
    ControllerState previous;
    bool first = true;
    mixer.setOnState([&](const ControllerState &s) {
        std::lock_guard<std::mutex> g(lock);
        // Ticks are serialised with their callback: nothing newer can have been computed yet.
        if (!(mixer.status().state == s)) outOfOrder++;
        if (!first && previous == s) repeats++;
        previous = s;
        first = false;
        delivered++;
    });
    mixer.setStreamActive(true);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // game controller
        std::mt19937 rng(1);
        while (!stop) {
            ControllerState s;
            s.lx = int16_t(rng() % 20000 - 10000);
            s.buttons = rng() % 4 == 0 ? 0x10 : 0;
            mixer.setPhysical(s, true, "Pad");
        }
    });
    threads.emplace_back([&] {  // keyboard
        std::mt19937 rng(2);
        while (!stop) mixer.setKeyboard(rng() % 2 ? ControllerState{0x20, 0, 0, 0, 0, 0, 0} : ControllerState{});
    });
    for (int owner = 1; owner <= 3; owner++) {
        threads.emplace_back([&, owner] {  // control clients
            while (!stop) {
                SyntheticStep s;
                s.atMs = 0;
                s.durationMs = 5;
                s.buttons = std::vector<std::string>{owner == 1 ? "cross" : "circle"};
                try {
                    mixer.run({s}, owner);
                } catch (const InputError &) {
                }
                if (owner == 2) mixer.ownerDisconnected(owner);
                if (owner == 3) mixer.releaseAll();
                (void)mixer.status();
            }
        });
    }
    threads.emplace_back([&] {  // menu
        while (!stop) {
            mixer.emergencyStop();
            mixer.resume();
            mixer.tick();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    for (auto &t : threads) t.join();

    // Let the last 5 ms actions run out so the mixed state is settled, then tick once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    mixer.tick();
    std::lock_guard<std::mutex> g(lock);
    EXPECT_GT(delivered.load(), 100);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(repeats.load(), 0) << "a state is delivered once per change";
    EXPECT_EQ(previous, mixer.status().state);
}
