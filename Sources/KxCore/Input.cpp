/*
 * Merges a physical pad, a keyboard and timed synthetic actions into one controller state and
 * passes it to a callback when it changes. Setters and run() store their input under lock_;
 * tick(), called by the timer thread and by several setters, mixes it and delivers the result.
 * Human input outside the dead zone drops the synthetic actions and keeps new ones out for
 * takeoverHold. Synthetic sequences are accepted only while a stream is active and no emergency
 * stop is set.
 */
#include "KxCore/Input.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "KxCore/PixelUtil.h"

namespace kx {

namespace {
constexpr int kActionReserve = 64;
constexpr double kFullDeflection = 32767;
constexpr double kFullTrigger = 255;

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string lowered(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

int16_t axisValue(const std::optional<double> &v) {
    if (!v) return 0;
    const double d = *v < 1 ? std::max(*v, -1.0) * kFullDeflection : kFullDeflection;
    return int16_t(std::trunc(d));
}

// Unlike an axis, a missing value means fully pulled, so a step can name a trigger and nothing
// more. 0.5 gives 127 and negative values give 0.
uint8_t triggerValue(const std::optional<double> &v) {
    if (!v) return 255;
    const double d = *v < 1 ? std::max(*v, 0.0) * kFullTrigger : kFullTrigger;
    return uint8_t(std::trunc(d));
}

std::string knownButtons() {
    std::string out;
    for (const PadButton &b : PadButton::allCases()) {
        if (!out.empty()) out += ", ";
        out += b.rawValue();
    }
    return out;
}

// A whole number that fits in 64 bits: an integer, or a float with an integral value in range.
std::optional<int64_t> wholeNumber(const nlohmann::json &j) {
    // The library reports unsigned numbers as integers too, so they are excluded here and get
    // their own range check below.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return int64_t(u);
    }
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // 2^63 itself does not fit; every double below it that is integral does.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return int64_t(d);
    }
    return std::nullopt;
}
}  // namespace

// ---- SyntheticStep

nlohmann::ordered_json SyntheticStep::toJSON() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["at_ms"] = atMs;
    j["ms"] = durationMs;
    if (buttons) j["buttons"] = *buttons;
    if (stick) j["stick"] = *stick;
    if (x) j["x"] = *x;
    if (y) j["y"] = *y;
    if (trigger) j["trigger"] = *trigger;
    if (value) j["value"] = *value;
    return j;
}

// Checks presence and types only; ranges and the names of buttons, sticks and triggers are left to
// InputMixer::run(). An optional field that is null counts as absent, while one of the wrong type
// refuses the whole step.
std::optional<SyntheticStep> SyntheticStep::fromJSON(const nlohmann::json &j) {
    if (!j.is_object()) return std::nullopt;
    SyntheticStep s;
    auto at = j.find("at_ms");
    auto ms = j.find("ms");
    if (at == j.end() || ms == j.end()) return std::nullopt;
    auto atv = wholeNumber(*at), msv = wholeNumber(*ms);
    if (!atv || !msv) return std::nullopt;
    s.atMs = *atv;
    s.durationMs = *msv;

    auto present = [&](const char *key) -> const nlohmann::json * {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto b = present("buttons")) {
        if (!b->is_array()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto &e : *b) {
            if (!e.is_string()) return std::nullopt;
            names.push_back(e.get<std::string>());
        }
        s.buttons = std::move(names);
    }
    // The pairs carry pointers into s, so assigning through field fills the step itself.
    for (auto [key, field] : {std::pair{"stick", &s.stick}, std::pair{"trigger", &s.trigger}}) {
        if (auto v = present(key)) {
            if (!v->is_string()) return std::nullopt;
            *field = v->get<std::string>();
        }
    }
    for (auto [key, field] : {std::pair{"x", &s.x}, std::pair{"y", &s.y}, std::pair{"value", &s.value}}) {
        if (auto v = present(key)) {
            if (!v->is_number()) return std::nullopt;
            *field = v->get<double>();
        }
    }
    return s;
}

nlohmann::ordered_json toJSON(const InputStatus &s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["physicalConnected"] = s.physicalConnected;
    j["physicalName"] = s.physicalName;
    j["physicalHasControl"] = s.physicalHasControl;
    j["keyboardActive"] = s.keyboardActive;
    j["syntheticActive"] = s.syntheticActive;
    j["syntheticActions"] = s.syntheticActions;
    j["emergencyStop"] = s.emergencyStop;
    j["streamActive"] = s.streamActive;
    j["buttons"] = s.buttons;
    j["state"] = toJSON(s.state);
    return j;
}

// ---- InputMixer

InputMixer::InputMixer() : InputMixer(Options{}) {}

// Without options.timer no thread exists, and mixing happens only when something calls tick(). The
// thread starts last because its first tick uses clock_ and actions_ at once.
InputMixer::InputMixer(Options options) : clock_(std::move(options.clock)) {
    if (!clock_) clock_ = [] { return Clock::now(); };
    actions_.reserve(kActionReserve);
    if (options.timer) timer_ = std::thread([this] { timerLoop(); });
}

// The flag is set under timerLock_ so the timer thread cannot miss it between its check and its
// wait. Joining here ends the thread before the members it uses are destroyed.
InputMixer::~InputMixer() {
    {
        std::lock_guard<std::mutex> g(timerLock_);
        timerQuit_ = true;
    }
    timerCv_.notify_all();
    if (timer_.joinable()) timer_.join();
}

void InputMixer::timerLoop() {
    pthread_setname_np(pthread_self(), "input.mixer");
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lk(timerLock_);
    auto next = clock::now();  // the first tick fires at once
    while (!timerQuit_) {
        // A new period makes a tick due immediately instead of after the rest of the old wait.
        if (timerReset_) {
            timerReset_ = false;
            next = clock::now();
        }
        const auto t = clock::now();
        if (t >= next) {
            // timerLock_ is released during the tick, so the callback can call setStreamActive(),
            // which takes this lock in retime().
            lk.unlock();
            tick();
            lk.lock();
            const auto period = std::chrono::milliseconds(periodMs_.load());
            // Adding to the due time keeps the rate steady. With a period of 8 ms and a tick due
            // at 100, finishing at 103 makes the next one due at 108, while finishing at 120 makes
            // it 128.
            next += period;
            if (next <= clock::now()) next = clock::now() + period;  // skip missed ticks
            continue;
        }
        timerCv_.wait_until(lk, next);
    }
}

void InputMixer::retime(int periodMs) {
    {
        std::lock_guard<std::mutex> g(timerLock_);
        periodMs_.store(periodMs);
        timerReset_ = true;
    }
    timerCv_.notify_all();
}

// tick() calls through its own shared copy, so a callback replaced during a call lives until that
// call returns.
void InputMixer::setOnState(OnState callback) {
    auto p = callback ? std::make_shared<const OnState>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> g(lock_);
    onState_ = std::move(p);
}

// deliveryLock_ lets one thread at a time mix and deliver, so states reach the callback in the
// order they were mixed. lock_ is released before the call, which lets the callback use the
// setters.
void InputMixer::tick() {
    // Locking deliveryLock_ again on the same thread would deadlock, so a nested call only leaves
    // a request for the loop below.
    if (deliveringThread_.load() == std::this_thread::get_id()) {
        retick_ = true;  // called from inside onState: run again once it returns
        return;
    }
    std::lock_guard<std::mutex> serial(deliveryLock_);
    deliveringThread_.store(std::this_thread::get_id());
    do {
        // Cleared before mixing, so a request made by the callback survives until the loop
        // condition.
        retick_ = false;
        ControllerState mixed;
        bool changed;
        std::shared_ptr<const OnState> callback;
        {
            std::lock_guard<std::mutex> g(lock_);
            const double t = now();
            // The end is exclusive: an action that ends exactly at t no longer counts.
            actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [t](const Action &a) { return a.end <= t; }),
                           actions_.end());
            ControllerState synthetic;
            // Buttons of overlapping actions add up, but for a stick or trigger the action later
            // in the list replaces the earlier one's values.
            for (const Action &a : actions_) {
                if (a.start > t) continue;
                synthetic.buttons |= a.mask;
                if (a.stick == 1) {
                    synthetic.lx = a.ax;
                    synthetic.ly = a.ay;
                } else if (a.stick == 2) {
                    synthetic.rx = a.ax;
                    synthetic.ry = a.ay;
                }
                if (a.trigger == 1) synthetic.l2 = a.triggerValue;
                else if (a.trigger == 2) synthetic.r2 = a.triggerValue;
            }
            // During an emergency stop the physical pad still gets through; keyboard and synthetic
            // input do not.
            if (estop_) {
                mixed = physical_;
            } else {
                const ControllerState human = physical_.combined(keyboard_);
                mixed = (t >= physicalActiveUntil_ && streamActive_) ? human.combined(synthetic) : human;
            }
            // The first tick has nothing to compare with and counts as a change. lastSent_ is
            // stored even without a callback because status() reports it.
            changed = !lastSent_ || *lastSent_ != mixed;
            lastSent_ = mixed;
            if (changed) callback = onState_;
        }
        if (callback && *callback) {
            try {
                (*callback)(mixed);
            } catch (...) {
                // The receiver reports no failure; a throwing one must not stop the mixer.
            }
        }
    } while (retick_);
    // If the id stayed, this thread's next tick would be mistaken for a nested one and do nothing.
    deliveringThread_.store(std::thread::id());
}

// A disconnected pad is stored as neutral, so whatever it held is released. Each report outside
// the dead zone renews the takeover period, while an idle one lets it run out.
void InputMixer::setPhysical(const ControllerState &state, bool connected, const std::string &name) {
    {
        std::lock_guard<std::mutex> g(lock_);
        physical_ = connected ? state : ControllerState::neutral();
        physicalConnected_ = connected;
        if (physicalName_ != name) physicalName_ = name;
        if (connected && !state.isIdle(idleDeadzone)) {
            physicalActiveUntil_ = now() + takeoverHold;
            actions_.clear();
        }
    }
    tick();
}

void InputMixer::setKeyboard(const ControllerState &state) {
    {
        std::lock_guard<std::mutex> g(lock_);
        keyboard_ = state;
        // During an emergency stop the keys are remembered but do not take control, as tick()
        // ignores them then.
        if (!state.isIdle(idleDeadzone) && !estop_) {
            physicalActiveUntil_ = now() + takeoverHold;
            actions_.clear();
        }
    }
    tick();
}

void InputMixer::setStreamActive(bool active) {
    {
        std::lock_guard<std::mutex> g(lock_);
        streamActive_ = active;
        if (!active) actions_.clear();
    }
    // Restarting the timer also brings a tick at once, so this setter does not call tick() itself.
    retime(active ? streamingPeriodMs : idlePeriodMs);
}

void InputMixer::emergencyStop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        estop_ = true;
        // Dropped rather than paused, so nothing old continues after resume().
        actions_.clear();
    }
    tick();
}

// Does not tick: keys still held come back with the next one.
void InputMixer::resume() {
    std::lock_guard<std::mutex> g(lock_);
    estop_ = false;
}

void InputMixer::releaseAll() {
    {
        std::lock_guard<std::mutex> g(lock_);
        actions_.clear();
    }
    tick();
}

void InputMixer::ownerDisconnected(int64_t owner) {
    {
        std::lock_guard<std::mutex> g(lock_);
        actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [owner](const Action &a) { return a.owner == owner; }),
                       actions_.end());
    }
    tick();
}

// Checks the whole sequence before taking lock_, so a bad step throws without adding anything.
// Returns the latest end in milliseconds: steps at 0 for 100 and at 150 for 50 give 200.
int64_t InputMixer::run(const std::vector<SyntheticStep> &steps, int64_t owner) {
    // Read once, so all steps share one origin and keep their distances.
    const double t = now();
    std::vector<Action> added;
    added.reserve(steps.size());
    int64_t length = 0;
    for (const SyntheticStep &s : steps) {
        if (s.durationMs < 1 || s.durationMs > maxActionMs)
            throw InputError::invalid("each step needs ms between 1 and " + std::to_string(maxActionMs));
        if (s.atMs < 0) throw InputError::invalid("at_ms must not be negative");
        uint32_t mask = 0;
        if (s.buttons) {
            for (const std::string &name : *s.buttons) {
                auto b = PadButton::fromRawValue(lowered(name));
                if (!b) throw InputError::invalid("unknown button " + name + "; known: " + knownButtons());
                mask |= b->mask();
            }
        }
        uint8_t stick = 0, trigger = 0;
        if (s.stick) {
            const std::string v = lowered(*s.stick);
            if (v == "left") stick = 1;
            else if (v == "right") stick = 2;
            else throw InputError::invalid("stick must be left or right");
        }
        if (s.trigger) {
            const std::string v = lowered(*s.trigger);
            if (v == "l2") trigger = 1;
            else if (v == "r2") trigger = 2;
            else throw InputError::invalid("trigger must be l2 or r2");
        }
        // Axis or trigger values alone are not enough, since they act only through a named stick
        // or trigger.
        if (!stick && !trigger && mask == 0) throw InputError::invalid("a step needs buttons, a stick, or a trigger");

        Action a{};
        a.owner = owner;
        a.start = t + double(s.atMs) / 1000;
        a.end = t + (double(s.atMs) + double(s.durationMs)) / 1000;
        a.mask = mask;
        a.stick = stick;
        a.ax = axisValue(s.x);
        a.ay = axisValue(s.y);
        a.trigger = trigger;
        a.triggerValue = triggerValue(s.value);
        added.push_back(a);
        // A start past the longest sequence is over the limit whatever the duration; saying so
        // without the sum keeps an at_ms near the integer limit from overflowing.
        const int64_t end = s.atMs > maxSequenceMs ? std::numeric_limits<int64_t>::max() : s.atMs + s.durationMs;
        length = std::max(length, end);
    }
    if (length > maxSequenceMs)
        throw InputError::invalid("a sequence may last at most " + std::to_string(maxSequenceMs) + " ms");

    // These checks share one lock with the insertion, so a stop, a lost stream or a takeover
    // cannot slip in between. Accepted actions join those already present and take effect from the
    // next tick.
    std::lock_guard<std::mutex> g(lock_);
    if (estop_) throw InputError::emergencyStop();
    if (!streamActive_) throw InputError::noStream();
    if (physicalActiveUntil_ > t) throw InputError::physicalControl();
    actions_.insert(actions_.end(), added.begin(), added.end());
    return length;
}

InputStatus InputMixer::status() const {
    std::lock_guard<std::mutex> g(lock_);
    const double t = now();
    InputStatus s;
    s.physicalConnected = physicalConnected_;
    s.physicalName = physicalName_;
    s.physicalHasControl = t < physicalActiveUntil_;
    s.keyboardActive = !keyboard_.isIdle(idleDeadzone) && !estop_;
    // Counts actions still waiting for their start as well as running ones. Expired ones may
    // remain in the list until the next tick, hence the test.
    s.syntheticActions = int64_t(std::count_if(actions_.begin(), actions_.end(), [t](const Action &a) { return a.end > t; }));
    s.syntheticActive = s.syntheticActions > 0;
    s.emergencyStop = estop_;
    s.streamActive = streamActive_;
    // This is the state last mixed by tick(), not a fresh mix; before the first tick it is
    // neutral.
    s.state = lastSent_.value_or(ControllerState::neutral());
    s.buttons = PadButton::names(s.state.buttons);
    return s;
}

}  // namespace kx
