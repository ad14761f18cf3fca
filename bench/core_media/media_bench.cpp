// Per-frame costs of the media core's instruments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>

#include "KxCore/Cadence.h"
#include "KxCore/PixelUtil.h"
#include "KxCore/PresentationQueue.h"
#include "KxCore/Stats.h"

using namespace kx;

namespace {

// A 1080p picture with detail everywhere, shifted `shift` pixels.
PixelBufferRef picture(int shift) {
    PixelBufferRef b = PixelUtil::makeNV12(1920, 1080);
    for (int y = 0; y < 1080; y++) {
        uint8_t *row = b->plane(0) + size_t(y) * b->bytesPerRow(0);
        for (int x = 0; x < 1920; x++)
            row[x] = uint8_t(128 + 60 * std::sin((x - shift) / 23.0) * std::cos(y / 17.0) + ((x * 7 + y * 13) & 7));
    }
    for (int y = 0; y < 540; y++) memset(b->plane(1) + size_t(y) * b->bytesPerRow(1), 128, b->planeRowBytes(1));
    return b;
}

// One classification of a 1080p frame, in a steady stream that alternates new pictures
// and repeats (full histories, adaptive threshold and pattern in play).
void CadenceClassify1080p(benchmark::State &state) {
    PixelBufferRef a = picture(0), b = picture(4);
    CadenceDetector detector;
    for (int i = 0; i < 240; i++) detector.classify(i % 4 < 2 ? *a : *b);
    int i = 0;
    for (auto _ : state) {
        FrameVerdict v = detector.classify(i++ % 4 < 2 ? *a : *b);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(CadenceClassify1080p)->Unit(benchmark::kMicrosecond);

// snapshot() with every sample list and event list full.
void StatsSnapshotFull(benchmark::State &state) {
    PipelineStats stats;
    const char *names[] = {"presentInterval", "commitToGlass", "gpuRender", "commitToGpuDone", "conform",
                           "process",         "delay",         "interp",    "cadence",         "decode",
                           "arrival",         "distinctInterval", "tick",   "lead",            "presentError",
                           "jitter",          "padLag",        "mainLag"};
    uint32_t seed = 1;
    for (const char *n : names) {
        for (size_t i = 0; i < PipelineStats::keep; i++) {
            seed = seed * 1664525u + 1013904223u;
            stats.sample(n, double(seed % 100000) / 1000.0);
        }
    }
    const double now = Clock::now();
    for (int i = 0; i < 400; i++) {
        stats.received(now - i * 0.001, true, 1.0 / 60);
        stats.generated(now, 5, false);
        stats.submitted(now, false);
        stats.presented(now + i * 0.001, false, now);
    }
    for (auto _ : state) {
        StatsSnapshot s = stats.snapshot();
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(StatsSnapshotFull)->Unit(benchmark::kMicrosecond);

// One enqueue and the dequeue that presents it, as at 60 FPS on a 60 Hz display.
void QueueEnqueueDequeue(benchmark::State &state) {
    std::mutex lock;
    PipelineStats stats;
    PresentationQueue queue(lock, stats, true, 60);
    PixelBufferRef b = PixelUtil::makeNV12(64, 64);
    const double interval = 1.0 / 60;
    double t = 1000;
    for (auto _ : state) {
        queue.enqueue(b, t, false, t);
        auto f = queue.dequeue(t, interval);
        benchmark::DoNotOptimize(f);
        t += interval;
    }
}
BENCHMARK(QueueEnqueueDequeue)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
