/*
 * Translates button bits to wire names and back, judges whether a record is at rest, merges two
 * records and writes one as JSON. Name lookups in both directions run through one table indexed by
 * bit number, so a button's index, bit and name stay in step. Apart from a constant button list
 * built on first use, nothing is kept between calls.
 */
#include "KxCore/ControllerState.h"

#include <nlohmann/json.hpp>

namespace kx {

namespace {
// Indexed by PadButton::Case, so the order must follow the enum: dpadLeft is 4 and entry 4 is
// "dpad_left".
constexpr std::array<std::string_view, PadButton::count> kWireNames = {
    "cross",   "circle", "square", "triangle", "dpad_left", "dpad_right", "dpad_up",  "dpad_down",
    "l1",      "r1",     "l3",     "r3",       "options",   "create",     "touchpad", "ps",
};

// Magnitude without overflow: -32768 gives 32768.
inline int32_t magnitude(int16_t v) { return v < 0 ? -int32_t(v) : int32_t(v); }

// Compares size but returns the signed value: -20000 against 15000 gives -20000.
inline int16_t furtherAxis(int16_t mine, int16_t theirs) {
    return magnitude(theirs) > magnitude(mine) ? theirs : mine;
}

// Triggers pressed this lightly still count as released.
constexpr uint8_t kTriggerIdleMax = 11;
}  // namespace

std::string_view PadButton::rawValue() const { return kWireNames[value]; }

const std::array<PadButton, PadButton::count> &PadButton::allCases() {
    static const std::array<PadButton, count> all = [] {
        std::array<PadButton, count> a{};
        for (int i = 0; i < count; i++) a[i] = PadButton(Case(i));
        return a;
    }();
    return all;
}

std::optional<PadButton> PadButton::fromRawValue(std::string_view name) {
    for (int i = 0; i < count; i++)
        if (kWireNames[i] == name) return PadButton(Case(i));
    return std::nullopt;
}

std::vector<std::string> PadButton::names(uint32_t buttons) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
        if (buttons & (uint32_t(1) << i)) out.emplace_back(kWireNames[i]);
    return out;
}

bool ControllerState::isIdle(int16_t deadzone) const {
    if (buttons != 0) return false;
    if (l2 > kTriggerIdleMax || r2 > kTriggerIdleMax) return false;
    const int32_t dz = deadzone;
    // The comparison is strict, so a deadzone of 0 makes even the neutral record not idle, and a
    // deadzone of 8000 accepts 7999 but not 8000.
    return magnitude(lx) < dz && magnitude(ly) < dz && magnitude(rx) < dz && magnitude(ry) < dz;
}

ControllerState ControllerState::combined(const ControllerState &b) const {
    ControllerState r;
    r.buttons = buttons | b.buttons;
    r.l2 = l2 > b.l2 ? l2 : b.l2;
    r.r2 = r2 > b.r2 ? r2 : b.r2;
    r.lx = furtherAxis(lx, b.lx);
    r.ly = furtherAxis(ly, b.ly);
    r.rx = furtherAxis(rx, b.rx);
    r.ry = furtherAxis(ry, b.ry);
    return r;
}

// An ordered_json keeps insertion order, where plain json would sort the keys, so the assignments
// below fix the output order.
nlohmann::ordered_json toJSON(const ControllerState &s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["buttons"] = s.buttons;
    j["l2"] = s.l2;
    j["r2"] = s.r2;
    j["lx"] = s.lx;
    j["ly"] = s.ly;
    j["rx"] = s.rx;
    j["ry"] = s.ry;
    return j;
}

}  // namespace kx
