// 32-bit key positions wrap every 4 GiB of key stream; a difference of more than half the
// range is taken as a wrap forward or as a late packet from before a wrap.
#include "velnor/keystate.h"

namespace {
constexpr uint64_t kHalfRange = uint64_t(1) << 31;
constexpr uint64_t kLowMask = 0xffffffffull;
}  // namespace

void velnor_key_state_init(VelnorKeyState *state) { state->prev = 0; }

uint64_t velnor_key_state_request_pos(VelnorKeyState *state, uint32_t pos32, bool commit) {
    const uint64_t prev = state->prev;
    const uint64_t lo = prev & kLowMask;
    const uint64_t hi = prev >> 32;
    const uint64_t p = pos32;
    uint64_t result;
    if (p == lo)
        result = prev;
    else if (p < lo && lo - p > kHalfRange)
        result = (hi + 1) << 32 | p;  // the counter wrapped forward
    else if (p > lo && p - lo > kHalfRange)
        result = (hi == 0 ? 0 : (hi - 1) << 32) | p;  // late packet from before a wrap
    else
        result = hi << 32 | p;
    if (commit) state->prev = result;
    return result;
}

void velnor_key_state_commit(VelnorKeyState *state, uint64_t pos64) { state->prev = pos64; }
