// The transport's sends: raw datagrams, authenticated packets, DATA fragments (kept in the send
// buffer until acknowledged), DATA_ACKs, congestion reports and feedback packets. Key
// positions and MACs of the local direction are taken under send_mutex.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "takion_internal.h"

using namespace velnor_takion_detail;

namespace {
// Turns payloads and acknowledgements into datagrams and sends them on the transport's socket. The
// senders that take a key position hold send_mutex from that point until the datagram reaches the
// socket, so packets leave in key position order. Several of them call velnor_takion_send with
// that mutex already held and it locks it again, so send_mutex has to be recursive. A DATA
// fragment takes its locks in the order connected_mutex, send buffer mutex, send_mutex,
// seq_num_local_mutex. Feedback packets compute their own MAC and go straight to
// velnor_takion_send_raw.
constexpr size_t kDataSizeMax = 0xffff - VELNOR_TAKION_DATA_HEADER_SIZE;  // the chunk length is 16 bits
constexpr size_t kFeedbackPayloadMax = 256;    // larger than any state or history packet
constexpr uint64_t kFeedbackCryptOffset = 16;  // the payload is encrypted 16 bytes past k

// send_mutex held. The key position of a packet whose length counts n; 0 without keys.
VelnorErrorCode reserve_key_pos(VelnorTakion *takion, size_t n, uint64_t *key_pos_out) {
    // Without a local key the counter stays where it is, and velnor_takion_send then skips its MAC
    // step as well.
    if (!takion->gkcrypt_local) {
        *key_pos_out = 0;
        return VELNOR_ERR_SUCCESS;
    }
    uint64_t next = 0;
    // On overflow the counter is left unchanged, so a later packet of the same size fails too
    // instead of wrapping back to key positions already used.
    if (!velnor_takion_key_pos_advance(takion->key_pos_local, n, &next)) return VELNOR_ERR_OVERFLOW;
    *key_pos_out = takion->key_pos_local;
    takion->key_pos_local = next;
    return VELNOR_ERR_SUCCESS;
}

// The packet is built on the heap because the send buffer takes it over and later resends the same
// bytes, sequence number and MAC included. The payload in data is copied into it by the formatter,
// and seq_num_out, which may be null, is written only on full success.
VelnorErrorCode send_data_fragment(VelnorTakion *takion, bool first, uint8_t chunk_flags, uint16_t channel,
                                   const uint8_t *data, size_t size, uint32_t *seq_num_out) {
    VelnorLog *log = takion->log;
    // The limit is derived from the header of a first fragment but applies to continuation
    // fragments as well.
    if (size > kDataSizeMax) return VELNOR_ERR_INVALID_DATA;
    const size_t packet_size = (first ? VELNOR_TAKION_DATA_HEADER_SIZE : VELNOR_TAKION_DATA_CONT_HEADER_SIZE) + size;
    auto *packet = static_cast<uint8_t *>(malloc(packet_size));
    if (!packet) return VELNOR_ERR_MEMORY;

    // The fragment is sent and pushed into the send buffer while both the connected lock and
    // the buffer's own lock are held: the receive thread cannot release the buffer in between,
    // and the console's acknowledgement cannot be handled before the fragment is held.
    velnor_mutex_lock(&takion->connected_mutex);
    if (!takion->connected) {
        velnor_mutex_unlock(&takion->connected_mutex);
        free(packet);
        return VELNOR_ERR_DISCONNECTED;
    }
    VelnorTakionSendBuffer *send_buffer = &takion->send_buffer;
    velnor_mutex_lock(&send_buffer->mutex);
    velnor_mutex_lock(&takion->send_mutex);

    uint64_t key_pos = 0;
    // The position advances by the payload size alone, without the header. It stays consumed if
    // formatting or sending fails, so the next packet cannot be given the same one.
    VelnorErrorCode err = reserve_key_pos(takion, size, &key_pos);
    uint32_t seq = 0;
    if (err == VELNOR_ERR_SUCCESS) {
        // The number is taken while send_mutex is held, so fragments go out in sequence order. The
        // counter wraps from 0xffffffff to 0, which the send buffer's comparison allows for.
        velnor_mutex_lock(&takion->seq_num_local_mutex);
        seq = takion->seq_num_local++;
        velnor_mutex_unlock(&takion->seq_num_local_mutex);

        VelnorTakionDataChunk chunk = {};
        chunk.seq_num = seq;
        chunk.channel = channel;
        chunk.data_type = VELNOR_TAKION_DATA_TYPE_PROTOBUF;
        chunk.data = data;
        chunk.data_size = size;
        size_t written = 0;
        // The packet carries just the low 32 bits of the key position, while the MAC is computed
        // with all 64. A position of 0x100000018 is written as 0x18.
        err = velnor_takion_data_format(packet, packet_size, takion->tag_remote, uint32_t(key_pos), chunk_flags, !first,
                                        &chunk, &written);
        if (err == VELNOR_ERR_SUCCESS) err = velnor_takion_send(takion, packet, packet_size, key_pos);
        if (err != VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(log, "Takion failed to send data packet: %s", velnor_error_string(err));
    }
    velnor_mutex_unlock(&takion->send_mutex);

    if (err == VELNOR_ERR_SUCCESS) {
        // The send buffer owns the packet from here on and frees it itself when the push fails, so
        // this path must not free it. An error from the push comes after the datagram was sent
        // once; that fragment will not be resent.
        err = velnor_takion_send_buffer_push_locked(send_buffer, seq, packet, packet_size);
        if (err == VELNOR_ERR_SUCCESS && seq_num_out) *seq_num_out = seq;
    } else {
        free(packet);
    }
    velnor_mutex_unlock(&send_buffer->mutex);
    velnor_mutex_unlock(&takion->connected_mutex);
    return err;
}
}  // namespace

// The advance is n plus the remainder of n divided by 16: 32 bytes advance by 32, 20 bytes by 24
// and 31 bytes by 46. When it returns false, next_out is not written.
bool velnor_takion_key_pos_advance(uint64_t key_pos, size_t n, uint64_t *next_out) {
    const uint64_t advance = uint64_t(n) + uint64_t(n % 16);
    // Comparing against UINT64_MAX - advance keeps the test itself from wrapping. With key_pos at
    // UINT64_MAX - 10 and n = 20 the advance is 24, so the call is refused.
    if (key_pos > UINT64_MAX - advance) return false;
    *next_out = key_pos + advance;
    return true;
}

// Takes no lock and does not touch the bytes, which lets the send buffer's thread resend a
// finished packet while holding just its own mutex.
VelnorErrorCode velnor_takion_send_raw(VelnorTakion *takion, const uint8_t *buf, size_t size) {
    ssize_t r;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. A call interrupted by a signal is repeated.
        r = send(takion->sock, buf, size, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        velnor_log_limited(takion->log, &takion->send_error_log, VELNOR_LOG_ERROR, "Takion failed to send raw: %s",
                           strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

// Writes the MAC into the caller's buffer before sending, so a caller that keeps the buffer holds
// the authenticated form. key_pos must be the position reserved for this packet, and the packet
// must already be fully formatted, since later changes would not match the MAC.
VelnorErrorCode velnor_takion_send(VelnorTakion *takion, uint8_t *buf, size_t size, uint64_t key_pos) {
    VelnorErrorCode err = velnor_mutex_lock(&takion->send_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    if (takion->gkcrypt_local) {
        uint8_t mac[4], old[4];
        err = velnor_takion_packet_mac(takion->gkcrypt_local, buf, size, key_pos, mac, old);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(takion->log, "Takion failed to calculate mac for packet to send");
            velnor_mutex_unlock(&takion->send_mutex);
            return err;
        }
        size_t gmac_off = 0, key_pos_off = 0;
        // The place of the MAC depends on the packet type, which is read from the packet itself.
        velnor_takion_packet_mac_fields(packet_type(buf), &gmac_off, &key_pos_off);
        memcpy(buf + gmac_off, mac, sizeof(mac));
    }
    err = velnor_takion_send_raw(takion, buf, size);
    velnor_mutex_unlock(&takion->send_mutex);
    return err;
}

VelnorErrorCode velnor_takion_send_message_data(VelnorTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                                const uint8_t *buf, size_t size, uint32_t *seq_num_out) {
    return send_data_fragment(takion, true, chunk_flags, channel, buf, size, seq_num_out);
}

VelnorErrorCode velnor_takion_send_message_data_cont(VelnorTakion *takion, uint8_t chunk_flags, uint16_t channel,
                                                     const uint8_t *buf, size_t size, uint32_t *seq_num_out) {
    return send_data_fragment(takion, false, chunk_flags, channel, buf, size, seq_num_out);
}

// The whole packet counts towards the key position here, unlike a DATA fragment, where just the
// payload does. Nothing is kept for resending.
VelnorErrorCode velnor_takion_send_congestion(VelnorTakion *takion, const VelnorTakionCongestionPacket *packet) {
    uint8_t buf[VELNOR_TAKION_CONGESTION_PACKET_SIZE];
    VelnorErrorCode err = velnor_mutex_lock(&takion->send_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint64_t key_pos = 0;
    err = reserve_key_pos(takion, sizeof(buf), &key_pos);
    if (err == VELNOR_ERR_SUCCESS) err = velnor_takion_congestion_format(buf, sizeof(buf), packet, uint32_t(key_pos));
    if (err == VELNOR_ERR_SUCCESS) err = velnor_takion_send(takion, buf, sizeof(buf), key_pos);
    velnor_mutex_unlock(&takion->send_mutex);
    return err;
}

// Encrypts the payload in a stack copy, so the caller's bytes stay as they were. A payload of 256
// bytes is accepted and one of 257 is refused before any key position is taken.
VelnorErrorCode velnor_takion_send_feedback_packet(VelnorTakion *takion, VelnorTakionPacketType type,
                                                   uint16_t seq_num, size_t event_count, const uint8_t *payload,
                                                   size_t size) {
    if (size > kFeedbackPayloadMax) return VELNOR_ERR_BUFFER_TOO_SMALL;
    uint8_t buf[VELNOR_TAKION_FEEDBACK_HEADER_SIZE + kFeedbackPayloadMax];
    const size_t packet_size = VELNOR_TAKION_FEEDBACK_HEADER_SIZE + size;

    VelnorErrorCode err = velnor_mutex_lock(&takion->send_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint64_t key_pos = 0;
    // The advance is computed from header, payload and 4 more bytes, although packet_size is what
    // gets sent.
    err = reserve_key_pos(takion, packet_size + 4, &key_pos);
    if (err == VELNOR_ERR_SUCCESS)
        err = velnor_takion_feedback_header_format(buf, sizeof(buf), type, seq_num, event_count, uint32_t(key_pos));
    if (err == VELNOR_ERR_SUCCESS) {
        uint8_t *body = buf + VELNOR_TAKION_FEEDBACK_HEADER_SIZE;
        // With size 0 the payload pointer is not used, so it may then be null.
        if (size) memcpy(body, payload, size);
        if (takion->gkcrypt_local) {
            // The function named decrypt performs the encryption here. It has to run before the
            // MAC, which covers the header and the encrypted body.
            err = velnor_gkcrypt_decrypt(takion->gkcrypt_local, key_pos + kFeedbackCryptOffset, body, size);
            uint8_t mac[4];
            if (err == VELNOR_ERR_SUCCESS)
                err = velnor_gkcrypt_gmac(takion->gkcrypt_local, key_pos, buf, packet_size, mac);
            if (err == VELNOR_ERR_SUCCESS) memcpy(buf + VELNOR_TAKION_FEEDBACK_GMAC_OFFSET, mac, sizeof(mac));
        }
        // The MAC is already in place, so the raw send is used; velnor_takion_send would compute
        // it a second time.
        if (err == VELNOR_ERR_SUCCESS) err = velnor_takion_send_raw(takion, buf, packet_size);
    }
    velnor_mutex_unlock(&takion->send_mutex);
    return err;
}

// The protocol version picks the layout, and versions other than 9 and 12 are refused before
// anything is sent. The event count passed on is 0, as a state packet has no events.
VelnorErrorCode velnor_takion_send_feedback_state(VelnorTakion *takion, uint16_t seq_num,
                                                  const VelnorFeedbackState *state) {
    // One buffer serves both layouts, so the version 12 size must not become smaller than the
    // version 9 size.
    uint8_t payload[VELNOR_FEEDBACK_STATE_V12_SIZE];
    size_t size;
    if (takion->version == 12) {
        velnor_feedback_state_format_v12(payload, state);
        size = VELNOR_FEEDBACK_STATE_V12_SIZE;
    } else if (takion->version == 9) {
        velnor_feedback_state_format_v9(payload, state);
        size = VELNOR_FEEDBACK_STATE_V9_SIZE;
    } else {
        return VELNOR_ERR_INVALID_DATA;
    }
    return velnor_takion_send_feedback_packet(takion, VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE, seq_num, 0, payload,
                                              size);
}

VelnorErrorCode velnor_takion_send_feedback_history(VelnorTakion *takion, uint16_t seq_num, size_t event_count,
                                                    const uint8_t *buf, size_t size) {
    return velnor_takion_send_feedback_packet(takion, VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY, seq_num, event_count,
                                              buf, size);
}

namespace velnor_takion_detail {

// Acknowledges cumulatively: seq_num stands for itself and the numbers before it. The
// acknowledgement is not put in the send buffer, so it is not resent from there.
VelnorErrorCode send_data_ack(VelnorTakion *takion, uint32_t seq_num) {
    uint8_t buf[VELNOR_TAKION_DATA_ACK_PACKET_SIZE];
    VelnorErrorCode err = velnor_mutex_lock(&takion->send_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint64_t key_pos = 0;
    if (reserve_key_pos(takion, sizeof(buf), &key_pos) != VELNOR_ERR_SUCCESS) {
        // The key stream is used up: an acknowledgement is skipped rather than sent reused.
        VELNOR_LOGE(takion->log, "Takion key position overflow, skipping data ack");
        velnor_mutex_unlock(&takion->send_mutex);
        return VELNOR_ERR_OVERFLOW;
    }
    VelnorTakionDataAck ack = {};
    ack.cumulative_seq_num = seq_num;
    ack.a_rwnd = takion->a_rwnd;
    err = velnor_takion_data_ack_format(buf, sizeof(buf), takion->tag_remote, uint32_t(key_pos), &ack);
    if (err == VELNOR_ERR_SUCCESS) err = velnor_takion_send(takion, buf, sizeof(buf), key_pos);
    velnor_mutex_unlock(&takion->send_mutex);
    return err;
}

}  // namespace velnor_takion_detail
