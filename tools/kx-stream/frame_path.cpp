// The headless stream's frame path: FramePipeline, or the direct path until it exists.
#include "frame_path.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/PixelUtil.h"
#if KX_STREAM_HAVE_PIPELINE
#include "KxCore/Pipeline.h"
#endif

namespace kxstream {
namespace {
constexpr double kDirectDelay = 0.050;  // seconds a received picture is held before it is shown
constexpr size_t kMaxQueued = 16;
constexpr float kHalfway = 0.5f;

#if KX_STREAM_HAVE_PIPELINE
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
        return {s.framesReceived, s.framesGenerated, s.interpolationMs, s.decodeMs, true};
    }

private:
    kx::FramePipeline pipeline_;
};
#endif

class DirectPath final : public FramePath {
public:
    explicit DirectPath(bool generation) : generation_(generation) {
        if (generation_) worker_ = std::thread([this] { work(); });
    }
    ~DirectPath() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cond_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    void ingest(const kx::PixelBufferRef &picture, const kx::FrameContext &context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const double target = context.arrival + kDirectDelay;
        queued_++;
        push_locked({picture, target, false, context.arrival});
        if (generation_ && previous_ && !job_) {
            job_ = Job{previous_, picture, (previous_target_ + target) / 2, context.arrival};
            cond_.notify_all();
        }
        previous_ = picture;
        previous_target_ = target;
    }
    void decodeSample(double ms) override {
        std::lock_guard<std::mutex> lock(mutex_);
        decode_ms_.push_back(ms);
    }
    void countDecodeError() override {}
    void countFecFailure() override {}
    void countFramesLost(int64_t) override {}

    std::optional<Shown> take(double vsync, double) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<Shown> shown;
        // The newest frame that is due; older due ones are passed over.
        while (!queue_.empty() && queue_.front().target <= vsync) {
            shown = Shown{queue_.front().generated, queue_.front().arrival};
            queue_.pop_front();
        }
        return shown;
    }
    double delay() override { return kDirectDelay; }
    void discontinuity() override {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.clear();
        previous_.reset();
        job_.reset();
    }
    PathFigures figures() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> interp = interp_ms_, decode = decode_ms_;
        return {queued_, generated_, kx::Series::of(interp), kx::Series::of(decode), false};
    }

private:
    struct Entry {
        kx::PixelBufferRef picture;
        double target;
        bool generated;
        double arrival;
    };
    struct Job {
        kx::PixelBufferRef previous, current;
        double target, arrival;
    };

    void push_locked(Entry e) {
        auto at = std::upper_bound(queue_.begin(), queue_.end(), e.target,
                                   [](double t, const Entry &x) { return t < x.target; });
        queue_.insert(at, std::move(e));
        while (queue_.size() > kMaxQueued) queue_.pop_front();
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return stop_ || job_; });
            if (stop_) return;
            Job job = std::move(*job_);
            job_.reset();
            if (!interpolator_ || interpolator_->width() != job.current->width() ||
                interpolator_->height() != job.current->height()) {
                try {
                    interpolator_ = std::make_unique<kx::FlowInterpolator>(job.current->width(),
                                                                           job.current->height(), 1.0, 1);
                } catch (const std::exception &) {
                    generation_ = false;
                    return;
                }
            }
            kx::FlowInterpolator *interpolator = interpolator_.get();
            lock.unlock();
            const double start = kx::Clock::now();
            kx::PixelBufferRef made = interpolator->interpolate(job.previous, job.current, kHalfway);
            const double ms = (kx::Clock::now() - start) * 1000.0;
            lock.lock();
            if (!made) continue;
            generated_++;
            interp_ms_.push_back(ms);
            push_locked({made, job.target, true, job.arrival});
        }
    }

    bool generation_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool stop_ = false;
    std::deque<Entry> queue_;
    kx::PixelBufferRef previous_;
    double previous_target_ = 0;
    std::optional<Job> job_;
    std::unique_ptr<kx::FlowInterpolator> interpolator_;  // worker only, created under the lock
    std::thread worker_;
    int64_t queued_ = 0, generated_ = 0;
    std::vector<double> interp_ms_, decode_ms_;
};
}  // namespace

std::unique_ptr<FramePath> make_frame_path(bool generation, double output_fps) {
#if KX_STREAM_HAVE_PIPELINE
    return std::make_unique<PipelinePath>(generation, output_fps);
#else
    (void)output_fps;
    return std::make_unique<DirectPath>(generation);
#endif
}

}  // namespace kxstream
