// The transport's association: socket set-up, the receive thread with its handshake and its
// loop, and the close. Received packets are handled in takion_dispatch.cpp, sends in
// takion_send.cpp.
#include "velnor/takion.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "takion_internal.h"
#include "velnor/congestion.h"

using namespace velnor_takion_detail;

namespace {
// Asked for once by set_receive_buffer; a smaller grant is logged and the connect goes on.
constexpr int kReceiveBufferSize = 4 * 1024 * 1024;
// Per attempt, not per handshake: with 3 attempts the INIT step gives up after about 15 s, and the
// COOKIE step has its own 15 s after that.
constexpr uint64_t kHandshakeTimeoutMs = 5000;
constexpr int kHandshakeAttempts = 3;
constexpr uint64_t kDrainQuietMs = 200;    // adopted socket: stale datagrams end after this quiet
constexpr uint64_t kDrainLimitMs = 1000;   // ... or after this long in all
constexpr size_t kDrainBufferSize = 1500;
constexpr uint16_t kStreamsMax = 100;  // outbound 1..100, inbound at least 100

// Receive errors that an ICMP message queues on a connected datagram socket. They say
// something about one earlier datagram, not that the association is over.
bool transient_recv_error(int e) {
    // An errno that is not listed here makes takion_recv return VELNOR_ERR_NETWORK, which ends the
    // handshake or the receive loop, so adding or removing an entry decides what the association
    // survives.
    return e == ECONNREFUSED || e == EMSGSIZE || e == EHOSTUNREACH || e == ENETUNREACH || e == EHOSTDOWN ||
           e == EPROTO;
}

// One datagram within timeout_ms. *size_out is the datagram's real length, which is larger
// than cap when the datagram did not fit (the caller refuses it). Transient errors are
// logged and the wait goes on; VELNOR_ERR_CANCELED once the stop pipe fired.
VelnorErrorCode takion_recv(VelnorTakion *takion, uint8_t *buf, size_t cap, size_t *size_out, uint64_t timeout_ms) {
    const bool infinite = timeout_ms == VELNOR_TIMEOUT_INFINITE;
    // The deadline is fixed once, so retries after transient errors or false wake-ups cannot
    // stretch the total wait.
    const uint64_t deadline = infinite ? 0 : velnor_time_now_monotonic_ms() + timeout_ms;
    for (;;) {
        uint64_t wait_ms = VELNOR_TIMEOUT_INFINITE;
        if (!infinite) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            // The comparison keeps the unsigned subtraction from wrapping once the deadline has
            // passed. A wait of 0 still polls once, so a timeout_ms of 0 is a valid request.
            wait_ms = now >= deadline ? 0 : deadline - now;
        }
        // Watches the socket and the stop pipe together, which is how velnor_takion_close wakes a
        // thread that waits without a timeout.
        const VelnorErrorCode err = velnor_stop_pipe_select_single(&takion->stop_pipe, takion->sock, false, wait_ms);
        if (err != VELNOR_ERR_SUCCESS) return err;
        // MSG_TRUNC makes recv return the datagram's full length even when only cap bytes were
        // stored. MSG_DONTWAIT is needed because a socket reported as readable can turn out empty,
        // for instance after the kernel drops a datagram with a bad checksum; a blocking recv
        // would then no longer notice the stop pipe.
        const ssize_t r = recv(takion->sock, buf, cap, MSG_TRUNC | MSG_DONTWAIT);
        // Zero is a valid result, an empty datagram, and not an end of stream as it would be on
        // TCP. Callers must cope with a size of 0.
        if (r >= 0) {
            *size_out = size_t(r);
            return VELNOR_ERR_SUCCESS;
        }
        // Nothing was read, so the wait starts again with whatever time is left.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (transient_recv_error(errno)) {
            VELNOR_LOGV(takion->log, "Takion ignoring receive error from an earlier datagram: %s", strerror(errno));
            continue;
        }
        VELNOR_LOGE(takion->log, "Takion failed to receive: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
}

// What one handshake step accepts: the exact datagram size, the chunk type, and a name used in the
// log lines.
struct Expected {
    size_t size;
    uint8_t chunk_type;
    const char *what;  // "init ack", "cookie ack"
};

// Checks one handshake answer; commits its key position on success. Anything else is a
// stray datagram: counted and logged within the rate limit, never fatal.
bool check_handshake_answer(VelnorTakion *takion, const uint8_t *buf, size_t size, const Expected &e) {
    VelnorLog *log = takion->log;
    VelnorLogLimit *limit = &takion->reject_log;
    // The exact size is required before buf is read at all, so the parsing below works on a
    // datagram that arrived whole.
    if (size != e.size) {
        velnor_log_limited(log, limit, VELNOR_LOG_WARNING,
                           "Takion received packet of size %zu while expecting %s packet of exactly %zu", size,
                           e.what, e.size);
        return false;
    }
    const uint8_t type = packet_type(buf);
    VelnorTakionMessageHeader header;
    if (type != VELNOR_TAKION_PACKET_TYPE_CONTROL ||
        velnor_takion_message_header_parse(buf, size, &header) != VELNOR_ERR_SUCCESS) {
        velnor_log_limited(log, limit, VELNOR_LOG_WARNING,
                           "Takion received packet of type %#x while expecting %s message with type %#x", type,
                           e.what, unsigned(VELNOR_TAKION_PACKET_TYPE_CONTROL));
        return false;
    }
    // The peer must echo the random tag that our INIT carried. This tells an answer to this
    // association from a datagram meant for an earlier one.
    if (header.tag != takion->tag_local) {
        velnor_log_limited(log, limit, VELNOR_LOG_WARNING, "Takion received message tag mismatch while expecting %s",
                           e.what);
        return false;
    }
    // The length that the header claims must agree with the length received. The cast to size_t
    // comes before the addition, so the sum is not formed in the narrower type of the field.
    if (size_t(header.chunk_length) + VELNOR_TAKION_MESSAGE_LENGTH_OVERHEAD != size) {
        velnor_log_limited(log, limit, VELNOR_LOG_WARNING,
                           "Takion received message payload size mismatch while expecting %s", e.what);
        return false;
    }
    if (header.chunk_type != e.chunk_type || header.chunk_flags != 0) {
        velnor_log_limited(log, limit, VELNOR_LOG_WARNING,
                           "Takion received unexpected message with type (%#x, %#x) while expecting %s",
                           header.chunk_type, header.chunk_flags, e.what);
        return false;
    }
    // Reached only after all the checks have passed, so a stray datagram cannot move the key
    // position from which later packets are judged.
    const uint64_t key_pos = velnor_key_state_request_pos(&takion->key_state, header.key_pos, false);
    velnor_key_state_commit(&takion->key_state, key_pos);
    return true;
}

// The console repeats INIT_ACK when our COOKIE crossed its resend: known by its chunk type,
// whatever its size.
bool is_init_ack(const uint8_t *buf, size_t size) {
    // The size bound is tested before the parse because size may be a datagram's real length,
    // larger than what was stored in buf.
    VelnorTakionMessageHeader header;
    return size <= VELNOR_TAKION_MESSAGE_SIZE_MAX &&
           velnor_takion_message_header_parse(buf, size, &header) == VELNOR_ERR_SUCCESS &&
           header.chunk_type == VELNOR_TAKION_CHUNK_TYPE_INIT_ACK;
}

// Waits for the expected answer until this attempt's deadline. Stray datagrams (another
// sender's, a wrong type, a repeated INIT_ACK while waiting for COOKIE_ACK) are dropped and
// the wait goes on: one spoofed datagram must not cost an attempt. VELNOR_ERR_TIMEOUT when the
// deadline passed.
VelnorErrorCode await_answer(VelnorTakion *takion, uint8_t *buf, size_t cap, size_t *size, const Expected &e,
                             bool init_ack_repeats) {
    // One deadline for the whole attempt: a stray datagram after 4000 ms leaves 1000 ms for the
    // real answer and does not start a new 5000 ms.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + kHandshakeTimeoutMs;
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now >= deadline) return VELNOR_ERR_TIMEOUT;
        const VelnorErrorCode err = takion_recv(takion, buf, cap, size, deadline - now);
        if (err != VELNOR_ERR_SUCCESS) return err;
        // Tested before check_handshake_answer so that an expected repeat is logged as information
        // and does not use up the rate limit for rejected datagrams. The test against cap keeps a
        // cut datagram out of the parser.
        if (init_ack_repeats && *size <= cap && is_init_ack(buf, *size)) {
            VELNOR_LOGI(takion->log, "Received second init ack, looking for cookie ack in next message");
            continue;
        }
        // The size is checked first, so a datagram cut to cap is refused by its real size.
        if (check_handshake_answer(takion, buf, *size, e)) return VELNOR_ERR_SUCCESS;
    }
}

// The four-way handshake; true once COOKIE_ACK arrived.
bool takion_handshake(VelnorTakion *takion) {
    VelnorLog *log = takion->log;
    // Shared by both answers. The INIT_ACK must be parsed, and the cookie packet built from it,
    // before the wait for COOKIE_ACK overwrites it.
    uint8_t buf[VELNOR_TAKION_MESSAGE_SIZE_MAX];
    size_t size = 0;

    VelnorTakionInit init_payload = {};
    init_payload.tag = takion->tag_local;
    init_payload.a_rwnd = takion->a_rwnd;
    init_payload.outbound_streams = VELNOR_TAKION_STREAMS;
    init_payload.inbound_streams = VELNOR_TAKION_STREAMS;
    init_payload.initial_seq_num = takion->seq_num_local;
    uint8_t init[VELNOR_TAKION_INIT_PACKET_SIZE];
    size_t init_size = 0;
    // Built once and sent unchanged on each attempt, so a repeated INIT offers the same tag and
    // the same initial sequence number. tag_remote is still 0 here, as the peer has not named its
    // tag yet.
    if (velnor_takion_init_format(init, sizeof(init), takion->tag_remote, &init_payload, false, &init_size) !=
        VELNOR_ERR_SUCCESS)
        return false;

    const Expected init_ack = {VELNOR_TAKION_INIT_ACK_PACKET_SIZE, VELNOR_TAKION_CHUNK_TYPE_INIT_ACK, "init ack"};
    bool received = false;
    for (int attempt = 1; attempt <= kHandshakeAttempts && !received; attempt++) {
        if (attempt > 1)
            VELNOR_LOGW(log, "Takion hasn't received init ack yet, retrying init [attempt %d] ...", attempt);
        if (velnor_takion_send_raw(takion, init, init_size) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Takion failed to send init");
            return false;
        }
        VELNOR_LOGI(log, "Takion sent init");
        const VelnorErrorCode err = await_answer(takion, buf, sizeof(buf), &size, init_ack, false);
        // The attempt ran out without a valid answer: received stays false and the loop sends
        // again.
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err != VELNOR_ERR_SUCCESS) return false;
        received = true;
    }
    if (!received) {
        VELNOR_LOGE(log, "Takion failed to receive init ack");
        return false;
    }

    VelnorTakionInit ack = {};
    if (velnor_takion_init_parse(buf, size, true, &ack) != VELNOR_ERR_SUCCESS) return false;
    // Zero is what tag_remote holds before the handshake, so it cannot serve as the peer's tag.
    if (ack.tag == 0) {
        VELNOR_LOGE(log, "Takion remote tag in init ack is 0");
        return false;
    }
    VELNOR_LOGI(log, "Takion received init ack with remote tag %#x, outbound streams: %#x, inbound streams: %#x",
                ack.tag, ack.outbound_streams, ack.inbound_streams);
    // Must be set before the cookie is formatted, since that packet is addressed with the peer's
    // tag.
    takion->tag_remote = ack.tag;
    // An answer with 100 outbound and 100 inbound streams passes; 0 or 101 outbound, or 99
    // inbound, ends the handshake without a retry.
    if (ack.outbound_streams < 1 || ack.outbound_streams > kStreamsMax || ack.inbound_streams < kStreamsMax) {
        VELNOR_LOGE(log, "Takion min/max check failed");
        return false;
    }

    uint8_t cookie[VELNOR_TAKION_COOKIE_PACKET_SIZE];
    // The peer's cookie is returned inside a packet that is built once and reused for every
    // resend.
    if (velnor_takion_cookie_format(cookie, sizeof(cookie), takion->tag_remote, ack.cookie) != VELNOR_ERR_SUCCESS)
        return false;

    const Expected cookie_ack = {VELNOR_TAKION_COOKIE_ACK_PACKET_SIZE, VELNOR_TAKION_CHUNK_TYPE_COOKIE_ACK,
                                 "cookie ack"};
    received = false;
    for (int attempt = 1; attempt <= kHandshakeAttempts && !received; attempt++) {
        if (attempt > 1)
            VELNOR_LOGW(log, "Takion hasn't received cookie ack yet, resending cookie [attempt %d] ...", attempt);
        if (velnor_takion_send_raw(takion, cookie, sizeof(cookie)) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Takion failed to send cookie");
            return false;
        }
        VELNOR_LOGI(log, "Takion sent cookie");
        // With init_ack_repeats set, a late INIT_ACK is skipped within the same attempt, so the
        // cookie is not resent because of it.
        const VelnorErrorCode err = await_answer(takion, buf, sizeof(buf), &size, cookie_ack, true);
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err != VELNOR_ERR_SUCCESS) return false;
        received = true;
    }
    if (!received) {
        VELNOR_LOGE(log, "Takion failed to receive cookie ack");
        return false;
    }
    VELNOR_LOGI(log, "Takion received cookie ack");
    VELNOR_LOGI(log, "Takion connected");
    return true;
}

// The steady state of the association. Each turn does the key housekeeping, waits for at most one
// datagram, hands it on, and then lets the media queue give up on gaps that have lasted too long.
// It returns when the stop pipe fires, on a socket error that is not transient, or when no packet
// buffer is free.
void takion_loop(VelnorTakion *takion) {
    for (;;) {
        crypt_housekeeping(takion);

        // UINT64_MAX means that no media gap is pending, so nothing but a datagram or the stop
        // pipe needs to wake the loop.
        const uint64_t gap_us = av_gap_wait_us(takion);
        uint64_t timeout_ms = VELNOR_TIMEOUT_INFINITE;
        // Rounded up so that the wait does not end before the gap has expired, which would make
        // the loop spin: 1 us becomes 1 ms and 1500 us becomes 2 ms. UINT64_MAX is kept out
        // because adding 999 to it would wrap round to 998 and give a timeout of 0.
        if (gap_us != UINT64_MAX) timeout_ms = (gap_us + 999) / 1000;

        // A gap that is already due (gap_us of 0) skips the receive and goes straight to the flush
        // below.
        if (gap_us == UINT64_MAX || timeout_ms > 0) {
            // A buffer is taken for each receive and has exactly one way out: back to the pool
            // when there is nothing to handle, or on to velnor_takion_handle_packet. A new path
            // through this block must keep to that.
            uint8_t *buf = velnor_takion_packet_buf_get(takion);
            if (!buf) {
                // Every buffer is held by a queue: cannot happen while the queues stay bounded.
                VELNOR_LOGE(takion->log, "Takion has no free packet buffer");
                break;
            }
            size_t size = 0;
            const VelnorErrorCode err =
                takion_recv(takion, buf, VELNOR_TAKION_MESSAGE_SIZE_MAX, &size, timeout_ms);
            if (err == VELNOR_ERR_SUCCESS) {
                // size is the real length here, so a larger value means that the buffer holds only
                // the beginning of the datagram.
                if (size > VELNOR_TAKION_MESSAGE_SIZE_MAX) {
                    VELNOR_LOGW(takion->log, "Takion dropping datagram of %zu bytes, more than %zu", size,
                                VELNOR_TAKION_MESSAGE_SIZE_MAX);
                    pool_put(takion, buf);
                } else {
                    // The buffer goes with the call; the loop must not use it or return it to the
                    // pool afterwards.
                    velnor_takion_handle_packet(takion, buf, size);
                }
            } else {
                pool_put(takion, buf);
                // A timeout only says that the gap wait is over, and the flush below deals with
                // it. Every other error ends the loop, including the cancel from
                // velnor_takion_close.
                if (err != VELNOR_ERR_TIMEOUT) break;
            }
        }
        // Runs after packets as well as after timeouts, so steady traffic cannot hold back a gap
        // that has expired.
        velnor_takion_av_queue_flush_with_timeout(takion);
    }
}

// Body of the receive thread. velnor_takion_connect returns before the handshake is done, so its
// caller learns the outcome from the events sent here: CONNECTED once the association has begun,
// and DISCONNECT as the last step on every path, even when CONNECTED was never sent. The callback
// runs on this thread and therefore must not call velnor_takion_close, which joins it.
void *takion_thread(void *arg) {
    auto *takion = static_cast<VelnorTakion *>(arg);
    // A failed handshake goes straight to DISCONNECT, since there is no association to end.
    if (takion_handshake(takion)) {
        if (association_begin(takion) == VELNOR_ERR_SUCCESS) {
            VelnorTakionEvent event = {};
            event.type = VELNOR_TAKION_EVENT_TYPE_CONNECTED;
            if (takion->cb) takion->cb(&event, takion->cb_user);
            takion_loop(takion);
        }
        // Done before the DISCONNECT event, so the callback is told only after the association has
        // been taken down.
        association_end(takion);
    }
    VelnorTakionEvent event = {};
    event.type = VELNOR_TAKION_EVENT_TYPE_DISCONNECT;
    if (takion->cb) takion->cb(&event, takion->cb_user);
    return nullptr;
}

// Adopted socket: reads away what arrived before the association (up to 1000 ms).
VelnorErrorCode drain_socket(VelnorTakion *takion) {
    // The contents are thrown away, so it does not matter that a larger datagram is cut to this
    // size.
    uint8_t buf[kDrainBufferSize];
    const uint64_t start = velnor_time_now_monotonic_ms();
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now - start >= kDrainLimitMs) return VELNOR_ERR_SUCCESS;
        // The quiet wait is cut to what is left of the limit: 900 ms after the start it is 100 ms
        // and not 200.
        const uint64_t wait = std::min<uint64_t>(kDrainQuietMs, kDrainLimitMs - (now - start));
        size_t size = 0;
        const VelnorErrorCode err = takion_recv(takion, buf, sizeof(buf), &size, wait);
        if (err == VELNOR_ERR_TIMEOUT) return VELNOR_ERR_SUCCESS;
        if (err != VELNOR_ERR_SUCCESS) return err;
    }
}

// 4 MiB of receive buffer: forced past the system limit where we may, else what the limit
// gives. The size obtained is read back and logged either way.
void set_receive_buffer(VelnorTakion *takion) {
    int size = kReceiveBufferSize;
    // SO_RCVBUFFORCE needs the CAP_NET_ADMIN capability; without it the call fails and the plain
    // option is tried, which the kernel caps at its configured maximum. If both fail, the socket
    // keeps its default size and the connect still goes on.
    if (setsockopt(takion->sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
        setsockopt(takion->sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        VELNOR_LOGE(takion->log, "Takion failed to setsockopt SO_RCVBUF: %s", strerror(errno));
    int got = 0;
    socklen_t len = sizeof(got);
    // The size is read back because setsockopt reports success even when the kernel has capped it.
    // A reading of 425984, for example, stands for 212992 usable bytes and leads to the warning.
    if (getsockopt(takion->sock, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return;
    // The kernel reports twice the usable size it granted.
    if (got / 2 < kReceiveBufferSize)
        VELNOR_LOGW(takion->log, "Takion receive buffer is %d bytes, less than the %d asked for", got / 2,
                    kReceiveBufferSize);
    else
        VELNOR_LOGV(takion->log, "Takion receive buffer is %d bytes", got / 2);
}

// Don't-fragment on (path MTU discovery "do") or off, for the socket's address family.
VelnorErrorCode set_dont_fragment(VelnorTakion *takion, int family, bool on) {
    int r;
    if (family == AF_INET6) {
        const int dontfrag = on ? 1 : 0;
        const int pmtud = on ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
        r = setsockopt(takion->sock, IPPROTO_IPV6, IPV6_DONTFRAG, &dontfrag, sizeof(dontfrag));
        // Tried only when the first option was set, so errno still belongs to the call that failed
        // when it is logged below.
        if (r == 0) r = setsockopt(takion->sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof(pmtud));
    } else {
        const int pmtud = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        r = setsockopt(takion->sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof(pmtud));
    }
    if (r != 0) {
        if (on)
            VELNOR_LOGE(takion->log, "Takion failed to setsockopt IP_MTU_DISCOVER: %s", strerror(errno));
        else
            VELNOR_LOGE(takion->log, "Takion failed to unset setsockopt IP_MTU_DISCOVER: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
    VELNOR_LOGI(takion->log, on ? "Takion enabled Don't Fragment Bit" : "Takion disabled Don't Fragment Bit");
    return VELNOR_ERR_SUCCESS;
}

// An adopted socket may have been opened with another address family than the one in the connect
// parameters, and the option level has to match the socket itself. The fallback is used when the
// socket cannot be asked.
int socket_family(int sock, int fallback) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) return fallback;
    return addr.ss_family;
}
}  // namespace

namespace velnor_takion_detail {

// Prepares everything that does not depend on a socket; velnor_takion_connect and
// velnor_takion_offline_init share it. On failure it has already undone its own steps, so the
// caller must not call state_fini; after success state_fini is required. It clears the whole
// struct first, so it must not be used on a transport that is still running.
VelnorErrorCode state_init(VelnorTakion *takion, const VelnorTakionConnectParams *params) {
    memset(takion, 0, sizeof(*takion));
    takion->log = params->log;
    takion->version = params->protocol_version;
    takion->disabled_media = params->disabled_media;
    takion->use_crypt = params->use_crypt;
    takion->close_socket = params->close_socket;
    takion->enable_dualsense = params->enable_dualsense;
    takion->cb = params->cb;
    takion->cb_user = params->cb_user;
    takion->sock = -1;
    // Descriptor 0 is a valid one, so the zeroes from memset cannot mean "none"; the same goes for
    // sock above.
    takion->stop_pipe.fds[0] = takion->stop_pipe.fds[1] = -1;
    // The parser is picked once for the life of the transport. An unknown version is refused
    // before any mutex exists, which is why that branch can return without clean-up.
    switch (takion->version) {
        case 7: takion->av_packet_parse = velnor_takion_v7_av_packet_parse; break;
        case 9: takion->av_packet_parse = velnor_takion_v9_av_packet_parse; break;
        case 12: takion->av_packet_parse = velnor_takion_v12_av_packet_parse; break;
        default:
            VELNOR_LOGE(takion->log, "Unknown Takion Protocol Version %u", unsigned(takion->version));
            return VELNOR_ERR_INVALID_DATA;
    }

    VelnorErrorCode err = velnor_mutex_init(&takion->send_mutex, true);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_mutex_init(&takion->seq_num_local_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_send_mutex;
    err = velnor_mutex_init(&takion->connected_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_seq_mutex;
    err = velnor_mutex_init(&takion->congestion_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_connected_mutex;

    // A failed generator would give every association the tag 0, which the console refuses
    // and anyone could predict: the connect fails instead.
    err = velnor_random_32_checked(&takion->tag_local);
    if (err != VELNOR_ERR_SUCCESS || takion->tag_local == 0) {
        VELNOR_LOGE(takion->log, "Takion failed to draw its tag from the random generator");
        err = VELNOR_ERR_UNKNOWN;
        goto fail_congestion_mutex;
    }
    // The random tag also serves as the first sequence number; takion_handshake sends both in the
    // INIT.
    takion->seq_num_local = takion->tag_local;
    takion->tag_remote = 0;
    takion->a_rwnd = VELNOR_TAKION_A_RWND;
    velnor_key_state_init(&takion->key_state);
    VELNOR_LOGI(takion->log, "Takion connecting (version %u)", unsigned(takion->version));

    err = velnor_stop_pipe_init(&takion->stop_pipe);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(takion->log, "Takion failed to create stop pipe");
        goto fail_congestion_mutex;
    }
    err = pool_create(takion);
    if (err != VELNOR_ERR_SUCCESS) goto fail_stop_pipe;
    return VELNOR_ERR_SUCCESS;

// The labels fall through and undo the steps in reverse order. A failed init of connected_mutex,
// for example, enters at fail_seq_mutex and releases seq_num_local_mutex and then send_mutex. A
// new step needs its label at the matching place.
fail_stop_pipe:
    velnor_stop_pipe_fini(&takion->stop_pipe);
fail_congestion_mutex:
    velnor_mutex_fini(&takion->congestion_mutex);
fail_connected_mutex:
    velnor_mutex_fini(&takion->connected_mutex);
fail_seq_mutex:
    velnor_mutex_fini(&takion->seq_num_local_mutex);
fail_send_mutex:
    velnor_mutex_fini(&takion->send_mutex);
    return err;
}

// Releases what state_init created and the buffers gathered while running. No other thread may use
// the transport any more, as the mutexes go too. The socket is left alone: closing it is up to the
// caller.
void state_fini(VelnorTakion *takion) {
    pool_destroy(takion);
    // Still null if nothing was ever postponed, which free accepts; the same holds for
    // data_frag_buf.
    free(takion->postponed_packets);
    takion->postponed_packets = nullptr;
    free(takion->data_frag_buf);
    takion->data_frag_buf = nullptr;
    takion->data_frag_active = false;
    takion->postponed_packets_count = 0;
    velnor_stop_pipe_fini(&takion->stop_pipe);
    velnor_mutex_fini(&takion->congestion_mutex);
    velnor_mutex_fini(&takion->connected_mutex);
    velnor_mutex_fini(&takion->seq_num_local_mutex);
    velnor_mutex_fini(&takion->send_mutex);
}

}  // namespace velnor_takion_detail

// A negative sock means that the transport opens its own socket to params->sa; otherwise it adopts
// the one given. Success means only that the receive thread has started, not that the peer has
// answered. After a failure everything is undone, and velnor_takion_close must not be called.
VelnorErrorCode velnor_takion_connect(VelnorTakion *takion, const VelnorTakionConnectParams *params, int sock) {
    const bool own_socket = sock < 0;
    // An adopted socket the transport was to close is closed on failure too: the caller let go of it.
    const bool close_adopted = !own_socket && params->close_socket;
    VelnorErrorCode err = state_init(takion, params);
    if (err != VELNOR_ERR_SUCCESS) {
        if (close_adopted) close(sock);
        return err;
    }
    VelnorLog *log = takion->log;

    if (!own_socket) {
        // Stored before the drain because takion_recv reads the socket from the struct.
        takion->sock = sock;
        err = drain_socket(takion);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log,
                        "Takion had problem reading extra messages from socket using PSN Connection with error: %s",
                        velnor_error_string(err));
            goto fail;
        }
    } else {
        takion->sock = socket(params->sa->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (takion->sock < 0) {
            VELNOR_LOGE(log, "Takion failed to create socket");
            err = VELNOR_ERR_NETWORK;
            goto fail;
        }
    }

    set_receive_buffer(takion);
    err = set_dont_fragment(takion, own_socket ? params->sa->sa_family : socket_family(sock, params->sa->sa_family),
                            params->ip_dontfrag);
    if (err != VELNOR_ERR_SUCCESS) goto fail;

    // On a datagram socket connect sends nothing. It fixes the peer, so the kernel delivers only
    // datagrams from that address and reports ICMP errors on the socket. An adopted socket is used
    // as it comes.
    if (own_socket && connect(takion->sock, params->sa, params->sa_len) != 0) {
        VELNOR_LOGE(log, "Takion failed to connect: %s", strerror(errno));
        err = VELNOR_ERR_NETWORK;
        goto fail;
    }

    // The last step that can fail, so the clean-up below never has a running thread to stop. The
    // socket has to be fully set up by now, as the thread starts sending at once.
    err = velnor_thread_create(&takion->thread, takion_thread, takion);
    if (err != VELNOR_ERR_SUCCESS) goto fail;
    velnor_thread_set_name(&takion->thread, "Velnor Takion");
    return VELNOR_ERR_SUCCESS;

fail:
    // An adopted socket without close_socket stays open for its owner. The test for a valid
    // descriptor covers a failed socket() call.
    if ((own_socket || close_adopted) && takion->sock >= 0) close(takion->sock);
    takion->sock = -1;
    state_fini(takion);
    return err;
}

// Needs a successful velnor_takion_connect, and must be called from another thread than the
// receive thread, which it joins. The order is fixed: stop the congestion control, stop and join
// the thread, close the socket, then free the state.
void velnor_takion_close(VelnorTakion *takion) {
    // A congestion control still sending on this transport is stopped before anything goes.
    velnor_mutex_lock(&takion->congestion_mutex);
    VelnorCongestionControl *control = takion->congestion;
    // Released before the stop, so that a velnor_takion_detach_congestion call made meanwhile does
    // not wait for a mutex held here.
    velnor_mutex_unlock(&takion->congestion_mutex);
    if (control) {
        VELNOR_LOGW(takion->log, "Takion closing while congestion control still runs, stopping it first");
        velnor_congestion_control_stop(control);
    }

    // Wakes takion_recv with a cancel whether the thread is in its handshake or in its loop, so
    // the join need not wait for a timeout.
    velnor_stop_pipe_stop(&takion->stop_pipe);
    velnor_thread_join(&takion->thread, nullptr);
    // Closed only now: until the join, other threads may still send on it.
    if (takion->close_socket && takion->sock >= 0) close(takion->sock);
    takion->sock = -1;
    state_fini(takion);
}

// Keeps only a pointer, which velnor_takion_close uses to stop the control. The control must stay
// alive until it is detached or the transport is closed.
void velnor_takion_attach_congestion(VelnorTakion *takion, VelnorCongestionControl *control) {
    velnor_mutex_lock(&takion->congestion_mutex);
    takion->congestion = control;
    velnor_mutex_unlock(&takion->congestion_mutex);
}

void velnor_takion_detach_congestion(VelnorTakion *takion, VelnorCongestionControl *control) {
    velnor_mutex_lock(&takion->congestion_mutex);
    // Clears the pointer only if it is still this control's, so a late detach cannot remove
    // another one attached since.
    if (takion->congestion == control) takion->congestion = nullptr;
    velnor_mutex_unlock(&takion->congestion_mutex);
}

// Sets up an association with no socket, thread or handshake; the caller supplies the peer's tag
// that INIT_ACK would otherwise bring. sock stays -1, and the caller drives the work through
// velnor_takion_offline_turn.
VelnorErrorCode velnor_takion_offline_init(VelnorTakion *takion, const VelnorTakionConnectParams *params,
                                           uint32_t tag_remote) {
    VelnorErrorCode err = state_init(takion, params);
    if (err != VELNOR_ERR_SUCCESS) return err;
    takion->tag_remote = tag_remote;
    err = association_begin(takion, true);
    if (err != VELNOR_ERR_SUCCESS) state_fini(takion);
    return err;
}

// Counterpart of velnor_takion_offline_init; velnor_takion_close does not fit here because there
// is no thread to join.
void velnor_takion_offline_fini(VelnorTakion *takion) {
    association_end(takion);
    state_fini(takion);
}

// One turn of takion_loop without the receive: the same two steps in the same order.
void velnor_takion_offline_turn(VelnorTakion *takion) {
    crypt_housekeeping(takion);
    velnor_takion_av_queue_flush_with_timeout(takion);
}
