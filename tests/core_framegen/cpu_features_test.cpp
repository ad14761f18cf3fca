// The one processor probe of the vector paths.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "KxCore/CpuFeatures.h"

namespace kx {
namespace {

// decide takes the processor's flags and the override word as arguments, so each combination can
// be tried on any machine. The override can only lower the level: "avx2" turns Avx512 into Avx2.
TEST(CpuFeatures, AvxTwoAndFmaTogetherOrNeither) {
    struct Case {
        bool avx2, fma, avx512;
        const char *override;
        VectorLevel expected;
        const char *why;
    } cases[] = {
        {true, true, false, "", VectorLevel::Avx2, "both: the vector paths"},
        {true, false, false, "", VectorLevel::Portable, "AVX2 without FMA counts as neither"},
        {false, true, false, "", VectorLevel::Portable, "FMA alone is not enough"},
        {false, false, false, "", VectorLevel::Portable, "an old processor"},
        {true, true, false, "portable", VectorLevel::Portable, "forced portable"},
        {true, true, false, "anything else", VectorLevel::Avx2, "an unknown word changes nothing"},
        {true, true, true, "", VectorLevel::Avx512, "AVX-512 on top: the widest paths"},
        {true, false, true, "", VectorLevel::Portable, "AVX-512 without FMA counts as nothing"},
        {false, true, true, "", VectorLevel::Portable, "nor without AVX2"},
        {true, true, true, "avx2", VectorLevel::Avx2, "forced down to AVX2"},
        {true, true, true, "portable", VectorLevel::Portable, "forced portable from the top"},
        {true, true, true, "anything else", VectorLevel::Avx512, "an unknown word changes nothing there either"},
    };
    for (const Case &c : cases) {
        const CpuFeatures f = CpuFeatures::decide(c.avx2, c.fma, c.avx512, c.override);
        EXPECT_EQ(f.level(), c.expected) << c.why;
        // The flags follow the chosen level, not the raw input: AVX2 without FMA goes in as true
        // and comes out false.
        EXPECT_EQ(f.avx2, c.expected != VectorLevel::Portable) << c.why;
        EXPECT_EQ(f.avx512, c.expected == VectorLevel::Avx512) << c.why;
    }
}

// Reads the variable without setting it, so the forced paths are checked only when the test run
// itself is started with it.
TEST(CpuFeatures, TheEnvironmentCanForceThePortablePaths) {
    const char *forced = std::getenv("KX_CPU_FEATURES");
    if (forced && std::string(forced) == "portable")
        EXPECT_FALSE(cpuFeatures().avx2);
    // avx2 is not checked here, because forcing this level can't add it to a processor that lacks
    // it.
    if (forced && std::string(forced) == "avx2")
        EXPECT_FALSE(cpuFeatures().avx512);
    // Equal addresses mean both calls return the same object.
    EXPECT_EQ(&cpuFeatures(), &cpuFeatures()) << "probed once";
}

}  // namespace
}  // namespace kx
