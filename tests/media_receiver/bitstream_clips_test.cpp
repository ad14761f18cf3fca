// The parses against real libx264 and libx265 output: SPS values against ffmpeg's own
// header trace, slice types against libavcodec's picture types, and a retargeted HEVC
// frame that must still decode.
#include <gtest/gtest.h>

#include <filesystem>

#include "clips.h"
#include "log_capture.h"
#include "velnor/bitstream.h"
#include "velnor/bitstreamslice.h"

namespace {

// Encodes a set of short clips once for the whole suite, then checks the bitstream parser's
// answers on them against outside witnesses. Two tests walk the case table and the clip list in
// step, so both must keep the same order. The last test takes one HEVC clip, rewrites the
// reference of one frame in a copy and sends the result back through the decoder and ffmpeg's
// header trace. Slices are parsed after the clip's header on the same VelnorBitstream, because
// that parse stores a field width the slices need.
struct ClipCase {
    const char *name;
    std::string args;
    bool hevc;
};

const std::vector<ClipCase> &clip_cases() {
    // Positions matter: SetUpTestSuite encodes in this order and RetargetedHevcFrameStillDecodes
    // takes index 4, so a new case belongs at the end.
    static const std::vector<ClipCase> cases = {
        {"h264_baseline", "-c:v libx264 -profile:v baseline -g 30", false},
        {"h264_main_bframes", "-c:v libx264 -profile:v main -bf 2 -g 600", false},
        {"h264_high_refs", "-c:v libx264 -profile:v high -x264-params ref=3:bframes=0:keyint=5000", false},
        {"h264_high_long_gop", "-c:v libx264 -profile:v high -g 100000 -bf 0", false},
        {"hevc_refs", "-c:v libx265 -x265-params bframes=0:ref=3:keyint=600:log-level=error", true},
        {"hevc_short_gop", "-c:v libx265 -x265-params bframes=0:ref=2:keyint=4:min-keyint=4:open-gop=0:log-level=error",
         true},
    };
    return cases;
}

class ClipTest : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite. The tests share the clips, so
    // one that wants to change a frame has to copy it first.
    static void SetUpTestSuite() {
        // The process id keeps two runs on one machine from removing each other's files.
        dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                         ("velnor-clips-" + std::to_string(getpid())));
        std::filesystem::create_directories(*dir_);
        clips_ = new std::vector<Clip>();
        for (const ClipCase &c : clip_cases())
            clips_->push_back(make_clip((*dir_ / c.name).string(), c.args, c.hevc, 12));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete clips_;
    }
    static std::filesystem::path *dir_;
    static std::vector<Clip> *clips_;
    LogCapture cap_;
};
std::filesystem::path *ClipTest::dir_;
std::vector<Clip> *ClipTest::clips_;

TEST_F(ClipTest, HeadersMatchTheEncodersTrace) {
    for (size_t i = 0; i < clip_cases().size(); i++) {
        const ClipCase &c = clip_cases()[i];
        const Clip &clip = (*clips_)[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(clip.frames.empty()) << "ffmpeg produced no clip";
        // H.264 stores the width of frame_num and HEVC the width of the picture order count's low
        // bits, both as log2 minus 4. A traced 4 means the slice headers carry 8-bit values.
        const auto expected = trace_values(clip.trace, c.hevc ? "log2_max_pic_order_cnt_lsb_minus4" : "log2_max_frame_num_minus4");
        ASSERT_FALSE(expected.empty());
        VelnorBitstream bs;
        velnor_bitstream_init(&bs, &cap_.log, c.hevc ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264);
        EXPECT_TRUE(velnor_bitstream_header(&bs, clip.header.data(), uint32_t(clip.header.size())));
        // The h264 member is read for HEVC clips too, which relies on both codecs' values sharing
        // storage in sps.
        EXPECT_EQ(long(bs.sps.h264.log2_max_frame_num_minus4), expected[0]);
    }
}

TEST_F(ClipTest, SliceTypesMatchLibavcodecPictureTypes) {
    for (size_t i = 0; i < clip_cases().size(); i++) {
        const ClipCase &c = clip_cases()[i];
        const Clip &clip = (*clips_)[i];
        SCOPED_TRACE(c.name);
        const Decoded decoded = decode_clip(clip, c.hevc);
        ASSERT_TRUE(decoded.ok);
        VelnorBitstream bs;
        velnor_bitstream_init(&bs, &cap_.log, c.hevc ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264);
        ASSERT_TRUE(velnor_bitstream_header(&bs, clip.header.data(), uint32_t(clip.header.size())));
        size_t compared = 0, p_frames = 0;
        for (size_t f = 0; f < clip.frames.size(); f++) {
            SCOPED_TRACE("frame " + std::to_string(f));
            cap_.clear();
            // The fill pattern makes a slice_type that the parse did not write fail the comparison
            // below.
            VelnorBitstreamSlice slice{0xAAAA, 0xAAAA};
            const bool ok = velnor_bitstream_slice(&bs, clip.frames[f].data(), uint32_t(clip.frames[f].size()), &slice);
            // x264 reorders its reference list with three or more operations when it keeps
            // several references; the parse gives up there but has the slice type by then.
            if (!ok) {
                ASSERT_TRUE(cap_.has("parse_slice_h264: Failed to parse ref_pic_list_modification"));
                // The tolerated failure belongs to H.264; an HEVC slice has to parse to its end.
                ASSERT_FALSE(c.hevc);
            }
            // This needs the decoded types in stream order. In the B-frame clip that differs from
            // display order.
            const AVPictureType t = decoded.types[f];
            // The parser has no value for B pictures, so they are expected as unknown.
            const uint32_t want = t == AV_PICTURE_TYPE_I ? VELNOR_BITSTREAM_SLICE_I
                                  : t == AV_PICTURE_TYPE_P ? VELNOR_BITSTREAM_SLICE_P
                                                           : VELNOR_BITSTREAM_SLICE_UNKNOWN;
            EXPECT_EQ(slice.slice_type, want);
            if (slice.slice_type == VELNOR_BITSTREAM_SLICE_P) {
                p_frames++;
                // Both encoders list the previous picture first and use it.
                if (c.hevc) EXPECT_EQ(slice.reference_frame, 0u);
            }
            compared++;
        }
        EXPECT_EQ(compared, clip.frames.size());
        EXPECT_GT(p_frames, 0u);
    }
}

TEST_F(ClipTest, RetargetedHevcFrameStillDecodes) {
    const size_t idx = 4;  // hevc_refs: P pictures list three previous pictures
    const Clip &clip = (*clips_)[idx];
    ASSERT_GE(clip.frames.size(), 8u);
    VelnorBitstream bs;
    velnor_bitstream_init(&bs, &cap_.log, VELNOR_CODEC_HEVC);
    ASSERT_TRUE(velnor_bitstream_header(&bs, clip.header.data(), uint32_t(clip.header.size())));
    const Decoded original = decode_clip(clip, true);
    ASSERT_TRUE(original.ok);

    for (uint32_t target : {1u, 2u}) {
        SCOPED_TRACE("target " + std::to_string(target));
        // A fresh copy per target, so that target 2 does not start from the flags left by target
        // 1.
        std::vector<std::vector<uint8_t>> frames = clip.frames;
        const size_t f = 6;
        const size_t size = frames[f].size();
        ASSERT_TRUE(velnor_bitstream_slice_set_reference_frame(&bs, frames[f].data(), uint32_t(size), target));
        EXPECT_EQ(frames[f].size(), size);
        VelnorBitstreamSlice slice{};
        ASSERT_TRUE(velnor_bitstream_slice(&bs, frames[f].data(), uint32_t(size), &slice));
        EXPECT_EQ(slice.reference_frame, target);

        const Decoded rewritten = decode_clip(clip, true, &frames);
        EXPECT_TRUE(rewritten.ok);
        EXPECT_EQ(rewritten.types[f], AV_PICTURE_TYPE_P);
        EXPECT_FALSE(rewritten.luma[f].empty());
        EXPECT_EQ(rewritten.luma[f - 1], original.luma[f - 1]);  // earlier pictures untouched

        // ffmpeg's own header trace of the rewritten stream shows the new flags.
        const auto path = (*dir_ / "rewritten.hevc").string();
        {
            // The stream lives in its own block so that it is flushed and closed before ffmpeg
            // opens the file.
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char *>(clip.header.data()), std::streamsize(clip.header.size()));
            for (const auto &fr : frames) out.write(reinterpret_cast<const char *>(fr.data()), std::streamsize(fr.size()));
        }
        // The packets are copied, not encoded again, so the trace describes the rewritten bytes.
        // The filter logs to stderr, hence the redirection.
        const std::string trace = run_capture("ffmpeg -hide_banner -i " + path + " -c copy -bsf:v trace_headers -f null - 2>&1");
        const auto used = trace_values(trace, "used_by_curr_pic_s0_flag\\[\\d+\\]");
        const auto neg = trace_values(trace, "num_negative_pics");
        // Find frame f's flags: the entries of the slices before it come first.
        size_t offset = 0;
        // Frame 0 has no reference set of its own, so neg[k] belongs to frame k + 1. If frames 1
        // to 5 list 1, 2, 3, 3 and 3 pictures, offset is 12 and frame 6 owns used[12] to used[14].
        for (size_t k = 0; k + 1 < f && k < neg.size(); k++) offset += size_t(neg[k]);
        ASSERT_GE(neg.size(), f);
        ASSERT_EQ(neg[f - 1], 3);
        // Entries after the target keep the encoder's 1: target 1 gives 0, 1, 1 and target 2 gives
        // 0, 0, 1.
        for (uint32_t e = 0; e < 3; e++) EXPECT_EQ(used[offset + e], e < target ? 0 : (e == target ? 1 : 1)) << e;
    }
}

}  // namespace
