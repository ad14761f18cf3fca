// Speed of the motion warp alone at 1080p (flow at a quarter), per phase of a three-phase
// call, on fields that send nearly every block down the per-pixel path (a zoom, a turn) and
// on a plain pan for comparison. The widest vector code the processor has, the AVX2 code and
// the scalar code run in alternate rounds, so that the machine's drift hits them alike. Prints
// one JSON line per case, with the widest level (0 portable, 1 AVX2, 2 AVX-512) and a hash of
// each path's pictures (equal hashes: the same bytes, also across builds).
// Options: --threads N (the pool's worker count), --rounds N, --path vector|avx2|scalar|both|all
// (both: vector and scalar) and --case zoom|rotate|pan (for profiling one of them).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "KxCore/ThreadPool.h"
#include "KxCore/MotionWarp.h"
#include "KxCore/PixelUtil.h"
#include "bench_texture.h"
#include "picture_hash.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFlowWidth = 480, kFlowHeight = 270;
constexpr float kPhases[] = {0.25f, 0.5f, 0.75f};

using kx::bench::texture;

kx::PixelBufferRef picture(double shift) {
    auto f = kx::PixelUtil::makeNV12(kWidth, kHeight);
    for (int p = 0; p < kx::PixelBuffer::kPlaneCount; ++p)
        for (int y = 0; y < f->planeHeight(p); ++y)
            for (size_t x = 0; x < f->planeRowBytes(p); ++x)
                f->plane(p)[size_t(y) * f->bytesPerRow(p) + x] = texture(double(x) + shift + 100 * p, y);
    return f;
}

// Motion per frame about the centre: zoom factor, turn (radians) and shift (pixels). The
// field of phase t points a fraction t back to the earlier picture and 1 - t on to the later
// one, with a little noise as a measured flow has.
std::vector<kx::MotionField> fields(double zoom, double turn, double dx, double dy) {
    std::vector<kx::MotionField> out;
    cv::RNG rng(7);
    const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
    for (float t : kPhases) {
        kx::MotionField f;
        for (cv::Mat *m : {&f.u0, &f.v0, &f.u1, &f.v1, &f.w1})
            m->create(kFlowHeight, kFlowWidth, CV_32F);
        for (int r = 0; r < kFlowHeight; ++r)
            for (int j = 0; j < kFlowWidth; ++j) {
                const double x = (j + 0.5) * 4 - 0.5, y = (r + 0.5) * 4 - 0.5;
                auto to = [&](double s, cv::Mat &u, cv::Mat &v) {
                    const double z = std::pow(zoom, s), c = std::cos(turn * s) * z, sn = std::sin(turn * s) * z;
                    const double noiseU = rng.uniform(-0.05, 0.05), noiseV = rng.uniform(-0.05, 0.05);
                    u.at<float>(r, j) = float(cx + c * (x - cx) - sn * (y - cy) + dx * s - x + noiseU);
                    v.at<float>(r, j) = float(cy + sn * (x - cx) + c * (y - cy) + dy * s - y + noiseV);
                };
                to(-t, f.u0, f.v0);
                to(1.0 - t, f.u1, f.v1);
                f.w1.at<float>(r, j) = t;
            }
        out.push_back(f);
    }
    return out;
}

struct Time {
    double wall, cpu;  // ms per phase; cpu counts every thread of the process
};

double now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// One call's warp of every phase, spread over the pool as the interpolator does: each block
// row writes every phase.
Time warpOnce(kx::ThreadPool &pool, const kx::MotionWarp &warp, const kx::PixelBuffer &a, const kx::PixelBuffer &b,
              const std::vector<kx::MotionField> &f, std::vector<kx::PixelBufferRef> &out) {
    const int count = int(f.size());
    std::vector<const kx::MotionField *> fields;
    std::vector<kx::PixelBuffer *> targets;
    for (int k = 0; k < count; ++k) {
        fields.push_back(&f[size_t(k)]);
        targets.push_back(out[size_t(k)].get());
    }
    const double wall = now(CLOCK_MONOTONIC), cpu = now(CLOCK_PROCESS_CPUTIME_ID);
    pool.parallelFor(cv::Range(0, warp.blockRows()), [&](const cv::Range &r) {
        warp.render(a, b, fields, targets, r.start, r.end);
    });
    return {(now(CLOCK_MONOTONIC) - wall) / count, (now(CLOCK_PROCESS_CPUTIME_ID) - cpu) / count};
}

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 40;
    int threads = 0;
    // The paths: the processor's widest vector code, the AVX2 code and the portable loops.
    struct Path {
        const char *name;
        kx::VectorLevel level;
        bool run = true;
        std::vector<double> wall, cpu;
    };
    Path paths[] = {{"vector", kx::VectorLevel::Avx512}, {"avx2", kx::VectorLevel::Avx2},
                    {"scalar", kx::VectorLevel::Portable}};
    const char *only = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads"))
            threads = std::max(0, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--path")) {
            const bool both = !std::strcmp(argv[i + 1], "both"), all = !std::strcmp(argv[i + 1], "all");
            for (Path &p : paths)
                p.run = all || !std::strcmp(argv[i + 1], p.name) || (both && p.level != kx::VectorLevel::Avx2);
        } else if (!std::strcmp(argv[i], "--case"))
            only = argv[i + 1];
    }
    kx::ThreadPool pool(threads);
    const auto a = picture(0), b = picture(12);
    std::vector<kx::PixelBufferRef> out;
    for (size_t k = 0; k < std::size(kPhases); ++k)
        out.push_back(kx::PixelUtil::makeNV12(kWidth, kHeight));
    std::vector<kx::MotionWarp> warps;
    for (const Path &p : paths)
        warps.emplace_back(kWidth, kHeight, kFlowWidth, kFlowHeight, p.level);
    struct Case {
        const char *name;
        double zoom, turn, dx, dy;
    };
    const Case cases[] = {{"zoom", 1.06, 0.0, 0, 0}, {"rotate", 1.0, 0.04, 0, 0}, {"pan", 1.0, 0.0, 12, 4}};
    for (const Case &c : cases) {
        if (only && std::strcmp(only, c.name) != 0)
            continue;
        const auto f = fields(c.zoom, c.turn, c.dx, c.dy);
        for (Path &p : paths)
            p.wall.clear(), p.cpu.clear();
        for (int i = 0; i < 3 + rounds; ++i) {  // three to warm up
            for (size_t k = 0; k < std::size(paths); ++k) {
                if (!paths[k].run)
                    continue;
                const Time t = warpOnce(pool, warps[k], *a, *b, f, out);
                if (i >= 3)
                    paths[k].wall.push_back(t.wall), paths[k].cpu.push_back(t.cpu);
            }
        }
        // Every phase's picture of one more call on each path, hashed in turn.
        std::string wall, cpu, hash;
        for (size_t k = 0; k < std::size(paths); ++k) {
            unsigned long long h = 0;
            if (paths[k].run) {
                warpOnce(pool, warps[k], *a, *b, f, out);
                uint64_t v = 14695981039346656037ull;
                for (const auto &o : out)
                    v = kx::bench::pictureHash(*o, v);
                h = v;
            }
            char text[3][64];
            std::snprintf(text[0], sizeof text[0], "%s\"%s\":%.3f", k ? "," : "", paths[k].name, median(paths[k].wall));
            std::snprintf(text[1], sizeof text[1], "%s\"%s\":%.3f", k ? "," : "", paths[k].name, median(paths[k].cpu));
            std::snprintf(text[2], sizeof text[2], "%s\"%s\":\"%016llx\"", k ? "," : "", paths[k].name, h);
            wall += text[0], cpu += text[1], hash += text[2];
        }
        std::printf("{\"bench\":\"motion_warp_1080p\",\"case\":\"%s\",\"threads\":%d,\"rounds\":%d,\"level\":%d,"
                    "\"ms_per_phase_p50\":{%s},\"cpu_ms_per_phase_p50\":{%s},\"hash\":{%s}}\n",
                    c.name, pool.threads(), rounds, int(warps[0].level()), wall.c_str(), cpu.c_str(), hash.c_str());
        std::fflush(stdout);
    }
    return 0;
}
