// The motion warp's AVX-512 (F, BW, VL) kernels, beside the AVX2 ones: the same jobs, twice
// the lanes, the same integer arithmetic in the same order, so all three levels give the same
// bytes. Called by MotionWarp::render's threads only when its level is VectorLevel::Avx512.
#pragma once

#include "KxCore/MotionWarpAvx2.h"

namespace kx::motion_warp {

// uniformPlaneAvx2's job with both pictures in one 512-bit vector (the earlier in the low half).
template <int Step>
bool uniformPlaneAvx512(const UniformJob &job);

}  // namespace kx::motion_warp
