// The game-controller adapter: follows the first game controller SDL lists and reports its
// buttons, sticks and triggers as the input mixer's physical state. Every SDL joystick and
// controller call happens on the adapter's own thread "input.gamepad".
#pragma once

#include <SDL2/SDL_events.h>
#include <SDL2/SDL_gamecontroller.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "KxCore/ControllerState.h"

namespace kx {
class InputMixer;
}

namespace lumra {

class Gamepad {
public:
    using OnLag = std::function<void(double ms)>;

    static constexpr const char *threadName = "input.gamepad";
    static constexpr const char *fallbackName = "Controller";
    // How often SDL is polled while a controller is followed (its events are read on the poll),
    // and while none is, when only hot-plugging is watched.
    static constexpr int followingPollUs = 1000;
    static constexpr int idlePollUs = 50000;
    // Event lags outside [0, maxLagMs) are stale timestamps and not reported.
    static constexpr double maxLagMs = 2000;

    // Main thread: starts the thread, which brings up SDL's controller subsystem and reports the
    // current controller (or none) at once. The mixer must outlive the adapter.
    explicit Gamepad(kx::InputMixer &mixer);
    // Main thread: stops and joins the thread, closing the controller and SDL's subsystem.
    ~Gamepad();
    Gamepad(const Gamepad &) = delete;
    Gamepad &operator=(const Gamepad &) = delete;

    // Any thread, normally once right after construction. Called on "input.gamepad" with each
    // controller event's lag in milliseconds.
    void setOnLag(OnLag callback);

    // Any thread but "input.gamepad": runs `fn` on the adapter's thread, between polls, and
    // waits for it. For tools and tests that drive SDL themselves (virtual controllers).
    void call(const std::function<void()> &fn);

    // False when SDL's controller subsystem could not start (the reason is logged once).
    bool available() const;

    // The pure parts of reading a controller, shared with tests.
    // A trigger axis 0...32767 as 0...255, truncated; below 0 counts as released.
    static uint8_t triggerValue(int16_t axis);
    // A stick axis with -32768 folded onto -32767, so both directions reach the same magnitude.
    static int16_t stickValue(int16_t axis);
    // The controller button a SDL button reports, if any; the touchpad only counts on
    // controllers whose touchpad is a button of the console's own pads.
    static std::optional<kx::PadButton> padButton(SDL_GameControllerButton button, bool touchpadCounts);
    static bool touchpadCounts(SDL_GameControllerType type);

private:
    void run();
    bool runTasks();
    void attach();
    void closeCurrent();
    void report(const SDL_Event *cause);
    void handle(const SDL_Event &event);
    kx::ControllerState read() const;

    kx::InputMixer &mixer_;

    std::mutex lagLock_;
    std::shared_ptr<const OnLag> onLag_;

    mutable std::mutex taskLock_;
    std::condition_variable taskCv_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    bool started_ = false;
    bool available_ = false;

    // "input.gamepad" only.
    SDL_GameController *current_ = nullptr;
    SDL_JoystickID currentId_ = -1;
    bool currentTouchpad_ = false;
    std::string currentName_;
    kx::ControllerState state_;

    std::thread thread_;
};

}  // namespace lumra
