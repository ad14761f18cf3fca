// Motion-compensated in-between pictures on the CPU: dense optical flow (DIS) in both
// directions at a reduced size, the flows carried forward to each phase by splatting, then
// both pictures warped to the phase at full size and blended by visibility, so that content
// that only one picture shows (uncovered background, the edge of a pan) comes from that one.
// Luma and the interleaved chroma plane are warped alike.
//
// Not thread-safe: one caller at a time (the interpolator that owns it). Work inside a call
// is spread over OpenCV's thread pool; the backward flow is found on a helper thread that the
// engine owns.
#pragma once

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "KxCore/MotionWarp.h"
#include "KxCore/PixelBuffer.h"

namespace cv {
class DISOpticalFlow;
}

namespace kx {

class FlowWarp {
public:
    static constexpr int kMaxPhases = 3;

    // Working size of the pictures it is given. Throws std::invalid_argument outside
    // 2..PixelBuffer::kMaxDimension.
    FlowWarp(int width, int height);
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
    void flowOneWay(int direction, const cv::Mat &from, const cv::Mat &to);
    void helperLoop();
    void computeTrust();
    void fillUntrusted();
    void splatAll(std::span<const float> phases);
    void splatBand(int direction, float t, cv::Mat &acc, int rowBegin, int rowEnd) const;
    void resolve(float t, const cv::Mat &from0, const cv::Mat &from1, MotionField &field, int rowBegin,
                 int rowEnd);
    void fillHoles(float t, MotionField &field);
    void warpAll(const PixelBuffer &a, const PixelBuffer &b, std::span<const float> phases,
                 std::span<PixelBuffer *const> out);

    int width_;
    int height_;
    int flowWidth_;
    int flowHeight_;
    float scaleX_;  // full-size pixels per flow pixel
    float scaleY_;

    cv::Ptr<cv::DISOpticalFlow> dis_[2];
    cv::Mat flow01_, flow10_;    // CV_32FC2 at flow size, flow pixels
    cv::Mat flowParts01_[4], flowParts10_[4];  // the two components before and after the median
    std::vector<cv::Mat> medianScratch_;       // one per median task
    cv::Mat trust0_, trust1_;    // CV_32F: how well each pixel's motion is confirmed by the other direction
    cv::Mat fillPlanes_[6];      // per direction: trust-weighted u, v and the weights, summed over a window
    std::vector<float> rowTrust0_, rowTrust1_, rowMaxV_;  // per-row sums and extremes of the check
    std::array<MotionField, kMaxPhases> fields_;
    // Splat accumulators (CV_32FC4: weight, weighted u, weighted v, coverage), per phase
    // and direction: index 2 * phase + direction.
    std::array<cv::Mat, kMaxPhases * 2> splats_;
    cv::Mat detail_, detailHigh_, detailLow_;  // CV_8U local contrast of both pictures
    cv::Mat holeMask_;           // CV_8U: positions neither picture's motion reaches
    std::vector<int32_t> holes_, filled_;

    std::unique_ptr<MotionWarp> warp_;
    bool lastFellBack_ = false;

    // The thread that finds the backward flow beside the caller's forward one.
    std::mutex helperLock_;
    std::condition_variable helperWake_;
    const cv::Mat *helperFrom_ = nullptr;
    const cv::Mat *helperTo_ = nullptr;
    bool helperBusy_ = false;
    bool helperStop_ = false;
    std::thread helper_;
    StageTimes stages_;
};

}  // namespace kx
