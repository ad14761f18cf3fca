// Helpers for the frame pipeline's tests: pictures the cadence detector tells apart without
// calling them scene cuts, and interpolators that can be held, failed or counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "KxCore/Interpolator.h"
#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace kx::test {

// A flat picture of luma `level`: consecutive levels two apart are distinct to the cadence
// detector (max tile difference 2) but far from a scene cut (mean difference 2).
inline PixelBufferRef flat(uint8_t level, int w = 64, int h = 36) {
    auto f = PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; ++y)
        std::memset(f->plane(0) + size_t(y) * f->bytesPerRow(0), level, size_t(w));
    for (int y = 0; y < f->planeHeight(1); ++y)
        std::memset(f->plane(1) + size_t(y) * f->bytesPerRow(1), 128, f->planeRowBytes(1));
    return f;
}

// Shared by the test and the interpolators its factory makes.
struct FakeControl {
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;      // calls wait while set
    int inside = 0;         // calls currently waiting or running
    int calls = 0;
    bool fail = false;      // calls return bufferAllocation
    bool failCreation = false;
    int resets = 0;             // resetHistory calls
    int resetsDuringCall = 0;   // ... made while a call was inside (must never happen)

    void setHold(bool on) {
        {
            std::lock_guard<std::mutex> g(lock);
            hold = on;
        }
        changed.notify_all();
    }
    // Waits until `n` calls are inside; false after the timeout.
    bool waitInside(int n, double seconds = 10) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::duration<double>(seconds), [&] { return inside >= n; });
    }
};

// Returns the later picture for every phase, after waiting while the control holds calls.
class FakeInterpolator final : public FrameInterpolator {
public:
    FakeInterpolator(std::shared_ptr<FakeControl> c, int64_t w, int64_t h, int64_t frames)
        : control_(std::move(c)), width_(w), height_(h), frames_(frames) {}

    std::optional<InterpolatorError> interpolate(const PixelBufferRef &previous, const PixelBufferRef &current,
                                                 std::span<const float> phases,
                                                 std::span<PixelBufferRef> out) override {
        std::unique_lock<std::mutex> g(control_->lock);
        control_->inside += 1;
        control_->calls += 1;
        control_->changed.notify_all();
        control_->changed.wait(g, [&] { return !control_->hold; });
        control_->inside -= 1;
        if (control_->fail || !previous || !current || phases.size() > size_t(frames_))
            return InterpolatorError::bufferAllocation;
        for (size_t k = 0; k < phases.size(); ++k)
            out[k] = current;
        return std::nullopt;
    }
    void resetHistory() override {
        resets_.fetch_add(1);
        std::lock_guard<std::mutex> g(control_->lock);
        control_->resets += 1;
        if (control_->inside > 0)
            control_->resetsDuringCall += 1;
    }
    int64_t width() const override { return width_; }
    int64_t height() const override { return height_; }
    int64_t inferenceWidth() const override { return width_; }
    int64_t inferenceHeight() const override { return height_; }
    int64_t frames() const override { return frames_; }
    double lastConformMs() const override { return 0.1; }
    double lastProcessMs() const override { return 0.2; }
    const char *engineName() const override { return "Fake"; }

private:
    std::shared_ptr<FakeControl> control_;
    int64_t width_, height_, frames_;
    std::atomic<int> resets_{0};
};

inline FramePipeline::Options fakeOptions(const std::shared_ptr<FakeControl> &control) {
    FramePipeline::Options o;
    o.makeInterpolator = [control](int64_t w, int64_t h, double, int64_t frames) -> std::unique_ptr<FrameInterpolator> {
        if (control->failCreation)
            throw InterpolatorException(InterpolatorError::unsupported);
        return std::make_unique<FakeInterpolator>(control, w, h, frames);
    };
    return o;
}

// Waits until the pipeline has published its interpolators (or found none).
inline bool waitForInterpolator(FramePipeline &p, double seconds = 10) {
    const double deadline = Clock::now() + seconds;
    while (Clock::now() < deadline) {
        if (p.stats().snapshot().interpolator != "none")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline bool waitForNoPendingJobs(FramePipeline &p, double seconds = 10) {
    const double deadline = Clock::now() + seconds;
    while (Clock::now() < deadline) {
        if (p.pendingJobs() == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace kx::test
