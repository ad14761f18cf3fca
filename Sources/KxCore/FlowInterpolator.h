// The project's frame interpolator: brings both inputs to the working (inference) size,
// keeps the converted later picture for the next call, generates the in-between pictures
// with FlowWarp (optical flow and motion-compensated blending on the CPU) and scales them
// back to the stream's size. Every result is NV12 at the stream's size, tagged BT.709.
//
// Not thread-safe: constructed on any thread, then used by one caller at a time. Its work is
// spread over a thread pool of its own ("framegen.N"), joined when it ends.
#pragma once

#include <array>
#include <memory>

#include <opencv2/core.hpp>

#include "KxCore/FlowWarp.h"
#include "KxCore/Interpolator.h"

namespace kx {

class FlowInterpolator final : public FrameInterpolator {
public:
    static constexpr const char *kEngineName = "CPUFlowInterpolation";
    // Limits at full scale: a 1080p (and 1920 x 1200) stream is worked on at its own size,
    // larger streams are reduced.
    static constexpr int64_t kMaximumDimension = 2048;
    static constexpr int64_t kMaximumPixelCount = 2048 * 1152;
    // Presentation-time units per call (time scale 960: consecutive calls are 1/60 s apart).
    static constexpr int64_t kTimeScale = 960;
    static constexpr int64_t kTicksPerCall = 16;

    static bool isSupported() { return true; }
    static std::optional<int64_t> maximumPixelCount() { return kMaximumPixelCount; }
    static std::optional<int64_t> maximumDimension() { return kMaximumDimension; }
    static InterpolatorLimits limits() { return {kMaximumPixelCount, kMaximumDimension}; }

    // Throws InterpolatorException: configuration for an unusable size or frame count (1..3).
    // `threads`: the size of its own thread pool, the calling thread counted; 0 for
    // ThreadPool::defaultThreads() (the cores less one).
    FlowInterpolator(int64_t width, int64_t height, double inferenceScale, int64_t frames, int threads = 0);
    ~FlowInterpolator() override;

    std::optional<InterpolatorError> interpolate(const PixelBufferRef &previous, const PixelBufferRef &current,
                                                 std::span<const float> phases,
                                                 std::span<PixelBufferRef> out) override;
    // Calls the list form with one phase; null on failure, with the error in `error`.
    PixelBufferRef interpolate(const PixelBufferRef &previous, const PixelBufferRef &current, float phase,
                               InterpolatorError *error = nullptr);
    void resetHistory() override;

    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }
    int64_t inferenceWidth() const override { return inferenceWidth_; }
    int64_t inferenceHeight() const override { return inferenceHeight_; }
    int64_t frames() const override { return frames_; }
    double lastConformMs() const override { return lastConformMs_; }
    double lastProcessMs() const override { return lastProcessMs_; }
    const char *engineName() const override { return kEngineName; }

    // Threads of its pool, the caller counted; setThreads restarts the pool with another
    // count (0: the default), between calls. Output does not depend on the count.
    int threads() const { return pool_->threads(); }
    void setThreads(int threads) { pool_->setThreads(threads); }

    // True when inputs are converted before use (the working size differs from the stream's).
    bool copiesInputs() const { return needsExtendedPixels_ || inferenceWidth_ != width_ || inferenceHeight_ != height_; }

    // Presentation times of the last call, in 1/kTimeScale s: the earlier and later picture and
    // each phase's picture. The engine interpolates at (destination - earlier) / kTicksPerCall.
    struct Timestamps {
        int64_t earlier = 0;
        int64_t later = 0;
        std::array<int64_t, kMaxFrames> destinations{};
        size_t count = 0;
    };
    int64_t counter() const { return counter_; }
    const Timestamps &lastTimestamps() const { return timestamps_; }
    // How many inputs were converted to the working size over the interpolator's life.
    int64_t conversions() const { return conversions_; }
    // Whether the last call found no usable motion and repeated the nearer picture.
    bool lastFellBack() const { return engine_->lastFellBack(); }
    const FlowWarp::StageTimes &lastStages() const { return engine_->lastStages(); }

private:
    struct Conformed {
        PixelBufferRef source;   // strong: a pooled source cannot be recycled while it is cached
        PixelBufferRef picture;  // the source at the working size (the source itself when it fits)
        int slot = -1;           // its prepared gray
    };

    std::optional<InterpolatorError> conform(const PixelBufferRef &input, int slot, Conformed &result);

    int64_t width_;
    int64_t height_;
    int64_t inferenceWidth_ = 0;
    int64_t inferenceHeight_ = 0;
    int64_t frames_;
    bool needsExtendedPixels_ = false;
    std::shared_ptr<PixelBufferPool> sourcePool_;
    std::shared_ptr<PixelBufferPool> destinationPool_;
    std::shared_ptr<PixelBufferPool> outputPool_;
    std::unique_ptr<ThreadPool> pool_;  // outlives the engine, which runs its loops on it
    std::unique_ptr<FlowWarp> engine_;
    Conformed conformedCache_;
    cv::Mat grays_[2];
    int64_t counter_ = 0;
    Timestamps timestamps_;
    int64_t conversions_ = 0;
    double lastConformMs_ = 0;
    double lastProcessMs_ = 0;
    std::array<PixelBufferRef, kMaxFrames> destinations_;
};

}  // namespace kx
