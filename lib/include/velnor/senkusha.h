// The network test ("senkusha") that the session thread runs before the stream: on its own
// transport association (version 7, console port 9297) it measures the round-trip time with
// 10 echo pings and the largest datagram in each direction (inbound and outbound MTU) by
// binary search between 576 and 1454 bytes.
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/takion.h"
#include "velnor/thread.h"

struct VelnorSession;

constexpr uint32_t VELNOR_SENKUSHA_MTU_MIN = 576;
constexpr uint32_t VELNOR_SENKUSHA_MTU_MAX = 1454;

// What the waiting test expects next.
enum VelnorSenkushaState : int {
    VELNOR_SENKUSHA_STATE_IDLE = 0,
    VELNOR_SENKUSHA_STATE_TAKION_CONNECT = 1,
    VELNOR_SENKUSHA_STATE_BANG = 3,
    VELNOR_SENKUSHA_STATE_DATA_ACK = 4,
    VELNOR_SENKUSHA_STATE_PROTOCOL_REQUEST_ACK = 5,
    VELNOR_SENKUSHA_STATE_PONG = 6,
    VELNOR_SENKUSHA_STATE_MTU_IN = 7,
    VELNOR_SENKUSHA_STATE_CLIENT_MTU_COMMAND = 8,
};

// On the session thread's stack, one per test. Everything below the transport is guarded by
// `mutex`: the test holds it throughout and releases it only inside its waits; the transport's
// callback takes it on the receive thread.
struct VelnorSenkusha {
    VelnorSession *session;
    VelnorLog *log;
    VelnorTakion takion;

    VelnorSenkushaState state_waiting_for;
    bool state_finished;
    bool takion_ended;  // the transport's receive thread is over: no answer can come any more
    uint32_t data_ack_seq_num_expected;
    uint64_t pong_time_us;
    uint16_t ping_frame_index;
    uint16_t ping_unit_index;
    uint32_t ping_tag;
    size_t ping_tag_offset;  // data offset at which the awaited ping carries its tag
    uint32_t mtu_id;
    VelnorCond cond;
    VelnorMutex mutex;
};

// Session thread. Mutex, condition and a cleared state.
VelnorErrorCode velnor_senkusha_init(VelnorSenkusha *senkusha, VelnorSession *session);
// Session thread: the whole test. sock is the internet route's punched data socket or -1 (the
// session's console address, port 9297). Each output is written only by the step that
// measured it. VELNOR_ERR_CANCELED once the session is being stopped.
VelnorErrorCode velnor_senkusha_run(VelnorSenkusha *senkusha, uint32_t *mtu_in_out, uint32_t *mtu_out_out,
                                    uint64_t *rtt_us_out, int sock);
// Session thread.
void velnor_senkusha_fini(VelnorSenkusha *senkusha);

// Any thread: the MTU test's timeout for a round-trip time: rtt x 5 in whole milliseconds,
// at least 5 and at most 500.
uint64_t velnor_senkusha_mtu_timeout_ms(uint64_t rtt_us);

// Receive thread of the test's transport (and the fuzzer): one event of the transport.
void velnor_senkusha_takion_cb(VelnorTakionEvent *event, void *user);
