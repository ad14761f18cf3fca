// The controller record of the input path and the names of its buttons. Plain values: any
// thread may use them. Part of the small control library, so it needs nothing but the
// standard library and nlohmann-json.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// One of the 16 controller buttons. Its bit in ControllerState::buttons is 1 << index, the
// same layout as the engine's controller record, so the word crosses unchanged.
struct PadButton {
    enum Case : uint8_t {
        cross,
        circle,
        square,
        triangle,
        dpadLeft,
        dpadRight,
        dpadUp,
        dpadDown,
        l1,
        r1,
        l3,
        r3,
        options,
        create,
        touchpad,
        ps,
    };
    static constexpr int count = 16;

    Case value = cross;

    constexpr PadButton() = default;
    constexpr PadButton(Case c) : value(c) {}
    constexpr operator Case() const { return value; }

    constexpr uint32_t mask() const { return uint32_t(1) << unsigned(value); }
    // The button's name on the control channel ("dpad_left").
    std::string_view rawValue() const;

    // The 16 buttons in index order.
    static const std::array<PadButton, count> &allCases();
    // The button whose wire name equals `name` exactly (case-sensitive).
    static std::optional<PadButton> fromRawValue(std::string_view name);
    // Wire names of the set bits in index order; bits above 15 are ignored.
    static std::vector<std::string> names(uint32_t buttons);
};

// The one controller record every input source produces; all zero is neutral.
struct ControllerState {
    uint32_t buttons = 0;
    uint8_t l2 = 0;
    uint8_t r2 = 0;
    int16_t lx = 0;
    int16_t ly = 0;
    int16_t rx = 0;
    int16_t ry = 0;

    static constexpr ControllerState neutral() { return ControllerState{}; }

    // No button, both triggers at most 11 and every axis strictly inside the deadzone
    // (the magnitude of -32768 is 32768).
    bool isIdle(int16_t deadzone) const;
    // Buttons ORed, triggers at their maximum, each axis from whichever side deflects it
    // further (a tie keeps this side's value).
    ControllerState combined(const ControllerState &other) const;

    bool operator==(const ControllerState &) const = default;
};

// {"buttons", "l2", "r2", "lx", "ly", "rx", "ry"} in this order.
nlohmann::ordered_json toJSON(const ControllerState &state);

}  // namespace kx
