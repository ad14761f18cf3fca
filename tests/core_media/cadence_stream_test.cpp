// The cadence detector on real streams: short clips encoded with ffmpeg's libx264 in the
// set-up and decoded here with libavcodec, one picture in, one picture out.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "KxCore/Cadence.h"
#include "KxCore/PixelUtil.h"

using namespace kx;

namespace {

// Both sides are even, so 4:2:0 chroma halves exactly to 240 x 135.
constexpr const char *kSize = "480x270";

// Owns one temporary directory for the life of the object. An empty path means that it could not
// be created.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/kx-cadence-XXXXXX";
        if (mkdtemp(pattern)) path_ = pattern;
    }
    ~TempDir() {
        // With an error code, a failed removal is ignored instead of throwing from the destructor.
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Encodes `frames` frames of a lavfi filter graph as an H.264 Annex B stream.
bool encode(const std::string &graph, int frames, const std::string &out) {
    // The quotes keep the brackets and semicolons of a filter graph away from the shell. Without
    // B-frames (-bf 0) the coded order is the display order, and -nostdin stops ffmpeg from
    // reading the test's input.
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"" + graph +
                            "\" -frames:v " + std::to_string(frames) +
                            " -c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p -f h264 \"" + out + "\"";
    return system(cmd.c_str()) == 0;
}

// An 8-bit 4:2:0 decoder picture as an NV12 buffer.
PixelBufferRef toNV12(const AVFrame *f) {
    PixelBufferRef b = PixelUtil::makeNV12(f->width, f->height);
    if (!b) return nullptr;
    // Rows are copied one at a time because the two strides can differ. The offset is signed
    // because a libav linesize can be negative.
    for (int y = 0; y < f->height; y++)
        memcpy(b->plane(0) + size_t(y) * b->bytesPerRow(0), f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(f->width));
    // The decoder keeps U and V in separate planes, while NV12 wants them interleaved with U
    // first. planeWidth(1) counts U/V pairs, so each row holds twice that many bytes.
    for (int y = 0; y < b->planeHeight(1); y++) {
        uint8_t *row = b->plane(1) + size_t(y) * b->bytesPerRow(1);
        const uint8_t *u = f->data[1] + ptrdiff_t(y) * f->linesize[1];
        const uint8_t *v = f->data[2] + ptrdiff_t(y) * f->linesize[2];
        for (int x = 0; x < b->planeWidth(1); x++) {
            row[2 * x] = u[x];
            row[2 * x + 1] = v[x];
        }
    }
    return b;
}

// Decodes a whole Annex B file; empty on any failure.
std::vector<PixelBufferRef> decode(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<PixelBufferRef> pictures;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    // Leaves before anything is allocated, so there is nothing to free here.
    if (!codec || bytes.empty()) return pictures;
    AVCodecParserContext *parser = av_parser_init(codec->id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    bool ok = parser && ctx && pkt && frame;
    if (ok) {
        // Low delay and a single thread keep the decoder from holding pictures back for reordering
        // or for parallel work.
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx->thread_count = 1;
        ok = avcodec_open2(ctx, codec, nullptr) == 0;
    }
    // Takes every picture that is ready, until the decoder wants more input or has ended. The
    // pixels are copied before the frame is unreferenced, because the decoder may reuse its
    // buffers.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            // Both formats have the same plane layout and differ only in range. A picture in
            // another format is dropped and shows up as a wrong count in classify().
            if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) pictures.push_back(toNV12(frame));
            av_frame_unref(frame);
        }
    };
    const uint8_t *data = bytes.data();
    size_t left = bytes.size();
    // The parser may take bytes without completing a packet, so the position moves by what it
    // used, not by what it gave out.
    while (ok) {
        const bool flushing = left == 0;  // an empty input makes the parser give out its last frame
        const int used = av_parser_parse2(parser, ctx, &pkt->data, &pkt->size, data, int(left), AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        data += used;
        left -= size_t(used);
        if (pkt->size > 0 && avcodec_send_packet(ctx, pkt) == 0) drain();
        // The flush pass that gives out the last packet goes round once more; the next one, with
        // no packet, ends the loop.
        if (flushing && pkt->size == 0) break;
    }
    if (ok) {
        // A null packet switches the decoder to draining, so pictures it still holds come out.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    if (parser) av_parser_close(parser);
    return pictures;
}

struct Clip {
    std::vector<FrameVerdict> verdicts;
    CadencePattern pattern = CadencePattern::unknown;
};

// Runs one detector over the whole clip, since its verdicts depend on the frames before. A failed
// encode records a test failure and returns no verdicts, so callers assert the count before they
// index.
Clip classify(const std::string &graph, int frames) {
    TempDir dir;
    Clip clip;
    const std::string file = dir.path() + "/clip.h264";
    if (dir.path().empty() || !encode(graph, frames, file)) {
        ADD_FAILURE() << "ffmpeg could not encode " << graph;
        return clip;
    }
    const auto pictures = decode(file);
    EXPECT_EQ(int(pictures.size()), frames) << graph;
    CadenceDetector detector;
    for (const auto &p : pictures) clip.verdicts.push_back(detector.classify(*p));
    clip.pattern = detector.pattern();
    return clip;
}

// For example, source("testsrc2", 30) gives "testsrc2=size=480x270:rate=30"; more options or
// filters can be appended.
std::string source(const char *name, int rate) {
    return std::string(name) + "=size=" + kSize + ":rate=" + std::to_string(rate);
}

}  // namespace

// The detector learns its threshold from the scores it has seen: from 24 scores on, a stray
// score (the encoder refining its first pictures) is trimmed from that learning.
constexpr size_t kLearned = 24;

TEST(CadenceStream, ThirtyInSixtyIsHalf) {
    // The fps filter doubles every picture of the 30 Hz source: frames 0 and 1 are equal, 2 and 3
    // are equal, and so on.
    Clip clip = classify(source("testsrc2", 30) + ",fps=60", 120);
    ASSERT_EQ(clip.verdicts.size(), 120u);
    EXPECT_EQ(clip.pattern, CadencePattern::half);
    for (size_t i = kLearned; i < clip.verdicts.size(); i++)
        EXPECT_EQ(clip.verdicts[i].distinct, i % 2 == 0) << "frame " << i << ": every second frame is new";
}

TEST(CadenceStream, AllNewIsNative) {
    Clip clip = classify(source("testsrc2", 60), 120);
    ASSERT_EQ(clip.verdicts.size(), 120u);
    EXPECT_EQ(clip.pattern, CadencePattern::native);
    for (size_t i = kLearned; i < clip.verdicts.size(); i++) EXPECT_TRUE(clip.verdicts[i].distinct) << "frame " << i;
}

TEST(CadenceStream, StaticIsStill) {
    Clip clip = classify(source("smptebars", 60), 90);
    ASSERT_EQ(clip.verdicts.size(), 90u);
    EXPECT_EQ(clip.pattern, CadencePattern::still);
    for (size_t i = kLearned; i < clip.verdicts.size(); i++) EXPECT_FALSE(clip.verdicts[i].distinct) << "frame " << i;
}

TEST(CadenceStream, CutIsASceneCut) {
    // One second at 60 Hz fills frames 0 to 59, so frame 60 is the first from the second source.
    // That source has no end of its own; the frame limit in encode() stops it.
    const std::string graph = source("testsrc2", 60) + ":duration=1[a];" + source("mandelbrot", 60) +
                              "[b];[a][b]concat=n=2:v=1:a=0";
    Clip clip = classify(graph, 120);
    ASSERT_EQ(clip.verdicts.size(), 120u);
    EXPECT_TRUE(clip.verdicts[0].sceneCut) << "the first frame starts a scene";
    EXPECT_TRUE(clip.verdicts[60].distinct);
    EXPECT_TRUE(clip.verdicts[60].sceneCut) << "the switch of source";
    for (size_t i = 1; i < clip.verdicts.size(); i++) {
        if (i != 60) EXPECT_FALSE(clip.verdicts[i].sceneCut) << "frame " << i;
    }
}
