// Reliable UDP: message format, sends, the request-and-wait operation and the HTTP exchange.
#include "velnor/rudp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {
// Sends and receives datagrams that hold one or more messages, each with an eight-byte header of
// size, magic and type. Handshake, session and ACK messages go out once, and velnor_rudp_send_recv
// repeats a request until a reply of the expected subtype comes. Control messages also enter a
// resend buffer, where they stay until velnor_rudp_ack_packet names their sequence. Received
// datagrams become linked chains of messages that the caller frees. The state owns its socket and
// stop pipe, and its running counter is shared under counter_mutex. The HTTP exchange is a single
// velnor_rudp_send_recv whose reply must hold the whole header.
constexpr uint16_t kSizeFlags = 0xC000;
// Separates the length from the flag bits. An init request of 8 + 14 = 22 bytes carries 0xC016,
// and masking gives 0x016 again.
constexpr uint16_t kSizeMask = 0x0FFF;
constexpr uint8_t kMagic[4] = {'$', 'O', '$', 'O'};
constexpr uint64_t kSelectTimeoutMs = 1000;
// Together with the base this puts the starting counter between 511 and 24574, so it never starts
// at zero and is well away from the 16-bit wrap.
constexpr uint16_t kCounterSpan = 0x5E00;
constexpr uint16_t kCounterBase = 511;
constexpr uint32_t kHeaderCounterBase = 0x8000;
// Counter 2, fixed bytes 4 and 2, header counter 4, trailer 2.
constexpr size_t kInitBodySize = 14;
constexpr size_t kAckBodySize = 6;
// Includes the counter that send_buffered writes: 2 + 8 fixed + 16 random bytes.
constexpr size_t kSwitchBodySize = 26;
constexpr size_t kSwitchRandomSize = 16;
constexpr size_t kMaxMessageSize = kSizeMask;  // the size field keeps 12 bits
constexpr size_t kHttpTries = 3;
// The reply must at least hold its counter, which the HTTP exchange subtracts from the data size.
constexpr size_t kHttpMinData = 2;
constexpr size_t kCounterSize = 2;
constexpr uint8_t kInitFixed1[4] = {0x0B, 0x01, 0x01, 0x00};
constexpr uint8_t kInitFixed2[2] = {0x01, 0x00};
constexpr uint8_t kInitTrailer[2] = {0x05, 0x82};
constexpr uint8_t kAckTrailer[2] = {0x00, 0x92};
constexpr uint8_t kSwitchFixed[8] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00};

// Numbers travel with the high byte first: 0x1234 is written as 12 34.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// Takes the current counter value and advances it.
uint16_t take_counter(VelnorRudp *rudp, bool advance) {
    velnor_mutex_lock(&rudp->counter_mutex);
    const uint16_t c = rudp->counter;
    // An ACK passes false: it reports the current value without using it up, so the next message
    // that takes a counter still gets it.
    if (advance) rudp->counter = uint16_t(c + 1);
    velnor_mutex_unlock(&rudp->counter_mutex);
    return c;
}

// The init body: C, fixed bytes, the header counter, a trailer.
void write_init_body(VelnorRudp *rudp, uint16_t c, uint8_t *body) {
    // Needs kInitBodySize bytes of room at body. The init request and the cookie request share
    // this layout and repeat the same header counter, while C is fresh each time.
    put16(body, c);
    memcpy(body + 2, kInitFixed1, sizeof(kInitFixed1));
    memcpy(body + 6, kInitFixed2, sizeof(kInitFixed2));
    put32(body + 8, rudp->header_counter);
    memcpy(body + 12, kInitTrailer, sizeof(kInitTrailer));
}

// For messages that are not kept for resending; a lost one is covered by the caller sending again.
// A body too long for the size field makes the writer return 0, which is reported as a memory
// error.
VelnorErrorCode send_one(VelnorRudp *rudp, uint16_t type, const uint8_t *body, size_t body_size) {
    std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body_size);
    if (!velnor_rudp_message_write(type, body, body_size, dgram.data(), dgram.size())) {
        VELNOR_LOGE(rudp->log, "Error allocating memory for rudp message");
        return VELNOR_ERR_MEMORY;
    }
    return velnor_rudp_send_raw(rudp, dgram.data(), dgram.size());
}

// A control-channel datagram that must arrive: it joins the resend buffer before it is
// sent, so that an acknowledgement that comes at once finds it.
VelnorErrorCode send_buffered(VelnorRudp *rudp, uint16_t type, const uint8_t *body_tail, size_t tail_size) {
    // The header and the counter take 10 bytes, so a tail can have at most 4085.
    if (VELNOR_RUDP_HEADER_SIZE + kCounterSize + tail_size > kMaxMessageSize) {
        VELNOR_LOGE(rudp->log, "Error allocating memory for rudp message");
        return VELNOR_ERR_MEMORY;
    }
    velnor_mutex_lock(&rudp->counter_mutex);
    const uint16_t c = rudp->counter;
    rudp->counter = uint16_t(c + 1);
    // The buffer key is the value after the one sent: a message with counter 600 is filed under
    // 601. velnor_rudp_message_parse uses the same form, one past the counter received, for the
    // number to acknowledge. Both values are taken under one lock so that they belong together.
    const uint16_t seq = rudp->counter;
    velnor_mutex_unlock(&rudp->counter_mutex);

    const size_t size = VELNOR_RUDP_HEADER_SIZE + kCounterSize + tail_size;
    // Allocated with malloc because the send buffer takes the datagram over.
    auto *dgram = static_cast<uint8_t *>(malloc(size));
    if (!dgram) {
        VELNOR_LOGE(rudp->log, "Error allocating memory for rudp message");
        return VELNOR_ERR_MEMORY;
    }
    put16(dgram, uint16_t(kSizeFlags | size));
    memcpy(dgram + 2, kMagic, sizeof(kMagic));
    put16(dgram + 6, type);
    put16(dgram + 8, c);
    if (tail_size) memcpy(dgram + 10, body_tail, tail_size);

    // Once pushed, the datagram can be acknowledged and released by another thread at any moment,
    // so the send works from a copy made beforehand.
    std::vector<uint8_t> copy(dgram, dgram + size);
    VelnorErrorCode err = velnor_rudp_send_buffer_push(&rudp->send_buffer, seq, dgram, size);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_rudp_send_raw(rudp, copy.data(), copy.size());
    // The caller is told that the send failed, so the entry must not stay behind and be resent
    // later.
    if (err != VELNOR_ERR_SUCCESS) velnor_rudp_send_buffer_remove(&rudp->send_buffer, seq);
    return err;
}

// Compares the first byte of the type field, not the whole type. For control messages the mask
// 0x0B ignores bit 2 and the upper four bits: 0x02 and 0x36 both reduce to 2 and pass, while 0x03
// gives 3 and does not.
bool expected_subtype(uint16_t recv_type, uint8_t subtype) {
    switch (recv_type) {
        case VELNOR_RUDP_INIT_RESPONSE: return subtype == 0xD0;
        case VELNOR_RUDP_COOKIE_RESPONSE: return subtype == 0xA0;
        case VELNOR_RUDP_FINISH: return subtype == 0xC0;
        case VELNOR_RUDP_CTRL_MESSAGE: return (subtype & 0x0B) == 2;
        default: return false;
    }
}

// The default text is the one for FINISH, the only type left once velnor_rudp_send_recv has turned
// away the unsupported ones.
const char *expected_text(uint16_t recv_type) {
    switch (recv_type) {
        case VELNOR_RUDP_INIT_RESPONSE: return "Expected INIT RESPONSE with subtype 0xD0.\nReceived unexpected RUDP message ... retrying";
        case VELNOR_RUDP_COOKIE_RESPONSE: return "Expected COOKIE RESPONSE with subtype 0xA0.\nReceived unexpected RUDP message ... retrying";
        case VELNOR_RUDP_CTRL_MESSAGE: return "Expected CTRL MESSAGE with subtype 0x2 or 0x36.\nReceived unexpected RUDP message ... retrying";
        default: return "Expected FINISH MESSAGE with subtype 0xC0 .\nReceived unexpected RUDP message ... retrying";
    }
}

// Builds the message anew on each call, so a retried request carries a new counter; only an ACK
// leaves the counter where it is. data and size are not used for ACK and INIT.
VelnorErrorCode send_by_type(VelnorRudp *rudp, uint16_t send_type, const uint8_t *data, size_t size,
                             uint16_t remote_counter) {
    switch (send_type) {
        case VELNOR_RUDP_SESSION_MESSAGE: return velnor_rudp_send_session_message(rudp, remote_counter, data, size);
        case VELNOR_RUDP_ACK: return velnor_rudp_send_ack_message(rudp, remote_counter);
        case VELNOR_RUDP_INIT_REQUEST: return velnor_rudp_send_init_message(rudp);
        case VELNOR_RUDP_COOKIE_REQUEST: return velnor_rudp_send_cookie_message(rudp, data, size);
        default: return VELNOR_ERR_INVALID_DATA;
    }
}

// Must list the same types as the switch in send_by_type, since velnor_rudp_send_recv relies on it
// to refuse others before anything is sent.
bool send_type_supported(uint16_t t) {
    return t == VELNOR_RUDP_SESSION_MESSAGE || t == VELNOR_RUDP_ACK || t == VELNOR_RUDP_INIT_REQUEST ||
           t == VELNOR_RUDP_COOKIE_REQUEST;
}
// Must match the cases of expected_subtype. A type listed only here could never be satisfied and
// would use up all the tries.
bool recv_type_supported(uint16_t t) {
    return t == VELNOR_RUDP_INIT_RESPONSE || t == VELNOR_RUDP_COOKIE_RESPONSE || t == VELNOR_RUDP_FINISH ||
           t == VELNOR_RUDP_CTRL_MESSAGE;
}
}  // namespace

// Returns null for a value without a name, so callers need a fallback text.
const char *velnor_rudp_message_type_name(uint16_t type) {
    switch (type) {
        case VELNOR_RUDP_INIT_REQUEST: return "Init Request";
        case VELNOR_RUDP_INIT_RESPONSE: return "Init Response";
        case VELNOR_RUDP_COOKIE_REQUEST: return "Cookie Request";
        case VELNOR_RUDP_COOKIE_RESPONSE: return "Cookie Response";
        case VELNOR_RUDP_SESSION_MESSAGE: return "Session Message";
        case VELNOR_RUDP_TAKION_SWITCH_ACK: return "Takion Switch Ack";
        case VELNOR_RUDP_ACK: return "Ack";
        case VELNOR_RUDP_CTRL_MESSAGE: return "Ctrl Message";
        case VELNOR_RUDP_FINISH: return "Finish";
        case VELNOR_RUDP_UNKNOWN: return "Unknown";
        default: return nullptr;
    }
}

// Returns the number of bytes written, or 0 with out untouched if the message exceeds the 12-bit
// size or the room given.
size_t velnor_rudp_message_write(uint16_t type, const uint8_t *body, size_t body_size, uint8_t *out, size_t out_size) {
    const size_t size = VELNOR_RUDP_HEADER_SIZE + body_size;
    if (size > kMaxMessageSize || size > out_size) return 0;
    put16(out, uint16_t(kSizeFlags | size));
    memcpy(out + 2, kMagic, sizeof(kMagic));
    put16(out + 6, type);
    if (body_size) memcpy(out + VELNOR_RUDP_HEADER_SIZE, body, body_size);
    return size;
}

// Splits a datagram into a chain that the caller releases with velnor_rudp_message_pointers_free.
// A bad size after at least one good message ends the walk but keeps what was read. Only a
// datagram without a single usable message is invalid data.
VelnorErrorCode velnor_rudp_message_parse(const uint8_t *buf, size_t size, VelnorRudpMessage **out_message) {
    *out_message = nullptr;
    VelnorRudpMessage *head = nullptr, **tail = &head;
    size_t offset = 0;
    // The subtraction cannot wrap, because offset only moves past messages that lie wholly inside
    // the datagram.
    while (size - offset >= VELNOR_RUDP_HEADER_SIZE) {
        const uint8_t *p = buf + offset;
        const uint16_t raw_size = get16(p);
        const size_t msg_size = raw_size & kSizeMask;
        if (msg_size < VELNOR_RUDP_HEADER_SIZE) break;  // a size that cannot be walked past
        const size_t left = size - offset - VELNOR_RUDP_HEADER_SIZE;
        auto *m = static_cast<VelnorRudpMessage *>(calloc(1, sizeof(VelnorRudpMessage)));
        if (!m) {
            velnor_rudp_message_pointers_free(head);
            return VELNOR_ERR_MEMORY;
        }
        // The stored size still has its flag bits; the masked length is used only for the walk.
        m->size = raw_size;
        // The subtype is the high byte of the type, kept separately because replies are matched on
        // it.
        m->subtype = p[6];
        m->type = get16(p + 6);
        // Copies no more than the datagram holds, so an overlong size field cannot cause a read
        // past the end.
        const size_t body = msg_size - VELNOR_RUDP_HEADER_SIZE < left ? msg_size - VELNOR_RUDP_HEADER_SIZE : left;
        if (body) {
            m->data = static_cast<uint8_t *>(malloc(body));
            if (!m->data) {
                free(m);
                velnor_rudp_message_pointers_free(head);
                return VELNOR_ERR_MEMORY;
            }
            memcpy(m->data, p + VELNOR_RUDP_HEADER_SIZE, body);
            m->data_size = body;
            // The counter after the one received, which is what an answer reports back. It wraps
            // at 16 bits: 65535 gives 0. With fewer than two body bytes it stays 0.
            if (body >= 2) m->remote_counter = uint16_t(get16(m->data) + 1);
        }
        *tail = m;
        tail = &m->next;
        // In a 40-byte datagram whose first message is 12 bytes, 28 remain. If the second claims
        // 50, its 42 body bytes exceed the 20 left after its header, so it keeps those 20 and the
        // walk ends.
        if (msg_size - VELNOR_RUDP_HEADER_SIZE > left) {  // runs past the datagram: nothing follows
            m->remaining = 0;
            break;
        }
        offset += msg_size;
        m->remaining = size - offset;
    }
    if (!head) return VELNOR_ERR_INVALID_DATA;
    *out_message = head;
    return VELNOR_ERR_SUCCESS;
}

// Frees the message and all that follow it; null is accepted. To free a single message, clear its
// next pointer first, as velnor_rudp_send_recv does.
void velnor_rudp_message_pointers_free(VelnorRudpMessage *message) {
    while (message) {
        VelnorRudpMessage *next = message->next;
        free(message->data);
        free(message);
        message = next;
    }
}

void velnor_rudp_print_message(VelnorRudp *rudp, const VelnorRudpMessage *message) {
    VelnorLog *log = rudp ? rudp->log : nullptr;
    for (const VelnorRudpMessage *m = message; m; m = m->next) {
        VELNOR_LOGI(log, "-------------RUDP MESSAGE------------");
        if (const char *name = velnor_rudp_message_type_name(m->type))
            VELNOR_LOGI(log, "%s", name);
        else
            VELNOR_LOGI(log, "Unknown Message Type: %04x", m->type);
        VELNOR_LOGI(log, "Rudp Message Subtype: 0x%02x", m->subtype);
        VELNOR_LOGI(log, "Rudp Message Size: %02x", m->size);
        VELNOR_LOGI(log, "Rudp Message Data Size: %zu", m->data_size);
        if (m->data_size) {
            VELNOR_LOGI(log, "-----Rudp Message Data ---");
            velnor_rudp_log_dump_masked(log, VELNOR_LOG_INFO, m->data, m->data_size);
        }
        // Printed only when the body was long enough for the parser to have read a counter.
        if (m->data_size >= 2) VELNOR_LOGI(log, "Rudp Message Remote Counter: %u", m->remote_counter);
    }
}

// Hides the value after each RP-Registkey header, in any letter case, up to the end of its line.
// Spaces stay, so "RP-Registkey: ab12" is dumped as "RP-Registkey: ****". It works on a copy
// because the caller's bytes are still to be sent or parsed.
void velnor_rudp_log_dump_masked(VelnorLog *log, uint32_t level, const uint8_t *data, size_t size) {
    // Tested first so that a disabled level costs neither the copy nor the search.
    if (!log || !(log->level_mask & level)) return;
    static const char kKey[] = "RP-Registkey:";
    const size_t key_len = sizeof(kKey) - 1;
    std::vector<uint8_t> copy(data, data + size);
    // Written as a sum because size minus key_len would wrap for data shorter than the header
    // name.
    for (size_t i = 0; i + key_len <= size; i++) {
        if (strncasecmp(reinterpret_cast<const char *>(copy.data() + i), kKey, key_len) != 0) continue;
        for (size_t j = i + key_len; j < size && copy[j] != '\r' && copy[j] != '\n'; j++)
            if (copy[j] != ' ') copy[j] = '*';
    }
    velnor_log_hexdump(log, level, copy.data(), copy.size());
}

// Takes over the socket only on success, when the caller's variable becomes -1. On failure it
// returns null, the caller still owns the socket, and whatever was already set up has been undone
// in reverse order.
VelnorRudp *velnor_rudp_init(int *sock, VelnorLog *log) {
    auto *rudp = static_cast<VelnorRudp *>(calloc(1, sizeof(VelnorRudp)));
    if (!rudp) return nullptr;
    rudp->log = log;
    rudp->sock = -1;
    rudp->stop_pipe.fds[0] = rudp->stop_pipe.fds[1] = -1;
    uint32_t r1 = 0, r2 = 0;
    velnor_random_bytes_crypt(reinterpret_cast<uint8_t *>(&r1), sizeof(r1));
    velnor_random_bytes_crypt(reinterpret_cast<uint8_t *>(&r2), sizeof(r2));
    rudp->counter = uint16_t(r1 % kCounterSpan + kCounterBase);
    rudp->header_counter = r2 + kHeaderCounterBase;
    if (velnor_mutex_init(&rudp->counter_mutex, false) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Rudp failed initializing, failed creating counter mutex");
        free(rudp);
        return nullptr;
    }
    if (velnor_stop_pipe_init(&rudp->stop_pipe) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Rudp failed initializing, failed creating stop pipe");
        velnor_mutex_fini(&rudp->counter_mutex);
        free(rudp);
        return nullptr;
    }
    if (velnor_rudp_send_buffer_init(&rudp->send_buffer, rudp, log, VELNOR_RUDP_SEND_BUFFER_SLOTS) !=
        VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Rudp failed initializing, failed creating send buffer");
        velnor_stop_pipe_fini(&rudp->stop_pipe);
        velnor_mutex_fini(&rudp->counter_mutex);
        free(rudp);
        return nullptr;
    }
    rudp->sock = *sock;
    *sock = -1;
    return rudp;
}

// The send buffer goes first because it was given this state at its start, so the socket, the pipe
// and the mutex must still exist while it shuts down. Null is accepted.
void velnor_rudp_fini(VelnorRudp *rudp) {
    if (!rudp) return;
    velnor_rudp_send_buffer_fini(&rudp->send_buffer);
    if (rudp->sock >= 0) close(rudp->sock);
    rudp->sock = -1;
    velnor_stop_pipe_fini(&rudp->stop_pipe);
    velnor_mutex_fini(&rudp->counter_mutex);
    free(rudp);
}

// Ends a wait in velnor_rudp_select_recv with VELNOR_ERR_CANCELED, which velnor_rudp_send_recv
// passes on without further tries.
void velnor_rudp_stop(VelnorRudp *rudp) { velnor_stop_pipe_stop(&rudp->stop_pipe); }

// The socket must already be connected to its peer, as send takes no address.
VelnorErrorCode velnor_rudp_send_raw(VelnorRudp *rudp, const uint8_t *data, size_t size) {
    if (rudp->sock < 0) return VELNOR_ERR_DISCONNECTED;
    VELNOR_LOGV(rudp->log, "Sending Message:");
    velnor_rudp_log_dump_masked(rudp->log, VELNOR_LOG_VERBOSE, data, size);
    ssize_t sent;
    do {
        // Repeated when a signal interrupts it. MSG_NOSIGNAL turns a broken socket into an error
        // code instead of a SIGPIPE that could end the process.
        sent = send(rudp->sock, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A datagram goes out whole or not at all, so a short count is a failure and is not continued.
    if (sent != ssize_t(size)) {
        VELNOR_LOGE(rudp->log, "Rudp raw failed to send packet: %s", sent < 0 ? strerror(errno) : "short send");
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_rudp_send_init_message(VelnorRudp *rudp) {
    uint8_t body[kInitBodySize];
    write_init_body(rudp, take_counter(rudp, true), body);
    return send_one(rudp, VELNOR_RUDP_INIT_REQUEST, body, sizeof(body));
}

// An init body followed by the caller's data. With 8 header and 14 body bytes in front, the data
// can be at most 4073 bytes.
VelnorErrorCode velnor_rudp_send_cookie_message(VelnorRudp *rudp, const uint8_t *data, size_t size) {
    if (kInitBodySize + size + VELNOR_RUDP_HEADER_SIZE > kMaxMessageSize) {
        VELNOR_LOGE(rudp->log, "Error allocating memory for rudp message");
        return VELNOR_ERR_MEMORY;
    }
    std::vector<uint8_t> body(kInitBodySize + size);
    write_init_body(rudp, take_counter(rudp, true), body.data());
    if (size) memcpy(body.data() + kInitBodySize, data, size);
    return send_one(rudp, VELNOR_RUDP_COOKIE_REQUEST, body.data(), body.size());
}

// Packs two messages into one datagram: a session message that carries our counter and the peer's,
// then a control message with the same counter and the data. For 100 bytes of data that is 12 +
// 110 = 122 bytes. It does not enter the resend buffer.
VelnorErrorCode velnor_rudp_send_session_message(VelnorRudp *rudp, uint16_t remote_counter, const uint8_t *data,
                                                 size_t size) {
    const size_t first = VELNOR_RUDP_HEADER_SIZE + 2 * kCounterSize;
    const size_t second = VELNOR_RUDP_HEADER_SIZE + kCounterSize + size;
    // Only the second message varies in length, and each message has its own size field, so the
    // limit applies to it and not to the sum.
    if (second > kMaxMessageSize) {
        VELNOR_LOGE(rudp->log, "Error allocating memory for rudp message");
        return VELNOR_ERR_MEMORY;
    }
    // Taken once, because both messages must show the same value.
    const uint16_t c = take_counter(rudp, true);
    std::vector<uint8_t> dgram(first + second);
    uint8_t head[2 * kCounterSize];
    put16(head, c);
    put16(head + 2, remote_counter);
    velnor_rudp_message_write(VELNOR_RUDP_SESSION_MESSAGE, head, sizeof(head), dgram.data(), first);
    std::vector<uint8_t> body(kCounterSize + size);
    put16(body.data(), c);
    if (size) memcpy(body.data() + kCounterSize, data, size);
    velnor_rudp_message_write(VELNOR_RUDP_CTRL_MESSAGE, body.data(), body.size(), dgram.data() + first, second);
    return velnor_rudp_send_raw(rudp, dgram.data(), dgram.size());
}

// value is the number to acknowledge, normally the remote_counter of a parsed message. Our own
// counter is reported but not advanced.
VelnorErrorCode velnor_rudp_send_ack_message(VelnorRudp *rudp, uint16_t value) {
    uint8_t body[kAckBodySize];
    put16(body, take_counter(rudp, false));
    put16(body + 2, value);
    memcpy(body + 4, kAckTrailer, sizeof(kAckTrailer));
    return send_one(rudp, VELNOR_RUDP_ACK, body, sizeof(body));
}

// data excludes the counter, which send_buffered puts in front. Success means that the message was
// sent and filed for resending, not that it arrived.
VelnorErrorCode velnor_rudp_send_ctrl_message(VelnorRudp *rudp, const uint8_t *data, size_t size) {
    return send_buffered(rudp, VELNOR_RUDP_CTRL_MESSAGE, data, size);
}

VelnorErrorCode velnor_rudp_send_switch_to_stream_connection_message(VelnorRudp *rudp) {
    uint8_t tail[kSwitchBodySize - kCounterSize];
    memcpy(tail, kSwitchFixed, sizeof(kSwitchFixed));
    // Done before send_buffered, so a failure here uses up no counter and sends nothing.
    if (velnor_random_bytes_crypt(tail + sizeof(kSwitchFixed), kSwitchRandomSize) != VELNOR_ERR_SUCCESS)
        return VELNOR_ERR_UNKNOWN;
    return send_buffered(rudp, VELNOR_RUDP_CTRL_MESSAGE, tail, sizeof(tail));
}

// Waits for the socket or the given stop pipe, which need not be the state's own. Cancellation and
// time-out are ordinary results and are returned without a log line.
VelnorErrorCode velnor_rudp_stop_pipe_select_single(VelnorRudp *rudp, VelnorStopPipe *stop_pipe, uint64_t timeout_ms) {
    const VelnorErrorCode err = velnor_stop_pipe_select_single(stop_pipe, rudp->sock, false, timeout_ms);
    if (err != VELNOR_ERR_SUCCESS && err != VELNOR_ERR_CANCELED && err != VELNOR_ERR_TIMEOUT)
        VELNOR_LOGE(rudp->log, "Rudp select failed: %s", velnor_error_string(err));
    return err;
}

// Waits up to one second and then reads one datagram. On a time-out, a cancellation or a failed
// wait out_message is not written, so callers set it to null beforehand.
VelnorErrorCode velnor_rudp_select_recv(VelnorRudp *rudp, size_t buffer_size, VelnorRudpMessage **out_message) {
    VelnorErrorCode err;
    if (!rudp->borrower_stop_pipe) {
        err = velnor_rudp_stop_pipe_select_single(rudp, &rudp->stop_pipe, kSelectTimeoutMs);
    } else {
        // A borrower (the registration) can be stopped on its own without stopping the state.
        struct pollfd fds[3] = {{rudp->stop_pipe.fds[0], POLLIN, 0},
                                {rudp->borrower_stop_pipe->fds[0], POLLIN, 0},
                                {rudp->sock, POLLIN, 0}};
        // A fixed deadline, so that repeated signals do not restart the full second.
        const uint64_t deadline = velnor_time_now_monotonic_ms() + kSelectTimeoutMs;
        for (;;) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            const int r = poll(fds, 3, now >= deadline ? 0 : int(deadline - now));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                VELNOR_LOGE(rudp->log, "Rudp select failed: %s", strerror(errno));
                return VELNOR_ERR_NETWORK;
            }
            // Tested before the socket: when a stop and a datagram come together the stop wins and
            // the datagram stays unread.
            if (fds[0].revents || fds[1].revents) return VELNOR_ERR_CANCELED;
            if (r == 0) return VELNOR_ERR_TIMEOUT;
            break;
        }
        err = VELNOR_ERR_SUCCESS;
    }
    if (err != VELNOR_ERR_SUCCESS) return err;
    return velnor_rudp_recv_only(rudp, buffer_size, out_message);
}

// Expects a readable socket, otherwise recv may block. A datagram longer than buffer_size is cut
// off by the system. On success the caller owns the chain.
VelnorErrorCode velnor_rudp_recv_only(VelnorRudp *rudp, size_t buffer_size, VelnorRudpMessage **out_message) {
    *out_message = nullptr;
    std::vector<uint8_t> buf(buffer_size ? buffer_size : 1);
    ssize_t n;
    do {
        n = recv(rudp->sock, buf.data(), buffer_size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        VELNOR_LOGE(rudp->log, "Rudp recv failed: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
    if (size_t(n) < VELNOR_RUDP_HEADER_SIZE) {
        VELNOR_LOGE(rudp->log, "Rudp recv returned less than the required 8 byte RUDP header");
        return VELNOR_ERR_NETWORK;
    }
    VELNOR_LOGV(rudp->log, "Receiving message:");
    velnor_rudp_log_dump_masked(rudp->log, VELNOR_LOG_VERBOSE, buf.data(), size_t(n));
    const VelnorErrorCode err = velnor_rudp_message_parse(buf.data(), size_t(n), out_message);
    if (err == VELNOR_ERR_INVALID_DATA) VELNOR_LOGE(rudp->log, "Rudp received a datagram without a valid message");
    // The caller sees a malformed datagram as a network error, so velnor_rudp_send_recv gives up
    // on it and does not count it as one failed try.
    return err == VELNOR_ERR_INVALID_DATA ? VELNOR_ERR_NETWORK : err;
}

// Each try sends the request again and reads at most one datagram, so a silent peer costs about a
// second per try. A time-out, a reply of another kind or one that is too short uses up a try,
// while other errors end the call. On success *out_message belongs to the caller, including any
// messages chained behind the match.
VelnorErrorCode velnor_rudp_send_recv(VelnorRudp *rudp, VelnorRudpMessage **out_message, const uint8_t *data,
                                      size_t size, uint16_t remote_counter, uint16_t send_type, uint16_t recv_type,
                                      size_t min_data_size, size_t tries) {
    VelnorLog *log = rudp->log;
    if (out_message) *out_message = nullptr;
    // Zero tries sends nothing and reports the same error as running out of them.
    if (tries == 0) goto exhausted;
    if (!send_type_supported(send_type)) {
        VELNOR_LOGE(log, "Selected RudpPacketType 0x%04x to send that is not supported by rudp send receive.",
                    send_type);
        return VELNOR_ERR_INVALID_DATA;
    }
    // The request still goes out until some datagram arrives, which is freed unread; the call then
    // ends with invalid data.
    if (!recv_type_supported(recv_type)) {
        for (size_t i = 0; i < tries; i++) {
            VelnorErrorCode err = send_by_type(rudp, send_type, data, size, remote_counter);
            if (err != VELNOR_ERR_SUCCESS) return err;
            VelnorRudpMessage *m = nullptr;
            err = velnor_rudp_select_recv(rudp, VELNOR_RUDP_RECV_BUFFER_SIZE, &m);
            // Freed before err is examined, as the pointer is null unless a datagram was parsed.
            velnor_rudp_message_pointers_free(m);
            if (err == VELNOR_ERR_TIMEOUT) continue;
            if (err != VELNOR_ERR_SUCCESS) return err;
            break;
        }
        VELNOR_LOGE(log, "Selected RudpPacketType 0x%04x to receive that is not supported by rudp send receive.",
                    recv_type);
        return VELNOR_ERR_INVALID_DATA;
    }
    for (size_t i = 0; i < tries; i++) {
        VelnorErrorCode err = send_by_type(rudp, send_type, data, size, remote_counter);
        if (err != VELNOR_ERR_SUCCESS) return err;
        VelnorRudpMessage *chain = nullptr;
        err = velnor_rudp_select_recv(rudp, VELNOR_RUDP_RECV_BUFFER_SIZE, &chain);
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err != VELNOR_ERR_SUCCESS) return err;
        // Earlier messages of the chain are dropped; the first of the expected kind counts.
        VelnorRudpMessage *found = chain;
        while (found && !expected_subtype(recv_type, found->subtype)) {
            VelnorRudpMessage *next = found->next;
            // Cuts the message off the chain, or freeing it would take along the ones still to be
            // looked at.
            found->next = nullptr;
            velnor_rudp_message_pointers_free(found);
            found = next;
        }
        if (!found) {
            VELNOR_LOGE(log, "%s", expected_text(recv_type));
            continue;  // the chain was logged as it arrived and is freed already
        }
        // Goes to the next try without searching the rest of the chain, which is freed along with
        // this message.
        if (found->data_size < min_data_size) {
            VELNOR_LOGE(log, "Received message with too small of data size");
            velnor_rudp_message_pointers_free(found);
            continue;
        }
        if (out_message)
            *out_message = found;
        else
            velnor_rudp_message_pointers_free(found);
        return VELNOR_ERR_SUCCESS;
    }
exhausted:
    VELNOR_LOGE(log, "Could not receive correct RUDP message after %llu tries", static_cast<unsigned long long>(tries));
    {
        const char *name = velnor_rudp_message_type_name(recv_type);
        VELNOR_LOGE(log, "%s", name ? name : "Unknown");
    }
    return VELNOR_ERR_INVALID_RESPONSE;
}

// sequence has to be the key used by send_buffered, one more than the counter in the message: 601
// acknowledges the message sent with 600.
void velnor_rudp_ack_packet(VelnorRudp *rudp, uint16_t sequence) {
    velnor_rudp_send_buffer_ack(&rudp->send_buffer, sequence, nullptr, nullptr);
}

// Looks for the blank line that ends an HTTP header. On success *out_header_size includes that
// line; otherwise it is left as it was.
bool velnor_rudp_http_header_scan(const char *text, size_t size, size_t *out_header_size) {
    // The state is how much of CR LF CR LF has matched, and each table gives the next state for
    // one of the two characters. In "A", CR, LF, CR, LF the states run 0, 1, 2, 3, 4, and the
    // header size is 5. A CR out of turn goes back to 1 and not 0, since it may begin a new match.
    static const uint8_t transitions_r[4] = {1, 1, 3, 1};
    static const uint8_t transitions_n[4] = {0, 2, 0, 4};
    uint8_t state = 0;
    for (size_t i = 0; i < size; i++) {
        const char c = text[i];
        if (c == '\r')
            state = transitions_r[state];
        else if (c == '\n')
            state = transitions_n[state];
        else
            state = 0;
        if (state == 4) {
            *out_header_size = i + 1;
            return true;
        }
    }
    return false;
}

// remote_counter goes both ways: it is sent as the peer's last counter and replaced by the reply's
// for the next exchange. buffer is not null-terminated, so callers must go by *out_received.
VelnorErrorCode velnor_send_recv_http_header_psn(VelnorRudp *rudp, VelnorLog *log, uint16_t *remote_counter,
                                                 const char *request, size_t request_size, char *buffer,
                                                 size_t buffer_size, size_t *out_header_size, size_t *out_received) {
    *out_received = 0;
    VelnorRudpMessage *reply = nullptr;
    VelnorErrorCode err = velnor_rudp_send_recv(rudp, &reply, reinterpret_cast<const uint8_t *>(request), request_size,
                                                *remote_counter, VELNOR_RUDP_SESSION_MESSAGE,
                                                VELNOR_RUDP_CTRL_MESSAGE, kHttpMinData, kHttpTries);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Didn't receive http session message response");
        return err;
    }
    // Cannot wrap, as kHttpMinData made sure that the reply holds at least the counter.
    const size_t text_size = reply->data_size - kCounterSize;
    // Refused before remote_counter is updated or buffer written, so both keep their earlier
    // contents.
    if (text_size > buffer_size) {
        VELNOR_LOGE(log, "Http session message response of %zu bytes doesn't fit in %zu", text_size, buffer_size);
        velnor_rudp_message_pointers_free(reply);
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    *remote_counter = reply->remote_counter;
    // A reply of nothing but a counter carries no text and is taken as the end of the connection,
    // after remote_counter has been updated.
    if (text_size == 0) {
        velnor_rudp_message_pointers_free(reply);
        return VELNOR_ERR_DISCONNECTED;
    }
    memcpy(buffer, reply->data + kCounterSize, text_size);
    velnor_rudp_message_pointers_free(reply);
    *out_received += text_size;
    // The header must be complete in this one reply, as no more is read. If it is not, the text
    // and its length have still been handed to the caller along with the error.
    if (velnor_rudp_http_header_scan(buffer, text_size, out_header_size)) return VELNOR_ERR_SUCCESS;
    VELNOR_LOGE(log, "Http session message response has no complete header");
    return VELNOR_ERR_INVALID_RESPONSE;
}
