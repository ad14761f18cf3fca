// First-slice parse (H.264, H.265) and the in-place H.265 reference rewrite.
#include "velnor/bitstreamslice.h"

#include "bitreader.h"

namespace {
constexpr uint32_t kH264NalSlice = 1;
constexpr uint32_t kH264NalIdr = 5;
constexpr uint32_t kH265NalTrailR = 1;
constexpr uint32_t kH265NalIdrNLp = 20;
constexpr uint32_t kH265MaxNegativePics = 16;
// At most this many list-modification idc values are examined (two operations + the end).
constexpr unsigned kH264MaxModificationIdcs = 3;
// A field width taken from a bad parameter set is capped at one read.
constexpr uint32_t kMaxFieldBits = 32;
// Flag changes one rewrite may make: entries 0..15 of the negative list.
constexpr unsigned kMaxFlagEdits = kH265MaxNegativePics;

uint32_t h264_slice_type(uint32_t coded) {
    switch (coded) {
        case 0: case 5: return VELNOR_BITSTREAM_SLICE_P;
        case 2: case 7: return VELNOR_BITSTREAM_SLICE_I;
        default: return VELNOR_BITSTREAM_SLICE_UNKNOWN;
    }
}

uint32_t h265_slice_type(uint32_t coded) {
    switch (coded) {
        case 1: return VELNOR_BITSTREAM_SLICE_P;
        case 2: return VELNOR_BITSTREAM_SLICE_I;
        default: return VELNOR_BITSTREAM_SLICE_UNKNOWN;
    }
}

uint32_t field_bits(uint32_t minus4) { return minus4 + 4 > kMaxFieldBits ? kMaxFieldBits : minus4 + 4; }

bool parse_slice_h264(VelnorBitstream *bs, const uint8_t *data, uint32_t size, VelnorBitstreamSlice *slice) {
    vl_bitreader reader;
    vl_bitreader_init(&reader, data, size);
    if (!skip_startcode(&reader)) {
        VELNOR_LOGW(bs->log, "parse_slice_h264: No startcode found");
        return false;
    }
    const uint32_t nal_type = vl_bitreader_read(&reader, 8) & 0x1f;
    if (nal_type != kH264NalSlice && nal_type != kH264NalIdr) {
        VELNOR_LOGW(bs->log, "parse_slice_h264: Unexpected NAL unit type %u", nal_type);
        return false;
    }
    vl_rbsp rbsp;
    vl_rbsp_init(&rbsp, &reader);
    vl_rbsp_read_ue(&rbsp);  // first_mb_in_slice
    slice->slice_type = h264_slice_type(vl_rbsp_read_ue(&rbsp));
    // An I slice, IDR or not, has no reference list to read (its fields are not a P slice's).
    if (nal_type == kH264NalIdr || slice->slice_type == VELNOR_BITSTREAM_SLICE_I) return true;
    slice->reference_frame = 0;
    vl_rbsp_read_ue(&rbsp);                                                    // pic_parameter_set_id
    vl_rbsp_read(&rbsp, field_bits(bs->sps.h264.log2_max_frame_num_minus4));  // frame_num
    if (vl_rbsp_read(&rbsp, 1)) vl_rbsp_read_ue(&rbsp);  // num_ref_idx_active_override_flag
    if (!vl_rbsp_read(&rbsp, 1)) return true;            // ref_pic_list_modification_flag_l0
    for (unsigned i = 0; i < kH264MaxModificationIdcs; i++) {
        const uint32_t idc = vl_rbsp_read_ue(&rbsp);
        switch (idc) {
            case 0: slice->reference_frame = vl_rbsp_read_ue(&rbsp); break;  // the last one wins
            case 1:
            case 2: vl_rbsp_read_ue(&rbsp); break;
            case 3: return true;
            default: VELNOR_LOGW(bs->log, "parse_slice_h264: Failed to parse ref_pic_list_modification"); return false;
        }
    }
    vl_rbsp_read_ue(&rbsp);
    VELNOR_LOGW(bs->log, "parse_slice_h264: Failed to parse ref_pic_list_modification");
    return false;
}

// Start code and the two NAL header bytes; returns the nal_unit_type or -1.
int h265_open(VelnorBitstream *bs, vl_bitreader *reader, const uint8_t *data, uint32_t size, const char *who) {
    vl_bitreader_init(reader, data, size);
    if (!skip_startcode(reader)) {
        VELNOR_LOGW(bs->log, "%s: No startcode found", who);
        return -1;
    }
    return int((vl_bitreader_read(reader, 16) >> 9) & 0x3f);
}

bool parse_slice_h265(VelnorBitstream *bs, const uint8_t *data, uint32_t size, VelnorBitstreamSlice *slice) {
    vl_bitreader reader;
    const int nal_type = h265_open(bs, &reader, data, size, "parse_slice_h265");
    if (nal_type < 0) return false;
    if (uint32_t(nal_type) != kH265NalTrailR && uint32_t(nal_type) != kH265NalIdrNLp) {
        VELNOR_LOGW(bs->log, "parse_slice_h265: Unexpected NAL unit type %u", unsigned(nal_type));
        return false;
    }
    vl_rbsp rbsp;
    vl_rbsp_init(&rbsp, &reader);
    const uint32_t first_slice_segment_in_pic = vl_rbsp_read(&rbsp, 1);
    if (uint32_t(nal_type) == kH265NalIdrNLp) vl_rbsp_read(&rbsp, 1);  // no_output_of_prior_pics_flag
    vl_rbsp_read_ue(&rbsp);                                            // slice_pic_parameter_set_id
    if (!first_slice_segment_in_pic) vl_rbsp_read_ue(&rbsp);           // in place of slice_segment_address
    slice->slice_type = h265_slice_type(vl_rbsp_read_ue(&rbsp));
    if (uint32_t(nal_type) == kH265NalIdrNLp || slice->slice_type == VELNOR_BITSTREAM_SLICE_I) return true;
    slice->reference_frame = VELNOR_BITSTREAM_NO_REFERENCE;
    vl_rbsp_read(&rbsp, field_bits(bs->sps.h265.log2_max_pic_order_cnt_lsb_minus4));  // slice_pic_order_cnt_lsb
    if (vl_rbsp_read(&rbsp, 1)) {  // short_term_ref_pic_set_sps_flag
        VELNOR_LOGV(bs->log, "parse_slice_h265: No ref frame found");
        return true;
    }
    const uint32_t negative = vl_rbsp_read_ue(&rbsp);
    if (negative > kH265MaxNegativePics) {
        VELNOR_LOGW(bs->log, "parse_slice_h265: Unexpected num_negative_pics %u", negative);
        return false;
    }
    vl_rbsp_read_ue(&rbsp);  // num_positive_pics
    for (uint32_t i = 0; i < negative; i++) {
        vl_rbsp_read_ue(&rbsp);        // delta_poc_s0_minus1
        if (vl_rbsp_read(&rbsp, 1)) {  // used_by_curr_pic_s0_flag
            slice->reference_frame = i;
            return true;
        }
    }
    VELNOR_LOGV(bs->log, "parse_slice_h265: No ref frame found");
    return true;
}

// Flag bits changed by one rewrite, kept so that a change that breaks the byte stream can
// be undone.
struct FlagEdits {
    uint8_t *byte[kMaxFlagEdits];
    uint8_t old[kMaxFlagEdits];
    unsigned count = 0;

    void set(uint8_t *p, unsigned bit, bool value) {
        byte[count] = p;
        old[count] = *p;
        count++;
        const uint8_t mask = uint8_t(0x80u >> bit);
        *p = value ? uint8_t(*p | mask) : uint8_t(*p & ~mask);
    }
    void undo() {
        while (count) {
            count--;
            *byte[count] = old[count];
        }
    }
    uint8_t original(const uint8_t *p) const {
        for (unsigned i = count; i-- > 0;)
            if (byte[i] == p) return old[i];
        return *p;
    }
};

// After the edits the NAL unit must still hold its emulation-prevention bytes where they
// were, and no 00 00 00/01/02 (a false start code) or 00 00 03 xx with xx > 3 may appear
// next to a changed byte. Checked from the payload start to a few bytes past the last edit.
bool edits_keep_escaping(const FlagEdits &edits, const uint8_t *payload, const uint8_t *nal_end, uint32_t zeros_before) {
    if (edits.count == 0) return true;
    const uint8_t *first = edits.byte[0], *last = edits.byte[0];
    for (unsigned i = 1; i < edits.count; i++) {
        if (edits.byte[i] < first) first = edits.byte[i];
        if (edits.byte[i] > last) last = edits.byte[i];
    }
    const uint8_t *stop = nal_end - last > 4 ? last + 4 : nal_end;
    uint32_t zeros_old = zeros_before, zeros_new = zeros_before;
    for (const uint8_t *p = payload; p < stop; p++) {
        const uint8_t was = edits.original(p), now = *p;
        const bool epb_old = zeros_old >= 2 && was == 3;
        const bool epb_new = zeros_new >= 2 && now == 3;
        if (epb_old != epb_new) return false;
        const bool near_edit = p + 3 >= first && p <= last + 3;
        if (near_edit && zeros_new >= 2 && now <= 2) return false;
        if (near_edit && epb_new && p + 1 < nal_end && p[1] > 3) return false;
        zeros_old = epb_old ? 0 : (was == 0 ? (zeros_old < 2 ? zeros_old + 1 : 2) : 0);
        zeros_new = epb_new ? 0 : (now == 0 ? (zeros_new < 2 ? zeros_new + 1 : 2) : 0);
    }
    return true;
}

bool slice_set_reference_frame_h265(VelnorBitstream *bs, uint8_t *data, uint32_t size, uint32_t target) {
    static const char *const kWho = "slice_set_reference_frame_h265";
    vl_bitreader reader;
    const int nal_type = h265_open(bs, &reader, data, size, kWho);
    if (nal_type < 0) return false;
    if (uint32_t(nal_type) != kH265NalTrailR) {
        VELNOR_LOGW(bs->log, "%s: Unexpected NAL unit type %u", kWho, unsigned(nal_type));
        return false;
    }
    const uint8_t *payload = vl_bitreader_byte_position(&reader);
    uint32_t zeros_before = 0;  // zero header bytes just before the payload
    for (const uint8_t *p = payload; p > data && zeros_before < 2 && p[-1] == 0; p--) zeros_before++;
    vl_rbsp rbsp;
    vl_rbsp_init(&rbsp, &reader);
    const uint8_t *nal_end = rbsp.end;
    const uint32_t first_slice_segment_in_pic = vl_rbsp_read(&rbsp, 1);
    vl_rbsp_read_ue(&rbsp);  // slice_pic_parameter_set_id
    if (!first_slice_segment_in_pic) vl_rbsp_read_ue(&rbsp);
    if (vl_rbsp_read_ue(&rbsp) != 1) {
        VELNOR_LOGW(bs->log, "%s: Not P slice", kWho);
        return false;
    }
    vl_rbsp_read(&rbsp, field_bits(bs->sps.h265.log2_max_pic_order_cnt_lsb_minus4));
    if (vl_rbsp_read(&rbsp, 1)) return false;  // the slice names a set of the SPS
    const uint32_t negative = vl_rbsp_read_ue(&rbsp);
    if (negative > kH265MaxNegativePics) {
        VELNOR_LOGW(bs->log, "%s: Unexpected num_negative_pics %u", kWho, negative);
        return false;
    }
    vl_rbsp_read_ue(&rbsp);  // num_positive_pics
    if (negative == 0) return false;

    FlagEdits edits;
    for (uint32_t i = 0; i < negative; i++) {
        vl_rbsp_read_ue(&rbsp);  // delta_poc_s0_minus1
        const uint8_t *at;
        unsigned bit;
        // A flag past the end of the NAL unit does not stand in the buffer: nothing to write.
        if (!vl_rbsp_position(&rbsp, &at, &bit)) {
            edits.undo();
            return false;
        }
        const bool used = vl_rbsp_read(&rbsp, 1);
        uint8_t *byte = data + (at - data);
        if (i == target) {
            if (!used) edits.set(byte, bit, true);
            if (!edits_keep_escaping(edits, payload, nal_end, zeros_before)) {
                edits.undo();
                VELNOR_LOGW(bs->log, "%s: Rewrite would break emulation prevention", kWho);
                return false;
            }
            return true;
        }
        if (used) edits.set(byte, bit, false);
    }
    return false;  // the list ends before the target; its flags stay cleared
}
}  // namespace

bool velnor_bitstream_slice(VelnorBitstream *bitstream, const uint8_t *data, uint32_t size,
                            VelnorBitstreamSlice *slice) {
    if (bitstream->codec == VELNOR_CODEC_H264) return parse_slice_h264(bitstream, data, size, slice);
    return parse_slice_h265(bitstream, data, size, slice);
}

bool velnor_bitstream_slice_set_reference_frame(VelnorBitstream *bitstream, uint8_t *data, uint32_t size,
                                                uint32_t reference_frame) {
    if (bitstream->codec == VELNOR_CODEC_H264) return false;
    return slice_set_reference_frame_h265(bitstream, data, size, reference_frame);
}
