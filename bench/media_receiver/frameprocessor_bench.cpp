// Frame assembly of a 1080p-sized frame: ~100 units of 1400 bytes, with and without loss.
#include <benchmark/benchmark.h>

#include <jerasure/galois.h>

#include "fec_frame.h"
#include "velnor/frameprocessor.h"

namespace {
constexpr unsigned kSourceUnits = 100;
constexpr unsigned kFecUnits = 10;
constexpr size_t kUnitSize = 1400;

// Built on the first call and then shared by both benchmarks; assemble() takes it before its timed
// loop, so encoding is never measured.
const FecFrame &frame() {
    static const FecFrame f = [] {
        std::vector<size_t> sizes(kSourceUnits, kUnitSize - 2);
        // The last unit is half the size of the others, so the frame does not end on a full unit.
        sizes.back() = 700;
        return make_fec_frame(sizes, kUnitSize, kFecUnits, 1);
    }();
    return f;
}

void assemble(benchmark::State &state, std::initializer_list<unsigned> lost) {
    // Sets up the GF(2^8) arithmetic ahead of the loop, keeping that one-time cost out of the
    // timings.
    galois_init_default_field(8);
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorFrameProcessor fp;
    velnor_frame_processor_init(&fp, &log);
    const FecFrame &f = frame();
    std::vector<bool> skip(f.units.size());
    for (unsigned i : lost) skip[i] = true;
    for (auto _ : state) {
        bool first = true;
        for (unsigned i = 0; i < f.units.size(); i++) {
            if (skip[i]) continue;
            const VelnorFrameUnit u = f.unit(i);
            // Each iteration begins a new frame, so allocation comes before the first put and is
            // part of the measured time. Unit 0 is in neither loss list, so it does this in both
            // benchmarks.
            if (first) velnor_frame_processor_alloc_frame_unit(&fp, &u);
            first = false;
            velnor_frame_processor_put_frame_unit(&fp, &u);
        }
        uint8_t *out;
        size_t size;
        const auto res = velnor_frame_processor_flush(&fp, &out, &size);
        // Results up to FEC_SUCCESS pass, so a plain or a repaired frame counts.
        if (res > VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS) state.SkipWithError("flush failed");
        benchmark::DoNotOptimize(out);
    }
    velnor_frame_processor_fini(&fp);
}

void BM_AssembleWholeFrame(benchmark::State &state) { assemble(state, {}); }
// Five losses stay within the ten FEC units; index 99 is the short last source unit.
void BM_RepairFiveLostUnits(benchmark::State &state) { assemble(state, {3, 27, 51, 76, 99}); }
}  // namespace

BENCHMARK(BM_AssembleWholeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RepairFiveLostUnits)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
