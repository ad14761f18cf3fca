// The frame pipeline under a real-time 1080p stream, 60 frames a second with a new picture
// every other frame (30 in 60), generation on with the real interpolator and a display
// taking frames at 60 Hz. Measures how long ingest takes from entry to return while jobs run
// beside it, and what the jobs took. Prints one JSON line. Option: --seconds N.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPanPerFrame = 6;  // pixels per stream frame
constexpr int kPictures = 40;    // distinct pictures, reused in a loop

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--seconds"))
            seconds = std::max(1.0, std::atof(argv[i + 1]));

    // One large texture; each picture is a window of it, panning.
    const int bigW = kWidth + kPictures * kPanPerFrame * 2, bigH = kHeight + 64;
    std::vector<uint8_t> big(size_t(bigW) * bigH);
    for (int y = 0; y < bigH; ++y)
        for (int x = 0; x < bigW; ++x)
            big[size_t(y) * bigW + x] = uint8_t(std::clamp(
                128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.043) + 30 * std::sin(x * 0.31 + y * 0.17), 16.0, 235.0));
    std::vector<kx::PixelBufferRef> pictures;
    for (int k = 0; k < kPictures; ++k) {
        auto f = kx::PixelUtil::makeNV12(kWidth, kHeight);
        const int dx = k * kPanPerFrame * 2;
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(f->plane(0) + size_t(y) * f->bytesPerRow(0), &big[size_t(y) * bigW + dx], kWidth);
        for (int y = 0; y < f->planeHeight(1); ++y)
            std::memset(f->plane(1) + size_t(y) * f->bytesPerRow(1), 128, f->planeRowBytes(1));
        pictures.push_back(f);
    }

    kx::FramePipeline pipeline(true, 60, 1);
    std::atomic<bool> stop{false};
    std::thread display([&] {
        double vsync = kx::Clock::now();
        while (!stop.load()) {
            vsync += 1.0 / 60;
            pipeline.setPresentLead(vsync - kx::Clock::now());
            (void)pipeline.dequeue(vsync, 1.0 / 60);
            const double wait = vsync - kx::Clock::now();
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    });

    std::vector<double> ingestMs;
    const double start = kx::Clock::now();
    const int64_t frames = int64_t(seconds * 60);
    for (int64_t i = 0; i < frames; ++i) {
        const double due = start + double(i) / 60.0;
        const double wait = due - kx::Clock::now();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        // Each picture is sent twice (the game renders 30 of the stream's 60 frames).
        const auto &picture = pictures[size_t(i / 2) % pictures.size()];
        const kx::FrameContext context{i, 60, kx::Clock::now(), 20000};
        const double t0 = kx::Clock::now();
        pipeline.ingest(picture, context);
        ingestMs.push_back((kx::Clock::now() - t0) * 1000.0);
    }
    stop.store(true);
    display.join();
    const kx::StatsSnapshot s = pipeline.stats().snapshot();
    // The first second includes building the interpolator.
    std::vector<double> steady(ingestMs.begin() + std::min<size_t>(60, ingestMs.size()), ingestMs.end());
    std::printf("{\"bench\":\"pipeline_ingest_1080p\",\"frames\":%lld,\"ingest_ms_p50\":%.3f,\"ingest_ms_p99\":%.3f,"
                "\"ingest_ms_max\":%.3f,\"generated\":%lld,\"generated_late\":%lld,\"generated_failed\":%lld,"
                "\"job_ms_p50\":%.2f,\"job_ms_p95\":%.2f,\"delay_ms\":%.2f,\"interpolator\":\"%s\"}\n",
                static_cast<long long>(frames), percentile(steady, 0.5), percentile(steady, 0.99),
                steady.empty() ? 0.0 : *std::max_element(steady.begin(), steady.end()),
                static_cast<long long>(s.framesGenerated), static_cast<long long>(s.generatedLate),
                static_cast<long long>(s.generatedFailed), s.interpolationMs.p50, s.interpolationMs.p95,
                s.targetDelayMs, s.interpolator.c_str());
    return 0;
}
