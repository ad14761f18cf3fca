// The input mixer: the game controller, the keyboard and timed synthetic input from the control
// channel combined into the one ControllerState sent to the console. A person always wins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/ControllerState.h"

namespace kx {

// One timed step of synthetic input, as the control channel sends it.
struct SyntheticStep {
    int64_t atMs = 0;        // "at_ms": start after the sequence is accepted
    int64_t durationMs = 0;  // "ms"
    std::optional<std::vector<std::string>> buttons;
    std::optional<std::string> stick;  // "left" | "right", any case
    std::optional<double> x;           // -1 (left) ... 1 (right)
    std::optional<double> y;           // -1 (up) ... 1 (down)
    std::optional<std::string> trigger;  // "l2" | "r2", any case
    std::optional<double> value;         // 0 ... 1

    bool operator==(const SyntheticStep &) const = default;

    // Keys "at_ms", "ms", then the present optional ones.
    nlohmann::ordered_json toJSON() const;
    // "at_ms" and "ms" must be whole numbers; optional keys may be absent or null, but a
    // present key of the wrong type fails the whole step (nullopt).
    static std::optional<SyntheticStep> fromJSON(const nlohmann::json &j);
};

// The mixer's status record; its JSON keys are the field names in this order.
struct InputStatus {
    bool physicalConnected = false;
    std::string physicalName;
    bool physicalHasControl = false;
    bool keyboardActive = false;
    bool syntheticActive = false;
    int64_t syntheticActions = 0;
    bool emergencyStop = false;
    bool streamActive = false;
    std::vector<std::string> buttons;
    ControllerState state;

    bool operator==(const InputStatus &) const = default;
};

nlohmann::ordered_json toJSON(const InputStatus &status);

// A refusal of InputMixer::run; what() is the text the control handler returns verbatim.
class InputError : public std::runtime_error {
public:
    enum class Kind { invalid, emergencyStop, physicalControl, noStream };

    Kind kind() const { return kind_; }

    static InputError invalid(const std::string &message) { return InputError(Kind::invalid, message); }
    static InputError emergencyStop() {
        return InputError(Kind::emergencyStop, "emergency stop is latched; send resume first");
    }
    static InputError physicalControl() {
        return InputError(Kind::physicalControl, "the person at the controller or keyboard has control; "
                                                 "synthetic input resumes 1.5 s after they let go");
    }
    static InputError noStream() { return InputError(Kind::noStream, "no active stream"); }

private:
    InputError(Kind k, const std::string &text) : std::runtime_error(text), kind_(k) {}
    Kind kind_;
};

class InputMixer {
public:
    using OnState = std::function<void(const ControllerState &)>;
    using ClockFn = std::function<double()>;  // seconds, monotonic

    static constexpr int64_t maxActionMs = 10000;
    static constexpr int64_t maxSequenceMs = 30000;
    static constexpr double takeoverHold = 1.5;
    static constexpr int16_t idleDeadzone = 5000;
    // Timer periods: fine-grained while a stream runs, slow otherwise to save power.
    static constexpr int streamingPeriodMs = 4;
    static constexpr int idlePeriodMs = 100;

    struct Options {
        ClockFn clock;     // empty: Clock::now
        bool timer = true; // false: nothing ticks on its own (tests drive tick())
    };

    InputMixer();
    explicit InputMixer(Options options);
    ~InputMixer();  // stops and joins the timer thread
    InputMixer(const InputMixer &) = delete;
    InputMixer &operator=(const InputMixer &) = delete;

    // Set once by the player model. Any thread.
    void setOnState(OnState callback);

    // The game-controller adapter's thread, on each change of the controller.
    void setPhysical(const ControllerState &state, bool connected, const std::string &name);
    // The main thread (keyboard adapter, teardown).
    void setKeyboard(const ControllerState &state);
    // The main thread: true once the session is connected, false on teardown. Retimes the timer.
    void setStreamActive(bool active);
    // Main thread or control-channel threads.
    void emergencyStop();
    void resume();
    void releaseAll();
    // A control connection's thread when it ends: drops that client's actions.
    void ownerDisconnected(int64_t owner);
    // Control-channel threads: schedules a sequence whole or not at all; returns its length in
    // ms. Throws InputError.
    int64_t run(const std::vector<SyntheticStep> &steps, int64_t owner);
    // Any thread.
    InputStatus status() const;

    // Mixes and, when the result changed, calls onState. Runs on the timer thread and at the end
    // of the mutating operations. Ticks are serialised, callback included, so states reach
    // onState in the order they were computed; a tick started from inside onState runs once the
    // callback returns.
    void tick();

    // The timer's current period in ms. Any thread.
    int timerPeriodMs() const { return periodMs_.load(); }

private:
    struct Action {
        int64_t owner;
        double start, end;
        uint32_t mask;
        uint8_t stick;    // 0 none, 1 left, 2 right
        uint8_t trigger;  // 0 none, 1 l2, 2 r2
        uint8_t triggerValue;
        int16_t ax, ay;
    };

    double now() const { return clock_(); }
    void timerLoop();
    void retime(int periodMs);

    ClockFn clock_;

    mutable std::mutex lock_;
    std::vector<Action> actions_;
    ControllerState physical_;
    bool physicalConnected_ = false;
    std::string physicalName_;
    double physicalActiveUntil_ = 0;
    ControllerState keyboard_;
    bool estop_ = false;
    bool streamActive_ = false;
    std::optional<ControllerState> lastSent_;
    std::shared_ptr<const OnState> onState_;

    // Serialises whole ticks.
    std::mutex deliveryLock_;
    std::atomic<std::thread::id> deliveringThread_{};
    bool retick_ = false;  // delivering thread only

    // Timer thread.
    std::mutex timerLock_;
    std::condition_variable timerCv_;
    bool timerQuit_ = false;
    bool timerReset_ = false;
    std::atomic<int> periodMs_{idlePeriodMs};
    std::thread timer_;
};

}  // namespace kx
