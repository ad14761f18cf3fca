// The motion warp's AVX2 kernel for blocks sampled per pixel, beside the portable loops of
// MotionWarp.cpp. Same arithmetic (no FMA), so both give the same bytes. Called by
// MotionWarp::render's threads only when cpuFeatures().avx2.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace kx::motion_warp {

// One plane of a block sampled per pixel: what the per-pixel loops read and write.
struct PlaneJob {
    const int32_t *colIndex, *colNext, *rowIndex, *rowNext;
    const float *colFrac, *rowFrac;
    const cv::Mat *channels[5];
    const uint8_t *pa, *pb;
    uint8_t *po;
    int sa, sb, so;  // bytes per row
    int px0, px1, py0, py1, w, h, step;
    float scale;
};

// Renders the job's positions 8 at a time; false when the job does not suit the kernel (the
// caller then runs the portable loops). Step is 1 for luma, 2 for interleaved chroma.
template <int Step>
bool perPixelPlaneAvx2(const PlaneJob &job);

}  // namespace kx::motion_warp
