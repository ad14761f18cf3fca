// A test picture like natural ones: smooth noise at several scales. (A sum of pure sines has
// too many equally good matches once reduced for a coarse motion search.)
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kx {

// 2048 x 1200, CV_8U in 24..232, the same on every call.
inline const cv::Mat &naturalTexture() {
    static const cv::Mat texture = [] {
        constexpr int w = 2048, h = 1200;
        cv::Mat sum(h, w, CV_32F, cv::Scalar(0));
        cv::RNG rng(20261217);
        for (double sigma : {1.5, 4.0, 10.0, 25.0}) {
            cv::Mat noise(h, w, CV_32F), smooth;
            rng.fill(noise, cv::RNG::NORMAL, 0, 1);
            cv::GaussianBlur(noise, smooth, cv::Size(), sigma);
            cv::normalize(smooth, smooth, -1, 1, cv::NORM_MINMAX);
            sum += smooth;
        }
        cv::Mat out;
        cv::normalize(sum, sum, 24, 232, cv::NORM_MINMAX);
        sum.convertTo(out, CV_8U);
        return out;
    }();
    return texture;
}

}  // namespace kx
