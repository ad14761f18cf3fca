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

#include "GLPresenter.h"
#include "KxCore/PixelBuffer.h"

class QWindow;

namespace kx {

class FramePipeline;

// What the view's main thread and its presentation thread share.
struct ViewShared {
    std::atomic<bool> exposed{false};
    std::atomic<bool> needsRedraw{false};  // set on resize and expose, cleared when drawn
    std::atomic<int> width{0};              // window size in device pixels
    std::atomic<int> height{0};
    std::atomic<int64_t> ticks{0};          // refreshes handled, over the view's life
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
    static constexpr int kRealtimePriority = 2;  // SCHED_FIFO where allowed, for exact wake-ups

    // Starts the thread, active or paused.
    PresentLoop(Config config, bool active);
    // Stops and joins the thread; pictures not yet handed over are dropped.
    ~PresentLoop();
    PresentLoop(const PresentLoop &) = delete;
    PresentLoop &operator=(const PresentLoop &) = delete;

    // Paused: no ticks (pictures already drawn are still handed over). Main thread.
    void setActive(bool active);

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
    double nextHandover() const;
    void tick(double target);
    void draw(const std::optional<double> &frameArrival, bool generated, bool counted, double vsync);
    void shown(int drawable, double at);

    Config config_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool active_;
    bool stop_ = false;

    // The presentation thread's own.
    std::unique_ptr<Presenter> presenter_;
    GLPresenter *gl_ = nullptr;
    bool software_ = false;
    PixelBufferRef lastBuffer_;
    double lastTarget_ = 0;
    double lastHandedTarget_ = -INFINITY;  // target of the newest frame drawn
    double refreshInterval_ = 1.0 / 60;
    std::array<Drawn, Presenter::kDrawables> drawn_{};
    std::array<Handover, Presenter::kDrawables> handovers_{};
    int handoverCount_ = 0;

    std::thread thread_;
};

}  // namespace kx
