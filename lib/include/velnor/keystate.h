// Extends the 32-bit key positions carried in packets to 64-bit key positions.
#pragma once

#include <cstdint>

// Owned by the transport for the console-to-client direction; used on its receive thread only.
struct VelnorKeyState {
    uint64_t prev;  // the last committed 64-bit key position
};

void velnor_key_state_init(VelnorKeyState *state);
// The 64-bit position nearest to the last committed one whose low half is pos32; stored when
// `commit` is true.
uint64_t velnor_key_state_request_pos(VelnorKeyState *state, uint32_t pos32, bool commit);
void velnor_key_state_commit(VelnorKeyState *state, uint64_t pos64);
