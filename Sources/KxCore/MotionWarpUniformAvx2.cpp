// The AVX2 kernels of the motion warp's blocks of uniform motion: the 8-block uniform test and
// the filter of a uniform block; the per-pixel kernels are in MotionWarpAvx2.cpp.
#include "KxCore/MotionWarpAvx2.h"

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "KxCore/MotionWarp.h"

namespace kx::motion_warp {

#if defined(__x86_64__) || defined(__i386__)
// No FMA on purpose, as in MotionWarpAvx2.cpp: the output must not depend on the processor.
#define KX_AVX2 __attribute__((target("avx2")))
#define KX_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

namespace {

KX_AVX2_INLINE __m256 lerp(__m256 a0, __m256 a1, __m256 f) {
    return _mm256_add_ps(a0, _mm256_mul_ps(f, _mm256_sub_ps(a1, a0)));
}

// Byte pairs for the horizontal taps of cubic16: output i (16-bit lane i) takes samples i - S
// and i (Near), i + S and i + 2S (Far). Lanes 0-7 read a row loaded from sample -S, lanes
// 8-15 one loaded from sample 2S, so that no load passes the filter's reach.
template <int Step, bool Far>
struct CubicPairs {
    alignas(32) int8_t c[32];
    constexpr CubicPairs() : c() {
        for (int i = 0; i < 16; ++i) {
            const int base = i < 8 ? -Step : 2 * Step;  // the sample at byte 0 of this half
            const int first = Far ? i + Step : i - Step;
            c[2 * i] = int8_t(first - base);
            c[2 * i + 1] = int8_t(first + Step - base);
        }
    }
};
// Made when compiled: built at run time, the pattern cost each block a byte loop and a
// stalled load.
template <int Step, bool Far>
constexpr CubicPairs<Step, Far> kCubicPairs{};
template <int Step, bool Far>
KX_AVX2_INLINE __m256i cubicPairs() {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(kCubicPairs<Step, Far>.c));
}

// 16 bytes of a block filtered at a constant fraction, as filterBlockCubicSse has it, in one
// vector of 16-bit lanes per row (the sums fit: the weights' absolute values add up to 82, so
// neither the pairs' saturating sums nor the 16-bit lanes ever overflow).
template <int Step>
KX_AVX2_INLINE void cubic16(const uint8_t *src, size_t stride, int m, const int16_t *wx, const int16_t *wy,
                            __m256i *out) {
    __m256i h[MotionWarp::kBlockHeight + 3];
    const __m256i round = _mm256_set1_epi16(32);
    auto pair = [](int16_t a, int16_t b) KX_AVX2 {
        return _mm256_set1_epi16(int16_t(uint16_t(uint8_t(a)) | uint16_t(uint16_t(uint8_t(b)) << 8)));
    };
    const __m256i nearWeights = pair(wx[0], wx[1]), farWeights = pair(wx[2], wx[3]);
    const __m256i pickNear = cubicPairs<Step, false>(), pickFar = cubicPairs<Step, true>();
    for (int r = 0; r < m + 3; ++r) {
        const uint8_t *p = src + (ptrdiff_t(r) - 1) * ptrdiff_t(stride);
        // The next blocks along read the following cache line of this row.
        _mm_prefetch(reinterpret_cast<const char *>(p + 64), _MM_HINT_T0);
        const __m256i row = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(p + 2 * Step),
                                                reinterpret_cast<const __m128i *>(p - Step));
        const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(row, pickNear), nearWeights),
                                           _mm256_maddubs_epi16(_mm256_shuffle_epi8(row, pickFar), farWeights));
        h[r] = _mm256_srai_epi16(_mm256_add_epi16(s, round), 6);
    }
    const __m256i y0 = _mm256_set1_epi16(wy[0]), y1 = _mm256_set1_epi16(wy[1]), y2 = _mm256_set1_epi16(wy[2]),
                  y3 = _mm256_set1_epi16(wy[3]);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi16(255);
    for (int r = 0; r < m; ++r) {
        __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(h[r], y0), _mm256_mullo_epi16(h[r + 1], y1));
        v = _mm256_add_epi16(v, _mm256_mullo_epi16(h[r + 2], y2));
        v = _mm256_add_epi16(v, _mm256_mullo_epi16(h[r + 3], y3));
        v = _mm256_srai_epi16(_mm256_add_epi16(v, round), 6);
        out[r] = _mm256_min_epi16(_mm256_max_epi16(v, zero), top);
    }
}

template <int Step>
KX_AVX2 void uniformPlane(const UniformJob &job) {
    constexpr int kOne = 128;  // the blend weight's unit
    __m256i va[MotionWarp::kBlockHeight], vb[MotionWarp::kBlockHeight];
    if (job.wb < kOne)
        cubic16<Step>(job.a, job.sa, job.rows, job.wxa, job.wya, va);
    if (job.wb > 0)
        cubic16<Step>(job.b, job.sb, job.rows, job.wxb, job.wyb, vb);
    const __m256i weight = _mm256_set1_epi16(int16_t(job.wb)), round = _mm256_set1_epi16(kOne / 2);
    for (int r = 0; r < job.rows; ++r) {
        // a + ((b - a) * wb + 64) >> 7: within 16 bits, since |b - a| * wb <= 255 * 128.
        __m256i v = job.wb == 0 ? va[r] : job.wb == kOne ? vb[r] : _mm256_setzero_si256();
        if (job.wb > 0 && job.wb < kOne) {
            const __m256i d = _mm256_mullo_epi16(_mm256_sub_epi16(vb[r], va[r]), weight);
            v = _mm256_add_epi16(va[r], _mm256_srai_epi16(_mm256_add_epi16(d, round), 7));
        }
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
        if (job.bytes == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(job.out + size_t(r) * job.so), _mm256_castsi256_si128(bytes));
        else
            _mm_storel_epi64(reinterpret_cast<__m128i *>(job.out + size_t(r) * job.so), _mm256_castsi256_si128(bytes));
    }
}


// The chunk's blocks sit in the lanes in the order the stride-4 split below leaves them.
constexpr int kChunkLaneBlock[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Columns 4i + k of 32 floats from p, for k = 0..3 and i = 0..7 (in kChunkLaneBlock's order).
KX_AVX2_INLINE void stride4(const float *p, __m256 phase[4]) {
    const __m256 v0 = _mm256_loadu_ps(p), v1 = _mm256_loadu_ps(p + 8), v2 = _mm256_loadu_ps(p + 16),
                 v3 = _mm256_loadu_ps(p + 24);
    const __m256 a01 = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0)), a23 = _mm256_shuffle_ps(v2, v3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 b01 = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2)), b23 = _mm256_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 2, 3, 2));
    phase[0] = _mm256_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0));
    phase[1] = _mm256_shuffle_ps(a01, a23, _MM_SHUFFLE(3, 1, 3, 1));
    phase[2] = _mm256_shuffle_ps(b01, b23, _MM_SHUFFLE(2, 0, 2, 0));
    phase[3] = _mm256_shuffle_ps(b01, b23, _MM_SHUFFLE(3, 1, 3, 1));
}

// Which of a row's six stride-4 columns (4i .. 4i + 5 from block i's first) a part of the
// block reads: its first pixel's two, its last pixel's two, and those strictly inside.
struct ChunkPart {
    int first0, first1, last0, last1;
    int inside[4], insideCount;
};
constexpr ChunkPart kWhole[1] = {{0, 1, 4, 5, {1, 2, 3, 4}, 4}};
constexpr ChunkPart kHalves[2] = {{0, 1, 2, 3, {1, 2, 0, 0}, 2}, {2, 3, 4, 5, {3, 4, 0, 0}, 2}};

// The test of every part of the chunk's blocks: bit i * Parts + part of the result for block
// i's part, its mean in means[i * Parts + part].
template <int Parts>
KX_AVX2 unsigned uniformChunk(const UniformChunk &job, const ChunkPart (&parts)[Parts], const float (&fx)[Parts][2],
                              float means[][5]) {
    const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256 shiftTolerance[Parts], weightTolerance[Parts], fxFirst[Parts], fxLast[Parts], fail[Parts];
    for (int q = 0; q < Parts; ++q) {
        alignas(32) float shift[8], weight[8];
        for (int i = 0; i < 8; ++i) {
            shift[i] = job.shiftTolerance[i * Parts + q];
            weight[i] = job.weightTolerance[i * Parts + q];
        }
        shiftTolerance[q] = _mm256_permutevar8x32_ps(_mm256_load_ps(shift), order);
        weightTolerance[q] = _mm256_permutevar8x32_ps(_mm256_load_ps(weight), order);
        fxFirst[q] = _mm256_set1_ps(fx[q][0]);
        fxLast[q] = _mm256_set1_ps(fx[q][1]);
        fail[q] = _mm256_setzero_ps();
    }
    const __m256 fyFirst = _mm256_set1_ps(job.fyFirst), fyLast = _mm256_set1_ps(job.fyLast);
    alignas(32) float mean[Parts][5][8];
    // Columns 4i .. 4i + 5 of a row.
    auto columns = [](const float *row, __m256 column[6]) KX_AVX2 {
        __m256 q[4];
        stride4(row, column);
        stride4(row + 4, q);
        column[4] = q[0];
        column[5] = q[1];
    };
    for (int c = 0; c < 5; ++c) {
        const float *channel = job.channels[c];
        const size_t step = job.steps[c];
        // The field across each corner row at the parts' first and last pixels, as fieldAt has it.
        __m256 first[Parts][4], last[Parts][4];
        for (int k = 0; k < 4; ++k) {
            __m256 column[6];
            columns(channel + size_t(job.cornerRows[k]) * step, column);
            for (int q = 0; q < Parts; ++q) {
                first[q][k] = lerp(column[parts[q].first0], column[parts[q].first1], fxFirst[q]);
                last[q][k] = lerp(column[parts[q].last0], column[parts[q].last1], fxLast[q]);
            }
        }
        __m256 lo[Parts], hi[Parts];
        for (int q = 0; q < Parts; ++q)
            lo[q] = _mm256_set1_ps(INFINITY), hi[q] = _mm256_set1_ps(-INFINITY);
        for (int r = job.interiorFirst; r <= job.interiorLast; ++r) {
            __m256 column[6];
            columns(channel + size_t(r) * step, column);
            for (int q = 0; q < Parts; ++q)
                for (int i = 0; i < parts[q].insideCount; ++i) {
                    lo[q] = _mm256_min_ps(lo[q], column[parts[q].inside[i]]);
                    hi[q] = _mm256_max_ps(hi[q], column[parts[q].inside[i]]);
                }
        }
        bool allFailed = true;
        for (int q = 0; q < Parts; ++q) {
            // The four corners, in uniformBlock's order.
            const __m256 c0 = lerp(first[q][0], first[q][1], fyFirst), c1 = lerp(last[q][0], last[q][1], fyFirst);
            const __m256 c2 = lerp(first[q][2], first[q][3], fyLast), c3 = lerp(last[q][2], last[q][3], fyLast);
            lo[q] = _mm256_min_ps(_mm256_min_ps(lo[q], _mm256_min_ps(c0, c1)), _mm256_min_ps(c2, c3));
            hi[q] = _mm256_max_ps(_mm256_max_ps(hi[q], _mm256_max_ps(c0, c1)), _mm256_max_ps(c2, c3));
            fail[q] = _mm256_or_ps(fail[q], _mm256_cmp_ps(_mm256_sub_ps(hi[q], lo[q]),
                                                          c == 4 ? weightTolerance[q] : shiftTolerance[q], _CMP_GT_OQ));
            allFailed = allFailed && _mm256_movemask_ps(fail[q]) == 0xff;
            _mm256_store_ps(mean[q][c], _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), c2), c3),
                                                      _mm256_set1_ps(0.25f)));
        }
        if (allFailed)
            return 0;  // every part moves too unevenly (zooms, turns): no means needed
    }
    unsigned uniform = 0;
    for (int q = 0; q < Parts; ++q) {
        const int failed = _mm256_movemask_ps(fail[q]);
        for (int l = 0; l < 8; ++l) {
            const int at = kChunkLaneBlock[l] * Parts + q;
            if (!(failed >> l & 1))
                uniform |= 1u << at;
            for (int c = 0; c < 5; ++c)
                means[at][c] = mean[q][c][l];
        }
    }
    return uniform;
}

}  // namespace

template <int Step>
bool uniformPlaneAvx2(const UniformJob &job) {
    uniformPlane<Step>(job);
    return true;
}
template bool uniformPlaneAvx2<1>(const UniformJob &);
template bool uniformPlaneAvx2<2>(const UniformJob &);

unsigned uniformChunkAvx2(const UniformChunk &job, float means[8][5]) {
    const float fx[1][2] = {{job.fxFirst, job.fxLast}};
    return uniformChunk(job, kWhole, fx, means);
}

unsigned uniformHalvesAvx2(const UniformChunk &job, float means[16][5]) {
    const float fx[2][2] = {{job.fxFirst, job.fxLeftEnd}, {job.fxRightStart, job.fxLast}};
    return uniformChunk(job, kHalves, fx, means);
}

#else
template <int Step>
bool uniformPlaneAvx2(const UniformJob &) {
    return false;
}
template bool uniformPlaneAvx2<1>(const UniformJob &);
template bool uniformPlaneAvx2<2>(const UniformJob &);
unsigned uniformChunkAvx2(const UniformChunk &, float[8][5]) {
    return 0;
}
unsigned uniformHalvesAvx2(const UniformChunk &, float[16][5]) {
    return 0;
}
#endif

}  // namespace kx::motion_warp
