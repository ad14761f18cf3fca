// Reliable UDP ("rudp"): on the internet route the registration, the session request and the
// control channel travel as small messages over the punched control socket. A request is
// resent until its answer arrives (velnor_rudp_send_recv); control messages are kept in a
// resend buffer whose thread "Velnor Rudp Send Buffer" sends them again until acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/stoppipe.h"
#include "velnor/thread.h"

constexpr size_t VELNOR_RUDP_HEADER_SIZE = 8;
constexpr size_t VELNOR_RUDP_SEND_BUFFER_SLOTS = 16;
constexpr uint64_t VELNOR_RUDP_MAX_SENDS = 25;  // a buffered packet goes out at most this often in all
constexpr size_t VELNOR_RUDP_RECV_BUFFER_SIZE = 1500;

enum VelnorRudpMessageType : uint16_t {
    VELNOR_RUDP_INIT_REQUEST = 0x8030,
    VELNOR_RUDP_INIT_RESPONSE = 0xD000,
    VELNOR_RUDP_COOKIE_REQUEST = 0x9030,
    VELNOR_RUDP_COOKIE_RESPONSE = 0xA030,
    VELNOR_RUDP_SESSION_MESSAGE = 0x2030,
    VELNOR_RUDP_TAKION_SWITCH_ACK = 0x242E,
    VELNOR_RUDP_ACK = 0x2430,
    VELNOR_RUDP_CTRL_MESSAGE = 0x0230,
    VELNOR_RUDP_FINISH = 0xC000,
    VELNOR_RUDP_UNKNOWN = 0x022F,
};

// One parsed message of a datagram; a datagram gives a chain of them.
struct VelnorRudpMessage {
    uint8_t subtype;  // the type's high byte
    uint16_t size;    // the header's first field as received
    uint16_t type;
    uint8_t *data;  // the body (owned), null when empty
    size_t data_size;
    uint16_t remote_counter;  // the body's first 16 bits plus one, when the body has two bytes or more
    VelnorRudpMessage *next;
    size_t remaining;  // bytes of the datagram after this message
};

struct VelnorRudp;

struct VelnorRudpSendBufferPacket {
    uint16_t seq_num;
    uint64_t tries;  // resends so far
    uint64_t last_send_ms;
    uint8_t *buf;  // the whole datagram (owned)
    size_t buf_size;
};

struct VelnorRudpSendBuffer {
    VelnorLog *log;
    VelnorRudp *rudp;
    VelnorRudpSendBufferPacket *packets;
    size_t packets_size;
    size_t packets_count;
    VelnorMutex mutex;
    VelnorCond cond;
    bool should_stop;
    VelnorThread thread;
};

struct VelnorRudp {
    uint16_t counter;
    uint32_t header_counter;
    VelnorMutex counter_mutex;
    int sock;
    VelnorStopPipe stop_pipe;
    VelnorRudpSendBuffer send_buffer;
    VelnorLog *log;
    // Set by one user for the span of its exchanges (the registration): its own stop pipe
    // then also ends the waits, without stopping the state for later users.
    VelnorStopPipe *borrower_stop_pipe;
};

// Session thread. Takes the socket from *sock (which becomes -1; fini closes it). Null on
// failure, with its log line; the socket then stays with the caller.
VelnorRudp *velnor_rudp_init(int *sock, VelnorLog *log);
// Owner's thread: stops the resend thread, closes the socket, frees everything.
void velnor_rudp_fini(VelnorRudp *rudp);
// Any thread: makes every current and later wait of this state end with VELNOR_ERR_CANCELED.
void velnor_rudp_stop(VelnorRudp *rudp);

// Any thread. Each advances the counter by one (the ack does not). The control and switch
// messages enter the resend buffer under the counter's new value before they are sent.
VelnorErrorCode velnor_rudp_send_raw(VelnorRudp *rudp, const uint8_t *data, size_t size);
VelnorErrorCode velnor_rudp_send_init_message(VelnorRudp *rudp);
VelnorErrorCode velnor_rudp_send_cookie_message(VelnorRudp *rudp, const uint8_t *data, size_t size);
VelnorErrorCode velnor_rudp_send_session_message(VelnorRudp *rudp, uint16_t remote_counter, const uint8_t *data,
                                                 size_t size);
VelnorErrorCode velnor_rudp_send_ack_message(VelnorRudp *rudp, uint16_t value);
VelnorErrorCode velnor_rudp_send_ctrl_message(VelnorRudp *rudp, const uint8_t *data, size_t size);
VelnorErrorCode velnor_rudp_send_switch_to_stream_connection_message(VelnorRudp *rudp);

// Receiving thread. Waits up to 1000 ms for a datagram or the stop pipe, then receives one.
VelnorErrorCode velnor_rudp_select_recv(VelnorRudp *rudp, size_t buffer_size, VelnorRudpMessage **out_message);
VelnorErrorCode velnor_rudp_recv_only(VelnorRudp *rudp, size_t buffer_size, VelnorRudpMessage **out_message);
VelnorErrorCode velnor_rudp_stop_pipe_select_single(VelnorRudp *rudp, VelnorStopPipe *stop_pipe, uint64_t timeout_ms);

// Sends a request of send_type and waits for a reply of recv_type, `tries` times at most;
// the caller frees the reply with velnor_rudp_message_pointers_free.
VelnorErrorCode velnor_rudp_send_recv(VelnorRudp *rudp, VelnorRudpMessage **out_message, const uint8_t *data,
                                      size_t size, uint16_t remote_counter, uint16_t send_type, uint16_t recv_type,
                                      size_t min_data_size, size_t tries);

// Receiving thread: removes every buffered packet up to `sequence` (16-bit wrap-around).
void velnor_rudp_ack_packet(VelnorRudp *rudp, uint16_t sequence);

// Parses one datagram into a chain (VELNOR_ERR_INVALID_DATA when it holds no message). A
// size field below 8 or one that runs past the datagram ends the walk.
VelnorErrorCode velnor_rudp_message_parse(const uint8_t *buf, size_t size, VelnorRudpMessage **out_message);
void velnor_rudp_message_pointers_free(VelnorRudpMessage *message);
void velnor_rudp_print_message(VelnorRudp *rudp, const VelnorRudpMessage *message);
const char *velnor_rudp_message_type_name(uint16_t type);

// Writes one message (header and body) into out; returns its size, 0 when it does not fit.
size_t velnor_rudp_message_write(uint16_t type, const uint8_t *body, size_t body_size, uint8_t *out, size_t out_size);

// Scans an HTTP response for CR LF CR LF; true with the header size (up to the last LF).
bool velnor_rudp_http_header_scan(const char *text, size_t size, size_t *out_header_size);

// Sends an HTTP request as a session message and receives the response header (and what came
// with it) into buffer. *remote_counter is the console's counter, updated from the reply.
VelnorErrorCode velnor_send_recv_http_header_psn(VelnorRudp *rudp, VelnorLog *log, uint16_t *remote_counter,
                                                 const char *request, size_t request_size, char *buffer,
                                                 size_t buffer_size, size_t *out_header_size, size_t *out_received);

// The resend buffer (owned by VelnorRudp; tests drive it directly).
VelnorErrorCode velnor_rudp_send_buffer_init(VelnorRudpSendBuffer *buffer, VelnorRudp *rudp, VelnorLog *log,
                                             size_t size);
void velnor_rudp_send_buffer_fini(VelnorRudpSendBuffer *buffer);
// Any thread; takes ownership of datagram (freed on failure too).
VelnorErrorCode velnor_rudp_send_buffer_push(VelnorRudpSendBuffer *buffer, uint16_t sequence, uint8_t *datagram,
                                             size_t size);
// Any thread; acked (room for the buffer's size) and count may be null.
VelnorErrorCode velnor_rudp_send_buffer_ack(VelnorRudpSendBuffer *buffer, uint16_t sequence, uint16_t *acked,
                                            size_t *count);
// Any thread: removes one packet if it is held (a send that failed).
void velnor_rudp_send_buffer_remove(VelnorRudpSendBuffer *buffer, uint16_t sequence);

// The dump of outgoing data with the value of an RP-Registkey line masked.
void velnor_rudp_log_dump_masked(VelnorLog *log, uint32_t level, const uint8_t *data, size_t size);
