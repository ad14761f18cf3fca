// The first slice header of a frame: its type and reference, and (H.265) the in-place
// rewrite of its reference. Receive thread, inside the video receiver's flush.
#pragma once

#include <cstdint>

#include "velnor/bitstream.h"

enum VelnorBitstreamSliceType : uint32_t {
    VELNOR_BITSTREAM_SLICE_UNKNOWN = 0,
    VELNOR_BITSTREAM_SLICE_I = 1,
    VELNOR_BITSTREAM_SLICE_P = 2,
};

// reference_frame: distance to the reference minus one; 0xFF = none found.
constexpr uint32_t VELNOR_BITSTREAM_NO_REFERENCE = 0xFF;

struct VelnorBitstreamSlice {
    uint32_t slice_type;  // VelnorBitstreamSliceType
    uint32_t reference_frame;
};

bool velnor_bitstream_slice(VelnorBitstream *bitstream, const uint8_t *data, uint32_t size,
                            VelnorBitstreamSlice *slice);
// Makes entry reference_frame of the slice's negative list its first used reference, in
// place. The frame keeps its length and stays valid Annex B: a change that would need a
// new emulation-prevention byte (or break one) is undone and the call returns false.
bool velnor_bitstream_slice_set_reference_frame(VelnorBitstream *bitstream, uint8_t *data, uint32_t size,
                                                uint32_t reference_frame);
