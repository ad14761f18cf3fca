// The stream's codec and the one sequence-parameter-set value the slice parse needs.
// Owned by the video receiver: init on the session thread before any packet, header on
// the receive thread at every profile switch. No lock.
#pragma once

#include <cstdint>

#include "velnor/codec.h"
#include "velnor/log.h"

struct VelnorBitstream {
    VelnorLog *log;
    VelnorCodec codec;  // 0 selects H.264, every other value H.265
    union {
        struct {
            uint32_t log2_max_frame_num_minus4;
        } h264;
        struct {
            uint32_t log2_max_pic_order_cnt_lsb_minus4;
        } h265;
    } sps;
};

void velnor_bitstream_init(VelnorBitstream *bitstream, VelnorLog *log, VelnorCodec codec);
// Parses the codec header (parameter sets in Annex B form). True when the sequence
// parameter set was found and its value is in range; sps holds 0 when the parse stopped
// before that value.
bool velnor_bitstream_header(VelnorBitstream *bitstream, const uint8_t *data, uint32_t size);
