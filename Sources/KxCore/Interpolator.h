// What the frame pipeline needs of a frame interpolator: given two consecutive distinct
// pictures and phases between 0 and 1, one generated picture per phase, NV12 at the stream's
// size and tagged BT.709. FlowInterpolator is the implementation; tests substitute fakes.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>

#include "KxCore/PixelBuffer.h"

namespace kx {

enum class InterpolatorError {
    unsupported,       // no interpolation engine on this machine
    configuration,     // the working size cannot be set up, or a call's arguments are unusable
    bufferAllocation,  // no buffer from a pool, or an input cannot be converted
    noOutput,          // a generated picture cannot be scaled back to the stream's size
};

const char *toString(InterpolatorError error);

// Thrown by interpolator construction.
class InterpolatorException : public std::exception {
public:
    explicit InterpolatorException(InterpolatorError error) : error_(error) {}
    InterpolatorError error() const { return error_; }
    const char *what() const noexcept override { return toString(error_); }

private:
    InterpolatorError error_;
};

// The engine's size limits at full scale; absent means no limit.
struct InterpolatorLimits {
    std::optional<int64_t> maximumPixelCount;
    std::optional<int64_t> maximumDimension;
};

struct InferenceSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const InferenceSize &) const = default;
};

// The size the engine works in for a stream of W x H at the asked scale: the scale is
// clamped to 0.25...1 (NaN counts as 0.25) and lowered to respect the limits; below full
// scale the width is a multiple of 16 and the height even, each at least 64, and the rounded
// size is stepped down until it respects the limits too. Nothing when even the smallest size
// exceeds them or the stream size is not positive.
std::optional<InferenceSize> inferenceSize(int64_t width, int64_t height, double scale,
                                           const InterpolatorLimits &limits);

// Not thread-safe: constructed on any thread, then used by one caller at a time (the
// pipeline's generation worker).
class FrameInterpolator {
public:
    static constexpr size_t kMaxFrames = 3;

    virtual ~FrameInterpolator() = default;

    // Fills out[0..phases.size()) with one picture per phase, in phase order. Returns the
    // error of a failed call, after which `out` holds nothing. phases.size() must be 1..frames
    // and out.size() at least as large.
    virtual std::optional<InterpolatorError> interpolate(const PixelBufferRef &previous,
                                                         const PixelBufferRef &current,
                                                         std::span<const float> phases,
                                                         std::span<PixelBufferRef> out) = 0;
    // Forgets the converted later picture kept for the next call.
    virtual void resetHistory() = 0;

    virtual int64_t width() const = 0;
    virtual int64_t height() const = 0;
    virtual int64_t inferenceWidth() const = 0;
    virtual int64_t inferenceHeight() const = 0;
    virtual int64_t frames() const = 0;
    // Durations of the last call's preparation and processing, milliseconds.
    virtual double lastConformMs() const = 0;
    virtual double lastProcessMs() const = 0;
    // The engine's name, shown in the statistics.
    virtual const char *engineName() const = 0;
};

}  // namespace kx
