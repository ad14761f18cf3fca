// The transport's receive path: MAC checks, control chunks (DATA and DATA_ACK), the data and
// video reorder queues, media held until keys exist. Receive thread only. Every datagram
// lives in a buffer of a fixed pool from its receipt until it is delivered or dropped, so the
// path allocates nothing per packet.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "takion_internal.h"

#include "velnor/byteorder.h"

using namespace velnor_takion_detail;

namespace {
// Buffers a receive thread can hold at once: the data queue (16), the video queue (64), the
// postponed packets (32) and the datagram in hand, with room to spare.
constexpr size_t kPoolSize = 128;
// 128 / 16 gives 8 chunks. kPoolSize has to stay a multiple of this number, because the free list
// covers kPoolSize indexes while the chunks hold kPoolChunks * kChunkEntries buffers.
constexpr size_t kChunkEntries = 16;
constexpr size_t kPoolChunks = kPoolSize / kChunkEntries;
constexpr size_t kDataQueueSizeExp = 4;  // 16 slots
constexpr size_t kAvQueueSizeExp = 6;    // 64 slots
// How long a video gap may stay open: 16 ms from the moment the flush first sees the queue
// stalled, after which the missing packets are skipped.
constexpr uint64_t kAvGapTimeoutUs = 16000;
// An acknowledgement can release no more packets than the send buffer holds, so an array of this
// size has room for the sequence numbers it reports.
constexpr size_t kAckedMax = VELNOR_TAKION_SEND_BUFFER_SIZE;

constexpr size_t kDataAckPayloadSize = VELNOR_TAKION_DATA_ACK_PACKET_SIZE - VELNOR_TAKION_MESSAGE_HEADER_SIZE;  // 12

// One pooled datagram together with its parsed form. size is stored here because the reorder
// queues carry just a pointer, and av has meaning only after av_packet_parse succeeded on this
// entry. A single pool_put releases all of it.
struct PoolEntry {
    alignas(16) uint8_t data[VELNOR_TAKION_MESSAGE_SIZE_MAX];  // first: a buffer pointer is its entry
    size_t size;
    VelnorTakionAVPacket av;
};

// Type byte 1 + tag 4 + GMAC 4 + key position 4 + chunk type 1 = 14. reassemble reads the flags
// from the raw bytes because a queued packet keeps nothing of its parsed header.
constexpr size_t kChunkFlagsOffset = 14;  // in the message header

inline PoolEntry *entry_of(uint8_t *buf) { return reinterpret_cast<PoolEntry *>(buf); }

// A type not listed here is kept from the owner, but handle_data still counts its packet as
// delivered and acknowledges it.
bool data_type_known(uint8_t t) {
    return t == VELNOR_TAKION_DATA_TYPE_PROTOBUF || t == VELNOR_TAKION_DATA_TYPE_RUMBLE ||
           t == VELNOR_TAKION_DATA_TYPE_PAD_INFO || t == VELNOR_TAKION_DATA_TYPE_TRIGGER_EFFECTS;
}

// The MAC of a received packet against gkcrypt_remote; commits the key position on a match.
VelnorErrorCode check_mac(VelnorTakion *takion, uint8_t *buf, size_t size) {
    // Needs a size of at least 1, since the type byte is read before any length check. A buffer
    // can pass here just once: the MAC step leaves its GMAC field zeroed, so a second check would
    // compare against zero.
    VelnorLog *log = takion->log;
    const uint8_t type = packet_type(buf);
    size_t gmac_off = 0, off = 0;
    // The offsets depend on the packet type, and both fields are four bytes wide. A type without a
    // MAC layout is refused here, so once keys exist it does not reach the type switch in
    // velnor_takion_handle_packet.
    if (!velnor_takion_packet_mac_fields(type, &gmac_off, &off) || size < off + 4 || size < gmac_off + 4) {
        velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR, "Takion failed to pull key_pos out of received packet");
        return VELNOR_ERR_INVALID_DATA;
    }
    // The position is worked out from the 32 bits in the packet without being stored (false). The
    // commit at the end stores it once the MAC has matched, so a rejected packet does not advance
    // the key state.
    const uint64_t key_pos = velnor_key_state_request_pos(&takion->key_state, velnor_load_be32(buf + off), false);
    // mac receives the computed value and mac_expected the one the packet carried. The dumps below
    // follow this: "GMAC" is the carried value, "GMAC expected" the computed one.
    uint8_t mac[4], mac_expected[4];
    const VelnorErrorCode err = velnor_takion_packet_mac(takion->gkcrypt_remote, buf, size, key_pos, mac, mac_expected);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Takion failed to calculate mac for received packet");
        return err;
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not reveal
    // how much of a MAC was right.
    if (CRYPTO_memcmp(mac, mac_expected, sizeof(mac)) != 0) {
        // Outside data is dumped only at verbose level, and only with a line that was logged.
        if (velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR,
                               "Takion packet MAC mismatch for packet type %#x with key_pos %#llx", type,
                               (unsigned long long)key_pos)) {
            // The GMAC field reads zero in this dump because the MAC step has cleared it, which is
            // why the carried value is printed separately.
            velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, size);
            VELNOR_LOGV(log, "GMAC:");
            velnor_log_hexdump(log, VELNOR_LOG_DEBUG, mac_expected, sizeof(mac_expected));
            VELNOR_LOGV(log, "GMAC expected:");
            velnor_log_hexdump(log, VELNOR_LOG_DEBUG, mac, sizeof(mac));
        }
        return VELNOR_ERR_INVALID_MAC;
    }
    velnor_key_state_commit(&takion->key_state, key_pos);
    return VELNOR_ERR_SUCCESS;
}

// Returns a buffer that the data queue discards. recheck_held_data drops packets without a
// pool_put of its own, so without this callback their buffers would stay marked in use and the
// pool would shrink.
void data_drop_cb(VelnorSeqNum seq, void *elem_user, void *cb_user) {
    auto *takion = static_cast<VelnorTakion *>(cb_user);
    VELNOR_LOGV(takion->log, "Takion dropping data with seq num %#llx", (unsigned long long)seq);
    pool_put(takion, static_cast<uint8_t *>(elem_user));
}

// elem_user is the PoolEntry pointer that handle_av pushed. The cast to a byte pointer works
// because data is the first member of the entry.
void av_drop_cb(VelnorSeqNum seq, void *elem_user, void *cb_user) {
    auto *takion = static_cast<VelnorTakion *>(cb_user);
    VELNOR_LOGD(takion->log, "Takion dropping AV packet with index %#llx", (unsigned long long)seq);
    pool_put(takion, static_cast<uint8_t *>(elem_user));
}

// The buffer goes back to the pool as soon as the callback returns, so the owner has to copy
// whatever it wants to keep of event.av. Without a callback the packet is released all the same.
void deliver_av(VelnorTakion *takion, PoolEntry *e) {
    VelnorTakionEvent event = {};
    event.type = VELNOR_TAKION_EVENT_TYPE_AV;
    event.av = &e->av;
    if (takion->cb) takion->cb(&event, takion->cb_user);
    pool_put(takion, e->data);
}

// Delivers every video packet that is next in order; true when any was.
bool av_queue_deliver(VelnorTakion *takion) {
    bool any = false;
    void *user = nullptr;
    // The pull fails at the first missing packet, so whatever lies behind a gap stays queued until
    // the gap closes or the flush skips it.
    while (velnor_reorder_queue_pull(&takion->av_queue, nullptr, &user)) {
        deliver_av(takion, static_cast<PoolEntry *>(user));
        any = true;
    }
    return any;
}

// Once keys appear (the owner stores them from inside a callback), DATA that was queued
// unchecked is checked before anything more of it is delivered.
void recheck_held_data(VelnorTakion *takion) {
    // crypt_was_available makes this a one-time step. It has to run before a packet that was
    // checked on arrival enters the queue, because that packet's GMAC field is already zero and
    // this loop would reject it.
    if (!takion->use_crypt || !takion->gkcrypt_remote || takion->crypt_was_available) return;
    takion->crypt_was_available = true;
    VelnorReorderQueue *queue = &takion->data_queue;
    VELNOR_LOGI(takion->log, "Crypt has become available. Re-checking MACs of %llu packets",
                (unsigned long long)velnor_reorder_queue_count(queue));
    // i counts from the queue's begin and the count spans gaps too, so a slot can be empty; peek
    // then returns false and the slot is passed over.
    for (VelnorSeqNum i = 0; i < velnor_reorder_queue_count(queue); i++) {
        void *user = nullptr;
        if (!velnor_reorder_queue_peek(queue, i, nullptr, &user)) continue;
        PoolEntry *e = static_cast<PoolEntry *>(user);
        if (check_mac(takion, e->data, e->size) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGW(takion->log, "Found an invalid MAC");
            velnor_reorder_queue_drop(queue, i);
        }
    }
}

void handle_data_ack(VelnorTakion *takion, const uint8_t *buf, size_t size) {
    VelnorLog *log = takion->log;
    // handle_control has parsed the header before calling, so size is at least the header size and
    // the subtraction cannot wrap. buf is only borrowed here; the caller returns it to the pool.
    const size_t payload = size - VELNOR_TAKION_MESSAGE_HEADER_SIZE;
    VelnorTakionDataAck ack;
    // The parser accepts longer packets, so it is this exact comparison that refuses an
    // acknowledgement with anything after its 12 bytes.
    if (payload != kDataAckPayloadSize || velnor_takion_data_ack_parse(buf, size, &ack) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Takion received data ack with size %zx != %#x", payload, unsigned(kDataAckPayloadSize));
        return;
    }
    // Gap blocks end the handling, while a duplicate count is merely logged and the cumulative
    // number is still used.
    if (ack.gap_ack_blocks_count != 0) {
        VELNOR_LOGW(log, "Takion received data ack with invalid gap_ack_blocks_count");
        return;
    }
    if (ack.dup_tsns_count != 0)
        VELNOR_LOGW(log, "Takion received data ack with nonzero dup_tsns_count %#x", ack.dup_tsns_count);
    VELNOR_LOGV(log,
                "Takion received data ack with cumulative_seq_num = %#x, a_rwnd = %#x, gap_ack_blocks_count = %#x, "
                "dup_tsns_count = %#x",
                ack.cumulative_seq_num, ack.a_rwnd, ack.gap_ack_blocks_count, ack.dup_tsns_count);
    uint32_t acked[kAckedMax];
    size_t count = 0;
    if (velnor_takion_send_buffer_ack(&takion->send_buffer, ack.cumulative_seq_num, acked, &count) !=
        VELNOR_ERR_SUCCESS)
        return;
    // One cumulative number may cover several sent packets, and the owner gets a separate event
    // for each of them.
    for (size_t i = 0; i < count; i++) {
        VelnorTakionEvent event = {};
        event.type = VELNOR_TAKION_EVENT_TYPE_DATA_ACK;
        event.data_ack.seq_num = acked[i];
        if (takion->cb) takion->cb(&event, takion->cb_user);
    }
}

// In sequence order: a message of several fragments (flags 0, then continuations whose data
// starts one byte earlier, the last with flags 1) is gathered in data_frag_buf. True when
// *c is a whole message to hand on (then it may point into data_frag_buf).
bool reassemble(VelnorTakion *takion, const uint8_t *buf, size_t size, VelnorTakionDataChunk *c) {
    const bool final = (buf[kChunkFlagsOffset] & VELNOR_TAKION_CHUNK_FLAGS_FINAL) != 0;
    // A message that fits one packet: *c stays as parsed and points into the pool buffer, without
    // a copy.
    if (!takion->data_frag_active && final) return true;
    const uint8_t *data = c->data;
    size_t data_size = c->data_size;
    // A continuation has no type byte, so velnor_takion_data_parse took its first data byte for
    // the type and began the data one byte late. Both start and size are worked out again from the
    // raw packet. The size cannot wrap, because the parser already required the longer header of a
    // first fragment.
    if (takion->data_frag_active) {
        data = buf + VELNOR_TAKION_DATA_CONT_HEADER_SIZE;
        data_size = size - VELNOR_TAKION_DATA_CONT_HEADER_SIZE;
    } else {
        // Allocated for the first fragmented message and kept for later ones, so ordinary traffic
        // costs no memory here.
        if (!takion->data_frag_buf)
            takion->data_frag_buf = static_cast<uint8_t *>(malloc(VELNOR_TAKION_REASSEMBLY_MAX));
        if (!takion->data_frag_buf) return false;
        takion->data_frag_active = true;
        takion->data_frag_size = 0;
        takion->data_frag_type = c->data_type;
    }
    // With a limit of M and M - 100 bytes held, a fragment of 1000 would make M + 900, so it is
    // dropped and the size becomes M + 1. Every later fragment of the message then exceeds M as
    // well, until the final one clears data_frag_active and the next message starts afresh.
    if (takion->data_frag_size + data_size > VELNOR_TAKION_REASSEMBLY_MAX) {
        velnor_log_limited(takion->log, &takion->reject_log, VELNOR_LOG_WARNING,
                           "Takion dropped a fragmented message longer than %zu bytes", VELNOR_TAKION_REASSEMBLY_MAX);
        takion->data_frag_active = final ? false : takion->data_frag_active;
        takion->data_frag_size = VELNOR_TAKION_REASSEMBLY_MAX + 1;  // the rest of it is dropped too
        return false;
    }
    memcpy(takion->data_frag_buf + takion->data_frag_size, data, data_size);
    takion->data_frag_size += data_size;
    if (!final) return false;
    takion->data_frag_active = false;
    // The type comes from the first fragment, as continuations carry none. The data pointer holds
    // until the next fragmented message overwrites data_frag_buf, so the result has to be used
    // before another packet is reassembled.
    c->data_type = takion->data_frag_type;
    c->data = takion->data_frag_buf;
    c->data_size = takion->data_frag_size;
    return true;
}

// Takes ownership of buf.
void handle_data(VelnorTakion *takion, uint8_t *buf, size_t size, uint8_t flags) {
    VelnorLog *log = takion->log;
    if (flags != VELNOR_TAKION_CHUNK_FLAGS_FINAL)
        VELNOR_LOGV(log, "Takion received data with type_b = %#x (a fragment of a longer message)", flags);
    VelnorTakionDataChunk chunk;
    if (velnor_takion_data_parse(buf, size, &chunk) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Takion received data with a size less than the header size");
        pool_put(takion, buf);
        return;
    }
    // Until something has been delivered, data_last_delivered holds nothing worth acknowledging,
    // hence the data_delivered_any test; an early packet then goes to the queue instead.
    VelnorReorderQueue *queue = &takion->data_queue;
    if (takion->data_delivered_any && queue->seq_lt(chunk.seq_num, queue->begin)) {
        // Delivered before: our acknowledgement was lost, so the console sent it again. Say
        // again how far we are, or it resends until it gives up.
        VELNOR_LOGV(log, "Takion received data with seq num %#x again, acknowledging %#x", chunk.seq_num,
                    takion->data_last_delivered);
        pool_put(takion, buf);
        send_data_ack(takion, takion->data_last_delivered);
        return;
    }
    entry_of(buf)->size = size;
    // From here the queue owns the buffer, which comes back through the pull loop below or through
    // data_drop_cb. buf must not be touched after this call.
    velnor_reorder_queue_push(queue, chunk.seq_num, buf);

    bool pulled = false;
    VelnorSeqNum pulled_seq = 0;
    void *user = nullptr;
    // One packet can release several. If 5 is missing while 6 and 7 wait, the arrival of 5
    // delivers 5, 6 and 7 in this loop, and a single acknowledgement for 7 follows it.
    while (velnor_reorder_queue_pull(queue, &pulled_seq, &user)) {
        PoolEntry *e = static_cast<PoolEntry *>(user);
        VelnorTakionDataChunk c;
        velnor_takion_data_parse(e->data, e->size, &c);  // checked before it was queued
        if (c.zero != 0) VELNOR_LOGW(log, "Takion received data with unexpected nonzero %#x at buf+6", c.zero);
        if (!reassemble(takion, e->data, e->size, &c)) {
            // A fragment held for the rest of its message, or a message dropped as too long.
        } else if (data_type_known(c.data_type)) {
            // event.data.buf points into the pool buffer or into data_frag_buf, both of which are
            // reused later, so it is valid just for the duration of the callback.
            VelnorTakionEvent event = {};
            event.type = VELNOR_TAKION_EVENT_TYPE_DATA;
            event.data.data_type = c.data_type;
            event.data.buf = const_cast<uint8_t *>(c.data);
            event.data.buf_size = c.data_size;
            if (takion->cb) takion->cb(&event, takion->cb_user);
        } else {
            if (velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_WARNING,
                                   "Takion received data with unexpected data type %#x", c.data_type))
                velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, e->data, e->size);
        }
        // Has to come after the callback, since a put any earlier would free the bytes that c.data
        // may point to.
        pool_put(takion, e->data);
        // Set for fragments, overlong messages and unknown types too. The number says what arrived
        // in order, not what was used; leaving such packets unacknowledged would make the console
        // send them again.
        takion->data_last_delivered = uint32_t(pulled_seq);
        takion->data_delivered_any = true;
        pulled = true;
        recheck_held_data(takion);  // the callback may just have stored the keys
    }
    if (pulled) send_data_ack(takion, takion->data_last_delivered);
}

// Takes ownership of buf.
void handle_control(VelnorTakion *takion, uint8_t *buf, size_t size) {
    VelnorLog *log = takion->log;
    VelnorTakionMessageHeader header;
    if (size <= VELNOR_TAKION_MESSAGE_HEADER_SIZE - 1 ||
        velnor_takion_message_header_parse(buf, size, &header) != VELNOR_ERR_SUCCESS) {
        velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR, "Takion message received that is too short");
        pool_put(takion, buf);
        return;
    }
    if (header.tag != takion->tag_local) {
        velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR, "Takion received message tag mismatch");
        pool_put(takion, buf);
        return;
    }
    velnor_key_state_request_pos(&takion->key_state, header.key_pos, true);
    // chunk_length counts the chunk's own 4-byte header as well as its payload. For a DATA_ACK
    // that is 4 + 12 = 16 in a packet of 29 bytes, which leaves 13 bytes in front of the chunk.
    // Later code relies on this match and takes lengths from size alone.
    if (size_t(header.chunk_length) + VELNOR_TAKION_MESSAGE_LENGTH_OVERHEAD != size) {
        velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR,
                           "Takion received message payload size mismatch");
        pool_put(takion, buf);
        return;
    }
    // Ownership differs by case: handle_data_ack only reads the buffer, so it is returned here,
    // while handle_data takes it over and may keep it queued.
    switch (header.chunk_type) {
        case VELNOR_TAKION_CHUNK_TYPE_DATA_ACK:
            handle_data_ack(takion, buf, size);
            pool_put(takion, buf);
            return;
        case VELNOR_TAKION_CHUNK_TYPE_DATA: handle_data(takion, buf, size, header.chunk_flags); return;
        default:
            velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_WARNING,
                               "Takion received message with unknown chunk type = %#x", header.chunk_type);
            pool_put(takion, buf);
            return;
    }
}

// Takes ownership of buf.
void postpone(VelnorTakion *takion, uint8_t *buf, size_t size) {
    VelnorLog *log = takion->log;
    // The list is created on first use and freed by crypt_housekeeping once it has been flushed.
    if (!takion->postponed_packets) {
        takion->postponed_packets = static_cast<VelnorTakionPostponedPacket *>(
            calloc(VELNOR_TAKION_POSTPONE_PACKETS_SIZE, sizeof(VelnorTakionPostponedPacket)));
        if (!takion->postponed_packets) {
            VELNOR_LOGE(log, "Should postpone a packet, but there is no space left");
            pool_put(takion, buf);
            return;
        }
        takion->postponed_packets_size = VELNOR_TAKION_POSTPONE_PACKETS_SIZE;
        takion->postponed_packets_count = 0;
    }
    // When the list is full the newest packet is dropped, and those already waiting keep their
    // order.
    if (takion->postponed_packets_count >= takion->postponed_packets_size) {
        VELNOR_LOGE(log, "Should postpone a packet, but there is no space left");
        pool_put(takion, buf);
        return;
    }
    VELNOR_LOGI(log, "Postpone packet of size %#llx", (unsigned long long)size);
    // The buffer stays out of the pool, with its MAC still unchecked, until crypt_housekeeping
    // feeds it through velnor_takion_handle_packet again.
    takion->postponed_packets[takion->postponed_packets_count++] = {buf, size};
}

// Takes ownership of buf.
void handle_av(VelnorTakion *takion, uint8_t *buf, size_t size) {
    VelnorLog *log = takion->log;
    // Without the remote key the MAC cannot be checked yet, so the packet waits instead of being
    // parsed.
    if (takion->use_crypt && !takion->gkcrypt_remote) {
        postpone(takion, buf, size);
        return;
    }
    const bool video = packet_type(buf) == VELNOR_TAKION_PACKET_TYPE_VIDEO;
    // Disabled video is recognised by the type byte and dropped before parsing. Audio has to be
    // parsed first, because haptics share its path and stay enabled when audio is disabled.
    if (video && (takion->disabled_media & VELNOR_TAKION_DISABLED_VIDEO)) {
        pool_put(takion, buf);
        return;
    }
    PoolEntry *e = entry_of(buf);
    e->size = size;
    const VelnorErrorCode err = takion->av_packet_parse(&e->av, &takion->key_state, buf, size);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_BUFFER_TOO_SMALL)
            velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR, "Takion received AV packet that was too small");
        else
            velnor_log_limited(log, &takion->reject_log, VELNOR_LOG_ERROR, "Takion failed to parse AV packet: %s",
                               velnor_error_string(err));
        pool_put(takion, buf);
        return;
    }
    // Audio and haptics bypass the reorder queue and are delivered in order of arrival.
    if (!e->av.is_video) {
        if ((takion->disabled_media & VELNOR_TAKION_DISABLED_AUDIO) && !e->av.is_haptics) {
            pool_put(takion, buf);
            return;
        }
        deliver_av(takion, e);
        return;
    }

    if (!takion->av_queue_initialized) {
        // Starts the queue at the first unit of the frame, so that units arriving after this one
        // but numbered before it still fit. The cast keeps the result within 16 bits: index 2 with
        // unit 5 gives 65533.
        const VelnorSeqNum begin = uint16_t(e->av.packet_index - e->av.unit_index);
        // Without a queue the packet is delivered unordered rather than lost, and the next video
        // packet tries the set-up again.
        if (velnor_reorder_queue_init_16(&takion->av_queue, kAvQueueSizeExp, begin) != VELNOR_ERR_SUCCESS) {
            deliver_av(takion, e);
            return;
        }
        velnor_reorder_queue_set_drop_strategy(&takion->av_queue, VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
        velnor_reorder_queue_set_drop_cb(&takion->av_queue, av_drop_cb, takion);
        takion->av_queue_initialized = true;
    }
    // The queue owns e from here on. The flush delivers it at once if it is next in order;
    // otherwise it starts or checks the gap timer.
    velnor_reorder_queue_push(&takion->av_queue, e->av.packet_index, e);
    velnor_takion_av_queue_flush_with_timeout(takion);
}
}  // namespace

// Buffers in a few chunks (small allocations that allocators keep for reuse), touched only
// when used, so a fresh association costs little.
struct VelnorTakionPacketPool {
    // Entry i lives at chunks[i / 16][i % 16]. free_list is a stack whose first free_count
    // elements are the free indexes, and in_use marks the entries that have been handed out.
    PoolEntry *chunks[kPoolChunks];
    uint16_t free_list[kPoolSize];
    bool in_use[kPoolSize];
    size_t free_count;
};

namespace velnor_takion_detail {

VelnorErrorCode pool_create(VelnorTakion *takion) {
    auto *pool = static_cast<VelnorTakionPacketPool *>(calloc(1, sizeof(VelnorTakionPacketPool)));
    if (!pool) return VELNOR_ERR_MEMORY;
    for (size_t c = 0; c < kPoolChunks; c++) {
        void *chunk = velnor_aligned_alloc(alignof(PoolEntry), sizeof(PoolEntry) * kChunkEntries);
        pool->chunks[c] = static_cast<PoolEntry *>(chunk);
        if (!pool->chunks[c]) {
            // calloc left the pointers of the chunks not yet allocated null, so pool_destroy can
            // take down a half-built pool.
            takion->pool = pool;
            pool_destroy(takion);
            return VELNOR_ERR_MEMORY;
        }
    }
    // Filled backwards so that index 0 is on top of the stack: the first gets return 0, 1, 2 and
    // so on. Together with last-in, first-out reuse this keeps light traffic within the first
    // chunk.
    for (size_t i = 0; i < kPoolSize; i++) pool->free_list[i] = uint16_t(kPoolSize - 1 - i);
    pool->free_count = kPoolSize;
    takion->pool = pool;
    return VELNOR_ERR_SUCCESS;
}

// pool_put expects a pool, so buffers still in the queues have to be released before this runs.
void pool_destroy(VelnorTakion *takion) {
    VelnorTakionPacketPool *pool = takion->pool;
    if (!pool) return;
    for (PoolEntry *chunk : pool->chunks) velnor_aligned_free(chunk);
    free(pool);
    takion->pool = nullptr;
}

void pool_put(VelnorTakion *takion, uint8_t *buf) {
    VelnorTakionPacketPool *pool = takion->pool;
    const PoolEntry *e = entry_of(buf);
    for (size_t c = 0; c < kPoolChunks; c++) {
        const size_t offset = size_t(e - pool->chunks[c]);
        if (offset >= kChunkEntries) continue;
        // The reverse of the split in velnor_takion_packet_buf_get: offset 3 in chunk 2 is index 2
        // * 16 + 3 = 35.
        const size_t index = c * kChunkEntries + offset;
        // A second push of the same index would let two datagrams share one buffer and could run
        // free_list past its end.
        if (!pool->in_use[index]) return;  // given back twice
        pool->in_use[index] = false;
        pool->free_list[pool->free_count++] = uint16_t(index);
        return;
    }
}

VelnorErrorCode association_begin(VelnorTakion *takion, bool offline) {
    // The peer's tag doubles as the first sequence number expected from it, so the queue begins
    // there.
    VelnorErrorCode err = velnor_reorder_queue_init_32(&takion->data_queue, kDataQueueSizeExp, takion->tag_remote);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_reorder_queue_set_drop_cb(&takion->data_queue, data_drop_cb, takion);
    err = offline ? velnor_takion_send_buffer_init_passive(&takion->send_buffer, takion, VELNOR_TAKION_SEND_BUFFER_SIZE)
                  : velnor_takion_send_buffer_init(&takion->send_buffer, takion, VELNOR_TAKION_SEND_BUFFER_SIZE);
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_reorder_queue_fini(&takion->data_queue);
        return err;
    }
    velnor_mutex_lock(&takion->connected_mutex);
    // Set last and under the mutex, so that a sender who sees it true finds the send buffer ready.
    takion->connected = true;
    velnor_mutex_unlock(&takion->connected_mutex);
    return VELNOR_ERR_SUCCESS;
}

void association_end(VelnorTakion *takion) {
    // Senders push under connected_mutex only while connected: the buffer cannot go away
    // under a push.
    velnor_mutex_lock(&takion->connected_mutex);
    // The old value decides whether there is anything to release, which makes a second call, or
    // one without a successful association_begin, harmless.
    const bool was_connected = takion->connected;
    takion->connected = false;
    if (was_connected) velnor_takion_send_buffer_fini(&takion->send_buffer);
    velnor_mutex_unlock(&takion->connected_mutex);
    if (!was_connected) return;
    if (takion->av_queue_initialized) velnor_reorder_queue_fini(&takion->av_queue);
    takion->av_queue_initialized = false;
    velnor_reorder_queue_fini(&takion->data_queue);
}

void crypt_housekeeping(VelnorTakion *takion) {
    if (!takion->gkcrypt_remote) return;
    // Held DATA comes first: the packets flushed below have their GMAC fields cleared by their own
    // check, and the one-time pass must be over by then.
    recheck_held_data(takion);
    if (takion->postponed_packets_count > 0) {
        const size_t count = takion->postponed_packets_count;
        VELNOR_LOGI(takion->log, "Takion flushing %llu postpone packet(s)", (unsigned long long)count);
        // Emptied before the loop, so the list no longer claims buffers whose ownership
        // velnor_takion_handle_packet takes over.
        takion->postponed_packets_count = 0;
        for (size_t i = 0; i < count; i++) {
            const VelnorTakionPostponedPacket p = takion->postponed_packets[i];
            velnor_takion_handle_packet(takion, p.buf, p.size);
        }
        free(takion->postponed_packets);
        takion->postponed_packets = nullptr;
        takion->postponed_packets_size = 0;
    }
}

uint64_t av_gap_wait_us(VelnorTakion *takion) {
    // A start of 0 means that no gap is being timed. Otherwise, with a start of 1,000,000 and a
    // time of 1,010,000, the result is 6000; after the due time it is 0 rather than a wrapped
    // difference.
    if (!takion->av_queue_initialized || takion->av_queue_timeout_start == 0) return UINT64_MAX;
    const uint64_t due = takion->av_queue_timeout_start + kAvGapTimeoutUs;
    const uint64_t now = velnor_time_now_monotonic_us();
    return now >= due ? 0 : due - now;
}

}  // namespace velnor_takion_detail

// Returns null when there is no pool or no free buffer. The caller owns the result until it passes
// it to velnor_takion_handle_packet; its bytes are not cleared and may hold an earlier datagram.
uint8_t *velnor_takion_packet_buf_get(VelnorTakion *takion) {
    VelnorTakionPacketPool *pool = takion->pool;
    if (!pool || pool->free_count == 0) return nullptr;
    const uint16_t index = pool->free_list[--pool->free_count];
    pool->in_use[index] = true;
    PoolEntry *e = &pool->chunks[index / kChunkEntries][index % kChunkEntries];
    e->size = 0;
    return e->data;
}

void velnor_takion_handle_packet(VelnorTakion *takion, uint8_t *buf, size_t size) {
    // Takes ownership of buf on every path. An empty datagram has no type byte to read, so it is
    // turned away first.
    if (size == 0) {
        pool_put(takion, buf);
        return;
    }
    entry_of(buf)->size = size;
    // Until the keys arrive packets pass unchecked: DATA is rechecked by recheck_held_data if it
    // is still queued when they do, and media are postponed if encryption is in use.
    if (takion->gkcrypt_remote && check_mac(takion, buf, size) != VELNOR_ERR_SUCCESS) {
        pool_put(takion, buf);
        return;
    }
    // Stored after the MAC check, so a rejected packet does not count as a sign of life. Relaxed
    // order is enough for a lone timestamp that publishes no other data.
    __atomic_store_n(&takion->last_valid_recv_us, velnor_time_now_monotonic_us(), __ATOMIC_RELAXED);
    const uint8_t type = packet_type(buf);
    switch (type) {
        case VELNOR_TAKION_PACKET_TYPE_CONTROL: handle_control(takion, buf, size); return;
        case VELNOR_TAKION_PACKET_TYPE_VIDEO:
        case VELNOR_TAKION_PACKET_TYPE_AUDIO: handle_av(takion, buf, size); return;
        default:
            if (velnor_log_limited(takion->log, &takion->reject_log, VELNOR_LOG_WARNING,
                                   "Takion packet with unknown type %#x received", type))
                velnor_log_hexdump(takion->log, VELNOR_LOG_VERBOSE, buf, size);
            pool_put(takion, buf);
            return;
    }
}

void velnor_takion_av_queue_flush_with_timeout(VelnorTakion *takion) {
    if (!takion->av_queue_initialized) return;
    VelnorReorderQueue *queue = &takion->av_queue;
    for (;;) {
        // Any delivery means the old gap is gone, so its timer stops; a further gap gets its full
        // 16 ms.
        if (av_queue_deliver(takion)) takion->av_queue_timeout_start = 0;
        if (velnor_reorder_queue_count(queue) == 0) return;
        const uint64_t now = velnor_time_now_monotonic_us();
        // The first look at a gap just notes the time and the position; a later call decides
        // whether to skip it.
        if (takion->av_queue_timeout_start == 0 || queue->seq_lt(queue->begin, takion->av_queue_last_begin)) {
            takion->av_queue_timeout_start = now;
            takion->av_queue_last_begin = queue->begin;
            return;
        }
        if (now - takion->av_queue_timeout_start <= kAvGapTimeoutUs) return;

        // Counts the empty slots in front of the oldest packet that did arrive.
        VelnorSeqNum first = 0, first_seq = 0;
        while (first < velnor_reorder_queue_count(queue) &&
               !velnor_reorder_queue_peek(queue, first, &first_seq, nullptr))
            first++;
        VELNOR_LOGD(takion->log, "Takion AV reorder timeout: skipping %llu missing packet(s) before %#llx",
                    (unsigned long long)first, (unsigned long long)first_seq);
        // With begin 10, count 4 and just 12 and 13 present, first is 2: begin becomes 12 and
        // count 2, so the end of the window stays at 14. The skipped slots hold no buffers, so
        // there is nothing to give back, and the next turn of the loop delivers 12 and 13.
        queue->begin = queue->seq_add(queue->begin, first);
        queue->count -= first;
        takion->av_queue_timeout_start = 0;
    }
}
