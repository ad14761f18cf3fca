/*
 * Checks that frames generated between two NV12 pictures have the right size, tags, timing and
 * content. Inputs are windows onto a fixed texture: moving the window's corner imitates a pan, and
 * a window part of the way along gives the true in-between picture to measure against. Most tests
 * build a FlowInterpolator, pass it an earlier and a later picture, a list of phases and an array
 * for the results, and then read either the results or the figures the interpolator keeps about
 * its last call. An interpolator carries state from one call to the next (a running timestamp, the
 * converted later picture), so the order of calls within a test matters. An empty return value
 * means success, which is why calls are wrapped in ASSERT_FALSE before any result is dereferenced.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/PixelUtil.h"
#include "natural_texture.h"

namespace kx {
namespace {

// A smooth but detailed texture, so that motion can be found everywhere.
uint8_t texture(int x, int y) {
    // The four waves add up to at most 50 + 30 + 25 + 15 = 120 either side of 128, so v lies
    // between 8 and 248. Their differing directions and periods give gradients both across and
    // down.
    const double v = 128 + 50 * std::sin(x * 0.07) * std::cos(y * 0.05) + 30 * std::sin((x + 2 * y) * 0.021) +
                     25 * std::sin(x * 0.23 + y * 0.19) + 15 * std::cos(x * 0.41 - y * 0.37);
    // The clamp cuts the extremes to 16..235, the luma range of limited-range video, and keeps the
    // conversion to a byte from wrapping.
    return uint8_t(std::clamp(v, 16.0, 235.0));
}

// The texture seen through a w x h window whose top-left corner is at (dx, dy).
PixelBufferRef window(int w, int h, int dx, int dy, uint8_t chromaBias = 0) {
    // Because texture() depends only on absolute coordinates, two windows agree exactly wherever
    // they overlap: pixel (0, 0) of a window at (8, 0) is pixel (8, 0) of the window at (0, 0).
    auto f = PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f->plane(0)[size_t(y) * f->bytesPerRow(0) + size_t(x)] = texture(x + dx, y + dy);
    for (int y = 0; y < f->planeHeight(1); ++y)
        for (int x = 0; x < f->planeWidth(1); ++x) {
            // Chroma is interleaved, two bytes to a sample, and each sample covers two luma pixels
            // each way. Sampling the texture at 2 * x + dx therefore makes colour move together
            // with luma: a pan of 8 pixels is 4 chroma samples.
            uint8_t *p = f->plane(1) + size_t(y) * f->bytesPerRow(1) + 2 * size_t(x);
            // Halving and adding 64 maps 16..235 to 72..181, around the neutral 128, while a bias
            // of 0 is used. The offset of 300, across here and down in the next line, gives the
            // two channels different patterns, so swapped channels would show.
            p[0] = uint8_t(texture(2 * x + dx + 300, 2 * y + dy) / 2 + 64 + chromaBias);
            p[1] = uint8_t(texture(2 * x + dx, 2 * y + dy + 300) / 2 + 64);
        }
    return f;
}

// Chroma of 128 is neutral, so the picture is plain grey.
PixelBufferRef solid(int w, int h, uint8_t luma) {
    auto f = PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; ++y)
        std::fill_n(f->plane(0) + size_t(y) * f->bytesPerRow(0), w, luma);
    for (int y = 0; y < f->planeHeight(1); ++y)
        std::fill_n(f->plane(1) + size_t(y) * f->bytesPerRow(1), f->planeRowBytes(1), uint8_t(128));
    return f;
}

// Only the visible bytes of each row are compared, each buffer with its own stride, so padding may
// differ without the pictures counting as different.
bool samePicture(const PixelBuffer &a, const PixelBuffer &b) {
    if (a.width() != b.width() || a.height() != b.height())
        return false;
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p)
        for (int y = 0; y < a.planeHeight(p); ++y)
            if (std::memcmp(a.plane(p) + size_t(y) * a.bytesPerRow(p), b.plane(p) + size_t(y) * b.bytesPerRow(p),
                            a.planeRowBytes(p)) != 0)
                return false;
    return true;
}

// Checks the choice of working size as a pure calculation, without building an interpolator. For
// 1366 x 768 with 500,000 pixels allowed, the scale is about 0.690, giving 943 x 530. The width
// rounds to 944, but 944 x 530 = 500,320 is too many, so it steps down by 16 to 928, and 928 x 530
// = 491,840 fits.
TEST(InferenceSize, Table) {
    struct Case {
        int64_t width, height;
        double scale;
        InterpolatorLimits limits;
        std::optional<InferenceSize> expected;
        const char *why;
    };
    const InterpolatorLimits none{};
    // The two limits are given as pixel count first, then longest side; nullopt leaves that one
    // open.
    const Case cases[] = {
        {1920, 1080, 1.0, none, InferenceSize{1920, 1080}, "full scale keeps the stream's size"},
        {1920, 1080, 1.0, FlowInterpolator::limits(), InferenceSize{1920, 1080}, "1080p fits the engine's limits"},
        {1920, 1080, 0.5, none, InferenceSize{960, 540}, "half scale"},
        {1920, 1080, 0.1, none, InferenceSize{480, 270}, "scale raised to 0.25"},
        {1920, 1080, std::nan(""), none, InferenceSize{480, 270}, "NaN counts as 0.25"},
        {1920, 1080, 7.0, none, InferenceSize{1920, 1080}, "scale capped at 1"},
        {200, 100, 0.01, none, InferenceSize{64, 64}, "at least 64 each way"},
        {1280, 720, 0.999, none, InferenceSize{1280, 720}, "0.999 counts as full scale"},
        {1280, 720, 0.7, none, InferenceSize{896, 504}, "width to a multiple of 16, height even"},
        {3840, 2160, 1.0, FlowInterpolator::limits(), InferenceSize{2048, 1152}, "4K reduced to the dimension limit"},
        {4000, 1000, 1.0, {std::nullopt, 2000}, InferenceSize{2000, 500}, "dimension limit"},
        {1990, 1000, 1.0, {std::nullopt, 1000}, InferenceSize{992, 502},
         "rounding 1000 up to 1008 would pass the dimension limit: one step down"},
        {1000, 1000, 1.0, {250000, std::nullopt}, InferenceSize{496, 500},
         "pixel limit: 16 * round(500 / 16) = 496 wide, 500 high fits"},
        {1366, 768, 1.0, {500000, std::nullopt}, InferenceSize{928, 530},
         "rounding up to 944 x 530 would exceed the pixel limit: the wider side steps down"},
        {1920, 1080, 1.0, {2072000, std::nullopt}, InferenceSize{1904, 1080},
         "scale 0.9996 would keep a stream size above the pixel limit: rounded and stepped down"},
        {1920, 1080, 1.0, {1000, std::nullopt}, std::nullopt, "even 64 x 64 exceeds the limit"},
        {0, 1080, 1.0, none, std::nullopt, "no picture"},
    };
    for (const Case &c : cases) {
        const auto got = inferenceSize(c.width, c.height, c.scale, c.limits);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.why;
        // A mismatch in has_value() is reported above without ending the loop, so both sides must
        // be checked again before they are dereferenced.
        if (got && c.expected) {
            EXPECT_EQ(got->width, c.expected->width) << c.why;
            EXPECT_EQ(got->height, c.expected->height) << c.why;
        }
        // The limits are also tested directly, apart from the expected sizes, so a row whose
        // expected size was itself too large would still fail.
        if (got) {
            if (c.limits.maximumDimension)
                EXPECT_LE(std::max(got->width, got->height), *c.limits.maximumDimension) << c.why;
            if (c.limits.maximumPixelCount)
                EXPECT_LE(got->width * got->height, *c.limits.maximumPixelCount) << c.why;
        }
    }
}

// Inputs need copying to the working size exactly in the rows where that size differs from the
// stream's; at full scale the pictures are used as they come.
TEST(FlowInterpolator, SizesAndPools) {
    struct Case {
        int64_t width, height;
        double scale;
        int64_t inferenceWidth, inferenceHeight;
        bool copies;
    };
    const Case cases[] = {
        {1920, 1080, 1.0, 1920, 1080, false},
        {1920, 1080, 0.5, 960, 540, true},
        {1920, 1080, 0.1, 480, 270, true},
        {200, 100, 0.01, 64, 64, true},
    };
    for (const Case &c : cases) {
        FlowInterpolator fi(c.width, c.height, c.scale, 1);
        EXPECT_EQ(fi.inferenceWidth(), c.inferenceWidth);
        EXPECT_EQ(fi.inferenceHeight(), c.inferenceHeight);
        EXPECT_EQ(fi.copiesInputs(), c.copies);
        EXPECT_STREQ(fi.engineName(), "CPUFlowInterpolation");
    }
}

TEST(FlowInterpolator, ConstructionErrors) {
    struct Case {
        int64_t width, height, frames;
    };
    // Three frames per call is accepted elsewhere in these tests, so 4 is the first count above
    // the range, as 0 is the first below it. The other rows break the size rules: zero, negative,
    // and one past the largest buffer dimension.
    for (const Case &c : {Case{1920, 1080, 0}, Case{1920, 1080, 2 + 2}, Case{0, 1080, 1}, Case{-5, 5, 1},
                          Case{PixelBuffer::kMaxDimension + 1, 100, 1}}) {
        // The failure line is reached only if the constructor returns. An exception of another
        // type is not caught here, and GoogleTest reports it as a failure too.
        try {
            FlowInterpolator fi(c.width, c.height, 1.0, c.frames);
            ADD_FAILURE() << c.width << "x" << c.height << " frames " << c.frames << " was accepted";
        } catch (const InterpolatorException &e) {
            EXPECT_EQ(e.error(), InterpolatorError::configuration);
        }
    }
}

TEST(FlowInterpolator, ResultsAreTaggedStreamSizedAndOnePerPhase) {
    // At 0.5 the work is done at 160 x 90, so this round also shows that results are brought back
    // to the stream's 320 x 180.
    for (double scale : {1.0, 0.5}) {
        FlowInterpolator fi(320, 180, scale, 3);
        auto a = window(320, 180, 0, 0), b = window(320, 180, 6, 2);
        std::array<PixelBufferRef, 3> out;
        const float phases[] = {0.25f, 0.5f, 0.75f};
        ASSERT_FALSE(fi.interpolate(a, b, phases, out)) << scale;
        for (const auto &o : out) {
            ASSERT_TRUE(o);
            EXPECT_EQ(o->width(), 320);
            EXPECT_EQ(o->height(), 180);
            EXPECT_EQ(o->format(), PixelUtil::nv12);
            EXPECT_TRUE(o->isTaggedBT709());
        }
        // Conforming may take no measurable time when the inputs already have the working size, so
        // zero is allowed; generating a picture must take some.
        EXPECT_GE(fi.lastConformMs(), 0.0);
        EXPECT_GT(fi.lastProcessMs(), 0.0);
    }
}

TEST(FlowInterpolator, BadCallsFailWithConfigurationAndLeaveNoOutput) {
    // Built for one frame per call, so the two phases below are too many even though the output
    // array has room for three.
    FlowInterpolator fi(160, 96, 1.0, 1);
    auto a = window(160, 96, 0, 0), b = window(160, 96, 3, 0);
    std::array<PixelBufferRef, 3> out;
    const float two[] = {0.25f, 0.75f};
    const float nan[] = {std::nanf("")};
    const float one[] = {0.5f};
    EXPECT_EQ(fi.interpolate(a, b, two, out), InterpolatorError::configuration) << "more phases than frames";
    EXPECT_EQ(fi.interpolate(a, b, nan, out), InterpolatorError::configuration) << "phase not a number";
    EXPECT_EQ(fi.interpolate(nullptr, b, one, out), InterpolatorError::configuration) << "no picture";
    EXPECT_EQ(fi.interpolate(a, b, std::span<const float>(), out), InterpolatorError::configuration) << "no phase";
    EXPECT_EQ(fi.interpolate(a, b, one, std::span<PixelBufferRef>()), InterpolatorError::configuration)
        << "nowhere to put the result";
    // The same array went through the failing calls above, so one picture left behind by any of
    // them would show here. This must come before the successful call, which fills out[0].
    for (const auto &o : out)
        EXPECT_FALSE(o);
    // An input of another size is scaled to the working size rather than refused.
    EXPECT_FALSE(fi.interpolate(window(320, 192, 0, 0), b, one, out));
    EXPECT_EQ(out[0]->width(), 160);
}

// A call spans 16 ticks, which keeps quarter phases whole: 0.25 * 16 = 4. The second call starts
// where the first ended, so its middle picture lands at 16 + 0.5 * 16 = 24.
TEST(FlowInterpolator, TimestampsAdvanceBySixteenPerCall) {
    FlowInterpolator fi(160, 96, 1.0, 3);
    auto a = window(160, 96, 0, 0), b = window(160, 96, 2, 0), c = window(160, 96, 4, 0);
    std::array<PixelBufferRef, 3> out;
    const float phases[] = {0.25f, 0.5f, 0.75f};
    ASSERT_FALSE(fi.interpolate(a, b, phases, out));
    const auto &t = fi.lastTimestamps();
    EXPECT_EQ(t.later, 16);
    EXPECT_EQ(t.earlier, 0);
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.destinations[0], 4);
    EXPECT_EQ(t.destinations[1], 8);
    EXPECT_EQ(t.destinations[2], 12);
    ASSERT_FALSE(fi.interpolate(b, c, phases, out));
    EXPECT_EQ(fi.counter(), 32);
    EXPECT_EQ(fi.lastTimestamps().earlier, 16);
    EXPECT_EQ(fi.lastTimestamps().destinations[1], 24);
}

TEST(FlowInterpolator, LaterPictureIsConvertedOnceAndReused) {
    FlowInterpolator fi(320, 180, 0.5, 1);  // working size 160 x 90: every input is converted
    auto a = window(320, 180, 0, 0), b = window(320, 180, 4, 0), c = window(320, 180, 8, 0);
    std::array<PixelBufferRef, 1> out;
    const float half[] = {0.5f};
    ASSERT_FALSE(fi.interpolate(a, b, half, out));
    EXPECT_EQ(fi.conversions(), 2);
    // In a running stream the later picture of one call is the earlier one of the next, so only c
    // is new here and the count rises by one.
    ASSERT_FALSE(fi.interpolate(b, c, half, out));
    EXPECT_EQ(fi.conversions(), 3) << "b comes from the cache";
    // c was the later picture of the last call and would otherwise come from the cache, leaving
    // the count at 4 instead of 5.
    fi.resetHistory();
    ASSERT_FALSE(fi.interpolate(c, a, half, out));
    EXPECT_EQ(fi.conversions(), 5) << "after resetHistory both are converted";
}

TEST(FlowInterpolator, CacheHoldsItsSourceSoARecycledBufferNeverMatches) {
    // A decoder-style pool: a buffer whose last reference goes returns for reuse.
    auto pool = PixelBufferPool::create(320, 180);
    FlowInterpolator fi(320, 180, 0.5, 1);
    auto a = window(320, 180, 0, 0);
    PixelBufferRef b = pool->acquire();
    // A single copy for the whole plane relies on both buffers having the same stride. The
    // temporary window lives until the statement ends. Chroma is left as it is, since no pixels
    // are compared in this test.
    std::memcpy(b->plane(0), window(320, 180, 4, 0)->plane(0), b->bytesPerRow(0) * 180);
    std::array<PixelBufferRef, 1> out;
    const float half[] = {0.5f};
    ASSERT_FALSE(fi.interpolate(a, b, half, out));
    // Kept as an address to compare with, not as a reference, so it does not itself hold the
    // buffer back from the pool.
    const PixelBuffer *cached = b.get();
    // This drops the test's own reference. The buffer stays out of the pool only because the cache
    // still holds one, so the next acquire() must hand out another.
    b.reset();
    PixelBufferRef next = pool->acquire();
    EXPECT_NE(next.get(), cached) << "the cached source was recycled while the cache still matches it";
    const int64_t before = fi.conversions();
    ASSERT_FALSE(fi.interpolate(next, a, half, out));
    // Both inputs count: next is new, and a was the earlier picture of the first call, not the
    // cached later one.
    EXPECT_EQ(fi.conversions(), before + 2) << "a new buffer is converted, never taken from the cache";
}

TEST(FlowInterpolator, MovedTextureLandsHalfwayCloserThanABlend) {
    constexpr int w = 640, h = 360;
    FlowInterpolator fi(w, h, 1.0, 1);
    auto a = window(w, h, 0, 0), b = window(w, h, 8, 0), truth = window(w, h, 4, 0);
    std::array<PixelBufferRef, 1> out;
    const float half[] = {0.5f};
    ASSERT_FALSE(fi.interpolate(a, b, half, out));
    // The pan is 8 pixels, so the truth at phase 0.5 is the window at 4. A blend shows both
    // positions at once, and a tenth of its squared error means being at least 10 dB better.
    const double generated = PixelUtil::lumaMSE(*out[0], *truth);
    const double blended = PixelUtil::lumaMSE(*PixelUtil::blend(*a, *b), *truth);
    EXPECT_LT(generated * 10, blended) << "generated " << PixelUtil::psnr(generated) << " dB, blend "
                                       << PixelUtil::psnr(blended) << " dB";
    EXPECT_GT(PixelUtil::psnr(generated), 35.0);
}

// The flow's luma picture: whole-number reductions take a box mean of their own, which
// must agree with OpenCV's area resampling; other sizes use that directly.
TEST(FlowWarp, ReducedLumaIsTheAreaMean) {
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}, std::pair{3840, 2160}}) {
        FlowWarp engine(w, h);
        auto picture = window(w, h, 3, 7);
        cv::Mat gray;
        engine.prepare(*picture, gray);
        // This header wraps the picture's luma without copying it, so the picture must outlive it.
        const cv::Mat luma(h, w, CV_8U, picture->plane(0), picture->bytesPerRow(0));
        cv::Mat reference;
        cv::resize(luma, reference, cv::Size(engine.flowWidth(), engine.flowHeight()), 0, 0, cv::INTER_AREA);
        // The sizes must match before the norm is taken, as OpenCV throws on matrices of different
        // sizes.
        ASSERT_EQ(gray.size(), reference.size()) << w << "x" << h;
        // The infinity norm is the largest difference at any single pixel; one grey level is
        // allowed for rounding.
        EXPECT_LE(cv::norm(gray, reference, cv::NORM_INF), 1.0) << w << "x" << h;
    }
}

// Rows are copied from the shared texture without a bounds check, so the texture must reach at
// least w + dx by h + dy. The largest use here needs 1960 x 1104. Chroma is neutral, so only luma
// carries the motion.
PixelBufferRef naturalWindow(int w, int h, int dx, int dy) {
    const cv::Mat &t = naturalTexture();
    auto f = PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; ++y)
        std::memcpy(f->plane(0) + size_t(y) * f->bytesPerRow(0), t.ptr<uint8_t>(y + dy) + dx, size_t(w));
    for (int y = 0; y < f->planeHeight(1); ++y)
        std::fill_n(f->plane(1) + size_t(y) * f->bytesPerRow(1), f->planeRowBytes(1), uint8_t(128));
    return f;
}

// At 1080p the flow's patch search runs in horizontal stripes (when the thread pool has the
// cores): motion across every seam comes out as inside a stripe.
TEST(FlowInterpolator, FlowStripesLeaveNoSeams) {
    constexpr int w = 1920, h = 1080, bands = 12;
    FlowInterpolator fi(w, h, 1.0, 1, 8);
    auto a = naturalWindow(w, h, 40, 24), b = naturalWindow(w, h, 0, 0), truth = naturalWindow(w, h, 20, 12);
    std::array<PixelBufferRef, 1> out;
    const float half[] = {0.5f};
    ASSERT_FALSE(fi.interpolate(a, b, half, out));
    // Each band is 1080 / 12 = 90 rows and has its own PSNR. A fault limited to the few rows
    // around a seam would barely move the figure for the whole picture, but it lowers that of its
    // band.
    for (int band = 0; band < bands; ++band) {
        double sum = 0;
        const int y0 = h * band / bands, y1 = h * (band + 1) / bands;
        for (int y = y0; y < y1; ++y) {
            const uint8_t *p = out[0]->plane(0) + size_t(y) * out[0]->bytesPerRow(0);
            const uint8_t *q = truth->plane(0) + size_t(y) * truth->bytesPerRow(0);
            for (int x = 0; x < w; ++x)
                sum += double(p[x] - q[x]) * double(p[x] - q[x]);
        }
        EXPECT_GT(PixelUtil::psnr(sum / (double(y1 - y0) * w)), 42.5) << "rows " << y0 << " to " << y1;
    }
}

// Every parallel part writes apart: one thread, many, and a pool resized between calls give
// the same pictures bit for bit.
TEST(FlowInterpolator, SameOutputOnOneThreadAndMany) {
    constexpr int w = 640, h = 360;
    auto a = naturalWindow(w, h, 30, 12), b = naturalWindow(w, h, 0, 0);
    const float phases[] = {0.25f, 0.5f, 0.75f};
    // The single-threaded result is the reference, since it cannot depend on how work is split or
    // in which order parts finish.
    FlowInterpolator single(w, h, 1.0, 3, 1);
    EXPECT_EQ(single.threads(), 1);
    std::array<PixelBufferRef, 3> reference;
    ASSERT_FALSE(single.interpolate(a, b, phases, reference));
    struct Case {
        int threads;
        const char *why;
    } cases[] = {{8, "more threads than cores"}, {3, "an odd count"}, {2, "resized down"}, {0, "the default"}};
    // One interpolator serves all the rows, so its pool really is resized between calls: from 5 up
    // to 8, down to 3 and 2, then to the default.
    FlowInterpolator many(w, h, 1.0, 3, 5);
    for (const Case &c : cases) {
        many.setThreads(c.threads);
        EXPECT_EQ(many.threads(), c.threads ? c.threads : ThreadPool::defaultThreads()) << c.why;
        // Drops what the previous round left behind, so each round starts without history, as the
        // reference did.
        many.resetHistory();
        std::array<PixelBufferRef, 3> out;
        ASSERT_FALSE(many.interpolate(a, b, phases, out)) << c.why;
        for (size_t k = 0; k < out.size(); ++k)
            for (int p = 0; p < PixelBuffer::kPlaneCount; ++p)
                for (int y = 0; y < out[k]->planeHeight(p); ++y)
                    ASSERT_EQ(std::memcmp(out[k]->plane(p) + size_t(y) * out[k]->bytesPerRow(p),
                                          reference[k]->plane(p) + size_t(y) * reference[k]->bytesPerRow(p),
                                          out[k]->planeRowBytes(p)),
                              0)
                        << c.why << ": phase " << k << " plane " << p << " row " << y;
    }
}

// A call of three phases shares its reads between them, but each phase's picture is the one
// a call of that phase alone makes, bit for bit (phases at the ends copy a picture).
TEST(FlowInterpolator, PhasesTogetherGiveEachPhasesOwnPicture) {
    struct Case {
        int w, h, dx, dy;
        std::array<float, 3> phases;
        const char *why;
    };
    const Case cases[] = {
        {640, 360, 30, 12, {0.25f, 0.5f, 0.75f}, "a pan, the 120 FPS phases"},
        {322, 178, 7, 19, {0.75f, 0.25f, 0.5f}, "odd block edges, phases out of order"},
        {480, 272, 12, 4, {0.f, 0.5f, 1.f}, "the ends copy a picture beside a generated one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        auto a = naturalWindow(c.w, c.h, c.dx, c.dy), b = naturalWindow(c.w, c.h, 0, 0);
        // Both use two threads and the same sizes, so the only difference is whether the phases
        // are generated in one call or one at a time.
        FlowInterpolator together(c.w, c.h, 1.0, 3, 2), alone(c.w, c.h, 1.0, 1, 2);
        std::array<PixelBufferRef, 3> out;
        ASSERT_FALSE(together.interpolate(a, b, c.phases, out));
        for (size_t k = 0; k < 3; ++k) {
            const PixelBufferRef single = alone.interpolate(a, b, c.phases[k]);
            ASSERT_TRUE(single);
            EXPECT_TRUE(samePicture(*out[k], *single)) << "phase " << c.phases[k];
        }
    }
}

TEST(FlowInterpolator, MotionAtEachOfThreePhases) {
    constexpr int w = 480, h = 272;
    FlowInterpolator fi(w, h, 1.0, 3);
    auto a = window(w, h, 0, 0), b = window(w, h, 12, 4);
    std::array<PixelBufferRef, 3> out;
    const float phases[] = {0.25f, 0.5f, 0.75f};
    ASSERT_FALSE(fi.interpolate(a, b, phases, out));
    for (int k = 0; k < 3; ++k) {
        // The pan is (12, 4), so each quarter phase adds (3, 1): the true windows are at (3, 1),
        // (6, 2) and (9, 3).
        auto truth = window(w, h, 3 * (k + 1), k + 1);
        EXPECT_GT(PixelUtil::psnr(PixelUtil::lumaMSE(*out[size_t(k)], *truth)), 32.0) << "phase " << phases[k];
    }
}

TEST(FlowInterpolator, StillPictureStaysExact) {
    FlowInterpolator fi(320, 180, 1.0, 3);
    auto a = window(320, 180, 5, 5);
    // A separate buffer with equal contents, so stillness has to be found from the pixels and not
    // from both arguments being the same object.
    auto b = window(320, 180, 5, 5);
    std::array<PixelBufferRef, 3> out;
    const float phases[] = {0.25f, 0.5f, 0.75f};
    ASSERT_FALSE(fi.interpolate(a, b, phases, out));
    for (const auto &o : out)
        EXPECT_TRUE(samePicture(*o, *a));
}

TEST(FlowInterpolator, UnrelatedPicturesRepeatTheNearerOne) {
    FlowInterpolator fi(320, 180, 1.0, 3);
    auto a = window(320, 180, 0, 0);
    // Supplies the buffer and its neutral chroma; the loop below overwrites every luma pixel.
    auto b = solid(320, 180, 40);
    // Pseudo-random content with nothing in common with a.
    uint32_t seed = 12345;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) {
            // Unsigned arithmetic wraps by definition and the seed is fixed, so the noise is the
            // same on every run. The top eight bits are used because the low bits of such a
            // generator repeat after short periods. They give luma from 16 to 215.
            seed = seed * 1664525u + 1013904223u;
            b->plane(0)[size_t(y) * b->bytesPerRow(0) + size_t(x)] = uint8_t(16 + (seed >> 24) % 200);
        }
    std::array<PixelBufferRef, 3> out;
    const float phases[] = {0.25f, 0.5f, 0.75f};
    ASSERT_FALSE(fi.interpolate(a, b, phases, out));
    EXPECT_TRUE(fi.lastFellBack());
    // With no usable motion, the picture nearer in time is repeated unchanged: 0.25 is nearer to
    // a, 0.75 to b.
    EXPECT_TRUE(samePicture(*out[0], *a));
    EXPECT_TRUE(samePicture(*out[1], *a)) << "a tie goes to the earlier picture";
    EXPECT_TRUE(samePicture(*out[2], *b));
}

// Covers odd sides, where chroma is rounded up, and pictures smaller than the 64-pixel minimum
// working size. Only success and size are checked: at 2 x 2, a shift of 2 leaves the two pictures
// no pixel in common to judge the content by.
TEST(FlowInterpolator, OddSizesAndTinyPictures) {
    for (auto [w, h] : {std::pair{33, 17}, std::pair{2, 2}, std::pair{1919, 1079}, std::pair{64, 2000}}) {
        FlowInterpolator fi(w, h, 1.0, 1);
        auto a = window(w, h, 0, 0), b = window(w, h, 2, 1);
        std::array<PixelBufferRef, 1> out;
        const float half[] = {0.5f};
        ASSERT_FALSE(fi.interpolate(a, b, half, out)) << w << "x" << h;
        EXPECT_EQ(out[0]->width(), w);
        EXPECT_EQ(out[0]->height(), h);
    }
}

}  // namespace
}  // namespace kx
