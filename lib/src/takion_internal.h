// Shared by the transport's sources (takion.cpp: association and thread; takion_dispatch.cpp:
// received packets; takion_send.cpp: sends). Not part of the engine's interface.
#pragma once

#include "velnor/byteorder.h"
#include "velnor/takion.h"

namespace velnor_takion_detail {

inline uint8_t packet_type(const uint8_t *buf) { return buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK; }

// takion.cpp: fields, mutexes, stop pipe and packet pool of a new association; and their release.
VelnorErrorCode state_init(VelnorTakion *takion, const VelnorTakionConnectParams *params);
void state_fini(VelnorTakion *takion);

// takion_dispatch.cpp: the receive path's buffers and queues.
VelnorErrorCode pool_create(VelnorTakion *takion);
void pool_destroy(VelnorTakion *takion);
void pool_put(VelnorTakion *takion, uint8_t *buf);

// After the handshake: the data queue, the send buffer and the connected flag. An offline
// association (tests, fuzzers) has a send buffer without its resend thread.
VelnorErrorCode association_begin(VelnorTakion *takion, bool offline = false);
// On the way out of the receive thread: clears connected and releases the queues and the
// send buffer (under connected_mutex, the lock that every DATA push holds).
void association_end(VelnorTakion *takion);
// Receive thread, once per loop turn: MAC re-check of held data once keys appeared, then the
// postponed media.
void crypt_housekeeping(VelnorTakion *takion);
// Microseconds until the pending video gap times out; UINT64_MAX without a gap.
uint64_t av_gap_wait_us(VelnorTakion *takion);

// takion_send.cpp.
VelnorErrorCode send_data_ack(VelnorTakion *takion, uint32_t seq_num);

}  // namespace velnor_takion_detail
