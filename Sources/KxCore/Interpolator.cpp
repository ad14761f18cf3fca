/*
 * Picks the working size for frame interpolation and supplies the text for its errors. The asked
 * scale is clamped, then lowered to meet the pixel and side limits, and the scaled sides are
 * rounded to their step grid. withinLimits then tests the whole-number result, because rounding
 * can pass a limit that the scale itself met. Nothing is kept between calls.
 */
#include "KxCore/Interpolator.h"

#include <algorithm>
#include <cmath>

namespace kx {

namespace {
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 1.0;
constexpr double kFullScale = 0.999;  // at or above this the stream's own size is used
constexpr int64_t kWidthStep = 16;
constexpr int64_t kHeightStep = 2;
constexpr int64_t kMinSide = 64;

bool withinLimits(int64_t w, int64_t h, const InterpolatorLimits &limits) {
    // A limit below 1 counts as absent, here and in inferenceSize.
    if (limits.maximumDimension && *limits.maximumDimension >= 1 && std::max(w, h) > *limits.maximumDimension)
        return false;
    if (limits.maximumPixelCount && *limits.maximumPixelCount >= 1 && w * h > *limits.maximumPixelCount)
        return false;
    return true;
}
}  // namespace

const char *toString(InterpolatorError error) {
    switch (error) {
    case InterpolatorError::unsupported:
        return "frame interpolation is not supported";
    case InterpolatorError::configuration:
        return "frame interpolation cannot be configured";
    case InterpolatorError::bufferAllocation:
        return "no buffer for frame interpolation";
    case InterpolatorError::noOutput:
        return "generated frame cannot be scaled";
    }
    return "frame interpolation failed";
}

std::optional<InferenceSize> inferenceSize(int64_t width, int64_t height, double scale,
                                           const InterpolatorLimits &limits) {
    if (width <= 0 || height <= 0)
        return std::nullopt;
    // NaN is caught first because std::clamp would let it through, and the later cast to int64_t
    // would be undefined.
    double s = std::isnan(scale) ? kMinScale : std::clamp(scale, kMinScale, kMaxScale);
    const double area = double(width) * double(height);
    // Pixels grow with the square of the scale, hence the square root. The side limit below can
    // only lower s further, so both caps hold, even if that takes s under kMinScale.
    if (limits.maximumPixelCount && *limits.maximumPixelCount >= 1 &&
        s * s * area > double(*limits.maximumPixelCount))
        s = std::sqrt(double(*limits.maximumPixelCount) / area);
    const int64_t longest = std::max(width, height);
    if (limits.maximumDimension && *limits.maximumDimension >= 1 && s * double(longest) > double(*limits.maximumDimension))
        s = double(*limits.maximumDimension) / double(longest);

    // A scale just below 1 can keep the stream's size only when that size fits.
    if (s >= kFullScale && withinLimits(width, height, limits))
        return InferenceSize{width, height};

    // Example: 1920x1080 with a side limit of 1100 gives s = 0.573. The width is 68.75 steps,
    // rounded to 69, so 1104; the height comes to 618. The loop then lowers the width to 1088.
    int64_t w = std::max(kMinSide, kWidthStep * int64_t(std::round(s * double(width) / double(kWidthStep))));
    int64_t h = std::max(kMinSide, kHeightStep * int64_t(std::round(s * double(height) / double(kHeightStep))));
    // Rounding up may overshoot a limit: step down, keeping the aspect as close as the steps allow.
    while (!withinLimits(w, h, limits)) {
        const auto &d = limits.maximumDimension;
        if (d && *d >= 1 && (w > *d || h > *d)) {
            if (w > *d)
                w -= kWidthStep;
            if (h > *d)
                h -= kHeightStep;
        } else if (double(w) / double(width) >= double(h) / double(height)) {
            w -= kWidthStep;
        } else {
            h -= kHeightStep;
        }
        if (w < kMinSide || h < kMinSide)
            return std::nullopt;
    }
    return InferenceSize{w, h};
}

}  // namespace kx
