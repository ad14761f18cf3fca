// The headless stream's frame path: FramePipeline with its pacing and statistics.
#include "frame_path.h"

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace kxstream {
namespace {

class PipelinePath final : public FramePath {
public:
    PipelinePath(bool generation, double output_fps)
        : pipeline_(std::make_shared<kx::FramePipeline>(generation, output_fps, 1.0)) {
        pipeline_->setGeneration(generation);
    }
    std::shared_ptr<kx::FramePipeline> pipeline() override { return pipeline_; }
    // A call with no frame due returns before the statistics, so an empty refresh records neither
    // a submission nor a presentation.
    std::optional<Shown> take(double vsync, double interval) override {
        // The lead must be set before dequeue, from the time still left: a vsync 16 ms ahead gives
        // 0.016.
        pipeline_->setPresentLead(vsync - kx::Clock::now());
        auto frame = pipeline_->dequeue(vsync, interval);
        if (!frame) return std::nullopt;
        const double at = kx::Clock::now();
        // No real display reports back, so one clock reading stands for both submission and
        // presentation.
        pipeline_->stats().submitted(at, frame->generated);
        pipeline_->stats().presented(at, frame->generated, frame->arrival);
        return Shown{frame->generated, frame->arrival};
    }
    double delay() override { return pipeline_->presentationDelay(); }
    void discontinuity() override { pipeline_->discontinuity(); }
    PathFigures figures() override {
        const kx::StatsSnapshot s = pipeline_->stats().snapshot();
        // Filled by position: framesReceived lands in queued and framesGenerated in generated, so
        // this order must follow the fields of PathFigures.
        return {s.framesReceived, s.framesGenerated, s.interpolationMs, s.decodeMs};
    }

private:
    std::shared_ptr<kx::FramePipeline> pipeline_;
};
}  // namespace

std::unique_ptr<FramePath> make_frame_path(bool generation, double output_fps) {
    return std::make_unique<PipelinePath>(generation, output_fps);
}

}  // namespace kxstream
