// Audio receiver: unit split, redundancy, jitter buffer and concealment; haptics pass-through.
#include "velnor/audioreceiver.h"

#include <cstring>

namespace {
// Splits each audio packet into units, numbers them with 16-bit frame indices that wrap, and hands
// them to a sink. Audio units go through a small slot buffer that reorders them, drops late and
// duplicate ones and fills gaps with empty deliveries; haptics units skip the buffer and only have
// to be newer than the last one passed. Slots and indices are shared state under the receiver's
// mutex, which is released around sink calls. A new stream header resets everything, so playback
// buffers up again.
constexpr uint16_t kHalfRing = 0x8000;
constexpr uint16_t kStartupEndIndex = 32768;  // frame indices above this end the start-up phase
// Playback waits for this many buffered frames, so packets that arrive out of order at the start
// can still be sorted before the first delivery.
constexpr size_t kPlaybackStartFrames = 3;

// True when b lies 1 to 32767 steps ahead of a on the 16-bit ring. The unsigned subtraction
// handles the wrap: b = 2, a = 65535 gives 3, so 2 is newer.
inline bool newer(uint16_t b, uint16_t a) {
    const uint16_t d = uint16_t(b - a);
    return d >= 1 && d < kHalfRing;
}
// The mirror of newer: b = 65535, a = 2 gives 65533, so 65535 is older. At a distance of exactly
// 0x8000 neither function says true.
inline bool older(uint16_t b, uint16_t a) { return uint16_t(b - a) > kHalfRing; }

// On false the mutex is not held, so the caller must skip both its work and the unlock.
bool lock(VelnorAudioReceiver *r) {
    const VelnorErrorCode err = velnor_mutex_lock(&r->mutex);
    if (err == VELNOR_ERR_SUCCESS) return true;
    VELNOR_LOGE(r->log, "Failed to lock audio receiver mutex: %s", velnor_error_string(err));
    return false;
}

void unlock(VelnorAudioReceiver *r) {
    const VelnorErrorCode err = velnor_mutex_unlock(&r->mutex);
    if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(r->log, "Failed to unlock audio receiver mutex: %s", velnor_error_string(err));
}

void clear_slots(VelnorAudioReceiver *r) {
    for (VelnorAudioSlot &slot : r->slots) {
        slot.used = false;
        slot.buf_size = 0;
    }
    r->slots_count = 0;
}

// Caller holds the mutex. Slots are in no particular order, so the used flag and the index are
// both compared; a freed slot keeps its old index.
int find_slot(VelnorAudioReceiver *r, uint16_t frame) {
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS; i++)
        if (r->slots[i].used && r->slots[i].frame_index == frame) return int(i);
    return -1;
}

void deliver(const VelnorAudioSink *sink, uint8_t *buf, size_t size) {
    if (sink && sink->frame_cb) sink->frame_cb(buf, size, sink->user);
}

// Stores one audio unit and passes on every frame that is due. Takes and releases the mutex
// itself; sink calls run unlocked.
void jitter_push(VelnorAudioReceiver *r, uint16_t g, const uint8_t *unit, size_t size) {
    if (!lock(r)) return;
    // Playback has already passed this index. Before playback starts there is no next index, so
    // nothing counts as late.
    if (r->frame_index_next_valid && older(g, r->frame_index_next)) {
        VELNOR_LOGV(r->log, "Dropping late audio frame %u", unsigned(g));
        unlock(r);
        return;
    }
    if (find_slot(r, g) >= 0) {
        VELNOR_LOGV(r->log, "Dropping duplicate audio frame %u", unsigned(g));
        unlock(r);
        return;
    }
    int free_slot = -1;
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS && free_slot < 0; i++)
        if (!r->slots[i].used) free_slot = int(i);
    if (free_slot < 0) {
        // Every slot is in use here, so the search finds one. The frame furthest from being played
        // loses: the incoming one if it is newest, otherwise the newest buffered one, whose slot
        // is reused.
        const int newest = velnor_audio_receiver_find_newest_audio_slot(r);
        if (g == r->slots[newest].frame_index || newer(g, r->slots[newest].frame_index)) {
            VELNOR_LOGV(r->log, "Audio buffer full, dropping frame %u", unsigned(g));
            unlock(r);
            return;
        }
        r->slots[newest].used = false;
        r->slots_count--;
        free_slot = newest;
    }
    VelnorAudioSlot &slot = r->slots[free_slot];
    memcpy(slot.buf, unit, size);
    slot.buf_size = size;
    slot.frame_index = g;
    slot.used = true;
    r->slots_count++;

    // A local copy, because another thread may refill the slot once the mutex is released for the
    // sink call.
    uint8_t frame[VELNOR_AUDIO_UNIT_SIZE_MAX];
    // Each pass delivers one frame, conceals one, or stops. Nothing is remembered across the
    // unlocked sink call except what the receiver holds, so a reset by stream_info in between is
    // picked up on the next pass.
    for (;;) {
        if (!r->playback_started) {
            if (r->slots_count < kPlaybackStartFrames) break;
            // Playback starts at the oldest buffered frame, not at the first to arrive: 7, 5, 6
            // start at 5.
            r->frame_index_next = r->slots[velnor_audio_receiver_find_oldest_audio_slot(r)].frame_index;
            r->frame_index_next_valid = true;
            r->playback_started = true;
        }
        const int idx = find_slot(r, r->frame_index_next);
        if (idx >= 0) {
            VelnorAudioSlot &s = r->slots[idx];
            const size_t frame_size = s.buf_size;
            memcpy(frame, s.buf, frame_size);
            s.used = false;
            r->slots_count--;
            r->frame_index_prev = r->frame_index_next;
            // The index moves on before the unlock, so this frame counts as late if it arrives
            // again during the sink call. The uint16_t wraps from 65535 to 0 by itself.
            r->frame_index_next++;
            unlock(r);
            deliver(r->host.audio_sink, frame, frame_size);
            if (!lock(r)) return;
            continue;
        }
        if (r->slots_count == 0) break;
        const uint16_t oldest = r->slots[velnor_audio_receiver_find_oldest_audio_slot(r)].frame_index;
        // The next frame is missing but a newer one is buffered, so it is given up at once. With
        // next = 5 and only 7 buffered, 5 and 6 are concealed one per pass, cap permitting, and
        // then 7 is delivered.
        if (!newer(oldest, r->frame_index_next)) break;
        const uint16_t gap = uint16_t(oldest - r->frame_index_next);
        if (gap > VELNOR_AUDIO_CONCEAL_MAX) {
            // A long jump: conceal only the last few frames before the buffered ones.
            VELNOR_LOGW(r->log, "Audio receiver skipping %u lost frames", unsigned(gap - VELNOR_AUDIO_CONCEAL_MAX));
            r->frame_index_next = uint16_t(oldest - VELNOR_AUDIO_CONCEAL_MAX);
        }
        r->frame_index_prev = r->frame_index_next;
        r->frame_index_next++;
        unlock(r);
        // A null buffer of size 0 tells the sink that one frame is missing.
        deliver(r->host.audio_sink, nullptr, 0);
        if (!lock(r)) return;
    }
    unlock(r);
}
}  // namespace

VelnorErrorCode velnor_audio_receiver_init(VelnorAudioReceiver *receiver, const VelnorAudioReceiverHost *host,
                                           VelnorPacketStats *packet_stats) {
    // The host is copied, but its sinks are reached through pointers, so they must outlive the
    // receiver.
    receiver->host = *host;
    receiver->log = host->log;
    receiver->frame_index_prev = 0;
    receiver->frame_index_next = 0;
    receiver->frame_index_next_valid = false;
    receiver->playback_started = false;
    receiver->frame_index_startup = true;
    receiver->packet_stats = packet_stats;
    clear_slots(receiver);
    // The mutex is not recursive: a function that takes it itself, such as jitter_push, must not
    // be called with it held.
    return velnor_mutex_init(&receiver->mutex, false);
}

void velnor_audio_receiver_fini(VelnorAudioReceiver *receiver) {
    clear_slots(receiver);
    velnor_mutex_fini(&receiver->mutex);
}

void velnor_audio_receiver_stream_info(VelnorAudioReceiver *receiver, VelnorAudioHeader *header) {
    VelnorAudioReceiver *r = receiver;
    if (!lock(r)) return;
    VELNOR_LOGI(r->log, "Audio Header:");
    VELNOR_LOGI(r->log, "  channels = %d", int(header->channels));
    VELNOR_LOGI(r->log, "  bits = %d", int(header->bits));
    VELNOR_LOGI(r->log, "  rate = %d", int(header->rate));
    VELNOR_LOGI(r->log, "  frame size = %d", int(header->frame_size));
    VELNOR_LOGI(r->log, "  unknown = %d", int(header->unknown));
    // Indices and buffered frames of the previous stream mean nothing under the new header, so the
    // state goes back to that of init.
    r->frame_index_prev = 0;
    r->frame_index_next = 0;
    r->frame_index_next_valid = false;
    r->playback_started = false;
    r->frame_index_startup = true;
    clear_slots(r);
    const VelnorAudioSink *sink = r->host.audio_sink;
    unlock(r);
    // Outside the receiver's mutex: the sink rebuilds its decoder under its own lock.
    if (sink && sink->header_cb) sink->header_cb(header, sink->user);
}

void velnor_audio_receiver_units(VelnorAudioReceiver *receiver, const VelnorAudioUnits *units) {
    VelnorAudioReceiver *r = receiver;
    if (units->codec != VELNOR_AUDIO_CODEC_OPUS) {
        VELNOR_LOGE(r->log, "Received Audio Packet with unknown Codec");
        return;
    }
    // Needed on its own: a packet with zero units and zero bytes would pass both size checks
    // below.
    if (units->data_size == 0) {
        VELNOR_LOGE(r->log, "Audio AV Packet is empty");
        return;
    }
    // The low nibble counts new frames, the next one the copies, and the rest is the unit size.
    // 0x2812 means 2 new frames, 1 copy and 40 bytes each, so the total must be 3 units and 120
    // bytes.
    const unsigned n = units->fec_word & 0xf;
    const unsigned red = (units->fec_word >> 4) & 0xf;
    const size_t s = units->fec_word >> 8;
    if (units->units_in_frame_total != n + red) {
        VELNOR_LOGE(r->log, "Source Units + FEC Units != Total Units in Audio AV Packet");
        return;
    }
    if (units->data_size != (n + red) * s) {
        VELNOR_LOGE(r->log, "Audio AV Packet size mismatch %#llx vs %#llx", (unsigned long long)units->data_size,
                    (unsigned long long)((n + red) * s));
        return;
    }
    const uint16_t f = units->frame_index;
    // Past this point an index near 0 means the ring has wrapped, so copies numbered just below it
    // are real frames again.
    if (f > kStartupEndIndex) {
        if (lock(r)) {
            r->frame_index_startup = false;
            unlock(r);
        }
    }
    // The copies of earlier frames (units n..n+r-1) are taken before the new frames: stored
    // after them, a copy would come too late, since a newer buffered frame proves the
    // older one lost at once and it would be concealed although its data came along.
    for (unsigned k = 0; k < n + red; k++) {
        // With n = 2 and red = 1 the units are visited as 2, 0, 1; for f = 10 that gives frames 9,
        // 10, 11.
        const unsigned i = k < red ? n + k : k - red;
        const uint8_t *unit = units->data + size_t(i) * s;
        uint16_t g;
        if (i < n) {
            g = uint16_t(f + i);
        } else {
            const unsigned l = i - n;
            bool startup = false;
            if (lock(r)) {
                startup = r->frame_index_startup;
                unlock(r);
            }
            // In start-up a copy that would lie before frame 1 is not a frame at all.
            if (startup && unsigned(f) + l < red + 1) continue;
            g = uint16_t(f + l - red);
        }
        if (units->is_haptics) {
            bool pass = false;
            if (lock(r)) {
                // Haptics are never held back or concealed; a unit passes only if it moves the
                // index forward, which also drops copies of frames already passed.
                if (newer(g, r->frame_index_prev)) {
                    r->frame_index_prev = g;
                    pass = true;
                }
                unlock(r);
            }
            if (pass) deliver(r->host.haptics_sink, const_cast<uint8_t *>(unit), s);
        } else {
            jitter_push(r, g, unit, s);
        }
    }
    // Counted once per accepted packet, by its first new frame, not once per unit.
    if (r->packet_stats) velnor_packet_stats_push_seq(r->packet_stats, f);
}

void velnor_audio_receiver_av_packet(VelnorAudioReceiver *receiver, const VelnorTakionAVPacket *packet) {
    const VelnorAudioUnits units{packet->frame_index,          packet->codec,              packet->is_haptics,
                                 packet->units_in_frame_total, packet->units_in_frame_fec, packet->data,
                                 packet->data_size};
    velnor_audio_receiver_units(receiver, &units);
}

// Caller holds the mutex. Returns -1 when no slot is used. The comparison follows the ring, so of
// 65534 and 1 the oldest is 65534.
int velnor_audio_receiver_find_oldest_audio_slot(VelnorAudioReceiver *receiver) {
    int best = -1;
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS; i++) {
        const VelnorAudioSlot &s = receiver->slots[i];
        if (!s.used) continue;
        if (best < 0 || older(s.frame_index, receiver->slots[best].frame_index)) best = int(i);
    }
    return best;
}

int velnor_audio_receiver_find_newest_audio_slot(VelnorAudioReceiver *receiver) {
    int best = -1;
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS; i++) {
        const VelnorAudioSlot &s = receiver->slots[i];
        if (!s.used) continue;
        if (best < 0 || newer(s.frame_index, receiver->slots[best].frame_index)) best = int(i);
    }
    return best;
}
