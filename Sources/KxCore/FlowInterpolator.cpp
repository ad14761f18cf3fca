/*
 * Generates pictures between two given ones by running a flow engine at a reduced or equal
 * inference size. Each input is conformed to that size and given a gray slot, the engine writes
 * one destination per phase, and the results are scaled back when the sizes differ. The later
 * picture of a call is cached with its slot, so a consecutive call prepares just one new picture.
 * Cache, slots, counter and destinations are members changed without a lock here, so calls on one
 * object must not overlap.
 */
#include "KxCore/FlowInterpolator.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "KxCore/PixelUtil.h"

namespace kx {

namespace {

// Idle buffers each pool keeps: generated pictures wait in the presentation queue (up to 14
// at high output rates) before they return.
constexpr size_t kPoolIdle = 16;

// Wraps the plane's memory without copying, so the picture must outlive the Mat. The const_cast
// lets one helper serve sources and targets; writing through the Mat changes the picture. Chroma
// is one two-channel sample per interleaved pair.
cv::Mat planeMat(const PixelBuffer &picture, int plane) {
    return cv::Mat(picture.planeHeight(plane), picture.planeWidth(plane), plane == 0 ? CV_8UC1 : CV_8UC2,
                   const_cast<uint8_t *>(picture.plane(plane)), picture.bytesPerRow(plane));
}

// Scales both planes of `from` into `to` (area averaging when shrinking).
void scalePicture(const PixelBuffer &from, PixelBuffer &to) {
    const bool shrinking = to.width() < from.width() || to.height() < from.height();
    const int filter = shrinking ? cv::INTER_AREA : cv::INTER_LINEAR;
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p) {
        // The Mat already has the requested size and the source's type, so cv::resize writes into
        // the picture's memory instead of allocating new storage.
        cv::Mat dst = planeMat(to, p);
        cv::resize(planeMat(from, p), dst, dst.size(), 0, 0, filter);
    }
}

double msSince(double start) { return (Clock::now() - start) * 1000.0; }

}  // namespace

FlowInterpolator::FlowInterpolator(int64_t width, int64_t height, double inferenceScale, int64_t frames,
                                   int threads)
    : width_(width), height_(height), frames_(frames) {
    if (!isSupported())
        throw InterpolatorException(InterpolatorError::unsupported);
    // The upper bound on frames matters later: interpolate fills fixed arrays of kMaxFrames
    // entries.
    if (frames < 1 || frames > int64_t(kMaxFrames) || width > PixelBuffer::kMaxDimension ||
        height > PixelBuffer::kMaxDimension)
        throw InterpolatorException(InterpolatorError::configuration);
    const auto size = inferenceSize(width, height, inferenceScale, limits());
    if (!size || size->width < 2 || size->height < 2)
        throw InterpolatorException(InterpolatorError::configuration);
    inferenceWidth_ = size->width;
    inferenceHeight_ = size->height;
    try {
        // The engine receives a raw pointer to the thread pool, so the pool must exist first and
        // stay alive as long as the engine uses it.
        pool_ = std::make_unique<ThreadPool>(threads);
        engine_ = std::make_unique<FlowWarp>(int(inferenceWidth_), int(inferenceHeight_), pool_.get());
    } catch (const std::exception &) {
        throw InterpolatorException(InterpolatorError::configuration);
    }
    // Pools are tested where they are used: a null one makes interpolate return bufferAllocation
    // rather than making the constructor throw.
    sourcePool_ = PixelBufferPool::create(inferenceWidth_, inferenceHeight_, {}, kPoolIdle);
    destinationPool_ = PixelBufferPool::create(inferenceWidth_, inferenceHeight_, {}, kPoolIdle);
    if (inferenceWidth_ != width_ || inferenceHeight_ != height_)
        outputPool_ = PixelBufferPool::create(width_, height_, {}, kPoolIdle);
}

FlowInterpolator::~FlowInterpolator() = default;

// Makes an input usable by the engine and prepares its gray data in the given slot, overwriting
// what that slot held. A picture that already fits is shared without a copy; otherwise a pooled
// buffer receives a scaled one. The original reference is kept as source because the cache is
// matched against the caller's picture, not the converted one.
std::optional<InterpolatorError> FlowInterpolator::conform(const PixelBufferRef &input, int slot, Conformed &result) {
    result.source = input;
    if (input->width() == inferenceWidth_ && input->height() == inferenceHeight_ &&
        input->format() == PixelUtil::nv12 && !needsExtendedPixels_) {
        result.picture = input;
    } else {
        PixelBufferRef converted = sourcePool_ ? sourcePool_->acquire() : nullptr;
        if (!converted)
            return InterpolatorError::bufferAllocation;
        try {
            scalePicture(*input, *converted);
        } catch (const std::exception &) {
            return InterpolatorError::bufferAllocation;
        }
        ++conversions_;
        result.picture = std::move(converted);
    }
    try {
        engine_->prepare(*result.picture, grays_[slot]);
    } catch (const std::exception &) {
        return InterpolatorError::bufferAllocation;
    }
    result.slot = slot;
    return std::nullopt;
}

std::optional<InterpolatorError> FlowInterpolator::interpolate(const PixelBufferRef &previous,
                                                               const PixelBufferRef &current,
                                                               std::span<const float> phases,
                                                               std::span<PixelBufferRef> out) {
    // Cleared before any check, so an early return cannot leave a picture from a previous call in
    // the slots for these phases.
    for (size_t k = 0; k < out.size() && k < phases.size(); ++k)
        out[k].reset();
    if (!previous || !current || phases.empty() || phases.size() > size_t(frames_) || out.size() < phases.size())
        return InterpolatorError::configuration;
    // A NaN or infinite phase could not be converted to an integer tick below. Finite phases
    // outside 0 to 1 are not rejected here.
    for (float p : phases)
        if (!std::isfinite(p))
            return InterpolatorError::configuration;

    const double t0 = Clock::now();
    Conformed a, b;
    if (conformedCache_.source && conformedCache_.source == previous) {
        a = conformedCache_;
    } else {
        // Takes the slot the cached picture does not occupy, because that picture may be this
        // call's current one. Traced from an empty cache: A and B use slots 0 and 1; the next call
        // with B and C reuses B in slot 1 and puts C in slot 0.
        const int slot = conformedCache_.source ? 1 - conformedCache_.slot : 0;
        if (auto error = conform(previous, slot, a))
            return error;
    }
    // Identical inputs share one conformed picture and one slot, so nothing is prepared twice.
    if (current == previous) {
        b = a;
    } else if (conformedCache_.source && conformedCache_.source == current) {
        b = conformedCache_;
    } else if (auto error = conform(current, 1 - a.slot, b)) {
        return error;
    }
    // The next call's earlier picture is this call's later one.
    conformedCache_ = b;

    const size_t count = phases.size();
    // All destinations are acquired before the engine runs, so a shortage costs no flow work;
    // those already taken are released at once.
    for (size_t k = 0; k < count; ++k) {
        destinations_[k] = destinationPool_ ? destinationPool_->acquire() : nullptr;
        if (!destinations_[k]) {
            destinations_.fill(nullptr);
            return InterpolatorError::bufferAllocation;
        }
    }
    const double t1 = Clock::now();
    // Every exit from here on goes through this, so timings are recorded and member references to
    // destinations dropped even on failure. An error also clears outputs already filled, so the
    // caller gets all the pictures or none. The conform time includes acquiring the destinations.
    auto finish = [&](std::optional<InterpolatorError> error) {
        lastConformMs_ = (t1 - t0) * 1000.0;
        lastProcessMs_ = msSince(t1);
        destinations_.fill(nullptr);
        if (error)
            for (size_t k = 0; k < count; ++k)
                out[k].reset();
        return error;
    };

    counter_ += kTicksPerCall;
    timestamps_.later = counter_;
    timestamps_.earlier = counter_ - kTicksPerCall;
    timestamps_.count = count;
    std::array<float, kMaxFrames> effective{};
    std::array<PixelBuffer *, kMaxFrames> targets{};
    for (size_t k = 0; k < count; ++k) {
        // Phases are rounded to whole ticks and the engine gets the rounded value, so timestamps
        // and pictures agree. If a call had 1000 ticks, phase 0.3336 would become tick 334 and
        // then 0.334.
        timestamps_.destinations[k] = timestamps_.earlier + int64_t(std::round(float(kTicksPerCall) * phases[k]));
        effective[k] = float(timestamps_.destinations[k] - timestamps_.earlier) / float(kTicksPerCall);
        targets[k] = destinations_[k].get();
    }

    bool ok = false;
    try {
        ok = engine_->interpolate(*a.picture, grays_[a.slot], *b.picture, grays_[b.slot],
                                  std::span<const float>(effective.data(), count),
                                  std::span<PixelBuffer *const>(targets.data(), count));
    } catch (const std::exception &) {
        ok = false;
    }
    if (!ok)
        return finish(InterpolatorError::configuration);

    for (size_t k = 0; k < count; ++k) {
        // At equal sizes the destination itself is handed out; the caller's reference keeps it
        // alive after finish clears the member array.
        if (!outputPool_ && inferenceWidth_ == width_ && inferenceHeight_ == height_) {
            out[k] = destinations_[k];
        } else {
            PixelBufferRef full = outputPool_ ? outputPool_->acquire() : nullptr;
            if (!full)
                return finish(InterpolatorError::bufferAllocation);
            try {
                scalePicture(*destinations_[k], *full);
            } catch (const std::exception &) {
                return finish(InterpolatorError::noOutput);
            }
            out[k] = std::move(full);
        }
        PixelUtil::tagBT709(*out[k]);
    }
    return finish(std::nullopt);
}

// Runs the span form with a single phase. The error is written only on failure, so callers should
// test the returned picture rather than a variable left from an earlier call.
PixelBufferRef FlowInterpolator::interpolate(const PixelBufferRef &previous, const PixelBufferRef &current,
                                             float phase, InterpolatorError *error) {
    std::array<PixelBufferRef, 1> out;
    const float phases[1] = {phase};
    if (auto e = interpolate(previous, current, phases, out)) {
        if (error)
            *error = *e;
        return nullptr;
    }
    return out[0];
}

// Releases the cached picture, so the next call prepares its inputs afresh, starting at slot 0.
// The tick counter and conversion count carry on.
void FlowInterpolator::resetHistory() { conformedCache_ = Conformed{}; }

}  // namespace kx
