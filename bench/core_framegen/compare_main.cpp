// Scores another frame-rate converter on the task framegen-eval runs: TRUTH.y4m is the full
// sequence, CANDIDATE.y4m the converter's output at the same rate from every STEP-th frame.
// Prints one JSON line with the mean luma PSNR over the in-between frames (those whose index
// is not a multiple of STEP) up to the last received frame both files hold.
//
//   bench_framegen_compare TRUTH.y4m CANDIDATE.y4m [--step 2|4]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxCore/PixelUtil.h"
#include "Y4m.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_framegen_compare TRUTH.y4m CANDIDATE.y4m [--step 2|4]\n");
        return 2;
    }
    int step = 2;
    if (argc >= 5 && !std::strcmp(argv[3], "--step"))
        step = std::atoi(argv[4]) == 4 ? 4 : 2;
    try {
        kx::Y4mReader truth(argv[1]), candidate(argv[2]);
        if (truth.width() != candidate.width() || truth.height() != candidate.height())
            throw std::runtime_error("sizes differ");
        auto t = kx::PixelUtil::makeNV12(truth.width(), truth.height());
        auto c = kx::PixelUtil::makeNV12(truth.width(), truth.height());
        std::vector<double> psnr;  // in-between frames since the last received one
        double sum = 0;
        size_t count = 0;
        for (int index = 0; truth.read(*t) && candidate.read(*c); ++index) {
            if (index % step == 0) {
                for (double v : psnr)
                    sum += v;
                count += psnr.size();
                psnr.clear();
            } else {
                psnr.push_back(kx::PixelUtil::psnr(kx::PixelUtil::lumaMSE(*c, *t)));
            }
        }
        std::printf("{\"compared\":%zu,\"psnr\":%.3f}\n", count, count ? sum / double(count) : 0.0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_framegen_compare: %s\n", e.what());
        return 1;
    }
    return 0;
}
