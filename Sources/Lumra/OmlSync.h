// GLX_OML_sync_control for one window: the display's vsync times (UST, microseconds of
// CLOCK_MONOTONIC), swaps queued for a vsync count, and the times queued swaps completed.
// Created and used on the presentation thread, with the window's GLX context current.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

class QOpenGLContext;
class QWindow;

namespace kx {

class OmlSync {
public:
    // Null unless the context is a GLX context and the display offers GLX_OML_sync_control.
    static std::unique_ptr<OmlSync> create(QOpenGLContext *context, QWindow *window);

    // Blocks until the next vsync; its host time in seconds, or nothing on failure.
    std::optional<double> waitForVsync();
    // Queues a swap for the first vsync at or after host time `at` (seconds); the swap's
    // count, or -1 on failure.
    int64_t swapAt(double at);
    // The host time at which swap `sbc` completed, or nothing while it is pending.
    std::optional<double> completed(int64_t sbc);

    struct Functions;
    ~OmlSync();

private:
    OmlSync() = default;
    void *display_ = nullptr;
    unsigned long drawable_ = 0;
    double period_ = 1.0 / 60;
    std::unique_ptr<Functions> fn_;
};

}  // namespace kx
