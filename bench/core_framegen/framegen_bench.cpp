// Interpolation speed at 1080p: one phase per call and three phases per call, on a
// procedurally textured picture that pans and carries an object moving the other way.
// Prints one JSON line per case. Options: --threads N (the pool, the caller counted), --calls N,
// --phases 1|3 (one case only), --gap MS (a pause before each call, as between a stream's
// jobs: the thread pool falls asleep in it), --hash (adds a hash of every generated picture,
// to compare two builds' pictures byte for byte; the hashing is outside the timed calls).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include <opencv2/core.hpp>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/PixelUtil.h"
#include "bench_texture.h"
#include "picture_hash.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmupCalls = 5;

using kx::bench::texture;

// Frame n: the background pans by (6, 2) px per frame, a 300 px square moves by (-10, 3).
kx::PixelBufferRef makeFrame(int n) {
    auto f = kx::PixelUtil::makeNV12(kWidth, kHeight);
    const double bx = 6.0 * n, by = 2.0 * n, ox = 1200 - 10.0 * n, oy = 300 + 3.0 * n;
    for (int y = 0; y < kHeight; ++y) {
        uint8_t *row = f->plane(0) + size_t(y) * f->bytesPerRow(0);
        for (int x = 0; x < kWidth; ++x) {
            const bool inObject = x >= ox && x < ox + 300 && y >= oy && y < oy + 300;
            row[x] = inObject ? uint8_t(255 - texture((x - ox) * 3, (y - oy) * 3)) : texture(x + bx, y + by);
        }
    }
    for (int y = 0; y < f->planeHeight(1); ++y) {
        uint8_t *row = f->plane(1) + size_t(y) * f->bytesPerRow(1);
        for (int x = 0; x < f->planeWidth(1); ++x) {
            row[2 * x] = texture(2 * x + bx, 2 * y + by + 100);
            row[2 * x + 1] = texture(2 * x + bx + 50, 2 * y + by);
        }
    }
    return f;
}

struct Figures {
    double p50, p95, mean;
    kx::FlowWarp::StageTimes stages;  // means
    uint64_t hash;                    // of every call's pictures, with --hash
};

Figures measure(int frames, int threads, int calls, double gapMs, bool hash, const std::vector<kx::PixelBufferRef> &seq) {
    kx::FlowInterpolator interpolator(kWidth, kHeight, 1.0, frames, threads);
    const std::array<float, 3> three = {0.25f, 0.5f, 0.75f};
    const std::array<float, 1> one = {0.5f};
    std::span<const float> phases = frames == 3 ? std::span<const float>(three) : std::span<const float>(one);
    std::array<kx::PixelBufferRef, 3> out;
    std::vector<double> ms;
    kx::FlowWarp::StageTimes sum;
    uint64_t pictures = 14695981039346656037ull;
    for (int i = 0; i < calls + kWarmupCalls; ++i) {
        // Consecutive calls share a picture, as in the pipeline.
        const auto &a = seq[size_t(i) % (seq.size() - 1)];
        const auto &b = seq[size_t(i) % (seq.size() - 1) + 1];
        if (i % (seq.size() - 1) == 0)
            interpolator.resetHistory();
        if (gapMs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(int64_t(gapMs * 1000)));
        const double t0 = kx::Clock::now();
        if (interpolator.interpolate(a, b, phases, out)) {
            std::fprintf(stderr, "interpolation failed\n");
            std::exit(1);
        }
        if (i >= kWarmupCalls) {
            ms.push_back((kx::Clock::now() - t0) * 1000.0);
            const auto &st = interpolator.lastStages();
            sum.flow += st.flow;
            sum.check += st.check;
            sum.splat += st.splat;
            sum.resolve += st.resolve;
            sum.warp += st.warp;
        }
        if (hash)
            for (size_t k = 0; k < phases.size(); ++k)
                pictures = kx::bench::pictureHash(*out[k], pictures);
    }
    std::sort(ms.begin(), ms.end());
    const double n = double(ms.size());
    double total = 0;
    for (double v : ms)
        total += v;
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(n * 0.95))], total / n,
            {sum.flow / n, sum.check / n, sum.splat / n, sum.resolve / n, sum.warp / n}, pictures};
}

}  // namespace

int main(int argc, char **argv) {
    int calls = 100;
    int onlyPhases = 0;
    int threads = 0;  // the interpolator's default: the cores less one
    double gapMs = 0;
    bool hash = false;
    for (int i = 1; i < argc; i += 2) {
        if (!std::strcmp(argv[i], "--hash")) {
            hash = true;
            --i;  // no value
        } else if (i + 1 >= argc)
            break;
        else if (!std::strcmp(argv[i], "--phases"))
            onlyPhases = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--threads"))
            threads = std::max(0, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--calls"))
            calls = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--gap"))
            gapMs = std::clamp(std::atof(argv[i + 1]), 0.0, 1000.0);
    }
    std::vector<kx::PixelBufferRef> seq;
    for (int n = 0; n < 9; ++n)
        seq.push_back(makeFrame(2 * n));  // every other frame: 12 px pan, 20 px object motion per gap
    for (int frames : {1, 3}) {
        if (onlyPhases && onlyPhases != frames)
            continue;
    
        const Figures f = measure(frames, threads, calls, gapMs, hash, seq);
        char text[40] = "";
        if (hash)
            std::snprintf(text, sizeof text, ",\"hash\":\"%016llx\"", static_cast<unsigned long long>(f.hash));
        const std::string hashText = text;
        std::printf("{\"bench\":\"interpolate_1080p\",\"phases\":%d,\"threads\":%d,\"calls\":%d,\"gap_ms\":%.0f,\"ms_p50\":%.2f,"
                    "\"ms_p95\":%.2f,\"ms_mean\":%.2f,\"stages_ms\":{\"flow\":%.2f,\"check\":%.2f,\"splat\":%.2f,"
                    "\"resolve\":%.2f,\"warp\":%.2f}%s}\n",
                    frames, threads ? threads : kx::ThreadPool::defaultThreads(), calls, gapMs, f.p50, f.p95, f.mean, f.stages.flow, f.stages.check,
                    f.stages.splat, f.stages.resolve, f.stages.warp, hashText.c_str());
        std::fflush(stdout);
    }
    return 0;
}
