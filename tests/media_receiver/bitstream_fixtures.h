// Parameter sets and slice headers written bit by bit, for the parser tests.
#pragma once

#include <utility>
#include <vector>

#include "bitwriter.h"

// Builds H.264 and H.265 parameter sets and slice headers from small spec structs, so a test can
// choose exactly which optional fields appear. The rbsp functions return the payload without start
// code, NAL header or emulation prevention bytes; the caller adds those with annexb_nal. The NAL
// type and field widths in a slice spec must agree with the header byte and the SPS value the test
// uses, because nothing here checks them against each other.
struct H264SpsSpec {
    unsigned profile = 66;
    unsigned chroma_format_idc = 1;
    unsigned separate_colour_plane = 0;
    bool scaling_matrix = false;
    unsigned log2_max_frame_num_minus4 = 0;
};

inline std::vector<uint8_t> h264_sps_rbsp(const H264SpsSpec &s) {
    BitWriter w;
    w.u(8, s.profile).u(8, 0).u(8, 40).ue(0);
    // These profiles carry the chroma, bit depth and scaling fields. For others, such as 66 or 88,
    // the frame number size follows the SPS id directly.
    const bool high = s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244 ||
                      s.profile == 44 || s.profile == 83 || s.profile == 86 || s.profile == 118 ||
                      s.profile == 128 || s.profile == 134 || s.profile == 135 || s.profile == 138 ||
                      s.profile == 139;
    if (high) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) w.u(1, s.separate_colour_plane);
        w.ue(0).ue(0).u(1, 0).u(1, s.scaling_matrix);
        if (s.scaling_matrix) {
            const unsigned lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; i++) {
                // Lists 1, 4, 7 and 10 are marked absent, so a parser must handle absent, default
                // and fully written lists in one SPS.
                const unsigned present = i % 3 != 1;
                w.u(1, present);
                if (!present) continue;
                const unsigned size = i < 6 ? 16 : 64;
                if (i % 3 == 2) {
                    w.se(-8);  // next scale 0: the default list, one value written
                } else {
                    w.se(8);  // 8 -> 16, then a walk of small steps that never reaches 0
                    // From 16 the scale gains 1 every two steps: it ends at 26 for 16 entries and
                    // at 50 for 64, so no delta is cut short.
                    for (unsigned j = 1; j < size; j++) w.se(j % 2 ? 3 : -2);
                }
            }
        }
    }
    w.ue(s.log2_max_frame_num_minus4);
    // Order count type 2 adds no fields of its own, which lets the reference count follow at once.
    w.ue(2).ue(1).u(1, 0).ue(3).ue(3).u(1, 1).u(1, 1).u(1, 0).u(1, 0);  // poc type .. vui
    return w.trailing().rbsp();
}

struct H265SpsSpec {
    unsigned max_sub_layers_minus1 = 0;
    // Needs at least max_sub_layers_minus1 entries; they are indexed without a check.
    std::vector<std::pair<bool, bool>> sub_layer_present;  // profile, level per sub-layer
    unsigned chroma_format_idc = 1;
    bool conformance_window = false;
    unsigned log2_max_poc_lsb_minus4 = 4;
};

inline std::vector<uint8_t> h265_sps_rbsp(const H265SpsSpec &s) {
    BitWriter w;
    w.u(4, 0).u(3, s.max_sub_layers_minus1).u(1, 1);
    // General profile, constraint flags and level: 96 bits in all, a fixed block to step over.
    w.u(2, 0).u(1, 0).u(5, 1).u(32, 0x60000000).u(4, 0x9).u(32, 0).u(11, 0).u(1, 0).u(8, 93);
    if (s.max_sub_layers_minus1 > 0) {
        for (unsigned i = 0; i < s.max_sub_layers_minus1; i++)
            w.u(1, s.sub_layer_present[i].first).u(1, s.sub_layer_present[i].second);
        // Pads the presence flags to eight pairs, so they take 16 bits for one sub-layer or for
        // seven.
        for (unsigned i = s.max_sub_layers_minus1; i < 8; i++) w.u(2, 0);
        for (unsigned i = 0; i < s.max_sub_layers_minus1; i++) {
            // A sub-layer profile takes 88 bits and a level 8. The non-zero filler makes a wrong
            // skip show up in the value read later.
            if (s.sub_layer_present[i].first) w.u(32, 0xffffffff).u(32, 0x12345678).u(24, 0xabcdef);
            if (s.sub_layer_present[i].second) w.u(8, 0x5a);
        }
    }
    w.ue(0).ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.u(1, 1);
    w.ue(1920).ue(1080).u(1, s.conformance_window);
    if (s.conformance_window) w.ue(0).ue(3).ue(0).ue(4);
    w.ue(0).ue(0).ue(s.log2_max_poc_lsb_minus4);
    w.u(1, 1).ue(1).ue(0).ue(0);
    return w.trailing().rbsp();
}

inline std::vector<uint8_t> h265_vps_nal(size_t payload_bytes = 12) {
    std::vector<uint8_t> rbsp;
    // Bytes stay within 0x40 to 0x7F, so the payload needs no escaping and can't imitate a start
    // code.
    for (size_t i = 0; i < payload_bytes; i++) rbsp.push_back(uint8_t(0x40 + i % 64));
    return annexb_nal(h265_header(32), rbsp);
}

struct H264SliceSpec {
    unsigned nal_type = 1;
    unsigned slice_type = 5;
    // Must equal the SPS value plus 4, or the parser loses its place after frame_num.
    unsigned frame_num_bits = 4;
    bool override_flag = false;
    unsigned num_ref_idx_minus1 = 0;
    bool modification = false;
    std::vector<std::pair<unsigned, unsigned>> ops;  // idc, value (3 = end mark is added)
    bool end_mark = true;
};

inline std::vector<uint8_t> h264_slice_rbsp(const H264SliceSpec &s) {
    BitWriter w;
    w.ue(0).ue(s.slice_type).ue(0).u(s.frame_num_bits, 0x5 & ((1u << s.frame_num_bits) - 1));
    if (s.nal_type == 5) w.ue(0);  // idr_pic_id
    w.u(1, s.override_flag);
    if (s.override_flag) w.ue(s.num_ref_idx_minus1);
    w.u(1, s.modification);
    if (s.modification) {
        for (auto [idc, value] : s.ops) w.ue(idc).ue(value);
        if (s.end_mark) w.ue(3);
    }
    w.u(1, 0).u(1, 0).se(-3).u(16, 0xbeef);  // marking, qp delta, some slice data
    return w.trailing().rbsp();
}

struct H265SliceSpec {
    unsigned nal_type = 1;
    bool first_slice = true;
    unsigned slice_type = 1;
    unsigned poc_bits = 8;
    uint64_t poc = 0x35;
    bool sps_rps = false;
    std::vector<std::pair<uint64_t, bool>> negatives;  // delta_poc_s0_minus1, used
    unsigned num_positive = 0;
};

inline std::vector<uint8_t> h265_slice_rbsp(const H265SliceSpec &s) {
    BitWriter w;
    w.u(1, s.first_slice);
    if (s.nal_type >= 16 && s.nal_type <= 23) w.u(1, 0);
    w.ue(0);
    // A parser that fails to skip this field takes the 7 for the slice type.
    if (!s.first_slice) w.ue(7);
    w.ue(s.slice_type);
    // IDR pictures, types 19 and 20, have neither an order count nor a reference set.
    if (s.nal_type != 19 && s.nal_type != 20) {
        w.u(s.poc_bits, s.poc).u(1, s.sps_rps);
        if (!s.sps_rps) {
            w.ue(s.negatives.size()).ue(s.num_positive);
            for (auto [delta, used] : s.negatives) w.ue(delta).u(1, used);
            for (unsigned i = 0; i < s.num_positive; i++) w.ue(0).u(1, 1);
        }
    }
    w.u(1, 1).u(1, 0).ue(2).se(-4).u(24, 0x1234f0);  // rest of the header and some data
    return w.trailing().rbsp();
}
