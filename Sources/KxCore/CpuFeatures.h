// What the processor offers the vector paths, probed once at start-up, as one of three levels:
// none, AVX2 together with FMA, or those with AVX-512 (F, BW and VL) as well. Every vector
// path of the core asks here, so they all take the same road.
// KX_CPU_FEATURES in the environment lowers the level (tests compare the levels' pictures):
// "portable" forces the portable paths, "avx2" leaves AVX-512 out.
// Any thread.
#pragma once

#include <string_view>

namespace kx {

enum class VectorLevel { Portable, Avx2, Avx512 };

struct CpuFeatures {
    bool avx2 = false;    // AVX2 and FMA both
    bool avx512 = false;  // AVX-512 F, BW and VL besides (never without avx2)

    VectorLevel level() const {
        return avx512 ? VectorLevel::Avx512 : avx2 ? VectorLevel::Avx2 : VectorLevel::Portable;
    }

    // The probe's rule: what the processor supports, lowered by `override` ("portable", "avx2").
    static CpuFeatures decide(bool processorHasAvx2, bool processorHasFma, bool processorHasAvx512,
                              std::string_view override);
};

// The probe's result, made on first use (at the latest by the first interpolator).
const CpuFeatures &cpuFeatures();

}  // namespace kx
