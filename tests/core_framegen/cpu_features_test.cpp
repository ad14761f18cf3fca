// The one processor probe of the vector paths.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "KxCore/CpuFeatures.h"

namespace kx {
namespace {

TEST(CpuFeatures, AvxTwoAndFmaTogetherOrNeither) {
    struct Case {
        bool avx2, fma;
        const char *override;
        bool expected;
        const char *why;
    } cases[] = {
        {true, true, "", true, "both: the vector paths"},
        {true, false, "", false, "AVX2 without FMA counts as neither"},
        {false, true, "", false, "FMA alone is not enough"},
        {false, false, "", false, "an old processor"},
        {true, true, "portable", false, "forced portable"},
        {true, true, "anything else", true, "an unknown word changes nothing"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CpuFeatures::decide(c.avx2, c.fma, c.override).avx2, c.expected) << c.why;
}

TEST(CpuFeatures, TheEnvironmentCanForceThePortablePaths) {
    const char *forced = std::getenv("KX_CPU_FEATURES");
    if (forced && std::string(forced) == "portable")
        EXPECT_FALSE(cpuFeatures().avx2);
    EXPECT_EQ(&cpuFeatures(), &cpuFeatures()) << "probed once";
}

}  // namespace
}  // namespace kx
