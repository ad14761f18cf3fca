// The motion warp's AVX-512 (F, BW, VL) kernels, beside the AVX2 ones: the same jobs, twice
// the lanes, the same float and integer steps in the same order (no fused multiply-adds), so
// all three levels give the same bytes. Called by MotionWarp::render's threads only when its
// level is VectorLevel::Avx512.
#pragma once

#include "KxCore/MotionWarpAvx2.h"

namespace kx::motion_warp {

// uniformPlaneAvx2's job with both pictures in one 512-bit vector (the earlier in the low half).
template <int Step>
bool uniformPlaneAvx512(const UniformJob &job);

// The whole-block pass of perPixelPlaneAvx2 for a block 16 bytes wide: jlo is the block's
// first flow column, span its flow columns (at most 8), plain whether 8 floats from jlo can be
// read in every field row, inside whether every position lies well inside both planes (the
// AVX2 kernel has checked it). Called from the AVX2 kernel when the job asks for AVX-512.
template <int Step>
void wholeBlockAvx512(const PlaneJob &job, int jlo, int span, bool plain, bool inside);

}  // namespace kx::motion_warp
