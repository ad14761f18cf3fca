// Packet and stream statistics.
#include "velnor/packetstats.h"

#include <algorithm>

namespace {
// A 16-bit number is newer than another when it lies less than half the ring ahead.
constexpr uint16_t kSeqHalf = 0x8000;
}  // namespace

void velnor_stream_stats_reset(VelnorStreamStats *stats) {
    stats->frames = 0;
    stats->bytes = 0;
}

// Average bits per frame times the frame rate, multiplied before dividing to keep precision.
// 150000 bytes in 30 frames at 60 fps give 2400000 bits per second.
uint64_t velnor_stream_stats_bitrate(const VelnorStreamStats *stats, uint64_t fps) {
    if (stats->frames == 0) return 0;
    return stats->bytes * 8 * fps / stats->frames;
}

VelnorErrorCode velnor_packet_stats_init(VelnorPacketStats *stats) {
    stats->gen_received = 0;
    stats->gen_lost = 0;
    stats->seq_min = 0;
    stats->seq_max = 0;
    stats->seq_received = 0;
    return velnor_mutex_init(&stats->mutex, false);
}

void velnor_packet_stats_fini(VelnorPacketStats *stats) { velnor_mutex_fini(&stats->mutex); }

void velnor_packet_stats_push_generation(VelnorPacketStats *stats, uint64_t received, uint64_t lost) {
    velnor_mutex_lock(&stats->mutex);
    stats->gen_received += received;
    stats->gen_lost += lost;
    velnor_mutex_unlock(&stats->mutex);
}

void velnor_packet_stats_push_seq(VelnorPacketStats *stats, uint16_t seq_num) {
    velnor_mutex_lock(&stats->mutex);
    stats->seq_received += 1;
    // The distance is taken modulo 65536: from 65535 to 2 it is 3, so the maximum moves on across
    // the wrap. From 10 back to 8 it is 65534, so the late packet is counted but the maximum
    // stays.
    const uint16_t ahead = uint16_t(seq_num - stats->seq_max);
    if (ahead >= 1 && ahead < kSeqHalf) stats->seq_max = seq_num;
    velnor_mutex_unlock(&stats->mutex);
}

void velnor_packet_stats_get(VelnorPacketStats *stats, bool reset, uint64_t *received_out, uint64_t *lost_out) {
    velnor_mutex_lock(&stats->mutex);
    // Numbers advanced from 100 to 110 with 8 packets received mean 2 lost. The min keeps
    // duplicates from driving the loss below zero: 12 received count as 0 lost.
    const uint64_t span = uint16_t(stats->seq_max - stats->seq_min);
    *received_out = stats->gen_received + stats->seq_received;
    *lost_out = stats->gen_lost + span - std::min(stats->seq_received, span);
    if (reset) {
        stats->gen_received = 0;
        stats->gen_lost = 0;
        stats->seq_received = 0;
        // The next interval is measured from the highest number seen so far, so packets already
        // accounted for are not counted again.
        stats->seq_min = stats->seq_max;
    }
    velnor_mutex_unlock(&stats->mutex);
}
