// Bit readers, codec-header parses, slice parses and the reference rewrite on fixtures
// written bit by bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "bitstream_fixtures.h"
#include "log_capture.h"
#include "bitreader.h"
#include "velnor/bitstream.h"
#include "velnor/bitstreamslice.h"

namespace {

// Tests the parser from the bottom up: first the raw and RBSP bit readers, then the codec headers,
// the slice headers and finally the in-place change of an HEVC slice's reference. Inputs come from
// the fixture builders or short byte lists, and the reader and header tests run at four buffer
// alignments. The slice tests skip the header parse and set the codec and field width themselves,
// so these must match the fixture. Results are checked together with the captured log, since a
// refusal is told apart by its message.
std::vector<uint8_t> drop_front(const std::vector<uint8_t> &v, size_t n) { return {v.begin() + long(n), v.end()}; }

// Copies data to every offset 0..3 of an aligned buffer, so that word loads meet every
// alignment, and runs fn on the copy.
template <typename Fn>
void at_every_alignment(const std::vector<uint8_t> &data, Fn fn) {
    for (size_t shift = 0; shift < 4; shift++) {
        // One static buffer serves all calls, so fn must not keep the pointer: the next round
        // overwrites it.
        alignas(16) static uint8_t storage[8192];
        // The assert returns from this helper alone; the calling test goes on.
        ASSERT_LE(data.size() + shift, sizeof(storage));
        memset(storage, 0xEE, sizeof(storage));  // bytes past the end must never be read as data
        memcpy(storage + shift, data.data(), data.size());
        fn(storage + shift, uint32_t(data.size()), shift);
    }
}

// Reads the whole NAL unit after a 1-byte header through the RBSP reader.
std::vector<uint8_t> read_rbsp(const uint8_t *data, uint32_t size, size_t bytes) {
    vl_bitreader r;
    // The reader starts on the 4-byte start code. The order is fixed: find the start code, take
    // the header byte, then hand over to the RBSP reader, which starts wherever the raw reader
    // stands.
    vl_bitreader_init(&r, data, size);
    EXPECT_TRUE(skip_startcode(&r));
    vl_bitreader_read(&r, 8);
    vl_rbsp rbsp;
    vl_rbsp_init(&rbsp, &r);
    std::vector<uint8_t> out;
    // The caller gives the unescaped length. Asking for more would add zero bytes, as reads past
    // the unit return 0.
    for (size_t i = 0; i < bytes; i++) out.push_back(uint8_t(vl_rbsp_read(&rbsp, 8)));
    return out;
}

TEST(BitReader, EmulationPreventionRemoval) {
    struct Case {
        std::vector<uint8_t> escaped, rbsp;
        const char *why;
    };
    // In the third case 00 00 03 00 03, the first 03 is cut and the zero count starts again. The
    // next 03 then follows a single zero and stays as data.
    const std::vector<Case> cases = {
        {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}, "00 00 03 01 reads as 00 00 01"},
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}, "the second 0x03 is data"},
        {{0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x03}, "a cut byte ends the run of zeros"},
        {{0x42, 0x00, 0x03}, {0x42, 0x00, 0x03}, "one zero is not a pattern"},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01},
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         "back-to-back patterns"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Vary how many bytes precede the pattern so it straddles word loads differently.
        for (size_t lead = 0; lead < 9; lead++) {
            // The start code and header byte take 5 bytes, so the pattern begins at offset 5 for
            // lead 0 and at offset 13 for lead 8.
            std::vector<uint8_t> payload(lead, 0x55);
            payload.insert(payload.end(), c.escaped.begin(), c.escaped.end());
            // A non-zero last byte keeps the unit from ending in zeros, which would not count as
            // part of it.
            payload.push_back(0x80);
            std::vector<uint8_t> expected(lead, 0x55);
            expected.insert(expected.end(), c.rbsp.begin(), c.rbsp.end());
            expected.push_back(0x80);
            const std::vector<uint8_t> nal = concat({start_code(), {0x65}, payload});
            at_every_alignment(nal, [&](const uint8_t *d, uint32_t n, size_t) {
                EXPECT_EQ(read_rbsp(d, n, expected.size()), expected) << "lead " << lead;
            });
        }
    }
}

TEST(BitReader, RandomPayloadsMatchReferenceUnescape) {
    // The fixed seed makes a failing iteration repeat in the next run.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; iter++) {
        std::vector<uint8_t> rbsp(1 + rng() % 80);
        // After two zeros, 00 to 03 need an emulation byte and 04 does not, so the range covers
        // both sides of the rule. About 40 percent of the bytes are zero, which makes such runs
        // frequent.
        for (auto &b : rbsp) b = rng() % 4 == 0 ? 0 : uint8_t(rng() % 5);  // dense in 00..04
        // The unit must not end in a zero byte, or the reader would take it for padding between
        // units.
        rbsp.back() = 0x80;
        const std::vector<uint8_t> nal = annexb_nal({0x65}, rbsp);
        at_every_alignment(nal, [&](const uint8_t *d, uint32_t n, size_t) {
            ASSERT_EQ(read_rbsp(d, n, rbsp.size()), rbsp) << "iteration " << iter;
        });
    }
}

TEST(BitReader, PositionPointsAtTheEscapedByte) {
    // Every RBSP bit's place, read back from the escaped buffer, equals the bit itself.
    std::mt19937 rng(11);
    for (int iter = 0; iter < 100; iter++) {
        std::vector<uint8_t> rbsp(1 + rng() % 40);
        for (auto &b : rbsp) b = rng() % 3 == 0 ? 0 : uint8_t(rng());
        // Sets the last bit, so the final byte is non-zero and all bits of the payload belong to
        // the unit.
        rbsp.back() |= 1;
        const std::vector<uint8_t> nal = annexb_nal({0x65}, rbsp);
        at_every_alignment(nal, [&](const uint8_t *d, uint32_t n, size_t) {
            vl_bitreader r;
            vl_bitreader_init(&r, d, n);
            ASSERT_TRUE(skip_startcode(&r));
            vl_bitreader_read(&r, 8);
            vl_rbsp s;
            vl_rbsp_init(&s, &r);
            for (size_t bit = 0; bit < rbsp.size() * 8; bit++) {
                const uint8_t *at;
                unsigned index;
                // The position is asked for before the read, because the read moves on to the next
                // bit. The rewrite of reference flags depends on this mapping to find a flag in
                // the escaped buffer.
                ASSERT_TRUE(vl_rbsp_position(&s, &at, &index));
                ASSERT_GE(at, d);
                ASSERT_LT(at, d + n);
                // The index counts from the top of the byte: 0 is the bit worth 0x80 and 7 the bit
                // worth 1.
                const unsigned in_buffer = (*at >> (7 - index)) & 1;
                ASSERT_EQ(in_buffer, vl_rbsp_read(&s, 1)) << "bit " << bit;
            }
            const uint8_t *at;
            unsigned index;
            EXPECT_FALSE(vl_rbsp_position(&s, &at, &index));  // past the NAL unit
        });
    }
}

TEST(BitReader, ExpGolombAndReadsPastTheEnd) {
    BitWriter w;
    // The codes take 1, 3, 15, 41 and 63 bits. The last is the longest a 32-bit result allows
    // here: 31 zeros, then 32 ones for 0xFFFFFFFE plus 1. No stop bit follows, so the tail holds
    // zeros alone.
    w.ue(0).ue(1).ue(254).ue((1u << 20) - 1 + 12345).ue(0xFFFFFFFEu).u(3, 0);
    const std::vector<uint8_t> nal = concat({start_code(), {0x65}, escape_rbsp(w.rbsp())});
    at_every_alignment(nal, [&](const uint8_t *d, uint32_t n, size_t) {
        vl_bitreader r;
        vl_bitreader_init(&r, d, n);
        ASSERT_TRUE(skip_startcode(&r));
        vl_bitreader_read(&r, 8);
        vl_rbsp s;
        vl_rbsp_init(&s, &r);
        EXPECT_EQ(vl_rbsp_read_ue(&s), 0u);
        EXPECT_EQ(vl_rbsp_read_ue(&s), 1u);
        EXPECT_EQ(vl_rbsp_read_ue(&s), 254u);
        EXPECT_EQ(vl_rbsp_read_ue(&s), (1u << 20) - 1 + 12345);
        EXPECT_EQ(vl_rbsp_read_ue(&s), 0xFFFFFFFEu);
        // Zeros up to the end of the NAL unit read as 0, and so does everything after.
        EXPECT_EQ(vl_rbsp_read_ue(&s), 0u);
        // A full 32-bit read beyond the end has to give 0 as well, without picking up the 0xEE
        // filler behind the data.
        EXPECT_EQ(vl_rbsp_read(&s, 32), 0u);
        EXPECT_EQ(vl_rbsp_read_ue(&s), 0u);
    });
}

TEST(BitReader, NalUnitEndsAtTheNextStartCode) {
    // The trailing zero byte before 00 00 00 01 is not part of the unit; the raw reader
    // moves on to the next start code.
    const std::vector<uint8_t> data = {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0, 0, 0, 1, 0x41, 0xCC};
    vl_bitreader r;
    vl_bitreader_init(&r, data.data(), uint32_t(data.size()));
    ASSERT_TRUE(skip_startcode(&r));
    vl_bitreader_read(&r, 8);
    vl_rbsp s;
    vl_rbsp_init(&s, &r);
    EXPECT_EQ(vl_rbsp_read(&s, 16), 0xAABBu);
    EXPECT_EQ(vl_rbsp_read(&s, 8), 0u);
    // The raw reader is used again after the RBSP reader was set up from it and read. It must find
    // the second start code, not stop in the payload of the first unit.
    ASSERT_TRUE(skip_startcode(&r));
    EXPECT_EQ(vl_bitreader_read(&r, 8), 0x41u);
}

class BitstreamTest : public ::testing::Test {
protected:
    bool header(VelnorCodec codec, const std::vector<uint8_t> &data) {
        velnor_bitstream_init(&bs_, &cap_.log, codec);
        // The value is planted through the h264 member for HEVC as well. A refused header is then
        // expected to show 0, which proves that the parse clears the field before it gives up.
        bs_.sps.h264.log2_max_frame_num_minus4 = 0xdead;  // every call must reset it
        bool result = false;
        at_every_alignment(data, [&](const uint8_t *d, uint32_t n, size_t shift) {
            const bool r = velnor_bitstream_header(&bs_, d, n);
            // The first alignment sets the answer and the other three have to agree with it.
            if (shift == 0) result = r;
            EXPECT_EQ(r, result) << "alignment " << shift;
        });
        return result;
    }
    LogCapture cap_;
    VelnorBitstream bs_;
};

TEST_F(BitstreamTest, H264SequenceParameterSets) {
    struct Case {
        const char *why;
        std::vector<uint8_t> data;
        bool ok;
        uint32_t sps;
        const char *warning;
    };
    auto sps = [](H264SpsSpec s) { return annexb_nal(h264_header(7), h264_sps_rbsp(s)); };
    const auto pps = annexb_nal(h264_header(8), {0xCE, 0x38, 0x80});
    // The start code search reaches offset 64 and no further, so 64 filler bytes pass and 65 fail.
    // With 64 zeros in front, the four bytes 00 00 00 01 also begin at offset 64.
    std::vector<uint8_t> junk64(64, 0x11), junk65(65, 0x11), zeros64(64, 0);
    // The log2 values differ from case to case so that a parse which loses its place is unlikely
    // to hit the right number. 12 means 16-bit frame numbers, the largest size accepted; 13 is
    // stored before it is refused. In the cut SPS the missing bits read as zeros, and a code made
    // of zeros reads as 0.
    const std::vector<Case> cases = {
        {"baseline 66", sps({66, 1, 0, false, 5}), true, 5, nullptr},
        {"high 100, chroma 1", sps({100, 1, 0, false, 5}), true, 5, nullptr},
        {"profile 88 has no high-profile fields", sps({88, 1, 0, false, 7}), true, 7, nullptr},
        {"high 100, chroma 3 reads separate_colour_plane_flag", sps({100, 3, 1, false, 6}), true, 6, nullptr},
        {"high 100, chroma 2: no separate_colour_plane_flag", sps({100, 2, 0, false, 6}), true, 6, nullptr},
        {"chroma 4 (out of range): no separate_colour_plane_flag", sps({100, 4, 0, false, 3}), true, 3, nullptr},
        {"high 100 with scaling matrices is parsed", sps({100, 1, 0, true, 9}), true, 9, nullptr},
        {"high 244, chroma 3, twelve scaling lists", sps({244, 3, 0, true, 2}), true, 2, nullptr},
        {"log2 12 is the largest accepted", sps({66, 1, 0, false, 12}), true, 12, nullptr},
        {"log2 13 is refused but stored", sps({66, 1, 0, false, 13}), false, 13,
         "parse_sps_h264: Unexpected log2_max_frame_num_minus4 value 13"},
        {"access unit delimiter first", concat({annexb_nal(h264_header(9), {0x10}), sps({66, 1, 0, false, 1})}),
         false, 0, "parse_sps_h264: Unexpected NAL unit type 9"},
        {"SPS then PPS", concat({sps({66, 1, 0, false, 4}), pps}), true, 4, nullptr},
        {"start code at offset 64", concat({junk64, sps({66, 1, 0, false, 4})}), true, 4, nullptr},
        {"start code at offset 65", concat({junk65, sps({66, 1, 0, false, 4})}), false, 0,
         "parse_sps_h264: No startcode found"},
        {"64 zero bytes before the start code", concat({zeros64, sps({66, 1, 0, false, 4})}), true, 4, nullptr},
        {"three-byte start codes only", concat({{0, 0, 1}, drop_front(sps({66, 1, 0, false, 4}), 4)}), false, 0,
         "parse_sps_h264: No startcode found"},
        {"cut after level_idc parses on zero bits", concat({start_code(), {0x67, 0x42, 0x00, 0x28}}), true, 0,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        EXPECT_EQ(header(VELNOR_CODEC_H264, c.data), c.ok);
        // Checked for refused headers too: 13 must be stored, while a wrong unit or missing start
        // code leaves 0.
        EXPECT_EQ(bs_.sps.h264.log2_max_frame_num_minus4, c.sps);
        if (c.warning)
            EXPECT_TRUE(cap_.has(c.warning, VELNOR_LOG_WARNING));
        else
            EXPECT_TRUE(cap_.lines.empty());
    }
}

TEST_F(BitstreamTest, H265SequenceParameterSets) {
    struct Case {
        const char *why;
        std::vector<uint8_t> data;
        bool ok;
        uint32_t sps;
        const char *warning;
    };
    // Type 33 is the SPS; the tests also use 32 for the VPS and 34 for the PPS.
    auto sps = [](H265SpsSpec s) { return annexb_nal(h265_header(33), h265_sps_rbsp(s)); };
    const auto pps = annexb_nal(h265_header(34), {0xC1, 0x72, 0xB4, 0x62, 0x40});
    // One sub-layer with both parts puts 88 + 8 = 96 extra bits before the order count size.
    H265SpsSpec two_layers{1, {{true, true}}, 1, false, 7};
    // Seven entries mix all four combinations of flags. Four profiles and four levels add 4 * 88 +
    // 4 * 8 = 384 bits that the parser must step over exactly.
    H265SpsSpec eight_layers{7, {{true, false}, {false, true}, {true, true}, {false, false}, {true, true},
                                 {false, true}, {true, false}},
                             1, false, 8};
    // Chroma format 3 adds the colour plane flag and the window adds four offsets, all of them in
    // front of the value under test.
    H265SpsSpec chroma3{0, {}, 3, true, 5};
    // VPS units in front of the SPS are skipped, also two of them and also past 64 bytes, so the
    // search limit does not apply to the way from one unit to the next. A PPS in front is refused.
    const std::vector<Case> cases = {
        {"VPS, SPS, PPS", concat({h265_vps_nal(), sps({}), pps}), true, 4, nullptr},
        {"two VPS first", concat({h265_vps_nal(), h265_vps_nal(20), sps({0, {}, 1, false, 9})}), true, 9, nullptr},
        {"SPS alone", sps({0, {}, 1, false, 0}), true, 0, nullptr},
        {"PPS first", concat({pps, sps({})}), false, 0, "parse_sps_h265: Unexpected NAL unit type 34"},
        {"VPS payload beyond 64 bytes", concat({h265_vps_nal(70), sps({})}), true, 4, nullptr},
        {"VPS of 300 bytes", concat({h265_vps_nal(300), sps({})}), true, 4, nullptr},
        {"one sub-layer with profile and level", concat({h265_vps_nal(), sps(two_layers)}), true, 7, nullptr},
        {"seven sub-layers", concat({h265_vps_nal(), sps(eight_layers)}), true, 8, nullptr},
        {"chroma 3 with a conformance window", sps(chroma3), true, 5, nullptr},
        {"log2 12 accepted", sps({0, {}, 1, false, 12}), true, 12, nullptr},
        {"log2 13 refused but stored", sps({0, {}, 1, false, 13}), false, 13,
         "parse_sps_h265: Unexpected log2_max_pic_order_cnt_lsb_minus4 value 13"},
        {"no start code", {0x40, 0x01, 0x0C}, false, 0, "parse_sps_h265: No startcode found"},
    };
    // The HDR codec value must take the same path and give the same results and messages.
    for (VelnorCodec codec : {VELNOR_CODEC_HEVC, VELNOR_CODEC_HEVC_HDR}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.why) + " codec " + std::to_string(codec));
            cap_.clear();
            EXPECT_EQ(header(codec, c.data), c.ok);
            // Read through the h265 member although header() planted its value through h264; this
            // needs both to share storage.
            EXPECT_EQ(bs_.sps.h265.log2_max_pic_order_cnt_lsb_minus4, c.sps);
            if (c.warning)
                EXPECT_TRUE(cap_.has(c.warning, VELNOR_LOG_WARNING));
            else
                EXPECT_TRUE(cap_.lines.empty());
        }
    }
}

class SliceTest : public ::testing::Test {
protected:
    void SetUp() override { velnor_bitstream_init(&bs_, &cap_.log, VELNOR_CODEC_H264); }
    // Stands in for a header parse. The width goes in through the h264 member for both codecs, so
    // the HEVC tests rely on the shared storage in sps.
    void use(VelnorCodec codec, uint32_t sps) {
        bs_.codec = codec;
        bs_.sps.h264.log2_max_frame_num_minus4 = sps;
    }
    LogCapture cap_;
    VelnorBitstream bs_;
};

// Marks output fields before a call. A field that still holds it afterwards was not written, which
// an expected 0 could not show.
constexpr uint32_t kUnset = 0xAAAA;

TEST_F(SliceTest, H264Slices) {
    struct Case {
        const char *why;
        H264SliceSpec spec;
        bool ok;
        uint32_t type, reference;
        const char *warning;
    };
    const uint32_t P = VELNOR_BITSTREAM_SLICE_P, I = VELNOR_BITSTREAM_SLICE_I, U = VELNOR_BITSTREAM_SLICE_UNKNOWN;
    const std::vector<Case> cases = {
        {"P, no list modification", {1, 5, 9}, true, P, 0, nullptr},
        {"coded type 0 is P", {1, 0, 9}, true, P, 0, nullptr},
        {"one subtracting op (4)", {1, 5, 9, false, 0, true, {{0, 4}}}, true, P, 4, nullptr},
        {"subtract 4 then 2: the last wins", {1, 5, 9, false, 0, true, {{0, 4}, {0, 2}}}, true, P, 2, nullptr},
        {"one adding op", {1, 5, 9, false, 0, true, {{1, 5}}}, true, P, 0, nullptr},
        {"one long-term op", {1, 5, 9, false, 0, true, {{2, 3}}}, true, P, 0, nullptr},
        {"three ops before the end", {1, 5, 9, false, 0, true, {{0, 1}, {0, 2}, {1, 1}}}, false, P, 2,
         "parse_slice_h264: Failed to parse ref_pic_list_modification"},
        {"idc 4", {1, 5, 9, false, 0, true, {{4, 0}}, false}, false, P, 0,
         "parse_slice_h264: Failed to parse ref_pic_list_modification"},
        {"override flag, then subtract 4", {1, 5, 9, true, 0, true, {{0, 4}}}, true, P, 4, nullptr},
        {"abs_diff 255 reads as no reference", {1, 5, 9, false, 0, true, {{0, 255}}}, true, P, 0xFF, nullptr},
        {"IDR with type 7", {5, 7, 9}, true, I, kUnset, nullptr},
        {"I slice in a non-IDR unit: no reference list is read", {1, 2, 9, false, 0, true, {{0, 4}}}, true, I, kUnset,
         nullptr},
        {"B slice", {1, 1, 9}, true, U, 0, nullptr},
        {"type 12", {1, 12, 9}, true, U, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        // The parser adds 4 again: the 9-bit frame numbers in the table are stored as 5.
        use(VELNOR_CODEC_H264, c.spec.frame_num_bits - 4);
        const auto data = annexb_nal(h264_header(c.spec.nal_type), h264_slice_rbsp(c.spec));
        VelnorBitstreamSlice slice{kUnset, kUnset};
        EXPECT_EQ(velnor_bitstream_slice(&bs_, data.data(), uint32_t(data.size()), &slice), c.ok);
        EXPECT_EQ(slice.slice_type, c.type);
        EXPECT_EQ(slice.reference_frame, c.reference);
        if (c.warning) EXPECT_TRUE(cap_.has(c.warning, VELNOR_LOG_WARNING));
        else EXPECT_TRUE(cap_.lines.empty());
    }
    // B, SP and SI in both number ranges. They count as a successful parse with an unknown type,
    // not as an error.
    for (unsigned t : {1u, 3u, 4u, 6u, 8u, 9u}) {
        use(VELNOR_CODEC_H264, 0);
        H264SliceSpec s{1, t, 4};
        const auto data = annexb_nal(h264_header(1), h264_slice_rbsp(s));
        VelnorBitstreamSlice slice{};
        EXPECT_TRUE(velnor_bitstream_slice(&bs_, data.data(), uint32_t(data.size()), &slice));
        EXPECT_EQ(slice.slice_type, U) << t;
    }
}

TEST_F(SliceTest, H264RefusesOtherUnitsAndMissingStartCodes) {
    use(VELNOR_CODEC_H264, 0);
    const auto sps = annexb_nal(h264_header(7), h264_sps_rbsp({}));
    const auto slice_nal = annexb_nal(h264_header(1), h264_slice_rbsp({1, 5, 4}));
    struct Case {
        const char *why;
        std::vector<uint8_t> data;
        const char *warning;
    };
    // Unlike a VPS in front of an HEVC SPS, an SPS in front of a slice is not skipped. The caller
    // has to pass data whose first unit is the slice.
    const std::vector<Case> cases = {
        {"SPS first", concat({sps, slice_nal}), "parse_slice_h264: Unexpected NAL unit type 7"},
        {"start code at 65", concat({std::vector<uint8_t>(65, 0x22), slice_nal}), "parse_slice_h264: No startcode found"},
        {"three-byte start code", std::vector<uint8_t>(slice_nal.begin() + 1, slice_nal.end()),
         "parse_slice_h264: No startcode found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        VelnorBitstreamSlice slice{kUnset, kUnset};
        EXPECT_FALSE(velnor_bitstream_slice(&bs_, c.data.data(), uint32_t(c.data.size()), &slice));
        // The refusal comes before the type is read, so the output must stay as it was.
        EXPECT_EQ(slice.slice_type, kUnset);
        EXPECT_TRUE(cap_.has(c.warning, VELNOR_LOG_WARNING));
    }
    // The last accepted offset, the counterpart of the failing case with 65 bytes.
    const auto at64 = concat({std::vector<uint8_t>(64, 0x22), slice_nal});
    VelnorBitstreamSlice slice{};
    EXPECT_TRUE(velnor_bitstream_slice(&bs_, at64.data(), uint32_t(at64.size()), &slice));
}

TEST_F(SliceTest, H265Slices) {
    struct Case {
        const char *why;
        H265SliceSpec spec;
        bool ok;
        uint32_t type, reference;
        const char *message;
        uint32_t level;
    };
    const uint32_t P = VELNOR_BITSTREAM_SLICE_P, I = VELNOR_BITSTREAM_SLICE_I, U = VELNOR_BITSTREAM_SLICE_UNKNOWN;
    // Sixteen entries are the most a list may have. With the last one used, the answer 15 shows
    // that the parser goes through the whole list.
    std::vector<std::pair<uint64_t, bool>> sixteen(16, {0, false});
    sixteen.back().second = true;
    std::vector<std::pair<uint64_t, bool>> seventeen(17, {0, true});
    // The reference is the index of the first used entry, not its distance: flags 0, 0, 1 give 2
    // whatever the deltas are. A P slice without a used entry still parses, gives 0xFF and logs at
    // verbose level. Of the two IDR types 20 is accepted and 19 refused.
    const std::vector<Case> cases = {
        {"flags 0, 0, 1", {1, true, 1, 8, 0x35, false, {{0, false}, {0, false}, {0, true}}}, true, P, 2, nullptr, 0},
        {"flags all 0", {1, true, 1, 8, 0x35, false, {{0, false}, {0, false}}}, true, P, 0xFF,
         "parse_slice_h265: No ref frame found", VELNOR_LOG_VERBOSE},
        {"no negative pictures", {1, true, 1, 8, 0x35, false, {}}, true, P, 0xFF,
         "parse_slice_h265: No ref frame found", VELNOR_LOG_VERBOSE},
        {"set named in the SPS", {1, true, 1, 8, 0x35, true}, true, P, 0xFF, "parse_slice_h265: No ref frame found",
         VELNOR_LOG_VERBOSE},
        {"16 negatives, last used", {1, true, 1, 8, 0x35, false, sixteen}, true, P, 15, nullptr, 0},
        {"17 negatives", {1, true, 1, 8, 0x35, false, seventeen}, false, P, 0xFF,
         "parse_slice_h265: Unexpected num_negative_pics 17", VELNOR_LOG_WARNING},
        {"IDR_N_LP gives the type only", {20, true, 2}, true, I, kUnset, nullptr, 0},
        {"I slice in TRAIL_R gives the type only", {1, true, 2, 8, 0x35, false, {{0, true}}}, true, I, kUnset, nullptr,
         0},
        {"B slice", {1, true, 0, 8, 0x35, false, {{0, true}}}, true, U, 0, nullptr, 0},
        {"slice type 3", {1, true, 3, 8, 0x35, false, {{0, true}}}, true, U, 0, nullptr, 0},
        {"not the first segment skips one ue", {1, false, 1, 8, 0x35, false, {{3, false}, {9, true}}}, true, P, 1,
         nullptr, 0},
        {"large deltas", {1, true, 1, 16, 0, false, {{65535, false}, {1u << 20, true}}}, true, P, 1, nullptr, 0},
        {"TRAIL_N refused", {0, true, 1}, false, kUnset, kUnset, "parse_slice_h265: Unexpected NAL unit type 0",
         VELNOR_LOG_WARNING},
        {"IDR_W_RADL refused", {19, true, 2}, false, kUnset, kUnset, "parse_slice_h265: Unexpected NAL unit type 19",
         VELNOR_LOG_WARNING},
        {"CRA refused", {21, true, 2}, false, kUnset, kUnset, "parse_slice_h265: Unexpected NAL unit type 21",
         VELNOR_LOG_WARNING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        // An 8-bit order count is stored as 4. A wrong width would shift the reads of the
        // reference set behind it.
        use(VELNOR_CODEC_HEVC, c.spec.poc_bits - 4);
        const auto data = annexb_nal(h265_header(c.spec.nal_type), h265_slice_rbsp(c.spec));
        VelnorBitstreamSlice slice{kUnset, kUnset};
        EXPECT_EQ(velnor_bitstream_slice(&bs_, data.data(), uint32_t(data.size()), &slice), c.ok);
        EXPECT_EQ(slice.slice_type, c.type);
        // 0xFF means a P slice without a usable reference; the marker value means that the parse
        // did not get to, or did not need, the reference.
        EXPECT_EQ(slice.reference_frame, c.reference);
        if (c.message) EXPECT_TRUE(cap_.has(c.message, c.level));
        else EXPECT_TRUE(cap_.lines.empty());
    }
}

// --- reference rewrite ---

std::vector<uint8_t> h265_frame(const H265SliceSpec &s) { return annexb_nal(h265_header(s.nal_type), h265_slice_rbsp(s)); }

// Works on its own copy of the spec, so the caller can build the frames before and after from one
// original. There must not be more flags than entries in negatives.
H265SliceSpec with_flags(H265SliceSpec s, const std::vector<bool> &flags) {
    for (size_t i = 0; i < flags.size(); i++) s.negatives[i].second = flags[i];
    return s;
}

TEST_F(SliceTest, H265RewriteTable) {
    struct Case {
        const char *why;
        std::vector<bool> flags;
        uint32_t target;
        bool ok;
        std::vector<bool> after;
    };
    // The rule behind the table: flags before the target are cleared, the target is set and later
    // ones are left alone. Clearing is needed because the parser takes the first used entry.
    // Target 4 on four entries finds nothing to set, so the call returns false, yet the four flags
    // are already cleared.
    const std::vector<Case> cases = {
        {"1,0,0,0 to 2", {1, 0, 0, 0}, 2, true, {0, 0, 1, 0}},
        {"target 0 on 1,0 changes nothing", {1, 0}, 0, true, {1, 0}},
        {"target 4 on four entries clears them all", {1, 1, 0, 1}, 4, false, {0, 0, 0, 0}},
        {"later flags keep their value", {1, 1, 1, 1}, 1, true, {0, 1, 1, 1}},
        {"15 of 16", std::vector<bool>(16, true), 15, true, [] {
             std::vector<bool> v(16, false);
             v[15] = true;
             return v;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        use(VELNOR_CODEC_HEVC, 4);
        // Deltas of 0 code as a single bit, which keeps the flags close together, two bits apart.
        H265SliceSpec spec{1, true, 1, 8, 0x35, false, std::vector<std::pair<uint64_t, bool>>(c.flags.size(), {0, false})};
        std::vector<uint8_t> frame = h265_frame(with_flags(spec, c.flags));
        const size_t size = frame.size();
        EXPECT_EQ(velnor_bitstream_slice_set_reference_frame(&bs_, frame.data(), uint32_t(size), c.target), c.ok);
        EXPECT_EQ(frame.size(), size);
        // Comparing the whole frame with one built from the wanted flags also catches a change to
        // a bit outside the list.
        EXPECT_EQ(frame, h265_frame(with_flags(spec, c.after)));
        // A target past the end of the list is reported by the return value alone, without a log
        // line.
        EXPECT_TRUE(cap_.lines.empty());
    }
}

TEST_F(SliceTest, H265RewriteRefusals) {
    struct Case {
        const char *why;
        VelnorCodec codec;
        std::vector<uint8_t> frame;
        const char *warning;
    };
    // A slice the rewrite could handle; the copies below differ from it in the one respect that
    // should cause the refusal.
    const H265SliceSpec p{1, true, 1, 8, 0x35, false, {{0, true}, {0, false}}};
    H265SliceSpec i_slice = p, b_slice = p, idr = p, sps_rps = p, empty = p, many = p;
    i_slice.slice_type = 2;
    b_slice.slice_type = 0;
    idr.nal_type = 20;
    idr.slice_type = 2;
    sps_rps.sps_rps = true;
    empty.negatives.clear();
    // One more than the 16 entries allowed.
    many.negatives.assign(17, {0, true});
    // The last three cases are refused without a message: a set taken from the SPS has no flags in
    // the slice, an empty list has no target, and an H.264 stream has no such rewrite.
    const std::vector<Case> cases = {
        {"I slice", VELNOR_CODEC_HEVC, h265_frame(i_slice), "slice_set_reference_frame_h265: Not P slice"},
        {"B slice", VELNOR_CODEC_HEVC, h265_frame(b_slice), "slice_set_reference_frame_h265: Not P slice"},
        {"IDR unit", VELNOR_CODEC_HEVC, h265_frame(idr), "slice_set_reference_frame_h265: Unexpected NAL unit type 20"},
        {"17 negatives", VELNOR_CODEC_HEVC, h265_frame(many),
         "slice_set_reference_frame_h265: Unexpected num_negative_pics 17"},
        {"no start code", VELNOR_CODEC_HEVC, drop_front(h265_frame(p), 1),
         "slice_set_reference_frame_h265: No startcode found"},
        {"set from the SPS", VELNOR_CODEC_HEVC, h265_frame(sps_rps), nullptr},
        {"empty negative list", VELNOR_CODEC_HEVC, h265_frame(empty), nullptr},
        {"H.264 stream", VELNOR_CODEC_H264, h265_frame(p), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        use(c.codec, 4);
        std::vector<uint8_t> frame = c.frame;
        EXPECT_FALSE(velnor_bitstream_slice_set_reference_frame(&bs_, frame.data(), uint32_t(frame.size()), 1));
        // A refusal in this table must leave the bytes alone, in contrast to the past-the-end
        // target in H265RewriteTable.
        EXPECT_EQ(frame, c.frame);
        if (c.warning) EXPECT_TRUE(cap_.has(c.warning, VELNOR_LOG_WARNING));
        else EXPECT_TRUE(cap_.lines.empty());
    }
}

// No 00 00 00/01/02 inside the unit and every 00 00 03 followed by 00..03 (or the end).
bool valid_escaping(const std::vector<uint8_t> &frame) {
    unsigned zeros = 0;
    // Starts behind the 4-byte start code, which would itself break the rule.
    for (size_t i = 4; i < frame.size(); i++) {
        const uint8_t b = frame[i];
        // After two zeros, 00, 01 or 02 would form a start code or another forbidden pattern.
        if (zeros >= 2 && b <= 2) return false;
        if (zeros >= 2 && b == 3) {
            // In 00 00 03 80 the 03 protects nothing, so the sequence is invalid; in 00 00 03 01
            // it is needed. At the end of the frame the 03 has no follower to check.
            if (i + 1 < frame.size() && frame[i + 1] > 3) return false;
            // The 03 ends the run. Without the reset, the first byte of a valid 00 00 03 00 would
            // count as a third zero.
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return true;
}

// Counts the emulation bytes as the length lost by unescaping: 00 00 03 01 shrinks from 4 bytes to
// 3, so the count is 1.
size_t epb_count(const std::vector<uint8_t> &frame) {
    return std::vector<uint8_t>(frame.begin() + 4, frame.end()).size() -
           unescape(std::vector<uint8_t>(frame.begin() + 4, frame.end())).size();
}

TEST_F(SliceTest, H265RewritePropertyWithEmulationBytesAroundTheFlags) {
    // Deltas with long runs of zero bits put 00 00 03 patterns before, between and after the
    // flags. Whatever the rewrite answers, the frame stays valid Annex B; when it says yes,
    // re-parsing gives the target and the RBSP equals the intended one bit for bit.
    std::mt19937 rng(2024);
    // A value one below a power of two codes as zeros, a single 1 and zeros again. For 65535 that
    // is 16 zeros, a 1 and 16 zeros, enough to hold a whole zero byte on either side of the 1.
    const uint64_t deltas[] = {0, 1, 2, 3, 6, 14, 255, 65534, 65535, (1u << 20) - 1, (1u << 23), 0xFFFFFF};
    size_t with_epb = 0, rewritten_with_epb = 0, refused_for_escaping = 0;
    for (int iter = 0; iter < 3000; iter++) {
        H265SliceSpec spec;
        // Widths from 4 to 16 bits shift the flags to different places within their bytes.
        spec.poc_bits = 4 + rng() % 13;
        // An order count of 0 in about half of the rounds lengthens the zero runs ahead of the
        // list.
        spec.poc = rng() % 2 ? 0 : rng() & ((1u << spec.poc_bits) - 1);
        const unsigned n = 1 + rng() % 16;
        for (unsigned i = 0; i < n; i++) spec.negatives.push_back({deltas[rng() % 12], bool(rng() % 2)});
        // May equal n, one past the last entry, to reach the case without a target.
        const uint32_t target = rng() % (n + 1);
        use(VELNOR_CODEC_HEVC, spec.poc_bits - 4);
        const std::vector<uint8_t> original = h265_frame(spec);
        // Checks the fixture itself first, so that a later failure can be blamed on the rewrite.
        ASSERT_TRUE(valid_escaping(original));
        std::vector<uint8_t> frame = original;
        const bool epb = epb_count(original) > 0;
        with_epb += epb;
        cap_.clear();
        const bool ok = velnor_bitstream_slice_set_reference_frame(&bs_, frame.data(), uint32_t(frame.size()), target);
        ASSERT_EQ(frame.size(), original.size());
        // With no entry to set, the answer must be false. The content is not compared here,
        // because flags may have been cleared on the way.
        if (target >= n) {
            ASSERT_FALSE(ok);
            continue;
        }
        std::vector<bool> want(n);
        for (unsigned i = 0; i < n; i++) want[i] = i < target ? false : (i == target ? true : spec.negatives[i].second);
        if (!ok) {
            // Refused only when the intended bits would have broken the escaping.
            ASSERT_EQ(frame, original) << "iteration " << iter;
            ASSERT_TRUE(cap_.has("Rewrite would break emulation prevention", VELNOR_LOG_WARNING));
            refused_for_escaping++;
            continue;
        }
        ASSERT_TRUE(valid_escaping(frame)) << "iteration " << iter;
        // The frame is changed in place, so it has no room for one emulation byte more and no way
        // to drop one.
        ASSERT_EQ(epb_count(frame), epb_count(original));
        // Skips 4 bytes of start code and 2 of NAL header to get at the payload that
        // h265_slice_rbsp builds.
        const std::vector<uint8_t> rbsp(unescape(std::vector<uint8_t>(frame.begin() + 6, frame.end())));
        ASSERT_EQ(rbsp, h265_slice_rbsp(with_flags(spec, want))) << "iteration " << iter;
        VelnorBitstreamSlice slice{};
        ASSERT_TRUE(velnor_bitstream_slice(&bs_, frame.data(), uint32_t(frame.size()), &slice));
        // Reads the result back with the ordinary slice parse, so writer and reader must agree on
        // what the first used entry is.
        ASSERT_EQ(slice.reference_frame, target);
        rewritten_with_epb += epb;
    }
    // These floors keep the test from passing on frames without emulation bytes. The second counts
    // successful rewrites alone, so refusing every difficult frame would fail it.
    EXPECT_GT(with_epb, 300u);
    EXPECT_GT(rewritten_with_epb, 300u);
    // Recorded in the test report and not compared with a limit, as the number follows from the
    // random layouts.
    RecordProperty("refused_for_escaping", int(refused_for_escaping));
}

TEST_F(SliceTest, H265RewriteThatWouldBreakTheEscapingIsUndone) {
    // Slices laid out so that the plain bit change breaks the byte stream.
    struct Case {
        const char *why;
        H265SliceSpec spec;
        uint32_t target;
    };
    // In the first slice 16 bits come before the deltas and 31 code the first one, so its flag is
    // bit 47, the last of byte 5. In the second, 15 and 33 bits put the flag at bit 48, the first
    // of byte 6. Changing a width, a delta or a field in front of them moves the flag and voids
    // the case.
    const std::vector<Case> cases = {
        // Entry 0's flag is the last bit of a byte 00000001 after a zero byte, and the next
        // byte is 00: clearing it would write 00 00 00 into the unit.
        {"clearing a flag forms 00 00 00", {1, true, 1, 6, 0, false, {{(1u << 15) - 1, true}, {(1u << 10) - 1, true}}}, 1},
        // Entry 0's flag (0) is the first bit of a byte that follows 00 00 03: setting it
        // would leave 00 00 03 8x, which no encoder may write.
        {"setting a flag after an emulation byte", {1, true, 1, 5, 0, false, {{(1u << 16) - 1, false}, {(1u << 10) - 1, true}}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        cap_.clear();
        use(VELNOR_CODEC_HEVC, c.spec.poc_bits - 4);
        const std::vector<uint8_t> original = h265_frame(c.spec);
        ASSERT_TRUE(valid_escaping(original));
        // The intended slice needs a different set of emulation bytes: proof of the layout.
        std::vector<bool> want(c.spec.negatives.size());
        for (size_t i = 0; i < want.size(); i++) want[i] = i == c.target ? true : (i < c.target ? false : c.spec.negatives[i].second);
        // The first case would need one emulation byte more and the second one fewer; the 6 covers
        // start code and NAL header. If a change to the fixtures moved the flags, this would fail
        // before the rewrite is blamed.
        ASSERT_NE(escape_rbsp(h265_slice_rbsp(with_flags(c.spec, want))).size() + 6, original.size());
        std::vector<uint8_t> frame = original;
        EXPECT_FALSE(velnor_bitstream_slice_set_reference_frame(&bs_, frame.data(), uint32_t(frame.size()), c.target));
        // The flags are changed in the caller's buffer, so the refusal must also put back what was
        // already written.
        EXPECT_EQ(frame, original);
        EXPECT_TRUE(cap_.has("slice_set_reference_frame_h265: Rewrite would break emulation prevention",
                             VELNOR_LOG_WARNING));
    }
}

}  // namespace
