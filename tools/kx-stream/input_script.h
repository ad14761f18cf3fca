// Scripted controller input for the headless stream: a new state every period, walking
// through the buttons, a trigger ramp and a stick circle, so that every state differs from
// the last and the console's picture can tell them apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "velnor/controller.h"

namespace kxstream {

struct SentState {
    double at = 0;  // Clock::now() when it was handed to the session
    uint16_t signature = 0;
};

class InputScript {
public:
    using Sink = std::function<void(const VelnorControllerState &)>;

    InputScript(int period_ms, Sink sink);
    ~InputScript();
    void start();
    void stop();
    std::vector<SentState> sent() const;

    // The i-th state of the script.
    static VelnorControllerState state_at(uint64_t i);

private:
    int period_ms_;
    Sink sink_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SentState> sent_;
};

}  // namespace kxstream
