// One mixer tick (goal: 2 us or less), with and without synthetic actions and a changed state.
#include <benchmark/benchmark.h>

#include "KxCore/Input.h"

using namespace kx;

namespace {
// Nothing advances this clock, so by its time a 10000 ms step never runs out, however many
// iterations are timed.
double gNow = 1000.0;

InputMixer::Options manual() { return InputMixer::Options{[] { return gNow; }, false}; }

void BM_TickUnchanged(benchmark::State &state) {
    InputMixer m(manual());
    m.setOnState([](const ControllerState &) {});
    m.setStreamActive(true);
    std::vector<SyntheticStep> steps;
    for (int i = 0; i < state.range(0); i++) {
        SyntheticStep s;
        s.atMs = 0;
        s.durationMs = 10000;
        // Odd steps take the left stick and even ones the right, so 8 steps split 4 and 4.
        s.stick = i % 2 ? "left" : "right";
        s.x = 0.5;
        s.buttons = std::vector<std::string>{"cross"};
        steps.push_back(s);
    }
    m.run(steps, 1);
    // Ticks once before timing, so the first tick after run() stays out of the figure.
    m.tick();
    for (auto _ : state) m.tick();
}
BENCHMARK(BM_TickUnchanged)->Arg(0)->Arg(8)->Arg(64);

void BM_TickChanged(benchmark::State &state) {
    InputMixer m(manual());
    int64_t seen = 0;
    m.setOnState([&](const ControllerState &s) { seen += s.lx; });
    m.setStreamActive(true);
    ControllerState a{}, b{};
    b.lx = 100;
    bool flip = false;
    for (auto _ : state) {
        // The flip comes first: a (lx 0), then b (lx 100), so consecutive calls differ.
        m.setPhysical((flip = !flip) ? a : b, true, "Pad");  // one tick with a delivery each time
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_TickChanged);
}  // namespace

BENCHMARK_MAIN();
