// Shared by the network test's sources (senkusha.cpp: the test's course, its messages and the
// transport callback; senkusha_measure.cpp: the round-trip and MTU measurements).
#pragma once

#include "velnor/byteorder.h"
#include "velnor/senkusha.h"
#include "velnor/tkproto.h"

namespace velnor_senkusha_detail {

constexpr uint64_t kReplyTimeoutMs = 5000;
constexpr uint16_t kChannelSenkusha = 8;
constexpr size_t kPongMinData = 8;  // a pong carries more than 7 data bytes

constexpr uint32_t kCommandEcho = 0;
constexpr uint32_t kCommandMtu = 1;
constexpr uint32_t kCommandClientMtu = 4;

// All with the test's mutex held.
// Waits for state_finished; VELNOR_ERR_CANCELED once the session is stopping,
// VELNOR_ERR_DISCONNECTED at once when the transport ended (a refused handshake).
VelnorErrorCode wait_finished(VelnorSenkusha *senkusha, uint64_t timeout_ms);
void expect(VelnorSenkusha *senkusha, VelnorSenkushaState state);
// A SENKUSHA message on channel 8; VELNOR_ERR_UNKNOWN (with encode_error logged) when it does not encode.
VelnorErrorCode send_senkusha_command(VelnorSenkusha *senkusha, const tkproto_SenkushaPayload &payload,
                                      const char *encode_error, uint32_t *seq_num_out);

// senkusha_measure.cpp.
VelnorErrorCode rtt_test(VelnorSenkusha *senkusha, uint64_t *rtt_us_out);
VelnorErrorCode mtu_in_test(VelnorSenkusha *senkusha, uint64_t timeout_ms, uint32_t *mtu_out);
VelnorErrorCode mtu_out_test(VelnorSenkusha *senkusha, uint32_t mtu_in, uint64_t timeout_ms, uint32_t *mtu_out);

}  // namespace velnor_senkusha_detail
