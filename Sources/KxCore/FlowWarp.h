// Motion-compensated in-between pictures on the CPU: dense optical flow (PatchFlow) in both
// directions at a reduced size, the flows carried forward to each phase by splatting, then
// both pictures warped to the phase at full size and blended by visibility, so that content
// that only one picture shows (uncovered background, the edge of a pan) comes from that one.
// Luma and the interleaved chroma plane are warped alike.
//
// Not thread-safe: one caller at a time (the interpolator that owns it). Work inside a call
// is spread over the interpolator's thread pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "KxCore/MotionWarp.h"
#include "KxCore/PatchFlow.h"
#include "KxCore/PixelBuffer.h"
#include "KxCore/ThreadPool.h"

namespace kx {

class FlowWarp {
public:
    static constexpr int kMaxPhases = 3;

    // Working size of the pictures it is given. Throws std::invalid_argument outside
    // 2..PixelBuffer::kMaxDimension. Loops run on `pool` (the owner's, outliving this), or
    // serially without one.
    FlowWarp(int width, int height, ThreadPool *pool = nullptr);
    ~FlowWarp();
    FlowWarp(const FlowWarp &) = delete;
    FlowWarp &operator=(const FlowWarp &) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int flowWidth() const { return flowWidth_; }
    int flowHeight() const { return flowHeight_; }

    // The reduced luma picture the flow works on. `gray` is reused (allocated on first use).
    void prepare(const PixelBuffer &picture, cv::Mat &gray) const;

    // Writes one picture per phase into `out` (each at the working size). `a`, `b` are the
    // earlier and later picture at the working size and `ga`, `gb` their prepared grays.
    // Phases at or below 0 copy `a`, at or above 1 copy `b`. False when a picture or
    // gray has the wrong size or there are more phases than kMaxPhases.
    bool interpolate(const PixelBuffer &a, const cv::Mat &ga, const PixelBuffer &b, const cv::Mat &gb,
                     std::span<const float> phases, std::span<PixelBuffer *const> out);

    // Whether the last call found no usable motion (a cut) and repeated the nearer picture.
    bool lastFellBack() const { return lastFellBack_; }

    // Where the last call's time went, milliseconds (for benchmarks).
    struct StageTimes {
        double flow = 0, check = 0, splat = 0, resolve = 0, warp = 0;
    };
    const StageTimes &lastStages() const { return stages_; }

private:
    void computeFlows(const cv::Mat &ga, const cv::Mat &gb);
    void computeDetail(const cv::Mat &ga, const cv::Mat &gb);
    void computeTrust(const cv::Mat &ga, const cv::Mat &gb);
    void fillUntrusted();
    void splatAll(std::span<const float> phases);
    void splatBand(int direction, std::span<const float> phases, int rowBegin, int rowEnd);
    struct Holes;
    void resolve(float t, const cv::Mat &from0, const cv::Mat &from1, MotionField &field, Holes &holes, int rowBegin,
                 int rowEnd);
    void fillHoles(float t, MotionField &field, Holes &holes);
    void warpAll(const PixelBuffer &a, const PixelBuffer &b, std::span<const float> phases,
                 std::span<PixelBuffer *const> out);

    int width_;
    int height_;
    int flowWidth_;
    int flowHeight_;
    float scaleX_;  // full-size pixels per flow pixel
    float scaleY_;
    ThreadPool *pool_;

    std::unique_ptr<PatchFlow> flow_;
    cv::Mat flow01_, flow10_;    // CV_32FC2 at flow size, flow pixels
    cv::Mat trust0_, trust1_;    // CV_32F: how well each pixel's motion is confirmed by the other direction
    // Per direction (CV_32FC3): trust-weighted u, v and the trust, summed along each row's window.
    cv::Mat fillRows_[2];
    std::vector<float> rowTrust0_, rowTrust1_, rowMaxV_;  // per-row sums and extremes of the check
    std::array<MotionField, kMaxPhases> fields_;
    // Splat accumulators (CV_32FC4: weight, weighted u, weighted v, coverage), per phase
    // and direction: index 2 * phase + direction.
    std::array<cv::Mat, kMaxPhases * 2> splats_;
    cv::Mat detail_, detailHigh_, detailLow_;  // CV_8U local contrast of both pictures
    // Per phase: positions neither picture's motion reaches (CV_8U mask) and the lists its
    // filling works through.
    struct Holes {
        cv::Mat mask;
        std::vector<int32_t> open, filled;
    };
    std::array<Holes, kMaxPhases> holes_;

    std::unique_ptr<MotionWarp> warp_;
    bool lastFellBack_ = false;

    StageTimes stages_;
};

}  // namespace kx
