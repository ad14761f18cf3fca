#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "KxCore/PatchFlow.h"
#include "natural_texture.h"

namespace kx {
namespace {

// A w x h window of the texture moved by (dx, dy): the window shows at (x, y) what the
// texture has at (x + dx + 64, y + dy + 64), resampled bilinearly for fractions.
cv::Mat picture(int w, int h, double dx, double dy) {
    const cv::Mat transform = (cv::Mat_<double>(2, 3) << 1, 0, dx + 64, 0, 1, dy + 64);
    cv::Mat m;
    cv::warpAffine(naturalTexture(), m, transform, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return m;
}

// Median absolute error of a flow against a constant motion, away from the edges where
// content enters or leaves the picture.
double medianError(const cv::Mat &flow, float u, float v, int margin) {
    std::vector<double> errors;
    for (int y = margin; y < flow.rows - margin; ++y)
        for (int x = margin; x < flow.cols - margin; ++x) {
            const auto f = flow.at<cv::Vec2f>(y, x);
            errors.push_back(std::hypot(f[0] - u, f[1] - v));
        }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    return errors[errors.size() / 2];
}

// Shifts from sub-pixel to several times a patch: the coarse levels must carry the large ones.
TEST(PatchFlow, FindsTranslationsBothWays) {
    struct Case {
        double dx, dy;
    };
    for (const Case c : {Case{0.5, -0.25}, Case{3.3, 1.7}, Case{-12.0, 6.5}, Case{27.0, -18.0}}) {
        PatchFlow flow(480, 270);
        const cv::Mat a = picture(480, 270, 0, 0), b = picture(480, 270, c.dx, c.dy);
        cv::Mat f01, f10;
        ASSERT_TRUE(flow.compute(a, b, f01, f10));
        ASSERT_EQ(f01.type(), CV_32FC2);
        ASSERT_EQ(f01.size(), cv::Size(480, 270));
        // b shows at x what a shows at x + dx: content moves by -dx from a to b.
        const int margin = int(std::ceil(std::max(std::fabs(c.dx), std::fabs(c.dy)))) + 8;
        EXPECT_LT(medianError(f01, float(-c.dx), float(-c.dy), margin), 0.15) << c.dx << "," << c.dy;
        EXPECT_LT(medianError(f10, float(c.dx), float(c.dy), margin), 0.15) << c.dx << "," << c.dy;
    }
}

TEST(PatchFlow, StillPictureHasNoMotion) {
    PatchFlow flow(320, 180);
    const cv::Mat a = picture(320, 180, 0, 0);
    cv::Mat f01, f10;
    ASSERT_TRUE(flow.compute(a, a, f01, f10));
    EXPECT_EQ(cv::norm(f01, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(f10, cv::NORM_INF), 0.0);
}

// The portable path and the wide-vector one compute the same thing (up to rounding).
TEST(PatchFlow, VectorPathsAgree) {
    PatchFlow::Settings narrow;
    narrow.wideVectors = false;
    PatchFlow wide(480, 270), portable(480, 270, narrow);
    const cv::Mat a = picture(480, 270, 0, 0), b = picture(480, 270, 7.5, -4.25);
    cv::Mat w01, w10, p01, p10;
    ASSERT_TRUE(wide.compute(a, b, w01, w10));
    ASSERT_TRUE(portable.compute(a, b, p01, p10));
    cv::Mat diff = cv::abs(w01 - p01);
    EXPECT_LT(cv::mean(diff)[0] + cv::mean(diff)[1], 0.02);
    EXPECT_LT(medianError(p01, -7.5f, 4.25f, 16), 0.15);
}

// Its parallel parts write apart: with the stripes fixed, the result is the same bit for bit
// on one thread and on many, call after call.
TEST(PatchFlow, SameResultOnOneThreadAndMany) {
    PatchFlow::Settings settings;
    settings.stripes = 4;
    const cv::Mat a = picture(480, 270, 0, 0), b = picture(480, 270, -6.5, 3.25);
    cv::Mat r01, r10;
    {
        PatchFlow flow(480, 270, settings);  // no pool: every loop on this thread
        ASSERT_TRUE(flow.compute(a, b, r01, r10));
    }
    ThreadPool pool(8);
    PatchFlow flow(480, 270, settings, &pool);
    for (int call = 0; call < 5; ++call) {
        cv::Mat f01, f10;
        ASSERT_TRUE(flow.compute(a, b, f01, f10));
        EXPECT_EQ(cv::norm(f01, r01, cv::NORM_INF), 0.0) << "call " << call;
        EXPECT_EQ(cv::norm(f10, r10, cv::NORM_INF), 0.0) << "call " << call;
    }
}

TEST(PatchFlow, SizesAndBadInput) {
    EXPECT_THROW(PatchFlow(7, 100), std::invalid_argument);
    EXPECT_THROW(PatchFlow(100, 7), std::invalid_argument);
    for (auto [w, h] : {std::pair{8, 8}, std::pair{9, 31}, std::pair{481, 271}, std::pair{40, 500}}) {
        PatchFlow flow(w, h);
        EXPECT_GE(flow.levels(), 1);
        const cv::Mat a = picture(w, h, 0, 0), b = picture(w, h, 1.5, 0.5);
        cv::Mat f01, f10;
        ASSERT_TRUE(flow.compute(a, b, f01, f10)) << w << "x" << h;
        EXPECT_TRUE(cv::checkRange(f01) && cv::checkRange(f10)) << w << "x" << h;
    }
    PatchFlow flow(64, 48);
    cv::Mat f01, f10;
    EXPECT_FALSE(flow.compute(picture(64, 47, 0, 0), picture(64, 48, 0, 0), f01, f10));
    EXPECT_FALSE(flow.compute(cv::Mat(48, 64, CV_16U), picture(64, 48, 0, 0), f01, f10));
}

// Pictures with nothing in common (noise against a flat field) still give finite motion.
TEST(PatchFlow, UnrelatedPicturesGiveFiniteMotion) {
    PatchFlow flow(160, 90);
    cv::Mat noise(90, 160, CV_8U), flat(90, 160, CV_8U, cv::Scalar(40));
    cv::randu(noise, 0, 256);
    cv::Mat f01, f10;
    ASSERT_TRUE(flow.compute(noise, flat, f01, f10));
    EXPECT_TRUE(cv::checkRange(f01) && cv::checkRange(f10));
}

// Against OpenCV's implementation of the same search with the same settings, on motions
// that are not translations: a turn about the centre with a zoom, where the true motion of
// every pixel is known. Mean end-point error away from the edges.
TEST(PatchFlow, AtLeastAsAccurateAsOpenCvsSearch) {
    constexpr int w = 480, h = 270;
    struct Case {
        double degrees, scale, dx, dy;
    };
    for (const Case c : {Case{2.0, 1.0, 0, 0}, Case{0.0, 1.04, 0, 0}, Case{-3.0, 0.97, 4, -2}, Case{1.0, 1.02, 9, 5}}) {
        const cv::Mat a = picture(w, h, 0, 0);
        // b shows at p what a shows at M p: content moves from M p to p.
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(w / 2.f, h / 2.f), c.degrees, c.scale);
        m.at<double>(0, 2) += c.dx;
        m.at<double>(1, 2) += c.dy;
        cv::Mat b;
        cv::warpAffine(a, b, m, a.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
        cv::Mat inverse;
        cv::invertAffineTransform(m, inverse);
        auto error = [&](const cv::Mat &flow) {
            double sum = 0;
            int n = 0;
            for (int y = 24; y < h - 24; ++y)
                for (int x = 24; x < w - 24; ++x) {
                    // a's pixel (x, y) lands where the inverse takes it.
                    const double tx = inverse.at<double>(0, 0) * x + inverse.at<double>(0, 1) * y + inverse.at<double>(0, 2);
                    const double ty = inverse.at<double>(1, 0) * x + inverse.at<double>(1, 1) * y + inverse.at<double>(1, 2);
                    const auto f = flow.at<cv::Vec2f>(y, x);
                    sum += std::hypot(f[0] - (tx - x), f[1] - (ty - y));
                    ++n;
                }
            return sum / n;
        };
        PatchFlow ours(w, h);
        cv::Mat f01, f10;
        ASSERT_TRUE(ours.compute(a, b, f01, f10));
        auto reference = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
        reference->setFinestScale(0);
        reference->setPatchSize(PatchFlow::kPatch);
        reference->setPatchStride(PatchFlow::Settings{}.stride);
        reference->setGradientDescentIterations(PatchFlow::Settings{}.iterations);
        reference->setVariationalRefinementIterations(0);
        reference->setUseSpatialPropagation(true);
        reference->setUseMeanNormalization(true);
        cv::Mat theirs;
        reference->calc(a, b, theirs);
        std::vector<cv::Mat> parts;
        cv::split(theirs, parts);
        for (auto &p : parts)
            cv::medianBlur(p, p, 5);
        cv::merge(parts, theirs);
        const double e = error(f01), r = error(theirs);
        EXPECT_LT(e, r * 1.1 + 0.01) << c.degrees << " deg, x" << c.scale << ": ours " << e << ", OpenCV " << r;
    }
}

}  // namespace
}  // namespace kx
