// The headless stream's frame path: FramePipeline with its pacing and statistics.
#include "frame_path.h"

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace kxstream {
namespace {

class PipelinePath final : public FramePath {
public:
    PipelinePath(bool generation, double output_fps) : pipeline_(generation, output_fps, 1.0) {
        pipeline_.setGeneration(generation);
    }
    void ingest(const kx::PixelBufferRef &p, const kx::FrameContext &c) override { pipeline_.ingest(p, c); }
    void decodeSample(double ms) override { pipeline_.stats().sample("decode", ms); }
    void countDecodeError() override {
        pipeline_.stats().update([](kx::StatsSnapshot &s) { s.decodeErrors++; });
    }
    void countFecFailure() override {
        pipeline_.stats().update([](kx::StatsSnapshot &s) { s.fecFailures++; });
    }
    void countFramesLost(int64_t n) override {
        pipeline_.stats().update([n](kx::StatsSnapshot &s) { s.networkFramesLost += n; });
    }
    std::optional<Shown> take(double vsync, double interval) override {
        pipeline_.setPresentLead(vsync - kx::Clock::now());
        auto frame = pipeline_.dequeue(vsync, interval);
        if (!frame) return std::nullopt;
        const double at = kx::Clock::now();
        pipeline_.stats().submitted(at, frame->generated);
        pipeline_.stats().presented(at, frame->generated, frame->arrival);
        return Shown{frame->generated, frame->arrival};
    }
    double delay() override { return pipeline_.presentationDelay(); }
    void discontinuity() override { pipeline_.discontinuity(); }
    PathFigures figures() override {
        const kx::StatsSnapshot s = pipeline_.stats().snapshot();
        return {s.framesReceived, s.framesGenerated, s.interpolationMs, s.decodeMs};
    }

private:
    kx::FramePipeline pipeline_;
};
}  // namespace

std::unique_ptr<FramePath> make_frame_path(bool generation, double output_fps) {
    return std::make_unique<PipelinePath>(generation, output_fps);
}

}  // namespace kxstream
