// The transport's send buffer: every control-message fragment stays here from its sending
// until the console acknowledges it, and the resend thread "Velnor Takion Send Buffer" sends
// the ones that stay unacknowledged again, 200 ms apart, up to 25 times.
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/thread.h"

struct VelnorTakion;

constexpr size_t VELNOR_TAKION_SEND_BUFFER_SIZE = 1024;  // entries of a transport's buffer

// Monotonic milliseconds; tests put their own clock in place of the system's.
typedef uint64_t (*VelnorClockMsFn)(void *user);

struct VelnorTakionSendBufferPacket {
    uint32_t seq_num;
    uint64_t tries;              // re-sends so far
    uint64_t last_send_time_ms;  // monotonic ms of the last send
    uint8_t *buf;                // the whole datagram, owned by the buffer
    size_t buf_size;
};

struct VelnorTakionSendBuffer {
    VelnorTakion *takion;
    VelnorLog *log;
    VelnorTakionSendBufferPacket *packets;  // in push order
    size_t packets_size;                    // capacity
    size_t packets_count;
    VelnorMutex mutex;
    VelnorCond cond;
    bool should_stop;
    VelnorThread thread;
    VelnorClockMsFn clock;  // velnor_time_now_monotonic_ms unless a test set its own
    void *clock_user;
    bool thread_started;    // false for a passive buffer
};

// Transport's receive thread, after the handshake. Allocates the array, starts the thread;
// errors undo the earlier steps. A null clock means the system's monotonic clock.
VelnorErrorCode velnor_takion_send_buffer_init(VelnorTakionSendBuffer *buffer, VelnorTakion *takion, size_t capacity,
                                               VelnorClockMsFn clock = nullptr, void *clock_user = nullptr);
// Tests and fuzzers: the same buffer without the resend thread; resends happen only through
// velnor_takion_send_buffer_resend_pass.
VelnorErrorCode velnor_takion_send_buffer_init_passive(VelnorTakionSendBuffer *buffer, VelnorTakion *takion,
                                                       size_t capacity);
// Transport's receive thread on its way out: stops and joins the thread, frees every datagram.
void velnor_takion_send_buffer_fini(VelnorTakionSendBuffer *buffer);

// Any sending thread. Takes ownership of buf (malloc'd) also on failure: VELNOR_ERR_OVERFLOW
// when full, VELNOR_ERR_INVALID_DATA for a sequence number already held.
VelnorErrorCode velnor_takion_send_buffer_push(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint8_t *buf,
                                               size_t size);
// The same with buffer->mutex already held by the caller (the transport sends and pushes a
// fragment under it, so that an acknowledgement can never overtake the push).
VelnorErrorCode velnor_takion_send_buffer_push_locked(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint8_t *buf,
                                                      size_t size);

// Transport's receive thread and the resend thread. Removes every entry at or before seq_num
// (32-bit wrap-around order); when both out-pointers are given, acked_out (room for the
// capacity) receives the removed numbers in array order.
VelnorErrorCode velnor_takion_send_buffer_ack(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint32_t *acked_out,
                                              size_t *acked_count_out);

// One resend pass at now_ms, as the thread runs it every 100 ms (tests call it with their
// own clock). Takes the mutex itself.
void velnor_takion_send_buffer_resend_pass(VelnorTakionSendBuffer *buffer, uint64_t now_ms);

// Number of entries held (tests and logs).
size_t velnor_takion_send_buffer_count(VelnorTakionSendBuffer *buffer);
