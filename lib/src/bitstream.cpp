// Shallow H.264 and H.265 sequence-parameter-set parses: read up to the one value kept.
#include "velnor/bitstream.h"

#include "bitreader.h"

namespace {
constexpr uint32_t kH264NalSps = 7;
constexpr uint32_t kH265NalVps = 32;
constexpr uint32_t kH265NalSps = 33;
// The bound is exclusive: 12 passes the check and 13 fails, as does the UINT32_MAX that
// vl_rbsp_read_ue returns for a code with more than 31 leading zeros.
constexpr uint32_t kLog2MaxMinus4Limit = 13;  // the syntax allows 0..12
// The 88 profile bits plus the 8 level bits of the general layer, which are read without present
// flags, unlike those of the sub-layers.
constexpr unsigned kH265GeneralPtlBits = 96;
constexpr unsigned kH265SubLayerProfileBits = 88;
constexpr unsigned kH265SubLayerLevelBits = 8;
constexpr unsigned kH265MaxSubLayers = 8;

// Profiles whose SPS carries chroma format, bit depths and scaling matrices.
bool h264_high_profile(uint32_t profile_idc) {
    // A wrong answer here shifts every later field, because the extra fields stand between the SPS
    // id and log2_max_frame_num_minus4.
    switch (profile_idc) {
        case 44: case 83: case 86: case 100: case 110: case 118: case 122:
        case 128: case 134: case 135: case 138: case 139: case 244: return true;
        default: return false;
    }
}

// One vl_rbsp_read takes at most 32 bits, so longer fields go in pieces: 88 bits are read as 32,
// 32 and 24.
void skip_bits(vl_rbsp *rbsp, unsigned bits) {
    while (bits) {
        const unsigned n = bits > 32 ? 32 : bits;
        vl_rbsp_read(rbsp, n);
        bits -= n;
    }
}

// scaling_list() of H.264 clause 7.3.2.1.1.1: read to stay in step, values unused.
void h264_skip_scaling_list(vl_rbsp *rbsp, unsigned size) {
    int32_t last = 8, next = 8;
    for (unsigned j = 0; j < size; j++) {
        // Once next is 0 the list codes no more deltas and its remaining entries repeat last;
        // reading on would eat bits of the following field.
        if (next != 0) {
            const uint32_t ue = vl_rbsp_read_ue(rbsp);
            // se(v): k -> (-1)^(k+1) * ceil(k / 2)
            const int64_t delta = (ue & 1) ? int64_t(ue / 2) + 1 : -int64_t(ue / 2);
            // The % operator keeps the sign of a negative sum, so 256 is added before the second
            // %: last 8 and delta -10 give -2, then 254. The result stays in 0..255.
            next = int32_t(((last + delta) % 256 + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}

bool header_h264(VelnorBitstream *bs, const uint8_t *data, uint32_t size) {
    vl_bitreader reader;
    vl_bitreader_init(&reader, data, size);
    if (!skip_startcode(&reader)) {
        VELNOR_LOGW(bs->log, "parse_sps_h264: No startcode found");
        return false;
    }
    // No refill is needed, since skip_startcode tops up the window after the start code. A header
    // byte of 0x67 gives type 7.
    const uint32_t nal_type = vl_bitreader_read(&reader, 8) & 0x1f;
    if (nal_type != kH264NalSps) {
        VELNOR_LOGW(bs->log, "parse_sps_h264: Unexpected NAL unit type %u", nal_type);
        return false;
    }
    vl_rbsp rbsp;
    // This must follow the header read: the RBSP starts at the raw reader's byte position and
    // stops at the next start code, so fields are not read from a following NAL unit.
    vl_rbsp_init(&rbsp, &reader);
    const uint32_t profile_idc = vl_rbsp_read(&rbsp, 8);
    vl_rbsp_read(&rbsp, 8);  // constraint flags, reserved bits
    vl_rbsp_read(&rbsp, 8);  // level_idc
    vl_rbsp_read_ue(&rbsp);  // seq_parameter_set_id
    if (h264_high_profile(profile_idc)) {
        const uint32_t chroma_format_idc = vl_rbsp_read_ue(&rbsp);
        if (chroma_format_idc == 3) vl_rbsp_read(&rbsp, 1);  // separate_colour_plane_flag
        vl_rbsp_read_ue(&rbsp);                              // bit_depth_luma_minus8
        vl_rbsp_read_ue(&rbsp);                              // bit_depth_chroma_minus8
        vl_rbsp_read(&rbsp, 1);                              // qpprime_y_zero_transform_bypass_flag
        if (vl_rbsp_read(&rbsp, 1)) {                        // seq_scaling_matrix_present_flag
            // The lists are parsed so that log2_max_frame_num_minus4 is read from its place.
            const unsigned lists = chroma_format_idc != 3 ? 8 : 12;
            // Each list has its own present flag. The first six are 4x4 lists of 16 entries, the
            // others 8x8 lists of 64.
            for (unsigned i = 0; i < lists; i++)
                if (vl_rbsp_read(&rbsp, 1)) h264_skip_scaling_list(&rbsp, i < 6 ? 16 : 64);
        }
    }
    const uint32_t value = vl_rbsp_read_ue(&rbsp);
    // Stored before the range check, so after a false return the field may hold the rejected
    // value. The slice parse adds 4 to get the width of frame_num: a value of 4 means 8 bits.
    bs->sps.h264.log2_max_frame_num_minus4 = value;
    if (value < kLog2MaxMinus4Limit) return true;
    VELNOR_LOGW(bs->log, "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value %u", value);
    return false;
}

bool header_h265(VelnorBitstream *bs, const uint8_t *data, uint32_t size) {
    vl_bitreader reader;
    vl_bitreader_init(&reader, data, size);
    // Each pass looks at one NAL unit: an SPS ends the loop, a VPS is stepped over, and another
    // type fails the parse.
    for (;;) {
        if (!skip_startcode(&reader)) {
            VELNOR_LOGW(bs->log, "parse_sps_h265: No startcode found");
            return false;
        }
        // The type is the six bits below the top bit of the two-byte header: 0x4201 >> 9 is 33.
        const uint32_t nal_type = (vl_bitreader_read(&reader, 16) >> 9) & 0x3f;
        if (nal_type == kH265NalSps) break;
        if (nal_type != kH265NalVps) {
            VELNOR_LOGW(bs->log, "parse_sps_h265: Unexpected NAL unit type %u", nal_type);
            return false;
        }
        // A VPS can be longer than the start-code search window: go to the next start code.
        const uint8_t *at = vl_bitreader_byte_position(&reader);
        const uint8_t *end = data + size;
        // The search runs over the raw bytes for the same four-byte pattern that skip_startcode
        // accepts; the next + 4 bound keeps next[3] inside the buffer.
        const uint8_t *next = at;
        while (next + 4 <= end && !(next[0] == 0 && next[1] == 0 && next[2] == 0 && next[3] == 1)) next++;
        if (next + 4 > end) {
            VELNOR_LOGW(bs->log, "parse_sps_h265: No startcode found");
            return false;
        }
        // Restarting on the start code itself lets skip_startcode match it at offset 0, however
        // long the VPS was.
        vl_bitreader_init(&reader, next, uint32_t(end - next));
    }
    vl_rbsp rbsp;
    vl_rbsp_init(&rbsp, &reader);
    vl_rbsp_read(&rbsp, 4);  // sps_video_parameter_set_id
    const uint32_t max_sub_layers_minus1 = vl_rbsp_read(&rbsp, 3);
    vl_rbsp_read(&rbsp, 1);  // sps_temporal_id_nesting_flag

    // profile_tier_level(1, sps_max_sub_layers_minus1), skipped.
    skip_bits(&rbsp, kH265GeneralPtlBits);
    if (max_sub_layers_minus1 > 0) {
        // The flags of all sub-layers come before any sub-layer data, so they are kept for the
        // second loop. The count is a 3-bit field, so the index stays at 6 or below.
        bool profile_present[kH265MaxSubLayers] = {};
        bool level_present[kH265MaxSubLayers] = {};
        for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
            profile_present[i] = vl_rbsp_read(&rbsp, 1);
            level_present[i] = vl_rbsp_read(&rbsp, 1);
        }
        // The flag pairs are padded to eight: with max_sub_layers_minus1 at 2, two pairs are read
        // above and six here, 16 bits in all.
        for (unsigned i = max_sub_layers_minus1; i < kH265MaxSubLayers; i++) vl_rbsp_read(&rbsp, 2);
        for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
            if (profile_present[i]) skip_bits(&rbsp, kH265SubLayerProfileBits);
            if (level_present[i]) vl_rbsp_read(&rbsp, kH265SubLayerLevelBits);
        }
    }

    vl_rbsp_read_ue(&rbsp);  // sps_seq_parameter_set_id
    const uint32_t chroma_format_idc = vl_rbsp_read_ue(&rbsp);
    if (chroma_format_idc == 3) vl_rbsp_read(&rbsp, 1);  // separate_colour_plane_flag
    vl_rbsp_read_ue(&rbsp);                              // pic_width_in_luma_samples
    vl_rbsp_read_ue(&rbsp);                              // pic_height_in_luma_samples
    if (vl_rbsp_read(&rbsp, 1)) {                        // conformance_window_flag
        for (int i = 0; i < 4; i++) vl_rbsp_read_ue(&rbsp);
    }
    vl_rbsp_read_ue(&rbsp);  // bit_depth_luma_minus8
    vl_rbsp_read_ue(&rbsp);  // bit_depth_chroma_minus8
    const uint32_t value = vl_rbsp_read_ue(&rbsp);
    // This gives the slice parse and the reference rewrite the width of slice_pic_order_cnt_lsb,
    // again less 4 and stored before the check.
    bs->sps.h265.log2_max_pic_order_cnt_lsb_minus4 = value;
    if (value < kLog2MaxMinus4Limit) return true;
    VELNOR_LOGW(bs->log, "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value %u", value);
    return false;
}
}  // namespace

// Leaves sps untouched, so velnor_bitstream_header has to run before slice calls that take field
// widths from it. The log pointer is kept, not the log's contents.
void velnor_bitstream_init(VelnorBitstream *bitstream, VelnorLog *log, VelnorCodec codec) {
    bitstream->log = log;
    bitstream->codec = codec;
}

bool velnor_bitstream_header(VelnorBitstream *bitstream, const uint8_t *data, uint32_t size) {
    // Cleared first, so an H.264 parse that fails before reaching the field leaves 0 and not the
    // value of an earlier call.
    bitstream->sps.h264.log2_max_frame_num_minus4 = 0;
    // A codec other than H.264 is parsed as H.265.
    if (bitstream->codec == VELNOR_CODEC_H264) return header_h264(bitstream, data, size);
    return header_h265(bitstream, data, size);
}
