/*
 * Checks the cadence detector from its parts up to whole streams, using pictures drawn in memory.
 * A picture is reduced to a small luma thumbnail with a histogram, two thumbnails are compared
 * into four difference measures, and the detector turns these into a verdict for each frame and a
 * pattern for the stream. The detector carries state from call to call, so the order of classify()
 * calls is part of each test, and a new detector or reset() starts afresh. Many expected values
 * are worked out by hand from flat areas, where the measures are exact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "KxCore/Cadence.h"
#include "frames.h"

using namespace kx;
using kxtest::flatFrame;
using kxtest::makeFrame;

namespace {

constexpr int kW = 480;  // thumbnail 240 x 135
constexpr int kH = 270;

// A smooth pattern shifted `shift` pixels to the right: neighbouring shifts differ a little.
PixelBufferRef wave(int shift) {
    // Values stay between 68 and 188, so the conversion to a byte cannot wrap. A shift of 3
    // changes a pixel by about 9 levels at most.
    return makeFrame(kW, kH, [shift](int x, int y) {
        return uint8_t(128 + 60 * std::sin((x - shift) / 20.0) * std::cos(y / 15.0));
    });
}

// Left `columns` picture columns at `left`, the rest at `right`.
PixelBufferRef split(int columns, uint8_t left, uint8_t right) {
    return makeFrame(kW, kH, [=](int x, int) { return x < columns ? left : right; });
}

// Builds a thumbnail by hand, so that comparisons can be tested without a picture.
LumaSignature signature(int64_t w, int64_t h, std::vector<uint8_t> data) {
    LumaSignature s;
    s.width = w;
    s.height = h;
    s.data = std::move(data);
    // Each bin spans 8 levels: 100 falls in bin 12, 137 in bin 17. Every pixel adds an equal
    // share, so the bins sum to 1. With no pixels the loop does not run, so nothing is divided by
    // zero.
    for (uint8_t v : s.data) s.histogram[v >> 3] += 1.0f / float(w * h);
    return s;
}

}  // namespace

// The sizes fit a step of width / 240 rounded down, but at least 2: 1280 / 240 gives 5, hence 256
// x 144. The same step serves both directions, and leftover pixels form no cell.
TEST(LumaSignature, Geometry) {
    struct Case {
        int width, height;
        int64_t thumbWidth, thumbHeight;
        const char *why;
    } cases[] = {
        {1920, 1080, 240, 135, "1080p: step 8"},
        {1280, 720, 256, 144, "720p: step 5"},
        {480, 270, 240, 135, "step at least 2"},
        {8, 8, 4, 4, "tiny picture"},
        {3, 3, 1, 1, "one cell"},
        {1, 1, 0, 0, "narrower than a cell: empty"},
        {1, 100, 0, 50, "one pixel wide"},
        {100, 1, 50, 0, "one pixel high"},
    };
    for (const Case &c : cases) {
        auto b = flatFrame(c.width, c.height, 77);
        LumaSignature s(*b, CadenceDetector::kTargetWidth);
        EXPECT_EQ(s.width, c.thumbWidth) << c.why;
        EXPECT_EQ(s.height, c.thumbHeight) << c.why;
        EXPECT_EQ(s.data.size(), size_t(c.thumbWidth * c.thumbHeight)) << c.why;
        const float total = std::accumulate(s.histogram.begin(), s.histogram.end(), 0.0f);
        // An empty thumbnail must have an all-zero histogram; dividing by its zero area would give
        // NaN.
        EXPECT_NEAR(total, c.thumbWidth * c.thumbHeight > 0 ? 1.0f : 0.0f, 1e-5) << c.why;
        for (float h : s.histogram) EXPECT_TRUE(std::isfinite(h)) << c.why;
    }
}

TEST(LumaSignature, SamplesTheTopLeftTwoByTwoOfEachCell) {
    // The product term makes the pattern irregular, so a sample taken from a wrong row or column
    // is likely to show.
    auto luma = [](int x, int y) { return uint8_t((x * 31 + y * 17 + x * y) & 0xff); };
    auto b = makeFrame(1920, 1080, luma);
    LumaSignature s(*b, 240);
    ASSERT_EQ(s.width, 240);
    // Covers the first and last rows and columns of the 240 x 135 thumbnail as well as some inside
    // it.
    for (int y : {0, 1, 67, 134}) {
        for (int x : {0, 5, 119, 239}) {
            const int px = 8 * x, py = 8 * y;
            // The bytes are promoted to int, so the sum of four, at most 1020, does not overflow.
            // Adding 2 before the shift rounds to nearest: a sum of 10 gives 3.
            const unsigned sum = luma(px, py) + luma(px + 1, py) + luma(px, py + 1) + luma(px + 1, py + 1);
            EXPECT_EQ(s.data[size_t(y * 240 + x)], (sum + 2) >> 2) << x << "," << y;
        }
    }
}

TEST(FrameDifference, Table) {
    std::vector<uint8_t> base(16, 100);
    std::vector<uint8_t> onePixel = base;
    // A difference of 37 in one of 16 pixels gives a mad of 37/16. That pixel leaves histogram bin
    // 12 and enters bin 17, and both changes count, hence a distance of 2/16.
    onePixel[5] = 137;
    struct Expected {
        // The upper bounds are 255, 1, 255 and 2. Two histograms that each sum to 1 are 2 apart
        // when they share no bin.
        float mad, changedFraction, maxTile, histogramDistance;
    };
    struct Case {
        LumaSignature a, b;
        Expected expected;
        const char *why;
    } cases[] = {
        {signature(4, 4, base), signature(4, 4, base), {0, 0, 0, 0}, "identical"},
        {signature(4, 4, base), signature(4, 4, onePixel), {37.0f / 16, 1.0f / 16, 37, 2.0f / 16},
         "4 x 4 thumbnail: 1 x 1 tiles, so maxTile is the largest pixel difference"},
        {signature(4, 4, base), signature(2, 8, base), {255, 1, 255, 2}, "different sizes: maximal"},
        {LumaSignature{}, LumaSignature{}, {0, 0, 0, 0}, "empty thumbnails: nothing to compare"},
        {signature(0, 50, {}), signature(0, 50, {}), {0, 0, 0, 0}, "no columns"},
    };
    for (const Case &c : cases) {
        // The comparison must give the same result in either order.
        for (bool swapped : {false, true}) {
            FrameDifference d = swapped ? FrameDifference(c.b, c.a) : FrameDifference(c.a, c.b);
            EXPECT_NEAR(d.mad, c.expected.mad, 1e-5) << c.why;
            EXPECT_NEAR(d.changedFraction, c.expected.changedFraction, 1e-5) << c.why;
            EXPECT_NEAR(d.maxTile, c.expected.maxTile, 1e-5) << c.why;
            EXPECT_NEAR(d.histogramDistance, c.expected.histogramDistance, 1e-5) << c.why;
        }
    }
}

TEST(FrameDifference, TilesIgnoreLeftoverColumnsAndRows) {
    // 40 x 20: tile 2 x 2, 20 x 10 tiles, no leftover; 41 x 21: leftover column and row.
    std::vector<uint8_t> a(41 * 21, 50), b = a;
    b[40] = 250;            // last column of row 0: leftover
    b[20 * 41 + 3] = 250;   // last row: leftover
    FrameDifference d(signature(41, 21, a), signature(41, 21, b));
    // Zero here shows that mad, too, is taken only over the area the tiles cover.
    EXPECT_EQ(d.mad, 0);
    EXPECT_EQ(d.maxTile, 0);
    // Two of the 861 pixels move from bin 6 to bin 31, which gives a distance of 4/861.
    EXPECT_GT(d.histogramDistance, 0) << "the histogram covers the whole thumbnail";
}

TEST(CadenceDetector, FirstFrameAndReset) {
    CadenceDetector d;
    auto a = wave(0);
    FrameVerdict v = d.classify(*a);
    EXPECT_TRUE(v.distinct);
    EXPECT_TRUE(v.sceneCut);
    // With no earlier picture there is nothing to compare, so the difference is empty and must be
    // tested before it is read.
    EXPECT_FALSE(v.difference);
    EXPECT_EQ(v.threshold, 0.25f);
    v = d.classify(*a);
    EXPECT_FALSE(v.distinct) << "identical frame at the initial threshold is a repeat";
    ASSERT_TRUE(v.difference);
    EXPECT_EQ(v.difference->maxTile, 0);
    // After a reset the same picture counts as new again, because the one before it is forgotten.
    d.reset();
    v = d.classify(*a);
    EXPECT_TRUE(v.distinct && v.sceneCut && !v.difference);
    EXPECT_EQ(d.pattern(), CadencePattern::unknown);
    EXPECT_EQ(d.threshold(), 0.25f);
}

TEST(CadenceDetector, TinyPicturesNeverDivideByZero) {
    // The first three sizes give a thumbnail with no cells, the last two a single cell.
    for (auto [w, h] : {std::pair{1, 1}, {1, 64}, {64, 1}, {2, 2}, {3, 2}}) {
        CadenceDetector d;
        auto a = flatFrame(w, h, 10), b = flatFrame(w, h, 200);
        // Thirty frames go past the 24 scores needed for learning a threshold, so that path runs
        // on tiny pictures too.
        for (int i = 0; i < 30; i++) {
            FrameVerdict v = d.classify(i % 2 ? *a : *b);
            EXPECT_TRUE(std::isfinite(v.threshold));
            if (!v.difference) continue;
            EXPECT_TRUE(std::isfinite(v.difference->mad)) << w << "x" << h;
            EXPECT_TRUE(std::isfinite(v.difference->changedFraction)) << w << "x" << h;
            EXPECT_TRUE(std::isfinite(v.difference->maxTile)) << w << "x" << h;
            EXPECT_TRUE(std::isfinite(v.difference->histogramDistance)) << w << "x" << h;
        }
    }
}

TEST(CadenceDetector, SizeChangeIsACut) {
    CadenceDetector d;
    d.classify(*wave(0));
    // The thumbnails are 240 x 135 and 320 x 180. They cannot be compared cell by cell, so the
    // difference is the maximal one.
    FrameVerdict v = d.classify(*flatFrame(640, 360, 128));
    EXPECT_TRUE(v.distinct);
    EXPECT_TRUE(v.sceneCut);
    EXPECT_EQ(v.difference->mad, 255);
}

TEST(CadenceDetector, SceneCutRules) {
    // In the first row 32 levels over half the picture give mad 16, and half the pixels change
    // bins, so the histogram distance is 0.5 + 0.5. In the second, 53 levels over 144 of 480
    // columns give 15.9. The third gives 125 x 0.4 = 50, enough for a cut without the other
    // measures.
    struct Case {
        PixelBufferRef before, after;
        int smallMotionFrames;  // non-cut new pictures classified first
        bool cut;
        const char *why;
    } cases[] = {
        {flatFrame(kW, kH, 100), split(240, 132, 100), 0, true, "mad 16, histogram 1.0, changed 0.5"},
        {flatFrame(kW, kH, 100), split(144, 153, 100), 0, false, "mad 15.9 but changed only 0.3"},
        {flatFrame(kW, kH, 100), split(192, 225, 100), 0, true, "mad 50 whatever else (changed 0.4)"},
        {split(240, 100, 132), split(240, 132, 100), 0, false, "halves swapped: mad 32, same histogram"},
        {split(240, 100, 132), split(240, 132, 100), 8, true, "the same after calm motion: mad far above its median"},
    };
    for (const Case &c : cases) {
        CadenceDetector d;
        d.classify(*c.before);
        const uint8_t left = c.before->plane(0)[0];
        const uint8_t right = c.before->plane(0)[kW - 1];
        // The count must be even: step 8 puts the left half back to its first value, so the final
        // comparison is still with the original picture.
        for (int i = 1; i <= c.smallMotionFrames; i++) {
            // The left half steps by 4: distinct (tile mean 4) but calm (mad 2).
            FrameVerdict v = d.classify(*split(240, uint8_t(i % 2 ? left + 4 : left), right));
            ASSERT_TRUE(v.distinct && !v.sceneCut) << c.why;
        }
        FrameVerdict v = d.classify(*c.after);
        EXPECT_TRUE(v.distinct) << c.why;
        // In the last row, mad 32 is 16 times the median of 2 left by the calm frames, which makes
        // a cut of a change that was none without that history.
        EXPECT_EQ(v.sceneCut, c.cut) << c.why << " (mad " << v.difference->mad << ", changed "
                                     << v.difference->changedFraction << ", histogram "
                                     << v.difference->histogramDistance << ")";
    }
}

TEST(CadenceDetector, PatternsOfSyntheticStreams) {
    struct Case {
        int step;    // a new picture every `step` frames; 0 for a static picture
        CadencePattern expected;
        const char *why;
    } cases[] = {
        {1, CadencePattern::native, "every frame new"},
        {2, CadencePattern::half, "every picture twice"},
        {0, CadencePattern::still, "static"},
        {3, CadencePattern::irregular, "every picture three times"},
    };
    for (const Case &c : cases) {
        CadenceDetector d;
        for (int i = 0; i < 15; i++) {
            // Integer division holds the shift for `step` frames: with step 2 it runs 0, 0, 3, 3,
            // 6, 6.
            d.classify(*wave(c.step ? 3 * (i / c.step) : 0));
            EXPECT_EQ(d.pattern(), CadencePattern::unknown) << c.why << ": fewer than 16 flags";
        }
        // The index carries on from 15, so the rhythm is not broken between the two loops.
        for (int i = 15; i < 60; i++) d.classify(*wave(c.step ? 3 * (i / c.step) : 0));
        EXPECT_EQ(d.pattern(), c.expected) << c.why;
    }
}

TEST(CadenceDetector, HalfCadenceAdaptsThresholdAndScalesIt) {
    CadenceDetector d;
    float lowestNew = 1e9f;
    for (int i = 0; i < 40; i++) {
        FrameVerdict v = d.classify(*wave(3 * (i / 2)));
        // Frame 0 is new without a difference, so it has no score to read.
        if (i == 0) continue;
        EXPECT_EQ(v.distinct, i % 2 == 0) << "frame " << i;
        if (v.distinct) lowestNew = std::min(lowestNew, v.difference->maxTile);
    }
    ASSERT_EQ(d.pattern(), CadencePattern::half);
    // Scores fall into a group at 0 and a group of new pictures, far apart in log space: the
    // threshold sits at the midpoint of the gap between them.
    const float expected = std::exp((std::log(0.02f) + std::log(lowestNew + 0.02f)) / 2) - 0.02f;
    // The threshold does not fall below 0.25. That floor takes over once the lowest new score is
    // under about 3.6.
    EXPECT_NEAR(d.threshold(), std::max(expected, 0.25f), 1e-4);
    // Frame 39 repeated frame 38: a new picture is expected, so the bar is lowered.
    FrameVerdict v = d.classify(*wave(3 * 20));
    EXPECT_TRUE(v.distinct);
    // The verdict carries the scaled bar used for that frame, while threshold() gives the learned
    // value without the scaling.
    EXPECT_FLOAT_EQ(v.threshold, d.threshold() * 0.6f);
    // After a new picture a repeat is expected, so the bar is raised.
    v = d.classify(*wave(3 * 20));
    EXPECT_FALSE(v.distinct);
    EXPECT_FLOAT_EQ(v.threshold, d.threshold() * 1.6f);
}

TEST(CadenceDetector, TwoClusterSplit) {
    std::vector<float> low(12, 0.0f), highs(12, 3.0f), near(12, 1.0f);
    std::vector<float> apart = low, close = low;
    // Both lists hold 24 values in two tight groups of 12 and differ only in the gap, so the gap
    // alone decides whether a split is found.
    apart.insert(apart.end(), highs.begin(), highs.end());
    close.insert(close.end(), near.begin(), near.end());
    struct Case {
        // The first row drops one zero from the well separated list, so only the count of 23 can
        // refuse it.
        std::vector<float> values;
        std::optional<float> expected;
        const char *why;
    } cases[] = {
        {std::vector<float>(apart.begin() + 1, apart.end()), std::nullopt, "23 values are too few"},
        {std::vector<float>(24, 2.0f), std::nullopt, "all equal"},
        {apart, 1.5f, "two tight clusters 3 apart: the midpoint of the boundary"},
        {close, std::nullopt, "clusters 1 apart are not separated enough"},
    };
    // The comparison is exact, which works because 1.5 has an exact float value.
    for (const Case &c : cases) EXPECT_EQ(CadenceDetector::twoClusterSplit(c.values), c.expected) << c.why;
}

TEST(CadencePattern, Strings) {
    // Every pattern, unknown included, must survive the trip to text and back. Matching is case
    // sensitive, so "Half" gives no value.
    for (auto p : {CadencePattern::unknown, CadencePattern::still, CadencePattern::native, CadencePattern::half,
                   CadencePattern::irregular})
        EXPECT_EQ(cadencePatternFromString(toString(p)), p);
    EXPECT_EQ(std::string(toString(CadencePattern::half)), "half");
    EXPECT_FALSE(cadencePatternFromString("Half"));
    EXPECT_FALSE(cadencePatternFromString(""));
}
