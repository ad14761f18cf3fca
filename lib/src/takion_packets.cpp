// Control-message header and chunks, congestion and feedback headers, and the MAC step.
#include "velnor/byteorder.h"
#include "velnor/takion_packets.h"

#include <cstring>

#include "velnor/gkcrypt.h"
#include "velnor/takion_avpacket.h"

namespace {
// The control header is 17 bytes: type at 0, tag at 1 to 4, GMAC at 5 to 8, key position at 9 to
// 12, then chunk type, chunk flags and a two-byte chunk length. The chunk payload follows.
constexpr size_t kTagOffset = 1;
constexpr size_t kGmacOffset = 5;
constexpr size_t kKeyPosOffset = 9;
constexpr size_t kChunkTypeOffset = 13;
constexpr size_t kChunkFlagsOffset = 14;
constexpr size_t kChunkLengthOffset = 15;
constexpr size_t kPayloadOffset = VELNOR_TAKION_MESSAGE_HEADER_SIZE;
constexpr size_t kInitPayloadSize = 16;  // tag, a_rwnd, two stream counts, initial sequence number
// Cumulative number 4, a_rwnd 4 and two counts of 2 bytes each.
constexpr size_t kDataAckPayloadSize = 12;
// Congestion packets have no tag or chunk: three 16-bit words follow the type byte, which puts the
// GMAC at 7 and the key position at 11.
constexpr size_t kCongestionGmacOffset = 7;
constexpr size_t kCongestionKeyPosOffset = 11;
// The key position field is four bytes as well, so the MAC step uses this size for both fields.
constexpr size_t kMacSize = VELNOR_GKCRYPT_GMAC_SIZE;

// Header of a message whose chunk payload is `payload` bytes; the packet is payload + 17 bytes.
VelnorErrorCode write_header(uint8_t *buf, size_t size, uint32_t tag, uint32_t key_pos, uint8_t chunk_type,
                             uint8_t chunk_flags, size_t payload) {
    // chunk_length is 16 bits wide and includes the 4-byte chunk header, so a payload may have at
    // most 65531 bytes. A larger one would wrap in the cast below. Checking this first also keeps
    // the next sum from overflowing.
    if (payload > 0xffff - VELNOR_TAKION_CHUNK_HEADER_SIZE) return VELNOR_ERR_INVALID_DATA;
    if (size < kPayloadOffset + payload) return VELNOR_ERR_BUFFER_TOO_SMALL;
    // The GMAC starts as zero because the MAC is computed over a zeroed field and filled in
    // afterwards.
    const VelnorTakionMessageHeader header{tag, 0, key_pos, chunk_type, chunk_flags,
                                           uint16_t(payload + VELNOR_TAKION_CHUNK_HEADER_SIZE)};
    return velnor_takion_message_header_write(buf, size, &header);
}
}  // namespace

VelnorErrorCode velnor_takion_message_header_write(uint8_t *buf, size_t size, const VelnorTakionMessageHeader *header) {
    // chunk_length is written as given and not compared with size; keeping the two in step is up
    // to the caller, as write_header does.
    if (size < VELNOR_TAKION_MESSAGE_HEADER_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    buf[0] = VELNOR_TAKION_PACKET_TYPE_CONTROL;
    velnor_store_be32(buf + kTagOffset, header->tag);
    velnor_store_be32(buf + kGmacOffset, header->gmac);
    velnor_store_be32(buf + kKeyPosOffset, header->key_pos);
    buf[kChunkTypeOffset] = header->chunk_type;
    buf[kChunkFlagsOffset] = header->chunk_flags;
    velnor_store_be16(buf + kChunkLengthOffset, header->chunk_length);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_message_header_parse(const uint8_t *buf, size_t size, VelnorTakionMessageHeader *out) {
    if (size < VELNOR_TAKION_MESSAGE_HEADER_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    // Just the masked type bits are compared, so other bits in the first byte do not cause a
    // refusal. chunk_length is not checked against size here; handle_control does that.
    if ((buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK) != VELNOR_TAKION_PACKET_TYPE_CONTROL) return VELNOR_ERR_INVALID_DATA;
    out->tag = velnor_load_be32(buf + kTagOffset);
    out->gmac = velnor_load_be32(buf + kGmacOffset);
    out->key_pos = velnor_load_be32(buf + kKeyPosOffset);
    out->chunk_type = buf[kChunkTypeOffset];
    out->chunk_flags = buf[kChunkFlagsOffset];
    out->chunk_length = velnor_load_be16(buf + kChunkLengthOffset);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_init_format(uint8_t *buf, size_t size, uint32_t tag_remote, const VelnorTakionInit *init,
                                          bool ack, size_t *size_out) {
    // 16 bytes without the cookie, which makes a packet of 33; the acknowledgement appends the
    // cookie to the same fields.
    const size_t payload = kInitPayloadSize + (ack ? VELNOR_TAKION_COOKIE_SIZE : 0);
    const VelnorErrorCode err = write_header(buf, size, tag_remote, 0,
                                             ack ? VELNOR_TAKION_CHUNK_TYPE_INIT_ACK : VELNOR_TAKION_CHUNK_TYPE_INIT, 0,
                                             payload);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint8_t *p = buf + kPayloadOffset;
    velnor_store_be32(p, init->tag);
    velnor_store_be32(p + 4, init->a_rwnd);
    velnor_store_be16(p + 8, init->outbound_streams);
    velnor_store_be16(p + 10, init->inbound_streams);
    velnor_store_be32(p + 12, init->initial_seq_num);
    // init->cookie is read for an acknowledgement only, so a plain INIT may leave it unset.
    if (ack) memcpy(p + kInitPayloadSize, init->cookie, VELNOR_TAKION_COOKIE_SIZE);
    if (size_out) *size_out = kPayloadOffset + payload;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_init_parse(const uint8_t *buf, size_t size, bool ack, VelnorTakionInit *out) {
    // A minimum, not an exact size: trailing bytes are ignored. The chunk type is not looked at,
    // so the caller has to know which of the two forms it holds.
    const size_t need = ack ? VELNOR_TAKION_INIT_ACK_PACKET_SIZE : VELNOR_TAKION_INIT_PACKET_SIZE;
    if (size < need) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const uint8_t *p = buf + kPayloadOffset;
    out->tag = velnor_load_be32(p);
    out->a_rwnd = velnor_load_be32(p + 4);
    out->outbound_streams = velnor_load_be16(p + 8);
    out->inbound_streams = velnor_load_be16(p + 10);
    out->initial_seq_num = velnor_load_be32(p + 12);
    // A plain INIT carries no cookie; zeroing the field keeps the caller from reading whatever
    // *out held before.
    if (ack)
        memcpy(out->cookie, p + kInitPayloadSize, VELNOR_TAKION_COOKIE_SIZE);
    else
        memset(out->cookie, 0, VELNOR_TAKION_COOKIE_SIZE);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_cookie_format(uint8_t *buf, size_t size, uint32_t tag_remote,
                                            const uint8_t cookie[VELNOR_TAKION_COOKIE_SIZE]) {
    const VelnorErrorCode err =
        write_header(buf, size, tag_remote, 0, VELNOR_TAKION_CHUNK_TYPE_COOKIE, 0, VELNOR_TAKION_COOKIE_SIZE);
    if (err != VELNOR_ERR_SUCCESS) return err;
    memcpy(buf + kPayloadOffset, cookie, VELNOR_TAKION_COOKIE_SIZE);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_cookie_parse(const uint8_t *buf, size_t size,
                                           uint8_t cookie_out[VELNOR_TAKION_COOKIE_SIZE]) {
    // Checks the length alone; the caller must have established that this is a cookie chunk.
    if (size < VELNOR_TAKION_COOKIE_PACKET_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    memcpy(cookie_out, buf + kPayloadOffset, VELNOR_TAKION_COOKIE_SIZE);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_cookie_ack_format(uint8_t *buf, size_t size, uint32_t tag_remote) {
    // No payload at all: the packet is the bare 17-byte header, with a chunk length of 4.
    return write_header(buf, size, tag_remote, 0, VELNOR_TAKION_CHUNK_TYPE_COOKIE_ACK, 0, 0);
}

VelnorErrorCode velnor_takion_data_format(uint8_t *buf, size_t size, uint32_t tag_remote, uint32_t key_pos,
                                          uint8_t chunk_flags, bool continuation, const VelnorTakionDataChunk *chunk,
                                          size_t *size_out) {
    // A continuation leaves out the type byte, so its data starts one byte earlier. With 100 data
    // bytes a first fragment is 17 + 9 + 100 = 126 bytes long, a continuation 125.
    const size_t header = continuation ? VELNOR_TAKION_DATA_CONT_HEADER_SIZE : VELNOR_TAKION_DATA_HEADER_SIZE;
    // Bounds data_size before it enters the sum below; write_header then applies the tighter limit
    // to the whole payload.
    if (chunk->data_size > 0xffff) return VELNOR_ERR_INVALID_DATA;
    const size_t payload = header - kPayloadOffset + chunk->data_size;
    const VelnorErrorCode err =
        write_header(buf, size, tag_remote, key_pos, VELNOR_TAKION_CHUNK_TYPE_DATA, chunk_flags, payload);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint8_t *p = buf + kPayloadOffset;
    velnor_store_be32(p, chunk->seq_num);
    velnor_store_be16(p + 4, chunk->channel);
    velnor_store_be16(p + 6, 0);
    if (!continuation) p[8] = chunk->data_type;
    // memmove allows the data to be in buf already. The header has been written by now, so such
    // data must not start inside the header bytes. With a size of 0 the data pointer is not used.
    if (chunk->data_size) memmove(buf + header, chunk->data, chunk->data_size);
    if (size_out) *size_out = header + chunk->data_size;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_data_parse(const uint8_t *buf, size_t size, VelnorTakionDataChunk *out) {
    // Demands the header of a first fragment even for a continuation, whose own is a byte shorter.
    // reassemble depends on this when it subtracts the shorter size.
    if (size < VELNOR_TAKION_DATA_HEADER_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const uint8_t *p = buf + kPayloadOffset;
    out->seq_num = velnor_load_be32(p);
    out->channel = velnor_load_be16(p + 4);
    out->zero = velnor_load_be16(p + 6);
    out->data_type = p[8];
    // Points into buf without copying, so the result lives no longer than the packet. For a
    // continuation the type and the data start are one byte off, and reassemble corrects them.
    out->data = buf + VELNOR_TAKION_DATA_HEADER_SIZE;
    // Taken from size rather than chunk_length; handle_control has made sure that the two agree.
    out->data_size = size - VELNOR_TAKION_DATA_HEADER_SIZE;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_data_ack_format(uint8_t *buf, size_t size, uint32_t tag_remote, uint32_t key_pos,
                                              const VelnorTakionDataAck *ack) {
    const VelnorErrorCode err =
        write_header(buf, size, tag_remote, key_pos, VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, 0, kDataAckPayloadSize);
    if (err != VELNOR_ERR_SUCCESS) return err;
    uint8_t *p = buf + kPayloadOffset;
    velnor_store_be32(p, ack->cumulative_seq_num);
    velnor_store_be32(p + 4, ack->a_rwnd);
    // Only the counts are written. No gap or duplicate list follows them, so the payload has a
    // fixed length.
    velnor_store_be16(p + 8, ack->gap_ack_blocks_count);
    velnor_store_be16(p + 10, ack->dup_tsns_count);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_data_ack_parse(const uint8_t *buf, size_t size, VelnorTakionDataAck *out) {
    // Accepts longer packets; handle_data_ack makes the exact comparison.
    if (size < VELNOR_TAKION_DATA_ACK_PACKET_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const uint8_t *p = buf + kPayloadOffset;
    out->cumulative_seq_num = velnor_load_be32(p);
    out->a_rwnd = velnor_load_be32(p + 4);
    out->gap_ack_blocks_count = velnor_load_be16(p + 8);
    out->dup_tsns_count = velnor_load_be16(p + 10);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_congestion_format(uint8_t *buf, size_t size, const VelnorTakionCongestionPacket *packet,
                                                uint32_t key_pos) {
    if (size < VELNOR_TAKION_CONGESTION_PACKET_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    buf[0] = VELNOR_TAKION_PACKET_TYPE_CONGESTION;
    velnor_store_be16(buf + 1, packet->word_0);
    velnor_store_be16(buf + 3, packet->received);
    velnor_store_be16(buf + 5, packet->lost);
    // Left zero for the MAC step, whose result the sender has to store here afterwards.
    velnor_store_be32(buf + kCongestionGmacOffset, 0);
    velnor_store_be32(buf + kCongestionKeyPosOffset, key_pos);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_congestion_parse(const uint8_t *buf, size_t size, VelnorTakionCongestionPacket *out,
                                               uint32_t *key_pos_out) {
    if (size < VELNOR_TAKION_CONGESTION_PACKET_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    if ((buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK) != VELNOR_TAKION_PACKET_TYPE_CONGESTION)
        return VELNOR_ERR_INVALID_DATA;
    out->word_0 = velnor_load_be16(buf + 1);
    out->received = velnor_load_be16(buf + 3);
    out->lost = velnor_load_be16(buf + 5);
    // The key position is optional for the caller, and *out is not touched when the packet is
    // refused.
    if (key_pos_out) *key_pos_out = velnor_load_be32(buf + kCongestionKeyPosOffset);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_feedback_header_format(uint8_t *buf, size_t size, VelnorTakionPacketType type,
                                                     uint16_t seq_num, size_t event_count, uint32_t key_pos) {
    // The two feedback types share this header, and any other type is refused before a byte is
    // written.
    if (type != VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE && type != VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY)
        return VELNOR_ERR_INVALID_DATA;
    if (size < VELNOR_TAKION_FEEDBACK_HEADER_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    buf[0] = type;
    velnor_store_be16(buf + 1, seq_num);
    // The history form stores the count less one: 1 event gives 0 and 5 give 4, so the byte covers
    // 1 to 256 events. A count of 0 gives 0 too and cannot be told from 1. The state form leaves
    // the byte 0.
    buf[3] = (type == VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY && event_count > 0) ? uint8_t(event_count - 1) : 0;
    velnor_store_be32(buf + VELNOR_TAKION_FEEDBACK_KEY_POS_OFFSET, key_pos);
    velnor_store_be32(buf + VELNOR_TAKION_FEEDBACK_GMAC_OFFSET, 0);
    return VELNOR_ERR_SUCCESS;
}

bool velnor_takion_packet_mac_fields(uint8_t type, size_t *gmac_offset, size_t *key_pos_offset) {
    // Expects a type that is already masked. For types not listed, the feedback ones among them,
    // it returns false and leaves both outputs unset, so the result has to be tested before they
    // are used.
    switch (type) {
        case VELNOR_TAKION_PACKET_TYPE_CONTROL:
            *gmac_offset = kGmacOffset;
            *key_pos_offset = kKeyPosOffset;
            return true;
        case VELNOR_TAKION_PACKET_TYPE_VIDEO:
        case VELNOR_TAKION_PACKET_TYPE_AUDIO:
            *gmac_offset = VELNOR_TAKION_AV_GMAC_OFFSET;
            *key_pos_offset = VELNOR_TAKION_AV_KEY_POS_OFFSET;
            return true;
        case VELNOR_TAKION_PACKET_TYPE_CONGESTION:
            *gmac_offset = kCongestionGmacOffset;
            *key_pos_offset = kCongestionKeyPosOffset;
            return true;
        default:
            return false;
    }
}

VelnorErrorCode velnor_takion_packet_mac(VelnorGKCrypt *gkcrypt, uint8_t *buf, size_t size, uint64_t key_pos,
                                         uint8_t mac_out[4], uint8_t mac_old_out[4]) {
    // buf must be writable: the step edits it in place instead of copying the packet.
    if (size < 1) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const uint8_t type = buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK;
    size_t gmac_offset, key_pos_offset;
    if (!velnor_takion_packet_mac_fields(type, &gmac_offset, &key_pos_offset)) return VELNOR_ERR_INVALID_DATA;
    if (size < gmac_offset + kMacSize || size < key_pos_offset + kMacSize) return VELNOR_ERR_BUFFER_TOO_SMALL;

    uint8_t gmac_old[kMacSize], key_pos_field[kMacSize];
    // Both fields are saved before clearing, since the MAC covers the whole packet and cannot
    // include its own value.
    memcpy(gmac_old, buf + gmac_offset, kMacSize);
    memcpy(key_pos_field, buf + key_pos_offset, kMacSize);
    // In control and congestion packets the key position also counts as zero for the MAC. In video
    // and audio packets it stays in place and is covered, so clearing it there would give a
    // different result.
    const bool clear_key_pos = type == VELNOR_TAKION_PACKET_TYPE_CONTROL || type == VELNOR_TAKION_PACKET_TYPE_CONGESTION;
    memset(buf + gmac_offset, 0, kMacSize);
    if (clear_key_pos) memset(buf + key_pos_offset, 0, kMacSize);

    const VelnorErrorCode err = velnor_gkcrypt_gmac(gkcrypt, key_pos, buf, size, mac_out);

    // Put back on success and failure alike, because the receiver still parses it from the packet
    // afterwards.
    if (clear_key_pos) memcpy(buf + key_pos_offset, key_pos_field, kMacSize);
    if (err != VELNOR_ERR_SUCCESS) {
        memcpy(buf + gmac_offset, gmac_old, kMacSize);  // a failed step leaves the packet as it was
        return err;
    }
    // After success the GMAC field in buf stays zero: a sender writes mac_out there, while a
    // receiver compares it with the value saved here. The old MAC therefore survives just in
    // mac_old_out.
    if (mac_old_out) memcpy(mac_old_out, gmac_old, kMacSize);
    return VELNOR_ERR_SUCCESS;
}
