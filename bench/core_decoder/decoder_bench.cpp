// Decode time per 1080p frame on the software path, against the ffmpeg CLI decoding the
// same file single-threaded, and the NV12 conversion alone. Prints readable lines and one
// JSON line. Usage: bench_core_decoder [frames]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "KxCore/Decoder.h"
#include "KxCore/PixelUtil.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

using namespace kx;

namespace {
constexpr int kDefaultFrames = 240;  // four seconds at 60 FPS
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kConversionRounds = 200;

using Bytes = std::vector<uint8_t>;

struct Stats {
    double p50 = 0, p95 = 0, mean = 0;
};

// Takes a copy because it sorts. An empty input gives zeros. For 240 values p50 is v[120], the
// upper of the two middle ones, and p95 is v[228].
Stats summarise(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.p50 = v[v.size() / 2];
    s.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    return s;
}

// Collects standard output only, so a command whose messages go to stderr must redirect them
// itself. If the command cannot be started the result is empty.
std::string capture(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Access units cut at the stream's delimiters.
std::vector<Bytes> accessUnits(const Bytes &stream, VideoCodec codec) {
    // The NAL unit types of an access unit delimiter: 35 in HEVC, 9 in H.264.
    const int aud = codec == VideoCodec::hevc ? 35 : 9;
    std::vector<Bytes> units;
    for (const NalRange &r : splitNALUnits(stream)) {
        const uint8_t h = stream[r.begin];
        // HEVC keeps the type in the six bits above the lowest one, H.264 in the low five: 0x46
        // gives 35 and 0x09 gives 9.
        const int type = codec == VideoCodec::hevc ? (h >> 1) & 0x3F : h & 0x1F;
        // The first NAL unit opens a unit even if it is no delimiter, so back() below has
        // something to refer to.
        if (type == aud || units.empty()) units.emplace_back();
        // The range starts at the NAL header, so a four-byte start code is written in front of it
        // again.
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), stream.begin() + long(r.begin), stream.begin() + long(r.end));
    }
    return units;
}

// The decoder's per-frame times (decode and NV12 conversion) over the whole clip.
std::vector<double> decodeClip(const std::vector<Bytes> &units, VideoCodec codec, int &failures) {
    // A new decoder for each pass, so no reference pictures carry over from the warm-up.
    VideoDecoder decoder(codec);
    std::vector<double> ms;
    ms.reserve(units.size());
    // Times are gathered per delivered frame, not per unit passed in, so the result can differ in
    // length from units; failures counts the decode calls that returned false.
    decoder.onFrame = [&](const PixelBufferRef &, const FrameContext &, double t) { ms.push_back(t); };
    failures = 0;
    for (size_t i = 0; i < units.size(); i++)
        if (!decoder.decode(units[i], FrameContext{int64_t(i), 60.0, Clock::now(), int64_t(units[i].size())})) failures++;
    return ms;
}

// Mean per-frame time of `ffmpeg -threads 1 -i clip -f null -`, from its own transcode
// timer (-benchmark), so process start-up is not counted.
double ffmpegPerFrameMs(const std::string &clip, size_t frames) {
    // ffmpeg writes its timing to stderr, hence the redirection into the pipe that capture reads.
    const std::string out =
        capture("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i " + clip + " -f null - 2>&1");
    // The last match is used, past anything printed earlier. -1 tells the caller that there is no
    // figure.
    const size_t at = out.rfind("rtime=");
    if (at == std::string::npos || frames == 0) return -1;
    // Skips the six characters of "rtime="; atof stops at the unit behind the number.
    // "rtime=0.480s" over 240 frames gives 2 ms.
    return std::atof(out.c_str() + at + 6) * 1000.0 / double(frames);
}

// The decoder's conversion step alone: libswscale from the decoder's planar 4:2:0 output
// into a pooled NV12 buffer, the same call the decoder makes.
Stats conversionMs() {
    AVFrame *frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    av_frame_get_buffer(frame, 0);
    // Fills the luma plane at full size and both chroma planes at half size in each direction.
    // Rows are addressed through linesize, which may be larger than the width because of padding.
    // The values wrap at 256.
    for (int p = 0; p < 3; p++)
        for (int y = 0; y < (p ? kHeight / 2 : kHeight); y++)
            for (int x = 0; x < (p ? kWidth / 2 : kWidth); x++) frame->data[p][y * frame->linesize[p] + x] = uint8_t(x + y * p);
    auto pool = PixelBufferPool::create(kWidth, kHeight);
    SwsContext *sws = nullptr;
    std::vector<double> ms;
    for (int i = 0; i < kConversionRounds; i++) {
        // The measured span covers taking a buffer from the pool, the conversion and the colour
        // tagging.
        const double start = Clock::now();
        PixelBufferRef out = pool->acquire();
        // Returns the same context while the parameters stay the same, so only the first round has
        // to build one.
        sws = sws_getCachedContext(sws, kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight, AV_PIX_FMT_NV12,
                                   SWS_POINT, nullptr, nullptr, nullptr);
        // NV12 has two planes, luma and interleaved chroma; the remaining entries stay null.
        uint8_t *dst[4] = {out->plane(0), out->plane(1), nullptr, nullptr};
        const int stride[4] = {int(out->bytesPerRow(0)), int(out->bytesPerRow(1)), 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, kHeight, dst, stride);
        PixelUtil::tagBT709(*out);
        ms.push_back((Clock::now() - start) * 1000.0);
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    return summarise(ms);
}
}  // namespace

int main(int argc, char **argv) {
    // At least 10 frames; text that is not a number reads as 0 and so also gives 10.
    const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : kDefaultFrames;
    char tmpl[] = "/tmp/kxbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string source = "-f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v " + std::to_string(frames) +
                               " -pix_fmt yuv420p -bf 0 -b:v 15M -maxrate 15M -bufsize 15M -preset veryfast ";
    // Both encoders are told to write access unit delimiters (aud=1), because accessUnits cuts the
    // stream at them.
    struct Clip {
        VideoCodec codec;
        std::string file, encoder;
    } clips[] = {
        {VideoCodec::h264, dir + "/clip.h264", "-c:v libx264 -x264-params aud=1"},
        {VideoCodec::hevc, dir + "/clip.hevc", "-c:v libx265 -x265-params aud=1:log-level=error"},
    };
    // The JSON line grows piece by piece: each measured clip adds a member, and the closing brace
    // comes with the NV12 figures at the end.
    std::string json = "{\"bench\":\"core_decoder\",\"frames\":" + std::to_string(frames);
    int status = 0;
    for (const auto &clip : clips) {
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + source + clip.encoder + " " + clip.file;
        // A failed encode skips only this clip, which then has no member in the JSON line; the run
        // goes on and exits with 1.
        if (std::system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not encode %s with the ffmpeg CLI\n", clip.file.c_str());
            status = 1;
            continue;
        }
        std::ifstream in(clip.file, std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), {});
        const auto units = accessUnits(stream, clip.codec);
        int failures = 0;
        decodeClip(units, clip.codec, failures);  // warm-up
        // decodeClip resets failures, so the count printed belongs to this second pass.
        const Stats ours = summarise(decodeClip(units, clip.codec, failures));
        // Divides by the units found in the file, not by the number of frames asked for.
        const double theirs = ffmpegPerFrameMs(clip.file, units.size());
        // Stays at -1 when ffmpeg gave no usable time, which also avoids dividing by zero.
        const double ratio = theirs > 0 ? ours.mean / theirs : -1;
        const std::string name(toString(clip.codec));
        printf("%s 1080p60 15 Mbit/s, %zu frames: decoder p50 %.3f ms  p95 %.3f ms  mean %.3f ms (failures %d)\n",
               name.c_str(), units.size(), ours.p50, ours.p95, ours.mean, failures);
        printf("%s ffmpeg -threads 1 -f null: mean %.3f ms per frame; ratio (decoder mean / ffmpeg mean) %.3f, goal <= 1.15\n",
               name.c_str(), theirs, ratio);
        char buf[256];
        snprintf(buf, sizeof buf, ",\"%s\":{\"p50_ms\":%.3f,\"p95_ms\":%.3f,\"mean_ms\":%.3f,\"ffmpeg_mean_ms\":%.3f,\"ratio\":%.3f}",
                 name.c_str(), ours.p50, ours.p95, ours.mean, theirs, ratio);
        json += buf;
    }
    const Stats conv = conversionMs();
    printf("NV12 conversion alone, 1080p: p50 %.3f ms  p95 %.3f ms, goal <= 1 ms\n", conv.p50, conv.p95);
    char buf[128];
    snprintf(buf, sizeof buf, ",\"nv12_p50_ms\":%.3f,\"nv12_p95_ms\":%.3f}", conv.p50, conv.p95);
    json += buf;
    printf("%s\n", json.c_str());
    std::filesystem::remove_all(dir);
    return status;
}
