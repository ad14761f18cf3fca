// The per-pixel loops of FlowWarp's motion fill and splat, beside FlowWarp.cpp so that tests
// can hold the vector forms to the portable ones: every form gives the same floats (no FMA,
// each sum taken in the same order). Any thread; each call writes only what it is given.
#pragma once

#include <array>
#include <cstddef>

namespace kx::flow_warp {

constexpr int kMaxPhases = 3;

// Every splatted pixel counts at least this much, so untrusted motion fills where nothing
// trusted lands.
constexpr float kSplatFloor = 0.02f;

// One row of one direction's splat: the row's motion (interleaved u, v, flow pixels) and
// trust, and for each of `count` phases its share of the motion and its accumulator (row 0 of
// a fw x fh picture of four floats per position: weight, weighted u, weighted v, coverage;
// `stride` floats per row).
struct SplatRow {
    const float *flow = nullptr, *trust = nullptr;
    int y = 0, fw = 0, fh = 0;
    int count = 0;
    std::array<float, kMaxPhases> shares{};
    std::array<float *, kMaxPhases> accs{};
    size_t stride = 0;
};

// Each pixel of the row lands bilinearly on the four nearest positions of every phase's
// accumulator, at its position plus share times its motion, adding (w, w u, w v, 1) times its
// bilinear share, w being its trust plus kSplatFloor. Pixels in order, for every accumulator.
void splatRow(const SplatRow &row);
// The same, eight pixels at a time. Only where cpuFeatures().avx2.
void splatRowAvx2(const SplatRow &row);

// One row of the motion fill's first pass: the row's motion (interleaved u, v), its trust, and
// where the window sums of trust-weighted u, trust-weighted v and trust go (three floats per
// position).
struct FillRow {
    const float *p = nullptr, *t = nullptr;
    float *out = nullptr;
};

// Window sums over positions [x - r, x + r] of `count` rows (1..4) of fw positions, each kept
// as a running sum (adding the entering position, then taking away the leaving one).
void fillRows(const FillRow *rows, int count, int fw, int r);
// The same one row at a time, as plain loops.
void fillRowsPortable(const FillRow *rows, int count, int fw, int r);

}  // namespace kx::flow_warp
