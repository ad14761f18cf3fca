// The engine's controller record: what the console link hands to a session for the uplink.
// The functions keep no state: any thread may call them on its own records.
#pragma once

#include <cstdint>

enum VelnorControllerButton : uint32_t {
    VELNOR_CONTROLLER_BUTTON_CROSS = 0x1,
    VELNOR_CONTROLLER_BUTTON_CIRCLE = 0x2,
    VELNOR_CONTROLLER_BUTTON_SQUARE = 0x4,
    VELNOR_CONTROLLER_BUTTON_TRIANGLE = 0x8,
    VELNOR_CONTROLLER_BUTTON_DPAD_LEFT = 0x10,
    VELNOR_CONTROLLER_BUTTON_DPAD_RIGHT = 0x20,
    VELNOR_CONTROLLER_BUTTON_DPAD_UP = 0x40,
    VELNOR_CONTROLLER_BUTTON_DPAD_DOWN = 0x80,
    VELNOR_CONTROLLER_BUTTON_L1 = 0x100,
    VELNOR_CONTROLLER_BUTTON_R1 = 0x200,
    VELNOR_CONTROLLER_BUTTON_L3 = 0x400,
    VELNOR_CONTROLLER_BUTTON_R3 = 0x800,
    VELNOR_CONTROLLER_BUTTON_OPTIONS = 0x1000,
    VELNOR_CONTROLLER_BUTTON_CREATE = 0x2000,
    VELNOR_CONTROLLER_BUTTON_TOUCHPAD = 0x4000,
    VELNOR_CONTROLLER_BUTTON_PS = 0x8000,
    // History event codes only: the analog triggers carry L2 and R2.
    VELNOR_CONTROLLER_BUTTON_L2 = 0x10000,
    VELNOR_CONTROLLER_BUTTON_R2 = 0x20000,
};

// The digital buttons that the buttons word carries (bits 0 to 15).
constexpr unsigned VELNOR_CONTROLLER_DIGITAL_BUTTONS = 16;
constexpr int VELNOR_CONTROLLER_TOUCHES_MAX = 2;
// Motion floats closer than this count as equal.
constexpr float VELNOR_CONTROLLER_MOTION_EPSILON = 1e-7f;

struct VelnorControllerTouch {
    uint16_t x;
    uint16_t y;
    int8_t id;  // -1: no touch
};

struct VelnorControllerState {
    uint32_t buttons;
    uint8_t l2_state;
    uint8_t r2_state;
    int16_t left_x;
    int16_t left_y;
    int16_t right_x;
    int16_t right_y;
    VelnorControllerTouch touches[VELNOR_CONTROLLER_TOUCHES_MAX];
    float gyro_x, gyro_y, gyro_z;
    float accel_x, accel_y, accel_z;
    float orient_x, orient_y, orient_z, orient_w;
};

// Everything zero except no touches, gravity on y and the identity orientation.
void velnor_controller_state_set_idle(VelnorControllerState *state);
// Buttons, triggers and sticks equal; each touch with the same id and, when it has one, the
// same position; every motion float within VELNOR_CONTROLLER_MOTION_EPSILON.
bool velnor_controller_state_equals(const VelnorControllerState *a, const VelnorControllerState *b);
// True when the sticks or a motion float differ (what a feedback state packet carries).
bool velnor_controller_state_feedback_differs(const VelnorControllerState *a, const VelnorControllerState *b);
