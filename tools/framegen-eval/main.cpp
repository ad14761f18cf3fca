// framegen-eval: how well the frame interpolator regenerates dropped frames.
//
//   framegen-eval INPUT.y4m [--frames 1|3] [--out OUT.y4m]
//
// Keeps every 2nd frame of the input (every 4th with --frames 3) as the received frames,
// generates the frames in between at the frame pipeline's phases and compares each with the
// true frame. Prints one JSON line; with --out writes the received and generated frames at
// the input's rate up to the last received frame.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KxCore/FlowInterpolator.h"
#include "KxCore/PixelUtil.h"
#include "Y4m.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr std::array<float, 1> kSinglePhase = {0.5f};
constexpr std::array<float, 3> kThreePhases = {0.25f, 0.5f, 0.75f};

void usage() {
    std::fprintf(stderr, "usage: framegen-eval INPUT.y4m [--frames 1|3] [--out OUT.y4m]\n");
}

struct Options {
    std::string input;
    std::string output;
    int frames = 1;
};

std::optional<Options> parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v != "1" && v != "3")
                return std::nullopt;
            o.frames = v == "1" ? 1 : 3;
        } else if (arg == "--out" && i + 1 < argc) {
            o.output = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && o.input.empty()) {
            o.input = arg;
        } else {
            return std::nullopt;
        }
    }
    if (o.input.empty())
        return std::nullopt;
    return o;
}

// A cross-fade at phase t, the baseline that ignores motion.
void crossFade(const kx::PixelBuffer &a, const kx::PixelBuffer &b, float t, kx::PixelBuffer &out) {
    const int wb = int(std::lround(t * 256.f));
    for (int p = 0; p < kx::PixelBuffer::kPlaneCount; ++p) {
        for (int y = 0; y < a.planeHeight(p); ++y) {
            const uint8_t *ra = a.plane(p) + size_t(y) * a.bytesPerRow(p);
            const uint8_t *rb = b.plane(p) + size_t(y) * b.bytesPerRow(p);
            uint8_t *ro = out.plane(p) + size_t(y) * out.bytesPerRow(p);
            for (size_t x = 0; x < a.planeRowBytes(p); ++x)
                ro[x] = uint8_t((ra[x] * (256 - wb) + rb[x] * wb + 128) >> 8);
        }
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

double mean(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

int run(const Options &o) {
    kx::Y4mReader reader(o.input);
    const int w = reader.width(), h = reader.height();
    const int step = o.frames == 1 ? 2 : 4;
    const std::span<const float> phases =
        o.frames == 1 ? std::span<const float>(kSinglePhase) : std::span<const float>(kThreePhases);

    kx::FlowInterpolator interpolator(w, h, 1.0, o.frames);
    auto pool = kx::PixelBufferPool::create(w, h, {}, 16);
    auto scratch = kx::PixelUtil::makeNV12(w, h);
    if (!pool || !scratch)
        throw std::runtime_error("out of memory");
    std::unique_ptr<kx::Y4mWriter> writer;
    if (!o.output.empty())
        writer = std::make_unique<kx::Y4mWriter>(o.output, w, h, reader.parameters());

    std::vector<double> psnr, psnrBlend, psnrRepeat, ms;
    kx::PixelBufferRef previous = pool->acquire();
    if (!reader.read(*previous))
        throw std::runtime_error("no frames in the input");
    if (writer)
        writer->write(*previous);
    std::array<kx::PixelBufferRef, kx::FrameInterpolator::kMaxFrames> out;
    // The first call also sets up the flow search's buffers and the thread pool: one untimed
    // call, so that the figures are those of a running stream.
    if (auto error = interpolator.interpolate(previous, previous, phases, out))
        throw std::runtime_error(std::string("interpolation failed: ") + kx::toString(*error));
    interpolator.resetHistory();

    std::vector<kx::PixelBufferRef> truth(size_t(step - 1));
    for (;;) {
        bool complete = true;
        for (auto &t : truth) {
            t = pool->acquire();
            if (!reader.read(*t)) {
                complete = false;
                break;
            }
        }
        kx::PixelBufferRef current = pool->acquire();
        if (!complete || !reader.read(*current))
            break;  // the sequence ends before the next received frame

        const double start = kx::Clock::now();
        if (auto error = interpolator.interpolate(previous, current, phases, out))
            throw std::runtime_error(std::string("interpolation failed: ") + kx::toString(*error));
        ms.push_back((kx::Clock::now() - start) * 1000.0);

        for (size_t k = 0; k < phases.size(); ++k) {
            const kx::PixelBuffer &t = *truth[k];
            psnr.push_back(kx::PixelUtil::psnr(kx::PixelUtil::lumaMSE(*out[k], t)));
            crossFade(*previous, *current, phases[k], *scratch);
            psnrBlend.push_back(kx::PixelUtil::psnr(kx::PixelUtil::lumaMSE(*scratch, t)));
            psnrRepeat.push_back(kx::PixelUtil::psnr(kx::PixelUtil::lumaMSE(*previous, t)));
            if (writer)
                writer->write(*out[k]);
        }
        if (writer)
            writer->write(*current);
        previous = current;
    }
    if (writer)
        writer->close();

    std::printf("{\"generated\":%zu,\"psnr\":%.3f,\"psnr_blend\":%.3f,\"psnr_repeat\":%.3f,\"ms_p50\":%.3f,"
                "\"ms_p95\":%.3f,\"width\":%d,\"height\":%d}\n",
                psnr.size(), mean(psnr), mean(psnrBlend), mean(psnrRepeat), percentile(ms, 0.5),
                percentile(ms, 0.95), w, h);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        usage();
        return kExitUsage;
    }
    try {
        return run(*options);
    } catch (const kx::InterpolatorException &e) {
        std::fprintf(stderr, "framegen-eval: %s\n", e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "framegen-eval: %s\n", e.what());
    }
    return kExitFailure;
}
