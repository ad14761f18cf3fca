// The engine's controller record.
#include "velnor/controller.h"

#include <cstring>

void velnor_controller_state_set_idle(VelnorControllerState *state) {
    memset(state, 0, sizeof(*state));
    for (VelnorControllerTouch &touch : state->touches) touch.id = -1;
    state->accel_y = 1.0f;
    state->orient_w = 1.0f;
}
