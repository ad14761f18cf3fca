/*
 * Checks the helpers for two-plane NV12 pictures with small pictures whose results can be worked
 * out by hand: picture quality, buffer creation, blending and luma error. It also checks that a
 * buffer pool hands its buffers out again and may be destroyed before the last of them, and that
 * the clock does not run backwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KxCore/PixelUtil.h"

using namespace kx;

namespace {
// Goes row by row because a row may take more bytes in memory than its pixels need. The second
// plane holds Cb and Cr as alternating bytes, so it needs a loop over pairs.
void fill(PixelBuffer &b, uint8_t luma, uint8_t cb, uint8_t cr) {
    for (int y = 0; y < b.planeHeight(0); y++) memset(b.plane(0) + y * b.bytesPerRow(0), luma, b.planeRowBytes(0));
    for (int y = 0; y < b.planeHeight(1); y++) {
        uint8_t *row = b.plane(1) + y * b.bytesPerRow(1);
        for (int x = 0; x < b.planeWidth(1); x++) {
            row[2 * x] = cb;
            row[2 * x + 1] = cr;
        }
    }
}
}  // namespace

// The values fit 10 * log10(255² / mse): 65025 / 65025 gives 0 dB and 65025 / 650.25 = 100 gives
// 20 dB. Zero error would divide by zero, so it gets the fixed value 99.
TEST(PixelUtil, PsnrTable) {
    struct Case {
        double mse, expected;
        const char *why;
    } cases[] = {
        {0, 99, "identical pictures"},
        {-1, 99, "negative error is treated as identical"},
        {65025, 0, "error of the full range"},
        {650.25, 20, "a hundredth of the range"},
    };
    for (const auto &c : cases) EXPECT_NEAR(PixelUtil::psnr(c.mse), c.expected, 1e-9) << c.why;
}

TEST(PixelUtil, MakeNV12TagsAndLayout) {
    for (bool gpu : {true, false}) {
        PixelBufferAttributes attrs;
        attrs.gpuCompatible = gpu;
        auto b = PixelUtil::makeNV12(33, 17, attrs);
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->isTaggedBT709());
        EXPECT_EQ(b->gpuCompatible(), gpu);
        EXPECT_EQ(b->format(), 0x34323076u);
        EXPECT_EQ(b->planeWidth(1), 17);  // odd sizes round the chroma plane up
        EXPECT_EQ(b->planeHeight(1), 9);
        // 17 chroma pairs of two bytes each need 34 bytes; the row may be longer through padding.
        EXPECT_GE(b->bytesPerRow(1), 34u);
    }
    EXPECT_FALSE(PixelUtil::makeNV12(0, 10));
    EXPECT_FALSE(PixelUtil::makeNV12(10, -1));
    EXPECT_FALSE(PixelUtil::makeNV12(int64_t(1) << 40, 10));
}

// Each byte becomes (a + b + 1) / 2, so luma 0 and 1 give 1. Blending a picture with itself gives
// (2a + 1) / 2, which is a again.
TEST(PixelUtil, BlendRoundsHalfUpAndKeepsIdentity) {
    auto a = PixelUtil::makeNV12(8, 4);
    auto b = PixelUtil::makeNV12(8, 4);
    fill(*a, 0, 10, 200);
    fill(*b, 1, 13, 100);
    auto out = PixelUtil::blend(*a, *b);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->plane(0)[0], 1);
    EXPECT_EQ(out->plane(1)[0], 12);   // (10 + 13 + 1) / 2
    EXPECT_EQ(out->plane(1)[1], 150);
    auto same = PixelUtil::blend(*a, *a);
    EXPECT_EQ(PixelUtil::lumaMSE(*same, *a), 0.0);
    EXPECT_EQ(same->plane(1)[1], 200);
    auto small = PixelUtil::makeNV12(4, 4);
    EXPECT_FALSE(PixelUtil::blend(*a, *small)) << "a smaller second picture is refused, not overread";
}

TEST(PixelUtil, LumaMSE) {
    auto a = PixelUtil::makeNV12(16, 16);
    auto b = PixelUtil::makeNV12(16, 16);
    fill(*a, 10, 128, 128);
    // The chroma differs strongly on purpose. Only the luma difference of 3 may count, giving 3² =
    // 9.
    fill(*b, 13, 0, 0);
    EXPECT_DOUBLE_EQ(PixelUtil::lumaMSE(*a, *b), 9.0);
}

TEST(PixelBufferPool, RecyclesAndOutlivesPool) {
    auto pool = PixelBufferPool::create(64, 32, {}, 2);
    ASSERT_TRUE(pool);
    PixelBuffer *first;
    {
        auto b = pool->acquire();
        // Kept only to compare addresses later; it is not dereferenced after the buffer has gone
        // back to the pool.
        first = b.get();
        PixelUtil::tagBT709(*b);
    }
    EXPECT_EQ(pool->idleCount(), 1u);
    auto again = pool->acquire();
    EXPECT_EQ(again.get(), first);
    EXPECT_FALSE(again->isTaggedBT709()) << "recycled buffers start untagged";
    EXPECT_EQ(pool->createdCount(), 1u);
    pool.reset();
    again.reset();  // freed, not returned to a dead pool
}

TEST(Clock, Monotonic) {
    double last = Clock::now();
    for (int i = 0; i < 1000; i++) {
        const double t = Clock::now();
        // Equal readings are allowed, since two calls may fall within one clock step.
        ASSERT_GE(t, last);
        last = t;
    }
}
