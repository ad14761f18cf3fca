// The presentation thread "video.present" of one video view on one screen: at every vsync it
// asks the frame pipeline for the frame due at a chosen vsync, draws it with a presenter,
// hands it to the display at its time and reports every timing to the pipeline's
// statistics and latency probe. Made and destroyed by the view on the main thread; a view
// that changes window or screen makes a new one.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QImage>
#include <QRect>

#include "GLPresenter.h"
#include "KxCore/PixelBuffer.h"

class QWindow;

namespace kx {

class FramePipeline;

// The picture the view's owner lays over the video: premultiplied RGBA at the view's device
// pixel ratio, its place at rest in the view's logical pixels, and its opacity (0: it leaves).
// Replaced whole, never changed in place.
struct ViewOverlay {
    QImage image;
    QRect rect;
    double opacity = 1;
    uint64_t serial = 0;
};

// What the view's main thread and its presentation thread share.
struct ViewShared {
    std::atomic<bool> exposed{false};
    std::atomic<bool> needsRedraw{false};  // set on resize, expose and a new overlay; cleared when drawn
    std::atomic<int> width{0};              // window size in device pixels
    std::atomic<int> height{0};
    std::atomic<double> pixelRatio{1};
    std::atomic<int64_t> ticks{0};          // refreshes handled, over the view's life

    // Swapped whole under the lock; the presentation thread takes a reference once per draw.
    void setOverlay(std::shared_ptr<const ViewOverlay> o) {
        std::lock_guard<std::mutex> guard(overlayLock);
        overlay = std::move(o);
    }
    std::shared_ptr<const ViewOverlay> currentOverlay() {
        std::lock_guard<std::mutex> guard(overlayLock);
        return overlay;
    }

private:
    std::mutex overlayLock;
    std::shared_ptr<const ViewOverlay> overlay;
};

class PresentLoop {
public:
    // Measurement hooks for benchmarks, called on the presentation thread.
    struct Diagnostics {
        std::function<void(double vsync, double woke)> wake;        // each vsync woken for
        std::function<void(double seconds)> drawn;                  // a draw, with the swap when at once
        std::function<void(double vsync, double presentedAt)> shown;  // each counted presentation
    };

    struct Config {
        QWindow *window = nullptr;
        FramePipeline *pipeline = nullptr;
        ViewShared *shared = nullptr;
        double refreshRate = 60;   // of the window's screen, Hz
        bool software = false;     // the window has no OpenGL surface
        GLPresenter::Options gl;
        // Called once on the presentation thread when the software presenter takes over.
        std::function<void(const std::string &reason)> onSoftware;
        Diagnostics diagnostics;
    };

    static constexpr const char *kThreadName = "video.present";
    static constexpr double kOverlaySeconds = 0.3;  // the overlay's slide and fade, each way
    static constexpr int kRealtimePriority = 2;  // SCHED_FIFO where allowed, for exact wake-ups

    // Starts the thread, active or paused.
    PresentLoop(Config config, bool active);
    // Stops and joins the thread; pictures not yet handed over are dropped.
    ~PresentLoop();
    PresentLoop(const PresentLoop &) = delete;
    PresentLoop &operator=(const PresentLoop &) = delete;

    // Paused: no ticks (pictures already drawn are still handed over). Made active again, the
    // view shows black until the next frame: a new session never starts on the last one's
    // picture. Main thread.
    void setActive(bool active);
    // Draws the current picture again soon, also while paused (expose, a new overlay). Main thread.
    void requestRedraw();

private:
    struct Drawn {  // what a drawable holds until the display confirms it
        bool counted = false;  // a dequeued frame, not a redraw
        bool generated = false;
        double arrival = 0;
        double vsync = 0;
        double commit = 0;
    };
    struct Handover {
        int drawable = -1;
        double at = 0;
    };

    void run();
    void makePresenter();
    void useSoftware(const std::string &reason);
    // Sleeps until `until`, handing drawables over as they come due; false when stopped.
    bool waitUntil(double until);
    bool handOverDue(double now);
    void handOverFirst();
    double nextHandover() const;
    void tick(double target);
    // Redraws while paused, when asked to.
    void redrawPaused();
    // Advances the overlay's slide and fade to `now`; true while it moves.
    bool stepOverlay(double now, bool animate);
    OverlayPicture overlayPicture() const;
    void draw(const std::optional<double> &frameArrival, bool generated, bool counted, double vsync);
    void shown(int drawable, double at);

    Config config_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool active_;
    bool stop_ = false;
    bool fresh_ = false;     // made active again: drop the last picture
    bool redraw_ = false;    // a redraw was asked for while paused

    // The presentation thread's own.
    std::unique_ptr<Presenter> presenter_;
    GLPresenter *gl_ = nullptr;
    bool software_ = false;
    PixelBufferRef lastBuffer_;
    std::optional<double> lastTarget_;  // of the previous tick; none after a start or a pause
    double lastHandedTarget_ = -INFINITY;  // target of the newest frame drawn
    double refreshInterval_ = 1.0 / 60;
    std::array<Drawn, Presenter::kDrawables> drawn_{};
    std::array<Handover, Presenter::kDrawables> handovers_{};
    int handoverCount_ = 0;
    std::shared_ptr<const ViewOverlay> overlay_;  // the one drawn, kept while it leaves
    double overlayShown_ = 0;   // 0 out of sight, 1 at rest
    double overlayOpacity_ = 1;  // at rest
    double overlayClock_ = 0;
    bool overlayMoving_ = false;

    std::thread thread_;
};

}  // namespace kx
