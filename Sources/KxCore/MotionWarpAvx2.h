// The motion warp's AVX2 kernels, beside the portable loops of MotionWarp.cpp and
// MotionWarpUniform.cpp: blocks sampled per pixel (MotionWarpAvx2.cpp), blocks of uniform
// motion tested 8 at a time and filtered and blended 16 bytes a row (MotionWarpUniformAvx2.cpp).
// Same arithmetic (no FMA), so both give the same bytes. Called by MotionWarp::render's threads
// only when cpuFeatures().avx2.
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
    bool avx512 = false;  // hand the blocks that suit them to the AVX-512 kernel
};

// Renders the job's positions 8 at a time; false when the job does not suit the kernel (the
// caller then runs the portable loops). Step is 1 for luma, 2 for interleaved chroma.
template <int Step>
bool perPixelPlaneAvx2(const PlaneJob &job);

// One plane of a block of uniform motion, 16 (or 8) bytes wide: each picture filtered at its one
// fraction (cubic, 4 taps in 6-bit fixed point per axis), then blended with the later
// picture's weight wb/128. `a` and `b` point at each picture's first sample shifted by the
// whole-pixel part, with a sample before and two after on every side readable; a picture whose
// weight is nil is not read (its pointer may be null).
struct UniformJob {
    const uint8_t *a, *b;
    size_t sa, sb, so;  // bytes per row
    const int16_t *wxa, *wya, *wxb, *wyb;  // 4 weights each
    int wb;  // 0..128
    uint8_t *out;
    int rows;   // 1..8
    int bytes;  // 16, or 8: the first half of each row is stored (the filter still reads 16)
};

// False when the processor lacks AVX2 support in this build (the caller runs the portable loops).
template <int Step>
bool uniformPlaneAvx2(const UniformJob &job);

// MotionWarp's uniform-motion test of 8 neighbouring 16 x 8 luma blocks at once, for a field
// of a quarter of the picture's columns: counted from the chunk's first flow column, block i's
// first pixel lies between columns 4i and 4i + 1, its last between 4i + 4 and 4i + 5, the last
// pixel of its left half and the first of its right half between 4i + 2 and 4i + 3, each at a
// fraction the same for every block. The same float steps as the one-block test, so the same
// answers and means. 36 floats from the first column must be readable in every row named.
struct UniformChunk {
    const float *channels[5];  // u0, v0, u1, v1, w1, at row 0 and the chunk's first column
    size_t steps[5];           // floats per row
    int cornerRows[4];         // the first pixel row's two flow rows, then the last one's
    int interiorFirst, interiorLast;  // the flow rows strictly inside (none when first > last)
    float fxFirst, fxLast, fyFirst, fyLast;
    float fxLeftEnd, fxRightStart;  // the halves' inner pixels
    // Per block (i) for the whole-block test, per half (2i left, 2i + 1 right) for the halves'.
    float shiftTolerance[16], weightTolerance[16];
};
// Bit i set: block i is uniform; its mean (u0, v0, u1, v1, w1) is in means[i].
unsigned uniformChunkAvx2(const UniformChunk &job, float means[8][5]);
// The same for the blocks' halves: bit 2i for block i's left half, 2i + 1 for its right.
unsigned uniformHalvesAvx2(const UniformChunk &job, float means[16][5]);

}  // namespace kx::motion_warp
