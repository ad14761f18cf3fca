#include "KxCore/CpuFeatures.h"

#include <cstdlib>

namespace kx {

namespace {
constexpr const char *kOverrideVariable = "KX_CPU_FEATURES";
constexpr std::string_view kPortable = "portable";

CpuFeatures probe() {
    bool avx2 = false, fma = false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
    fma = __builtin_cpu_supports("fma");
#endif
    const char *override = std::getenv(kOverrideVariable);
    return CpuFeatures::decide(avx2, fma, override ? override : "");
}
}  // namespace

CpuFeatures CpuFeatures::decide(bool processorHasAvx2, bool processorHasFma, std::string_view override) {
    CpuFeatures f;
    f.avx2 = processorHasAvx2 && processorHasFma && override != kPortable;
    return f;
}

const CpuFeatures &cpuFeatures() {
    static const CpuFeatures features = probe();
    return features;
}

}  // namespace kx
