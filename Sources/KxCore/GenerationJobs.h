// How the frame pipeline fills the gap between two distinct received frames with generated
// ones: how many, at which phases, and how many output intervals before the later frame each
// is shown. The worker that runs the jobs is part of FramePipeline (GenerationJobs.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "KxCore/PixelBuffer.h"

namespace kx {

constexpr std::array<float, 1> kSinglePhase = {0.5f};
constexpr std::array<float, 3> kThreePhases = {0.25f, 0.5f, 0.75f};
// Above this output rate the three-phase interpolator is built and used.
constexpr double kThreePhaseFPS = 90;

struct GenerationPlan {
    size_t count = 0;                  // generated frames; 0 when nothing is planned
    std::array<float, 3> phases{};     // between the earlier (0) and the later frame (1)
    std::array<int64_t, 3> steps{};    // output intervals before the later frame's target
};

// Whether a gap of n output intervals is too long to bridge (a stall): 5 or more at output
// rates up to kThreePhaseFPS, more than 8 above.
bool gapTooLong(double outputFPS, int64_t n);

// The plan for a gap of n output intervals (n = round((m - previous media time) * outputFPS)):
// nothing below 2 or when too long; three phases above kThreePhaseFPS when n >= 4 and the
// three-phase interpolator exists, else the single phase 0.5. Steps are 1 up to
// kThreePhaseFPS, above it max(1, round(n * (1 - phase))).
GenerationPlan planGeneration(double outputFPS, int64_t n, bool threePhaseAvailable);

// One planned gap, handed from ingest to the generation worker.
struct GenerationJob {
    PixelBufferRef previous;               // the earlier distinct frame
    PixelBufferRef current;                // the later one, just ingested
    double target = 0;                     // target of the first generated frame
    std::array<double, 3> targets{};       // per phase, in phase order
    std::array<float, 3> phases{};
    size_t count = 0;
    double arrival = 0;                    // arrival of `current`
    // Per phase, the arrival time of what the generated frame shows: the earlier frame's
    // arrival plus the phase's share of the gap. Latency figures of generated frames are
    // measured from it, not from the later frame's arrival (which made them look younger).
    std::array<double, 3> arrivals{};
    int64_t generation = 0;                // the pipeline's generation at planning
};

}  // namespace kx
