// The scripted controller input.
#include "input_script.h"

#include <chrono>
#include <cmath>

#include "KxCore/PixelUtil.h"
#include "kxsim/encoder.h"

namespace kxstream {
namespace {
constexpr unsigned kButtons = 16;
// Below the int16_t limit of 32767, so the rounded stick coordinates always fit their casts.
constexpr double kStickRadius = 20000;
constexpr unsigned kCircleSteps = 24;
}  // namespace

InputScript::InputScript(int period_ms, Sink sink) : period_ms_(period_ms), sink_(std::move(sink)) {}

InputScript::~InputScript() { stop(); }

// Depends on i alone. Step 1 holds bit 0, step 3 bit 1, step 31 bit 15, and step 33 starts again
// at bit 0.
VelnorControllerState InputScript::state_at(uint64_t i) {
    VelnorControllerState s;
    velnor_controller_state_set_idle(&s);
    // Odd steps hold one button, even steps release it; the trigger and stick always move.
    if (i % 2) s.buttons = 1u << (i / 2 % kButtons);
    // 37 shares no factor with 256, so the value repeats only after 256 steps; step 7 gives 259 %
    // 256 = 3.
    s.l2_state = uint8_t(i * 37 % 256);
    const double angle = 2 * M_PI * double(i % kCircleSteps) / kCircleSteps;
    s.left_x = int16_t(std::lround(kStickRadius * std::cos(angle)));
    s.left_y = int16_t(std::lround(kStickRadius * std::sin(angle)));
    return s;
}

// Needs a stop() before any second start: assigning over a joinable std::thread terminates the
// process.
void InputScript::start() {
    stop_ = false;
    thread_ = std::thread([this] {
        auto next = std::chrono::steady_clock::now();
        for (uint64_t i = 1; !stop_; i++) {
            // Deadlines advance from the previous deadline, not from the wake-up, so late wake-ups
            // don't add up to drift.
            next += std::chrono::milliseconds(period_ms_);
            std::this_thread::sleep_until(next);
            if (stop_) break;
            const VelnorControllerState s = state_at(i);
            const uint16_t signature = kxsim::controller_signature(s.buttons, s.l2_state, s.r2_state, s.left_x,
                                                                   s.left_y, s.right_x, s.right_y);
            {
                // Recorded before the sink runs, so the time never falls after the hand-over; the
                // lock is released first, so a slow sink doesn't hold up sent().
                std::lock_guard<std::mutex> lock(mutex_);
                sent_.push_back({kx::Clock::now(), signature});
            }
            sink_(s);
        }
    });
}

void InputScript::stop() {
    stop_ = true;
    // Waits for a sleeping thread to reach its deadline. Not joinable means never started or
    // already joined, which makes repeated calls harmless.
    if (thread_.joinable()) thread_.join();
}

std::vector<SentState> InputScript::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

}  // namespace kxstream
