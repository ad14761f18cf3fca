#include "PresentLoop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <QWindow>
#include <algorithm>
#include <chrono>
#include <utility>
#include <cmath>

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"
#include "OmlSync.h"
#include "PresentTiming.h"
#include "PresentTuning.h"
#include "SoftwarePresenter.h"

namespace kx {

namespace {

constexpr unsigned long kTimerSlackNs = 1;  // wake-ups are the point of this thread

std::chrono::steady_clock::time_point deadline(double seconds) {
    // steady_clock and Clock::now() both read CLOCK_MONOTONIC.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
}

void prepareThread() {
    pthread_setname_np(pthread_self(), PresentLoop::kThreadName);
    prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
    sched_param param{};
    param.sched_priority = PresentLoop::kRealtimePriority;
    // Refused without the privilege; the thread then keeps the normal policy.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

PresentLoop::PresentLoop(Config config, bool active) : config_(std::move(config)), active_(active) {
    thread_ = std::thread([this] { run(); });
}

PresentLoop::~PresentLoop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void PresentLoop::setActive(bool active) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (active && !active_) fresh_ = true;
        active_ = active;
    }
    wake_.notify_all();
}

void PresentLoop::requestRedraw() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        redraw_ = true;
    }
    wake_.notify_all();
}

void PresentLoop::makePresenter() {
    if (!config_.software) {
        auto gl = std::make_unique<GLPresenter>(config_.window, config_.shared->exposed, config_.pipeline->stats(),
                                                config_.gl);
        if (gl->failure().empty()) {
            gl_ = gl.get();
            presenter_ = std::move(gl);
            presenter_->onShown = [this](int d, double at) { shown(d, at); };
            return;
        }
        useSoftware(gl->failure());
        return;
    }
    useSoftware("the window has no OpenGL surface");
}

void PresentLoop::useSoftware(const std::string &reason) {
    presenter_.reset();
    gl_ = nullptr;
    handoverCount_ = 0;
    drawn_ = {};
    software_ = true;
    presenter_ = std::make_unique<SoftwarePresenter>(config_.window, config_.shared->exposed);
    presenter_->onShown = [this](int d, double at) { shown(d, at); };
    config_.shared->needsRedraw = true;
    if (config_.onSoftware) config_.onSoftware(reason);
}

void PresentLoop::run() {
    prepareThread();
    makePresenter();
    const double period = config_.refreshRate > 0 ? 1.0 / config_.refreshRate : PresentTiming::kDefaultRefresh;
    PresentTiming::VsyncClock clock(Clock::now(), period);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock_);
            if (stop_) break;
            if (!active_) {
                lastTarget_.reset();  // the next tick follows a pause, not a tick
                // Paused: pictures already drawn still reach the display at their time.
                if (handoverCount_ == 0) {
                    wake_.wait(guard, [this] { return stop_ || active_ || redraw_; });
                    if (!stop_ && !active_ && std::exchange(redraw_, false)) {
                        guard.unlock();
                        redrawPaused();
                    }
                    continue;
                }
                guard.unlock();
                if (!waitUntil(nextHandover())) break;
                continue;
            }
            redraw_ = false;  // ticks redraw what needs it
        }
        double vsync;
        OmlSync *oml = gl_ ? gl_->oml() : nullptr;
        if (oml) {
            const auto at = oml->waitForVsync();
            if (!at) break;
            vsync = *at;
        } else {
            vsync = clock.next(Clock::now());
            if (!waitUntil(vsync)) break;
        }
        if (config_.diagnostics.wake) config_.diagnostics.wake(vsync, Clock::now());
        // The refresh now being prepared is the one after this vsync.
        tick(vsync + period);
    }
    presenter_.reset();
}

double PresentLoop::nextHandover() const { return handoverCount_ > 0 ? handovers_[0].at : INFINITY; }

void PresentLoop::handOverFirst() {
    const int d = handovers_[0].drawable;
    std::move(handovers_.begin() + 1, handovers_.begin() + handoverCount_, handovers_.begin());
    handoverCount_--;
    presenter_->present(d, std::nullopt);
}

bool PresentLoop::handOverDue(double now) {
    // Pictures reach the display in the order they were drawn; their times never fall (draw()).
    if (handoverCount_ == 0 || handovers_[0].at > now) return false;
    handOverFirst();
    return true;
}

bool PresentLoop::waitUntil(double until) {
    for (;;) {
        const double now = Clock::now();
        if (handOverDue(now)) continue;
        const double next = std::min(until, nextHandover());
        if (next <= now) return true;
        std::unique_lock<std::mutex> guard(lock_);
        if (wake_.wait_until(guard, deadline(next), [this] { return stop_; })) return false;
    }
}

void PresentLoop::tick(double target) {
    FramePipeline &pipeline = *config_.pipeline;
    PipelineStats &stats = pipeline.stats();
    config_.shared->ticks.fetch_add(1, std::memory_order_relaxed);
    // Only the time since the previous tick is an interval: the first tick after the start or
    // after a pause has none (the time since the clock's origin, or the pause, is not a tick).
    const std::optional<double> interval =
        lastTarget_ ? std::optional<double>(target - *lastTarget_) : std::nullopt;
    lastTarget_ = target;
    const double entry = refreshInterval_;
    if (interval) refreshInterval_ = PresentTiming::refreshEstimate(entry, *interval);
    const double refresh = refreshInterval_;
    const double chooseAfter = PresentTuning::chooseAfterInUse();
    const bool sharp = PresentTuning::sharpScaling.load();
    stats.update([&](StatsSnapshot &s) {
        s.displayRefreshHz = 1 / refresh;
        s.presentChooseAfter = chooseAfter;
        s.scaling = sharp ? "lanczos" : "standard";
    });
    if (interval) stats.sample("tick", *interval * 1000);

    const double wait = PresentTiming::chooseWait(target, refresh, chooseAfter, Clock::now());
    if (wait > 0 && !waitUntil(Clock::now() + wait)) return;
    presenter_->poll();
    const bool moving = stepOverlay(Clock::now(), true);

    const double vsync = PresentTiming::vsyncFor(target, PresentTuning::aheadInUse(), entry);
    pipeline.setPresentLead(vsync - Clock::now());
    std::optional<ScheduledFrame> frame;
    {
        // A new start drops the last picture. Checked together with the choice, so that a
        // frame chosen in a tick that began before a stop and a new start (a slow tick, say
        // a Lanczos redraw) is never dropped as if it were the old session's.
        std::lock_guard<std::mutex> guard(lock_);
        if (std::exchange(fresh_, false)) {
            lastBuffer_.reset();
            lastHandedTarget_ = -INFINITY;
            config_.shared->needsRedraw = true;
        }
        frame = pipeline.dequeue(vsync, refresh);
    }
    if (frame && frame->target < lastHandedTarget_) {
        // A generated frame that finished after its later neighbour was shown: showing it now
        // would step the picture back.
        stats.update([](StatsSnapshot &s) { s.droppedLate += 1; });
        frame.reset();
    }
    if (frame) {
        lastHandedTarget_ = frame->target;
        lastBuffer_ = std::move(frame->buffer);
    } else if (!moving && (!config_.shared->needsRedraw.load() || !config_.shared->exposed.load())) {
        return;  // nothing new; a hidden window is redrawn once it shows
    }
    // Before the first frame the picture is black (lastBuffer_ is empty).
    if (!presenter_->hasDrawable()) return;
    config_.shared->needsRedraw = false;
    draw(frame ? std::optional<double>(frame->arrival) : std::nullopt, frame && frame->generated, frame.has_value(),
         vsync);
}

void PresentLoop::draw(const std::optional<double> &arrival, bool generated, bool counted, double vsync) {
    Presenter::Picture pic;
    pic.buffer = lastBuffer_.get();
    pic.upload = counted;
    pic.width = config_.shared->width.load();
    pic.height = config_.shared->height.load();
    pic.sharp = PresentTuning::sharpScaling.load();
    pic.overlay = overlayPicture();
    if (gl_) gl_->setWindowSize(pic.width, pic.height);
    double commit = 0;
    const double started = Clock::now();
    const int d = presenter_->draw(pic, &commit);
    if (d < 0) {
        // Skipped silently, unless the presenter cannot go on: then the software one redraws.
        if (!presenter_->failure().empty() && !software_) useSoftware(presenter_->failure());
        return;
    }
    drawn_[size_t(d)] = {counted, generated, arrival.value_or(0), vsync, commit};
    if (counted) config_.pipeline->stats().submitted(Clock::now(), generated);
    auto at = PresentTiming::handoverAt(vsync, PresentTuning::handoverInUse(), refreshInterval_);
    // A refresh estimate that falls back after a stall moves the vsync, and so the hand-over,
    // earlier than a picture drawn before: it waits behind that picture instead of passing it.
    if (at && handoverCount_ > 0) at = std::max(*at, handovers_[size_t(handoverCount_ - 1)].at);
    if (presenter_->schedulesSwaps()) {
        presenter_->present(d, at);
    } else if (!at || *at <= Clock::now()) {
        while (handoverCount_ > 0) handOverFirst();  // drawn earlier: shown first
        presenter_->present(d, std::nullopt);
    } else {
        if (config_.diagnostics.drawn) config_.diagnostics.drawn(Clock::now() - started);
        handovers_[size_t(handoverCount_++)] = {d, *at};
        return;
    }
    if (config_.diagnostics.drawn) config_.diagnostics.drawn(Clock::now() - started);
}

void PresentLoop::redrawPaused() {
    stepOverlay(Clock::now(), false);
    if (!config_.shared->needsRedraw.load() || !config_.shared->exposed.load()) return;
    if (!presenter_->hasDrawable()) return;
    config_.shared->needsRedraw = false;
    draw(std::nullopt, false, false, Clock::now());
}

bool PresentLoop::stepOverlay(double now, bool animate) {
    const std::shared_ptr<const ViewOverlay> current = config_.shared->currentOverlay();
    if (current) {
        overlay_ = current;  // a removed one is kept while it leaves
        if (current->opacity > 0) overlayOpacity_ = std::min(1.0, current->opacity);
    }
    const double goal = current && current->opacity > 0 ? 1 : 0;
    // The first step of a move is one refresh long, however long the overlay rested.
    const double dt = overlayMoving_ ? std::clamp(now - overlayClock_, 0.0, 0.1) : refreshInterval_;
    overlayClock_ = now;
    if (overlayShown_ == goal) {
        overlayMoving_ = false;
        return false;
    }
    // Nobody sees a move while the window is hidden: it is simply done.
    if (!animate || !config_.shared->exposed.load()) {
        overlayShown_ = goal;
        overlayMoving_ = false;
        config_.shared->needsRedraw = true;
        return false;
    }
    const double step = dt / kOverlaySeconds;
    overlayShown_ = goal > overlayShown_ ? std::min(goal, overlayShown_ + step) : std::max(goal, overlayShown_ - step);
    overlayMoving_ = overlayShown_ != goal;
    return true;  // the last step, to rest, is drawn too
}

OverlayPicture PresentLoop::overlayPicture() const {
    OverlayPicture out;
    if (!overlay_ || overlayShown_ <= 0 || overlay_->image.isNull()) return out;
    const double e = overlayShown_ * overlayShown_ * (3 - 2 * overlayShown_);  // eased in and out
    const double r = config_.shared->pixelRatio.load();
    const QRect &rest = overlay_->rect;
    out.image = &overlay_->image;
    out.serial = overlay_->serial;
    out.width = int(std::lround(rest.width() * r));
    out.height = int(std::lround(rest.height() * r));
    out.x = int(std::lround(rest.x() * r));
    // In from the top edge: out of sight, its bottom edge lies on the view's top edge.
    out.y = int(std::lround((rest.y() - (1 - e) * (rest.y() + rest.height())) * r));
    out.opacity = float(e * overlayOpacity_);
    return out;
}

void PresentLoop::shown(int d, double at) {
    const Drawn info = drawn_[size_t(d)];
    drawn_[size_t(d)] = {};
    if (!info.counted || !(at > 0)) return;
    FramePipeline &pipeline = *config_.pipeline;
    pipeline.probe().shown(info.arrival, at);
    pipeline.stats().presented(at, info.generated, info.arrival);
    pipeline.stats().sample("commitToGlass", (at - info.commit) * 1000);
    PresentTuning::countPresentation(PresentTiming::isMiss(at, info.vsync));
    pipeline.stats().sample("presentError", (at - info.vsync) * 1000);
    if (config_.diagnostics.shown) config_.diagnostics.shown(info.vsync, at);
}

}  // namespace kx
