/*
 * Settles once per process which vector instructions may be used. The probe gathers processor
 * facts and the environment override, a pure rule combines them, and a static keeps the answer, so
 * changing the variable after first use has no effect.
 */
#include "KxCore/CpuFeatures.h"

#include <cstdlib>

namespace kx {

namespace {
constexpr const char *kOverrideVariable = "KX_CPU_FEATURES";
constexpr std::string_view kPortable = "portable";
constexpr std::string_view kNoAvx512 = "avx2";

CpuFeatures probe() {
    bool avx2 = false, fma = false, avx512 = false;
#if defined(__x86_64__) || defined(__i386__)
    // The runtime's checks include the operating system's saving of the vector registers.
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
    fma = __builtin_cpu_supports("fma");
    avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl");
#endif
    const char *override = std::getenv(kOverrideVariable);
    // getenv gives null for an unset variable, and a string_view must not be built from null.
    return CpuFeatures::decide(avx2, fma, avx512, override ? override : "");
}
}  // namespace

CpuFeatures CpuFeatures::decide(bool processorHasAvx2, bool processorHasFma, bool processorHasAvx512,
                                std::string_view override) {
    CpuFeatures f;
    f.avx2 = processorHasAvx2 && processorHasFma && override != kPortable;
    // Starting from f.avx2 makes "portable" or missing FMA clear this flag too.
    f.avx512 = f.avx2 && processorHasAvx512 && override != kNoAvx512;
    return f;
}

const CpuFeatures &cpuFeatures() {
    static const CpuFeatures features = probe();
    return features;
}

}  // namespace kx
