// What the processor offers the vector paths, probed once at start-up: AVX2 together with
// FMA, or neither. Every vector path of the core asks here, so they all take the same road.
// KX_CPU_FEATURES=portable in the environment forces the portable paths (tests compare them).
// Any thread.
#pragma once

#include <string_view>

namespace kx {

struct CpuFeatures {
    bool avx2 = false;  // AVX2 and FMA both

    // The probe's rule: what the processor supports, unless `override` is "portable".
    static CpuFeatures decide(bool processorHasAvx2, bool processorHasFma, std::string_view override);
};

// The probe's result, made on first use (at the latest by the first interpolator).
const CpuFeatures &cpuFeatures();

}  // namespace kx
