// Where the headless stream's decoded pictures go and where its simulated display takes them
// from: FramePipeline (generation, pacing and its statistics) behind a small interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "KxCore/Decoder.h"
#include "KxCore/Pipeline.h"
#include "KxCore/PixelBuffer.h"
#include "KxCore/Stats.h"

namespace kxstream {

struct Shown {
    bool generated = false;
    double arrival = 0;
};

struct PathFigures {
    int64_t queued = 0;     // received pictures that entered the path
    int64_t generated = 0;  // generated pictures made
    kx::Series interpolationMs;
    kx::Series decodeMs;
};

class FramePath {
public:
    virtual ~FramePath() = default;
    // The pipeline the remote session feeds on the transport thread.
    virtual std::shared_ptr<kx::FramePipeline> pipeline() = 0;
    // The display thread, once per refresh: the frame due by `vsync`, if any.
    virtual std::optional<Shown> take(double vsync, double interval) = 0;
    // Seconds the picture is held back (the audio follows it).
    virtual double delay() = 0;
    // Main thread: a stream starts or ends.
    virtual void discontinuity() = 0;
    virtual PathFigures figures() = 0;
};

std::unique_ptr<FramePath> make_frame_path(bool generation, double output_fps);

}  // namespace kxstream
