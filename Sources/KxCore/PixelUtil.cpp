/*
 * Tags, creates, compares and averages NV12 pictures. Rows are stepped by each picture's own
 * stride, so buffers with different padding can be mixed and padding bytes never enter a result.
 * The error from lumaMSE can be fed straight to psnr. blend gets its output from makeNV12, so the
 * result is tagged BT.709 whatever tags its inputs carry.
 */
#include "KxCore/PixelUtil.h"

#include <algorithm>
#include <cmath>

namespace kx::PixelUtil {

namespace {
constexpr double kPsnrCeiling = 99.0;
constexpr double kPeakSquared = 65025.0;  // 255^2
}  // namespace

void tagBT709(PixelBuffer &buffer) {
    buffer.matrix = ColorMatrix::itu709;
    buffer.primaries = ColorPrimaries::itu709;
    buffer.transfer = TransferFunction::itu709;
}

PixelBufferRef makeNV12(int64_t width, int64_t height, const PixelBufferAttributes &extra) {
    PixelBufferRef buffer = PixelBuffer::create(width, height, extra);
    if (buffer) tagBT709(*buffer);
    return buffer;
}

double lumaMSE(const PixelBuffer &a, const PixelBuffer &b) {
    // Pictures of different sizes are compared over their overlap, never read past either.
    const int w = std::min(a.width(), b.width());
    const int h = std::min(a.height(), b.height());
    if (w <= 0 || h <= 0) return 0.0;
    uint64_t sum = 0;
    for (int y = 0; y < h; y++) {
        const uint8_t *ra = a.plane(0) + size_t(y) * a.bytesPerRow(0);
        const uint8_t *rb = b.plane(0) + size_t(y) * b.bytesPerRow(0);
        uint32_t rowSum = 0;  // at most 16384 * 255^2 < 2^32
        for (int x = 0; x < w; x++) {
            const int d = int(ra[x]) - int(rb[x]);
            rowSum += uint32_t(d * d);
        }
        sum += rowSum;
    }
    return double(sum) / (double(w) * double(h));
}

double psnr(double mse) {
    // The negated test also sends NaN to the ceiling, which mse <= 0 would let through. An MSE of
    // 650.25 gives 10 * log10(100) = 20 dB.
    if (!(mse > 0)) return kPsnrCeiling;
    return 10.0 * std::log10(kPeakSquared / mse);
}

PixelBufferRef blend(const PixelBuffer &a, const PixelBuffer &b) {
    if (b.width() < a.width() || b.height() < a.height()) return nullptr;
    PixelBufferRef out = makeNV12(a.width(), a.height());
    if (!out) return nullptr;
    for (int p = 0; p < PixelBuffer::kPlaneCount; p++) {
        const size_t rowBytes = a.planeRowBytes(p);
        for (int y = 0; y < a.planeHeight(p); y++) {
            const uint8_t *ra = a.plane(p) + size_t(y) * a.bytesPerRow(p);
            const uint8_t *rb = b.plane(p) + size_t(y) * b.bytesPerRow(p);
            uint8_t *ro = out->plane(p) + size_t(y) * out->bytesPerRow(p);
            // The sum is unsigned, so 255 + 255 + 1 does not wrap. Halves round up: 10 and 13 give
            // 24 >> 1 = 12.
            for (size_t x = 0; x < rowBytes; x++) ro[x] = uint8_t((unsigned(ra[x]) + rb[x] + 1) >> 1);
        }
    }
    return out;
}

}  // namespace kx::PixelUtil
