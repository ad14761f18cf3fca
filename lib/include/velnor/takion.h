// The UDP stream transport: one association with the console (network test: version 7 on
// port 9297; stream: version 9 or 12 on port 9296). It completes the four-way handshake,
// carries ordered control messages with acknowledgements and resends, authenticates every
// packet once keys exist, and hands media packets to its owner. One receive thread per
// association, "Velnor Takion", reads the socket and is the only caller of the callback.
#pragma once

#include <sys/socket.h>

#include "velnor/common.h"
#include "velnor/feedback.h"
#include "velnor/gkcrypt.h"
#include "velnor/keystate.h"
#include "velnor/log.h"
#include "velnor/reorderqueue.h"
#include "velnor/stoppipe.h"
#include "velnor/takion_avpacket.h"
#include "velnor/takion_packets.h"
#include "velnor/takion_sendbuffer.h"
#include "velnor/thread.h"

struct VelnorCongestionControl;

constexpr uint16_t VELNOR_TAKION_STREAM_PORT = 9296;
constexpr uint16_t VELNOR_TAKION_SENKUSHA_PORT = 9297;
// The longest control message put back together from DATA fragments.
constexpr size_t VELNOR_TAKION_REASSEMBLY_MAX = 64 * 1024;
constexpr size_t VELNOR_TAKION_MESSAGE_SIZE_MAX = 1500;  // largest datagram the transport reads
constexpr size_t VELNOR_TAKION_POSTPONE_PACKETS_SIZE = 32;

// Bits of disabled_media.
constexpr uint32_t VELNOR_TAKION_DISABLED_AUDIO = 1u << 0;  // haptics stay
constexpr uint32_t VELNOR_TAKION_DISABLED_VIDEO = 1u << 1;

enum VelnorTakionEventType : uint32_t {
    VELNOR_TAKION_EVENT_TYPE_CONNECTED = 0,
    VELNOR_TAKION_EVENT_TYPE_DISCONNECT = 1,
    VELNOR_TAKION_EVENT_TYPE_DATA = 2,
    VELNOR_TAKION_EVENT_TYPE_DATA_ACK = 3,
    VELNOR_TAKION_EVENT_TYPE_AV = 4,
};

// Cleared before use; buffers are valid only during the call.
struct VelnorTakionEvent {
    VelnorTakionEventType type;
    union {
        struct {
            uint8_t data_type;
            uint8_t *buf;
            size_t buf_size;
        } data;
        struct {
            uint32_t seq_num;
        } data_ack;
        VelnorTakionAVPacket *av;
    };
};

// Receive thread only; must return promptly.
typedef void (*VelnorTakionCallback)(VelnorTakionEvent *event, void *user);

struct VelnorTakionConnectParams {
    VelnorLog *log;
    const struct sockaddr *sa;  // console address, port already set
    socklen_t sa_len;
    bool ip_dontfrag;
    VelnorTakionCallback cb;
    void *cb_user;
    uint32_t disabled_media;
    bool use_crypt;
    bool enable_dualsense;  // stored, not used by the transport
    uint8_t protocol_version;  // 7, 9 or 12
    bool close_socket;         // close the socket when the receive thread ends
};

struct VelnorTakionPostponedPacket {
    uint8_t *buf;
    size_t size;
};

struct VelnorTakionPacketPool;  // fixed datagram buffers of the receive path

struct VelnorTakion {
    VelnorLog *log;
    // Datagrams dropped as not ours or not valid (receive thread; the count may be read anywhere).
    VelnorLogLimit reject_log;
    VelnorLogLimit send_error_log;  // a dead peer makes every send fail: counted, logged a few times a second
    // Monotonic µs of the last datagram that passed every check (atomic): a dead console's
    // silence is measured from it; spoofed datagrams never move it.
    uint64_t last_valid_recv_us;
    uint8_t version;
    uint32_t disabled_media;
    bool use_crypt;
    VelnorTakionPostponedPacket *postponed_packets;  // allocated on first use
    size_t postponed_packets_size;
    size_t postponed_packets_count;

    // The owner stores these once keys exist, from inside the callback on the receive thread;
    // gkcrypt_local under send_mutex, since other threads send with it.
    VelnorGKCrypt *gkcrypt_local;
    uint64_t key_pos_local;
    VelnorMutex send_mutex;  // recursive: gkcrypt_local use and key_pos_local
    VelnorGKCrypt *gkcrypt_remote;

    VelnorReorderQueue data_queue;  // 32-bit, 16 slots
    VelnorReorderQueue av_queue;    // 16-bit, 64 slots
    bool av_queue_initialized;
    uint64_t av_queue_timeout_start;  // µs; 0 = no gap pending
    VelnorSeqNum av_queue_last_begin;
    VelnorTakionSendBuffer send_buffer;

    bool connected;
    VelnorMutex connected_mutex;  // also guards send_buffer's life (push and release)
    VelnorTakionCallback cb;
    void *cb_user;
    int sock;
    VelnorThread thread;
    VelnorStopPipe stop_pipe;
    uint32_t tag_local;
    uint32_t tag_remote;
    bool close_socket;
    uint32_t seq_num_local;
    VelnorMutex seq_num_local_mutex;
    uint32_t a_rwnd;
    VelnorTakionAVPacketParse av_packet_parse;
    VelnorKeyState key_state;  // remote direction
    bool enable_dualsense;

    // Receive thread only.
    VelnorTakionPacketPool *pool;
    bool crypt_was_available;
    // A message sent in several DATA fragments (flags 0 until the final one) is put back
    // together here before it is handed on (receive thread; allocated on first use).
    uint8_t *data_frag_buf;
    size_t data_frag_size;
    uint8_t data_frag_type;
    bool data_frag_active;
    uint32_t data_last_delivered;  // sequence number of the last DATA chunk handed to cb
    bool data_delivered_any;

    // A congestion control started on this transport and not stopped yet (owner's thread).
    VelnorMutex congestion_mutex;
    VelnorCongestionControl *congestion;
};

// Owner's thread. Sets up the association and starts the receive thread; sock is a socket to
// adopt (the internet route's punched data socket) or -1. With close_socket an adopted socket
// is the transport's from this call on: a failed connect closes it too.
VelnorErrorCode velnor_takion_connect(VelnorTakion *takion, const VelnorTakionConnectParams *params, int sock);
// Owner's thread, never from inside the callback: stops and joins the receive thread and
// releases what connect made. Stops a congestion control that is still running first.
void velnor_takion_close(VelnorTakion *takion);

// Any thread. One send; VELNOR_ERR_NETWORK on failure.
VelnorErrorCode velnor_takion_send_raw(VelnorTakion *takion, const uint8_t *buf, size_t size);
// Any thread. Under send_mutex: the packet's MAC (when gkcrypt_local exists) at key_pos, then the send.
VelnorErrorCode velnor_takion_send(VelnorTakion *takion, uint8_t *buf, size_t size, uint64_t key_pos);

// Any thread. One DATA fragment: whole or first (data type byte 0) or continuation. The
// sequence number used goes to seq_num_out (may be null). VELNOR_ERR_DISCONNECTED when the
// association is not (or no longer) connected.
VelnorErrorCode velnor_takion_send_message_data(VelnorTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                                const uint8_t *buf, size_t size, uint32_t *seq_num_out);
VelnorErrorCode velnor_takion_send_message_data_cont(VelnorTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                                     const uint8_t *buf, size_t size, uint32_t *seq_num_out);

// Congestion thread.
VelnorErrorCode velnor_takion_send_congestion(VelnorTakion *takion, const VelnorTakionCongestionPacket *packet);

// Feedback sender thread. One feedback packet (type 6 state or 1 history): the payload is
// encrypted with gkcrypt_local and the packet authenticated, all under send_mutex.
// event_count: the number of history events (0 for state packets).
VelnorErrorCode velnor_takion_send_feedback_packet(VelnorTakion *takion, VelnorTakionPacketType type,
                                                   uint16_t seq_num, size_t event_count, const uint8_t *payload,
                                                   size_t size);
// Feedback sender thread. A state packet in the layout of the transport's version (9 or 12;
// VELNOR_ERR_INVALID_DATA for the network test's 7).
VelnorErrorCode velnor_takion_send_feedback_state(VelnorTakion *takion, uint16_t seq_num,
                                                  const VelnorFeedbackState *state);
// Feedback sender thread. A history packet of event_count events (buf: the formatted events).
VelnorErrorCode velnor_takion_send_feedback_history(VelnorTakion *takion, uint16_t seq_num, size_t event_count,
                                                    const uint8_t *buf, size_t size);

// Receive thread: the key position a sent packet of this kind and data length takes, and the
// advance of key_pos_local (n + n mod 16). False when the advance would overflow.
// Any thread: monotonic µs of the last datagram that passed every check (0: none yet).
inline uint64_t velnor_takion_last_valid_recv_us(const VelnorTakion *takion) {
    return __atomic_load_n(&takion->last_valid_recv_us, __ATOMIC_RELAXED);
}

bool velnor_takion_key_pos_advance(uint64_t key_pos, size_t n, uint64_t *next_out);

// Congestion control registers itself here while it runs (its owner's thread).
void velnor_takion_attach_congestion(VelnorTakion *takion, VelnorCongestionControl *control);
void velnor_takion_detach_congestion(VelnorTakion *takion, VelnorCongestionControl *control);

// Receive thread (and the fuzzer): handles one received datagram. The buffer must come from
// the transport's pool (velnor_takion_packet_buf_get); ownership passes to the transport.
void velnor_takion_handle_packet(VelnorTakion *takion, uint8_t *buf, size_t size);
// A free pool buffer of VELNOR_TAKION_MESSAGE_SIZE_MAX bytes, or null when all are in use.
uint8_t *velnor_takion_packet_buf_get(VelnorTakion *takion);
// Receive thread: flushes the video queue, skipping a gap older than 16 ms.
void velnor_takion_av_queue_flush_with_timeout(VelnorTakion *takion);

// Tests and fuzzers: an association without socket and receive thread, as if the handshake
// with a console of tag tag_remote had completed (sends fail and are logged). The caller's
// thread then plays the receive thread.
VelnorErrorCode velnor_takion_offline_init(VelnorTakion *takion, const VelnorTakionConnectParams *params,
                                           uint32_t tag_remote);
void velnor_takion_offline_fini(VelnorTakion *takion);
// Tests and fuzzers: what the receive thread does between two datagrams (the MAC re-check and
// the postponed media once keys exist, the video queue's gap time-out).
void velnor_takion_offline_turn(VelnorTakion *takion);
