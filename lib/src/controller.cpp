// The engine's controller record.
#include "velnor/controller.h"

#include <cmath>
#include <cstring>

namespace {
// Puts a controller state at rest and compares two states in two ways: as a whole, or by sticks
// and motion alone. Both comparisons share the same helpers, which want sticks to match exactly
// and motion values to lie within VELNOR_CONTROLLER_MOTION_EPSILON. A pair that differs only in a
// button is therefore unequal without a feedback difference.
bool motion_equal(float a, float b) {
    // NaN never equals anything, so a NaN sensor value always counts as a change.
    return std::fabs(a - b) <= VELNOR_CONTROLLER_MOTION_EPSILON;
}

// The tolerance applies between the two states given, so a slow drift compared step by step can go
// unnoticed.
bool motion_equals(const VelnorControllerState *a, const VelnorControllerState *b) {
    return motion_equal(a->gyro_x, b->gyro_x) && motion_equal(a->gyro_y, b->gyro_y) &&
           motion_equal(a->gyro_z, b->gyro_z) && motion_equal(a->accel_x, b->accel_x) &&
           motion_equal(a->accel_y, b->accel_y) && motion_equal(a->accel_z, b->accel_z) &&
           motion_equal(a->orient_x, b->orient_x) && motion_equal(a->orient_y, b->orient_y) &&
           motion_equal(a->orient_z, b->orient_z) && motion_equal(a->orient_w, b->orient_w);
}

bool sticks_equal(const VelnorControllerState *a, const VelnorControllerState *b) {
    return a->left_x == b->left_x && a->left_y == b->left_y && a->right_x == b->right_x && a->right_y == b->right_y;
}
}  // namespace

void velnor_controller_state_set_idle(VelnorControllerState *state) {
    memset(state, 0, sizeof(*state));
    // -1 marks a free slot; the 0 left by memset would read as a touch in progress.
    for (VelnorControllerTouch &touch : state->touches) touch.id = -1;
    state->accel_y = 1.0f;
    // With x, y and z at 0 this is the identity rotation; an all-zero quaternion is no rotation.
    state->orient_w = 1.0f;
}

bool velnor_controller_state_equals(const VelnorControllerState *a, const VelnorControllerState *b) {
    if (a->buttons != b->buttons || a->l2_state != b->l2_state || a->r2_state != b->r2_state) return false;
    if (!sticks_equal(a, b)) return false;
    for (int i = 0; i < VELNOR_CONTROLLER_TOUCHES_MAX; i++) {
        const VelnorControllerTouch &ta = a->touches[i], &tb = b->touches[i];
        if (ta.id != tb.id) return false;
        // Coordinates of a free slot are ignored. Slots are compared by position, so the same
        // touches in another order count as different.
        if (ta.id != -1 && (ta.x != tb.x || ta.y != tb.y)) return false;
    }
    return motion_equals(a, b);
}

bool velnor_controller_state_feedback_differs(const VelnorControllerState *a, const VelnorControllerState *b) {
    return !sticks_equal(a, b) || !motion_equals(a, b);
}
