// Counters of received and lost media: per-frame video unit counts and audio packet
// numbers for the congestion reports, and frame/byte totals for the measured bitrate.
#pragma once

#include "velnor/common.h"
#include "velnor/thread.h"

// Frames and bytes handed out by the frame processor. Receive thread only.
struct VelnorStreamStats {
    uint64_t frames;
    uint64_t bytes;
};

void velnor_stream_stats_reset(VelnorStreamStats *stats);
// Bits per second over the counted frames at the given frame rate; 0 before the first frame.
uint64_t velnor_stream_stats_bitrate(const VelnorStreamStats *stats, uint64_t fps);

// Shared by the receive thread (writes) and the congestion thread (reads and resets);
// every call takes the mutex.
struct VelnorPacketStats {
    VelnorMutex mutex;
    uint64_t gen_received;  // video units, summed per frame
    uint64_t gen_lost;
    uint16_t seq_min;  // audio packet numbers: oldest of the window
    uint16_t seq_max;  //   and newest seen
    uint64_t seq_received;
};

VelnorErrorCode velnor_packet_stats_init(VelnorPacketStats *stats);
void velnor_packet_stats_fini(VelnorPacketStats *stats);
// Receive thread: the unit counts of one finished frame.
void velnor_packet_stats_push_generation(VelnorPacketStats *stats, uint64_t received, uint64_t lost);
// Receive thread: one audio packet number.
void velnor_packet_stats_push_seq(VelnorPacketStats *stats, uint16_t seq_num);
// Congestion thread: received and lost since the last reset; reset starts a new window.
void velnor_packet_stats_get(VelnorPacketStats *stats, bool reset, uint64_t *received_out, uint64_t *lost_out);
