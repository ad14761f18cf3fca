#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "KxCore/MotionWarp.h"
#include "KxCore/PixelUtil.h"

namespace kx {
namespace {

// Random bytes in both planes, rows padded as little as buffers allow.
PixelBufferRef noise(int w, int h, uint64_t seed) {
    auto f = PixelUtil::makeNV12(w, h, PixelBufferAttributes{false});
    cv::RNG rng(seed);
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p)
        for (int y = 0; y < f->planeHeight(p); ++y)
            for (size_t x = 0; x < f->bytesPerRow(p); ++x)
                f->plane(p)[size_t(y) * f->bytesPerRow(p) + x] = uint8_t(rng.uniform(0, 256));
    return f;
}

// A zoom and turn about the picture's centre plus a shift: where a pixel comes from.
struct Motion {
    double zoom, angle, dx, dy;
};

// The field from the in-between picture to a (ma) and to b (mb); the weight runs from below 0
// on the left to above 1 on the right, so that clamping shows too. With `flatPlaces`, a
// contrast picture as well, low (where the block test is looser) in patches.
MotionField makeField(int w, int h, int fw, int fh, Motion ma, Motion mb, bool flatPlaces = false, double noise = 0) {
    MotionField f;
    cv::RNG jitter(5);
    if (flatPlaces) {
        f.detail.create(fh, fw, CV_8U);
        cv::RNG rng(11);
        for (int r = 0; r < fh; ++r)
            for (int j = 0; j < fw; ++j)
                f.detail.at<uint8_t>(r, j) = uint8_t((r / 3 + j / 5) % 3 == 0 ? rng.uniform(0, 6) : rng.uniform(0, 40));
    }
    for (cv::Mat *m : {&f.u0, &f.v0, &f.u1, &f.v1, &f.w1})
        m->create(fh, fw, CV_32F);
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    for (int r = 0; r < fh; ++r)
        for (int j = 0; j < fw; ++j) {
            const double x = (j + 0.5) * w / fw - 0.5, y = (r + 0.5) * h / fh - 0.5;
            auto to = [&](const Motion &m, cv::Mat &u, cv::Mat &v) {
                const double c = std::cos(m.angle) * m.zoom, s = std::sin(m.angle) * m.zoom;
                // Now and then a sample well off, as a flow has at edges: inside a block only
                // the samples between its corners see it.
                const double spike = noise > 0 && (r * 31 + j * 17) % 23 == 0 ? 3 * noise : 0;
                u.at<float>(r, j) = float(cx + c * (x - cx) - s * (y - cy) + m.dx - x + jitter.uniform(-noise, noise) + spike);
                v.at<float>(r, j) = float(cy + s * (x - cx) + c * (y - cy) + m.dy - y + jitter.uniform(-noise, noise));
            };
            to(ma, f.u0, f.v0);
            to(mb, f.u1, f.v1);
            f.w1.at<float>(r, j) = float(-0.2 + 1.4 * j / std::max(1, fw - 1));
        }
    return f;
}

// The vector paths of every level the processor has must give exactly the bytes of the
// portable one, at every edge and size.
TEST(MotionWarp, VectorPathMatchesScalarPath) {
    struct Case {
        int w, h, fw, fh;
        const char *why;
    };
    const Case cases[] = {
        {1920, 1080, 480, 270, "the stream's size: rows exactly as wide as the picture"},
        {1917, 1079, 479, 270, "odd sizes: a narrow last block, chroma rounded up"},
        {34, 18, 9, 5, "a picture of two and a bit blocks"},
        {64, 32, 64, 32, "a field at full size: a block spans many flow columns"},
        {128, 40, 16, 5, "a field at an eighth"},
        {5, 3, 2, 1, "smaller than one block"},
    };
    struct Pair {
        Motion a, b;
        const char *why;
        bool flatPlaces = false;
        double noise = 0;  // luma pixels, as a measured field has
    };
    const Pair motions[] = {
        {{1.12, 0.06, 0, 0}, {0.9, -0.05, 0, 0}, "zoom and turn: the edges of a look past the picture"},
        {{0.95, 0.3, 40, -30}, {1.2, -0.25, -35, 25}, "both pictures off on every side in places"},
        {{1.0, 0.0, 0.5, 0.25}, {1.0, 0.0, -0.5, -0.25}, "a plain shift: uniform blocks next to per-pixel ones"},
        {{1.03, 0.01, 0.3, 0}, {0.98, -0.01, -0.3, 0}, "a slow zoom over flat patches: the looser block test", true},
        {{1.008, 0.0, 3.3, -1.7}, {0.993, 0.0, -2.6, 1.4}, "a pan with a slight zoom and noise: blocks on either side of the test's limits",
         false, 0.07},
    };
    std::vector<VectorLevel> levels;
    for (VectorLevel l : {VectorLevel::Avx2, VectorLevel::Avx512})
        if (l <= cpuFeatures().level())
            levels.push_back(l);
    if (levels.empty())
        GTEST_SKIP() << "no vector level on this processor";
    for (const Case &c : cases) {
        const auto a = noise(c.w, c.h, 1), b = noise(c.w, c.h, 2);
        const MotionWarp scalar(c.w, c.h, c.fw, c.fh, VectorLevel::Portable);
        for (const Pair &m : motions) {
            const MotionField field = makeField(c.w, c.h, c.fw, c.fh, m.a, m.b, m.flatPlaces, m.noise);
            auto outScalar = noise(c.w, c.h, 3);
            scalar.render(*a, *b, field, *outScalar, 0, scalar.blockRows());
            for (VectorLevel level : levels) {
                SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " flow " << c.fw << "x" << c.fh << " ("
                                                  << c.why << "), " << m.why << ", level " << int(level));
                const MotionWarp wide(c.w, c.h, c.fw, c.fh, level);
                ASSERT_EQ(wide.level(), level);
                auto outWide = noise(c.w, c.h, 3);
                wide.render(*a, *b, field, *outWide, 0, wide.blockRows());
                int differ = 0;
                for (int p = 0; p < PixelBuffer::kPlaneCount; ++p)
                    for (int y = 0; y < outWide->planeHeight(p); ++y)
                        differ += std::memcmp(outWide->plane(p) + size_t(y) * outWide->bytesPerRow(p),
                                              outScalar->plane(p) + size_t(y) * outScalar->bytesPerRow(p),
                                              outWide->planeRowBytes(p)) != 0;
                EXPECT_EQ(differ, 0) << "rows that differ";
            }
        }
    }
}

// Phases rendered together, as the interpolator renders them (one contrast picture shared,
// every phase tested 8 blocks at a time where it can), give each phase the bytes of the
// portable path rendering it alone, also a phase that brings a contrast picture of its own.
TEST(MotionWarp, PhasesTogetherMatchThePortablePathOneByOne) {
    std::vector<VectorLevel> levels;
    for (VectorLevel l : {VectorLevel::Avx2, VectorLevel::Avx512})
        if (l <= cpuFeatures().level())
            levels.push_back(l);
    if (levels.empty())
        GTEST_SKIP() << "no vector level on this processor";
    constexpr int w = 1920, h = 1080, fw = 480, fh = 270;
    const auto a = noise(w, h, 1), b = noise(w, h, 2);
    struct Phase {
        Motion a, b;
        double noise;
        const char *why;
    };
    const Phase phases[] = {
        {{1.008, 0.0, 3.3, -1.7}, {0.993, 0.0, -2.6, 1.4}, 0.07, "a noisy pan and slight zoom"},
        {{1.0, 0.0, 6, 2}, {1.0, 0.0, -6, -2}, 0.03, "a pan with little noise: uniform blocks mostly"},
        {{1.05, 0.02, 0, 0}, {0.96, -0.02, 0, 0}, 0, "a zoom and turn, with its own contrast picture"},
    };
    std::vector<MotionField> fields;
    for (const Phase &p : phases)
        fields.push_back(makeField(w, h, fw, fh, p.a, p.b, true, p.noise));
    fields[1].detail = fields[0].detail;  // shared, as the interpolator's phases share it
    fields[2].detail.rowRange(0, fh / 2).setTo(0);  // flat at the top: looser tests there
    const MotionWarp scalar(w, h, fw, fh, VectorLevel::Portable);
    std::vector<PixelBufferRef> expected;
    for (const MotionField &f : fields) {
        expected.push_back(noise(w, h, 3));
        scalar.render(*a, *b, f, *expected.back(), 0, scalar.blockRows());
    }
    for (VectorLevel level : levels) {
        const MotionWarp wide(w, h, fw, fh, level);
        std::vector<PixelBufferRef> out;
        std::vector<const MotionField *> in;
        std::vector<PixelBuffer *> targets;
        for (const MotionField &f : fields) {
            out.push_back(noise(w, h, 3));
            in.push_back(&f);
            targets.push_back(out.back().get());
        }
        wide.render(*a, *b, in, targets, 0, wide.blockRows());
        for (size_t k = 0; k < fields.size(); ++k) {
            int differ = 0;
            for (int p = 0; p < PixelBuffer::kPlaneCount; ++p)
                for (int y = 0; y < out[k]->planeHeight(p); ++y)
                    differ += std::memcmp(out[k]->plane(p) + size_t(y) * out[k]->bytesPerRow(p),
                                          expected[k]->plane(p) + size_t(y) * expected[k]->bytesPerRow(p),
                                          out[k]->planeRowBytes(p)) != 0;
            EXPECT_EQ(differ, 0) << "rows that differ: " << phases[k].why << ", level " << int(level);
        }
    }
}

}  // namespace
}  // namespace kx
