// The player's one time base and helpers for the video path's picture format.
#pragma once

#include <time.h>

#include <cstdint>

#include "KxCore/PixelBuffer.h"

namespace kx {

namespace Clock {
// Seconds on CLOCK_MONOTONIC, the clock the engine counts in too. Only differences and
// comparisons carry meaning. Any thread.
inline double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
}  // namespace Clock

namespace PixelUtil {
// '420v': 8-bit bi-planar 4:2:0 YCbCr, video range.
constexpr uint32_t nv12 = PixelBuffer::kFormatNV12;

// Sets the BT.709 matrix, primaries and transfer tags. Any thread.
void tagBT709(PixelBuffer &buffer);

// A new BT.709-tagged NV12 buffer; null when the size is out of range or memory runs out.
PixelBufferRef makeNV12(int64_t width, int64_t height, const PixelBufferAttributes &extra = {});

// Mean squared error of the luma planes over the overlap of both pictures.
double lumaMSE(const PixelBuffer &a, const PixelBuffer &b);

// Peak signal-to-noise ratio in dB; 99 for an MSE of zero or less.
double psnr(double mse);

// The per-byte rounded average of both pictures at a's size (b must be at least as large;
// a smaller b gives null).
PixelBufferRef blend(const PixelBuffer &a, const PixelBuffer &b);
}  // namespace PixelUtil

}  // namespace kx
