// Parallel loops for interpolation work, which is background work to the threads that feed
// and show frames.
#pragma once

#include <opencv2/core.hpp>

namespace kx {

// Interpolation is background work: its threads must not take the core of the thread that
// woke them (ingest, decoding, the display). This marks the calling thread as batch work,
// which never preempts on wake-up. Any thread; once per thread.
void scheduleAsBatch();

// cv::parallel_for_ on threads scheduled as batch work. Loops nested in a running one run
// serially on the calling thread (OpenCV's rule).
template <class Body>
void runParallel(const cv::Range &range, Body &&body, double stripes = -1.) {
    cv::parallel_for_(range, [&](const cv::Range &part) {
        scheduleAsBatch();
        body(part);
    }, stripes);
}

}  // namespace kx
