// Outside input reaching the video path: access units from the network (split into NAL
// units, parameter sets parsed, decoded) and the rectangles of capture commands.
// First byte: 0 = H.264 unit, 1 = HEVC unit, 2 = grid and crop geometry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KxCore/Decoder.h"
#include "KxCore/ImageExport.h"
#include "KxCore/PixelUtil.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace kx;

namespace {
void checkSplit(std::span<const uint8_t> bytes) {
    size_t previous = 0;
    for (const NalRange &r : splitNALUnits(bytes)) {
        if (r.begin >= r.end || r.end > bytes.size() || r.begin < previous) abort();
        previous = r.end;
    }
}

void decodeUnit(VideoCodec codec, std::span<const uint8_t> unit) {
    VideoDecoder decoder(codec);
    int frames = 0;
    decoder.onFrame = [&](const PixelBufferRef &p, const FrameContext &, double) {
        if (!p || p->width() <= 0) abort();
        frames++;
    };
    decoder.onError = [](int32_t) {};
    // Twice: once to build a session, once to decode against it.
    decoder.decode(unit, FrameContext{});
    decoder.decode(unit, FrameContext{});
    if (frames > 2) abort();
}

void geometry(std::span<const uint8_t> bytes) {
    double v[6] = {};
    memcpy(v, bytes.data(), std::min(bytes.size(), sizeof v));
    static const PixelBufferRef picture = [] {
        auto b = PixelUtil::makeNV12(33, 17);
        memset(b->plane(0), 128, b->bytesPerRow(0) * size_t(b->height()));
        memset(b->plane(1), 128, b->bytesPerRow(1) * size_t(b->planeHeight(1)));
        return b;
    }();
    const Rect rect{v[0], v[1], v[2], v[3]};
    int64_t w = 0, h = 0;
    memcpy(&w, &v[4], sizeof w);
    memcpy(&h, &v[5], sizeof h);
    const auto grid = ImageExport::rgbGrid(*picture, rect, w % 300, h % 300);
    if (grid && grid->size() != size_t(w % 300) * size_t(h % 300) * 3) abort();
    const std::vector<PixelBufferRef> frames = {picture, picture};
    const auto image = ImageExport::sideBySide(frames, rect);
    if (image && (image->width > 2 * 33 + ImageExport::kSideBySideGap || image->height > 17)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);  // libavcodec reports every damaged unit on stderr
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    checkSplit(rest);
    switch (data[0] % 3) {
        case 0: decodeUnit(VideoCodec::h264, rest); break;
        case 1: decodeUnit(VideoCodec::hevc, rest); break;
        default: geometry(rest); break;
    }
    return 0;
}
