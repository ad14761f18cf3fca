/*
 * Holds the fast row kernels of the flow warp to their portable versions, bit for bit. Both sides
 * get the same random input and separate output buffers, which memcmp then compares, so even a
 * different order of float additions can fail. Fixed seeds make each run repeat the same numbers.
 * The sizes cover full vectors, leftovers and rows shorter than a vector or window.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "KxCore/CpuFeatures.h"
#include "KxCore/FlowWarpKernels.h"

namespace kx::flow_warp {
namespace {

// Draws advance the caller's generator, so adding or moving a call changes the data of all later
// cases.
std::vector<float> randomFloats(cv::RNG &rng, size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (float &f : v)
        f = rng.uniform(lo, hi);
    return v;
}

// The vector splat adds what the portable one adds, in the same order: the same floats, for
// pixels that land inside, across an edge or nowhere, for one to three phases at once.
TEST(FlowWarpKernels, VectorSplatMatchesPortable) {
    // Calling the AVX2 version on a processor without it would crash the test program.
    if (!cpuFeatures().avx2)
        GTEST_SKIP() << "no AVX2 here";
    struct Case {
        int fw, fh;
        float reach;  // motion up to this many positions either way
        std::vector<float> shares;
        const char *why;
    };
    const Case cases[] = {
        {480, 270, 3.f, {0.25f, 0.5f, 0.75f}, "the flow of a 1080p stream, three phases"},
        {37, 20, 6.f, {0.5f}, "a row not a multiple of eight; motion past every edge"},
        {8, 3, 12.f, {0.9f, 0.1f}, "one vector wide, most pixels land off the picture"},
        {5, 2, 1.f, {0.5f, 0.5f, 0.5f}, "shorter than a vector: the portable tail alone"},
    };
    cv::RNG rng(26);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const size_t stride = 4 * size_t(c.fw) + 4;  // rows padded, as a matrix may be
        // Top, middle and bottom rows, so motion can leave the picture both upwards and downwards.
        for (int y : {0, c.fh / 2, c.fh - 1}) {
            std::vector<float> flow = randomFloats(rng, 2 * size_t(c.fw), -c.reach, c.reach);
            // Landing exactly on the edges and on whole positions.
            flow[0] = -1.f / c.shares[0];
            if (c.fw > 2) {
                // Position 1 moves straight down onto the last row: from y = 0 of 270 with share
                // 0.25, the flow is 1076 and the step 269.
                flow[2] = 0.f;
                flow[3] = float(c.fh - 1 - y) / c.shares[0];
            }
            const std::vector<float> trust = randomFloats(rng, size_t(c.fw), 0.f, 1.f);
            std::vector<std::vector<float>> portable, vector;
            for (size_t k = 0; k < c.shares.size(); ++k) {
                // The sums start from random values, not zero, so a kernel that overwrites instead
                // of adding is caught.
                portable.push_back(randomFloats(rng, stride * size_t(c.fh), 0.f, 2.f));
                vector.push_back(portable.back());
            }
            SplatRow row;
            row.flow = flow.data();
            row.trust = trust.data();
            row.y = y;
            row.fw = c.fw;
            row.fh = c.fh;
            row.count = int(c.shares.size());
            row.stride = stride;
            for (size_t k = 0; k < c.shares.size(); ++k) {
                row.shares[k] = c.shares[k];
                row.accs[k] = portable[k].data();
            }
            splatRow(row);
            // Only the output pointers change, so both kernels read the same flow, trust and
            // shares.
            for (size_t k = 0; k < c.shares.size(); ++k)
                row.accs[k] = vector[k].data();
            splatRowAvx2(row);
            for (size_t k = 0; k < c.shares.size(); ++k)
                EXPECT_EQ(std::memcmp(portable[k].data(), vector[k].data(), portable[k].size() * sizeof(float)), 0)
                    << "row " << y << ", phase " << k;
        }
    }
}

// Four rows' window sums side by side give each row's own sums.
TEST(FlowWarpKernels, RowsTogetherMatchOneAtATime) {
    // `count` is the number of rows handed over together, at most the 4 that the arrays below
    // hold.
    struct Case {
        int fw, count;
        const char *why;
    };
    const Case cases[] = {
        {480, 4, "a full group"}, {480, 3, "a short last group"}, {11, 1, "one narrow row"},
        {5, 2, "rows narrower than the window"},
    };
    // The window reaches 7 positions to each side, 15 in all, so a row of 5 lies wholly inside it.
    constexpr int r = 7;
    cv::RNG rng(24);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::vector<float>> flows, trusts, together, alone;
        for (int i = 0; i < c.count; ++i) {
            flows.push_back(randomFloats(rng, 2 * size_t(c.fw), -20.f, 20.f));
            trusts.push_back(randomFloats(rng, size_t(c.fw), 0.f, 1.f));
            // The two outputs start with different values, so a float that neither kernel writes
            // makes the comparison fail.
            together.emplace_back(3 * size_t(c.fw), -1.f);
            alone.emplace_back(3 * size_t(c.fw), -2.f);
        }
        FillRow a[4], b[4];
        for (int i = 0; i < c.count; ++i) {
            a[i] = {flows[size_t(i)].data(), trusts[size_t(i)].data(), together[size_t(i)].data()};
            b[i] = {flows[size_t(i)].data(), trusts[size_t(i)].data(), alone[size_t(i)].data()};
        }
        fillRows(a, c.count, c.fw, r);
        fillRowsPortable(b, c.count, c.fw, r);
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(std::memcmp(together[size_t(i)].data(), alone[size_t(i)].data(), 3 * size_t(c.fw) * sizeof(float)),
                      0)
                << "row " << i;
    }
}

}  // namespace
}  // namespace kx::flow_warp
