// The game-controller adapter's thread against everyone else's: a device changing its values,
// the lag callback being replaced, the mixer's status being read, and the adapter going away.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <atomic>
#include <thread>
#include <vector>

#include "KxCore/Input.h"
#include "Lumra/Gamepad.h"

using namespace kx;
using lumra::Gamepad;

namespace {
constexpr int kRounds = 3;
constexpr int kChanges = 300;
}  // namespace

TEST(GamepadStress, DeviceCallbacksReadersAndShutdown) {
    for (int round = 0; round < kRounds; ++round) {
        InputMixer mixer;  // with its own timer thread, as in the player
        std::atomic<int> delivered{0};
        mixer.setOnState([&](const ControllerState &) { delivered.fetch_add(1); });
        auto pad = std::make_unique<Gamepad>(mixer);
        SDL_Joystick *joystick = nullptr;
        pad->call([&] {
            SDL_VirtualJoystickDesc d;
            SDL_zero(d);
            d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            d.naxes = SDL_CONTROLLER_AXIS_MAX;
            d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
            d.vendor_id = 0x054C;
            d.product_id = 0x0CE6;
            d.name = "Stress PS5";
            joystick = SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&d));
        });
        ASSERT_NE(joystick, nullptr);

        std::atomic<bool> stop{false};
        std::atomic<int> lags{0};
        std::thread device([&] {
            for (int i = 0; i < kChanges; ++i) {
                pad->call([&] {
                    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, int16_t(i * 97 - 16000));
                    SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, i % 2);
                });
            }
        });
        std::thread callbacks([&] {
            for (int i = 0; !stop.load(); ++i) {
                if (i % 2)
                    pad->setOnLag(nullptr);
                else
                    pad->setOnLag([&](double) { lags.fetch_add(1); });
                std::this_thread::yield();
            }
        });
        std::thread reader([&] {
            while (!stop.load()) {
                const InputStatus s = mixer.status();
                EXPECT_TRUE(s.physicalName.empty() || s.physicalName == "Stress PS5");
            }
        });
        device.join();
        stop.store(true);
        callbacks.join();
        reader.join();
        // The adapter closes the controller and SDL on its own thread.
        pad.reset();
        EXPECT_GT(delivered.load(), 0);
        EXPECT_FALSE(mixer.status().physicalConnected && mixer.status().physicalName.empty());
    }
}
