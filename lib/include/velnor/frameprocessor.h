// Collects the units of one video frame into fixed-stride slots, repairs lost source units
// from the FEC units and hands back the frame's bytes in one piece. Receive thread only.
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/packetstats.h"
#include "velnor/takion_avpacket.h"

// At most this many unit slots (source + FEC) in one frame.
constexpr unsigned VELNOR_FRAME_PROCESSOR_UNIT_SLOTS_MAX = 512;
// A padded unit never exceeds this; a packet that claims more is refused.
constexpr size_t VELNOR_FRAME_PROCESSOR_UNIT_SIZE_MAX = 0x4000;

// The fields of one media packet that the frame processor reads.
struct VelnorFrameUnit {
    uint16_t unit_index;
    uint16_t units_in_frame_total;
    uint16_t units_in_frame_fec;
    bool is_video;
    const uint8_t *data;
    size_t data_size;
};

inline VelnorFrameUnit velnor_frame_unit_of(const VelnorTakionAVPacket *packet) {
    return VelnorFrameUnit{packet->unit_index, packet->units_in_frame_total, packet->units_in_frame_fec,
                           packet->is_video,   packet->data,               packet->data_size};
}

struct VelnorFrameProcessor {
    VelnorLog *log;
    uint8_t *frame_buf;  // frame_buf_size + 64 bytes
    size_t frame_buf_size;
    size_t buf_size_per_unit;    // one padded unit
    size_t buf_stride_per_unit;  // rounded up to 16
    uint32_t units_source_expected;  // k
    uint32_t units_fec_expected;     // m (at least 1: a frame without FEC units still has a slot)
    uint32_t units_source_received;
    uint32_t units_fec_received;
    size_t *unit_slots;  // received size per slot, 0 = missing
    size_t unit_slots_size;
    bool flushed;
    VelnorStreamStats stream_stats;
    uint32_t units_in_frame_total;  // units really sent (k + FEC units), for the loss count
    unsigned erasures[VELNOR_FRAME_PROCESSOR_UNIT_SLOTS_MAX];
};

enum VelnorFrameProcessorFlushResult {
    VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS = 0,
    VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS = 1,
    VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED = 2,
    VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED = 3,
};

VelnorErrorCode velnor_frame_processor_init(VelnorFrameProcessor *fp, VelnorLog *log);
void velnor_frame_processor_fini(VelnorFrameProcessor *fp);

// Prepares for a new frame from its first received unit.
VelnorErrorCode velnor_frame_processor_alloc_frame_unit(VelnorFrameProcessor *fp, const VelnorFrameUnit *unit);
// Stores one unit of the current frame.
VelnorErrorCode velnor_frame_processor_put_frame_unit(VelnorFrameProcessor *fp, const VelnorFrameUnit *unit);

// The same two from a parsed media packet.
VelnorErrorCode velnor_frame_processor_alloc_frame(VelnorFrameProcessor *fp, const VelnorTakionAVPacket *packet);
VelnorErrorCode velnor_frame_processor_put_unit(VelnorFrameProcessor *fp, const VelnorTakionAVPacket *packet);

// Adds this frame's received and lost units to the shared statistics.
void velnor_frame_processor_report_packet_stats(VelnorFrameProcessor *fp, VelnorPacketStats *packet_stats);

// Completes the frame. The bytes stay in frame_buf until the next alloc_frame.
VelnorFrameProcessorFlushResult velnor_frame_processor_flush(VelnorFrameProcessor *fp, uint8_t **frame_out,
                                                             size_t *frame_size_out);

inline bool velnor_frame_processor_flush_possible(const VelnorFrameProcessor *fp) {
    return fp->units_source_received + fp->units_fec_received >= fp->units_source_expected;
}
