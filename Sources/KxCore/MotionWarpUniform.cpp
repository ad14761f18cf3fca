// The motion warp's blocks of uniform motion: the test whether a block's motion is uniform
// enough to filter it as one (a block at a time, or 8 blocks at a time where the field's
// columns allow), and the filter itself. The rest of MotionWarp is in MotionWarp.cpp.
#include "KxCore/MotionWarp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "KxCore/CpuFeatures.h"
#include "KxCore/MotionWarpAvx2.h"
#include "KxCore/MotionWarpAvx512.h"

namespace kx {

namespace {

// A block is filtered as one when its displacements vary by at most this (luma pixels) and
// its weight by at most kUniformWeight; the error is then below a tenth of a pixel.
constexpr float kUniformShift = 0.2f;
// Where the pictures' local contrast stays below kFlatDetail levels, displacements may vary
// by kFlatShift: the picture barely changes under such a shift.
constexpr int kFlatDetail = 6;
constexpr float kFlatShift = 1.0f;
constexpr float kUniformWeight = 1.0f / 64.0f;
// Fixed-point fractions: 7 bits for the uniform path (so that 16-bit lanes suffice), 8 bits
// per pixel.
constexpr int kFracBits = 7;
constexpr int kFracOne = 1 << kFracBits;

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Whole-pixel offset and 7-bit fraction of a displacement.
struct Shift {
    int whole;
    int frac;
};
inline Shift split(float d) {
    // floor without the library call; displacements are far inside int's range.
    float f = float(int(d));
    if (f > d)
        f -= 1.f;
    int whole = int(f);
    int frac = int((d - f) * float(kFracOne) + 0.5f);
    if (frac == kFracOne) {
        ++whole;
        frac = 0;
    }
    return {whole, frac};
}

#if defined(__SSE2__)
// split() of four displacements at once, by the same float steps: its branches on the data
// mispredict often.
inline void split4(__m128 d, Shift out[4]) {
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(d));
    const __m128 f = _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, d), _mm_set1_ps(1.f)));
    __m128i whole = _mm_cvttps_epi32(f);
    __m128i frac = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(d, f), _mm_set1_ps(float(kFracOne))),
                                                _mm_set1_ps(0.5f)));
    const __m128i carry = _mm_cmpeq_epi32(frac, _mm_set1_epi32(kFracOne));
    whole = _mm_sub_epi32(whole, carry);
    frac = _mm_andnot_si128(carry, frac);
    alignas(16) int32_t w[4], r[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(w), whole);
    _mm_store_si128(reinterpret_cast<__m128i *>(r), frac);
    for (int i = 0; i < 4; ++i)
        out[i] = {w[i], r[i]};
}
#endif

// One row of n bytes filtered at a constant fraction (fx, fy) from rows r0 and r1, with
// neighbours Step bytes apart. Written for the compiler's vectoriser.
template <int Step>
inline void filterRow(const uint8_t *__restrict r0, const uint8_t *__restrict r1, int n, int fx, int fy,
                      uint16_t *__restrict out) {
    const uint16_t ax = uint16_t(kFracOne - fx), bx = uint16_t(fx);
    const uint16_t ay = uint16_t(kFracOne - fy), by = uint16_t(fy);
    for (int i = 0; i < n; ++i) {
        const uint16_t h0 = uint16_t((r0[i] * ax + r0[i + Step] * bx + kFracOne / 2) >> kFracBits);
        const uint16_t h1 = uint16_t((r1[i] * ax + r1[i + Step] * bx + kFracOne / 2) >> kFracBits);
        out[i] = uint16_t((h0 * ay + h1 * by + kFracOne / 2) >> kFracBits);
    }
}

inline void blendRow(const uint16_t *__restrict a, const uint16_t *__restrict b, int n, int wb,
                     uint8_t *__restrict out) {
    int i = 0;
#if defined(__SSE2__)
    // In 16-bit lanes: |b - a| * wb stays within 255 * 128.
    const __m128i weight = _mm_set1_epi16(int16_t(wb)), round = _mm_set1_epi16(kFracOne / 2);
    for (; i + 8 <= n; i += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        const __m128i d = _mm_mullo_epi16(_mm_sub_epi16(vb, va), weight);
        const __m128i v = _mm_add_epi16(va, _mm_srai_epi16(_mm_add_epi16(d, round), kFracBits));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(v, v));
    }
#endif
    for (; i < n; ++i)
        out[i] = uint8_t(int(a[i]) + ((int(b[i] - a[i]) * wb + kFracOne / 2) >> kFracBits));
}

// Catmull-Rom weights for a 7-bit fraction, in 6-bit fixed point summing to 64: sharper
// than bilinear, which blurs fine texture most at the half-pixel phases.
struct CubicWeights {
    int16_t w[4];
};
inline CubicWeights cubicWeights(int frac) {
    const float f = float(frac) / float(kFracOne);
    const float f2 = f * f, f3 = f2 * f;
    const float k[4] = {-0.5f * f3 + f2 - 0.5f * f, 1.5f * f3 - 2.5f * f2 + 1.f, -1.5f * f3 + 2.f * f2 + 0.5f * f,
                        0.5f * f3 - 0.5f * f2};
    CubicWeights c;
    int sum = 0, largest = 0;
    for (int i = 0; i < 4; ++i) {
        c.w[i] = int16_t(std::lround(k[i] * 64.f));
        sum += c.w[i];
        if (c.w[i] > c.w[largest])
            largest = i;
    }
    c.w[largest] = int16_t(c.w[largest] + 64 - sum);
    return c;
}

// Cubic filter of a block of n bytes x m rows at a constant fraction. `src` points at the
// block's first sample shifted by the whole-pixel part; neighbours are Step bytes apart, so
// the filter reads one sample before and two after in each direction.
template <int Step>
inline void filterBlockCubic(const uint8_t *src, size_t stride, int n, int m, const CubicWeights &wx,
                             const CubicWeights &wy, uint16_t out[][MotionWarp::kBlockWidth]) {
    int16_t h[MotionWarp::kBlockHeight + 3][MotionWarp::kBlockWidth];
    const int16_t x0 = wx.w[0], x1 = wx.w[1], x2 = wx.w[2], x3 = wx.w[3];
    for (int r = 0; r < m + 3; ++r) {
        const uint8_t *__restrict p = src + (ptrdiff_t(r) - 1) * ptrdiff_t(stride);
        int16_t *__restrict d = h[r];
        for (int i = 0; i < n; ++i)
            d[i] = int16_t((int16_t(p[i - Step] * x0) + int16_t(p[i] * x1) + int16_t(p[i + Step] * x2) +
                            int16_t(p[i + 2 * Step] * x3) + 32) >> 6);
    }
    const int16_t y0 = wy.w[0], y1 = wy.w[1], y2 = wy.w[2], y3 = wy.w[3];
    for (int r = 0; r < m; ++r) {
        const int16_t *__restrict a = h[r], *__restrict b = h[r + 1], *__restrict c = h[r + 2], *__restrict e = h[r + 3];
        uint16_t *__restrict o = out[r];
        for (int i = 0; i < n; ++i) {
            const int v = (a[i] * y0 + b[i] * y1 + c[i] * y2 + e[i] * y3 + 32) >> 6;
            o[i] = uint16_t(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

#if defined(__SSE2__)
// The cubic filter for block rows of 8 or 16 bytes in 16-bit lanes (all sums fit: the
// weights' absolute values add up to at most 82).
template <int Step, int Bytes>
inline void filterBlockCubicSse(const uint8_t *src, size_t stride, int m, const CubicWeights &wx,
                                const CubicWeights &wy, uint16_t out[][MotionWarp::kBlockWidth]) {
    static_assert(Bytes == 8 || Bytes == 16);
    constexpr int halves = Bytes / 8;
    auto load = [](const uint8_t *p) {
        if constexpr (Bytes == 16)
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        else
            return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    };
    __m128i h[MotionWarp::kBlockHeight + 3][halves];
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(32), top = _mm_set1_epi16(255);
    const __m128i x0 = _mm_set1_epi16(wx.w[0]), x1 = _mm_set1_epi16(wx.w[1]), x2 = _mm_set1_epi16(wx.w[2]),
                  x3 = _mm_set1_epi16(wx.w[3]);
    for (int r = 0; r < m + 3; ++r) {
        const uint8_t *p = src + (ptrdiff_t(r) - 1) * ptrdiff_t(stride);
        // The next blocks along read the following cache line of this row.
        _mm_prefetch(reinterpret_cast<const char *>(p + 64), _MM_HINT_T0);
        const __m128i a = load(p - Step), b = load(p), c = load(p + Step), d = load(p + 2 * Step);
        __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), x0),
                                   _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), x1));
        lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(c, zero), x2));
        lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), x3));
        h[r][0] = _mm_srai_epi16(_mm_add_epi16(lo, round), 6);
        if constexpr (halves == 2) {
            __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), x0),
                                       _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), x1));
            hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(c, zero), x2));
            hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), x3));
            h[r][halves - 1] = _mm_srai_epi16(_mm_add_epi16(hi, round), 6);
        }
    }
    const __m128i y0 = _mm_set1_epi16(wy.w[0]), y1 = _mm_set1_epi16(wy.w[1]), y2 = _mm_set1_epi16(wy.w[2]),
                  y3 = _mm_set1_epi16(wy.w[3]);
    for (int r = 0; r < m; ++r) {
        for (int half = 0; half < halves; ++half) {
            __m128i v = _mm_add_epi16(_mm_mullo_epi16(h[r][half], y0), _mm_mullo_epi16(h[r + 1][half], y1));
            v = _mm_add_epi16(v, _mm_mullo_epi16(h[r + 2][half], y2));
            v = _mm_add_epi16(v, _mm_mullo_epi16(h[r + 3][half], y3));
            v = _mm_srai_epi16(_mm_add_epi16(v, round), 6);
            v = _mm_min_epi16(_mm_max_epi16(v, zero), top);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[r] + 8 * half), v);
        }
    }
}
#endif

// Whether a block of n x m samples shifted by (sx, sy) can be filtered without leaving a
// w x h plane (the filter also reads one sample right and one below).
inline bool inside(int x0, int n, int y0, int m, Shift sx, Shift sy, int w, int h) {
    return x0 + sx.whole >= 0 && x0 + n + sx.whole < w && y0 + sy.whole >= 0 && y0 + m + sy.whole < h;
}
// The same for the cubic filter's wider reach.
inline bool insideCubic(int x0, int n, int y0, int m, Shift sx, Shift sy, int w, int h) {
    return x0 + sx.whole >= 1 && x0 + n + sx.whole + 1 < w && y0 + sy.whole >= 1 && y0 + m + sy.whole + 1 < h;
}

constexpr int kChunk = 8;  // blocks per chunk

}  // namespace

MotionWarp::Sample MotionWarp::fieldAt(const MotionField &field, const Axis &cols, const Axis &rows, int x,
                                       int y) const {
    const int j0 = cols.index[size_t(x)], j1 = cols.next[size_t(x)];
    const int r0 = rows.index[size_t(y)], r1 = rows.next[size_t(y)];
    const float fx = cols.frac[size_t(x)], fy = rows.frac[size_t(y)];
    auto at = [&](const cv::Mat &m) {
        const float *p0 = m.ptr<float>(r0), *p1 = m.ptr<float>(r1);
        const float top = p0[j0] + fx * (p0[j1] - p0[j0]);
        const float bottom = p1[j0] + fx * (p1[j1] - p1[j0]);
        return top + fy * (bottom - top);
    };
    return {at(field.u0), at(field.v0), at(field.u1), at(field.v1), at(field.w1)};
}

int MotionWarp::blockDetail(const cv::Mat &detail, int x0, int x1, int y0, int y1) const {
    if (detail.empty())
        return -1;
    const int j0 = lumaCols_.index[size_t(x0)] + 1, j1 = lumaCols_.index[size_t(x1 - 1)];
    const int r0 = lumaRows_.index[size_t(y0)] + 1, r1 = lumaRows_.index[size_t(y1 - 1)];
#if defined(__SSE2__)
    // Up to 8 columns from the first in one 8-byte read per row, where the row has them: the
    // columns' maxima kept by a mask, then the largest of them. (The portable level keeps the
    // loop below, which tests compare this with.)
    const int first = std::max(0, j0 - 1), count = std::min(detail.cols - 1, j1 + 1) - first + 1;
    if (level_ >= VectorLevel::Avx2 && count >= 1 && count <= 8 && first + 8 <= detail.cols) {
        __m128i most = _mm_setzero_si128();
        for (int r = r0 - 1; r <= r1 + 1; ++r) {
            const uint8_t *p = detail.ptr<uint8_t>(std::clamp(r, 0, detail.rows - 1)) + first;
            most = _mm_max_epu8(most, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
        }
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        most = _mm_and_si128(most, _mm_cmplt_epi8(lanes, _mm_set1_epi8(char(count))));
        most = _mm_max_epu8(most, _mm_srli_epi64(most, 32));
        most = _mm_max_epu8(most, _mm_srli_epi64(most, 16));
        most = _mm_max_epu8(most, _mm_srli_epi64(most, 8));
        return _mm_cvtsi128_si32(most) & 0xff;
    }
#endif
    int most = 0;
    for (int r = r0 - 1; r <= r1 + 1; ++r) {
        const uint8_t *p = detail.ptr<uint8_t>(std::clamp(r, 0, detail.rows - 1));
        for (int j = std::max(0, j0 - 1); j <= std::min(detail.cols - 1, j1 + 1); ++j)
            most = std::max(most, int(p[j]));
    }
    return most;
}

bool MotionWarp::uniformBlock(const MotionField &field, int x0, int x1, int y0, int y1, int detail,
                              Sample &mean) const {
    // The field is bilinear between its samples, so over the block it takes its extremes at
    // the block's corners or at samples inside the block: columns after the first pixel's
    // left sample up to the last pixel's left sample, likewise for rows.
    const int j0 = lumaCols_.index[size_t(x0)] + 1, j1 = lumaCols_.index[size_t(x1 - 1)];
    const int r0 = lumaRows_.index[size_t(y0)] + 1, r1 = lumaRows_.index[size_t(y1 - 1)];
    float shiftTolerance = kUniformShift, weightTolerance = kUniformWeight;
    if (detail >= 0) {
        if (detail < kFlatDetail) {
            shiftTolerance = kFlatShift;
            weightTolerance = 1.f;  // both pictures show the same there
        }
    }
    // The samples inside first: where the motion turns or zooms they alone already spread too
    // far, and the corners cost more to find.
    const cv::Mat *channels[5] = {&field.u0, &field.v0, &field.u1, &field.v1, &field.w1};
    float lo[5], hi[5];
    // Up to four columns in one vector (16- and 8-pixel blocks over a quarter-size field),
    // where four floats from the first are inside the row: lanes past the last column are
    // left out.
    const int columns = j1 - j0 + 1;
    bool fourColumns = columns >= 1 && columns <= 4 && r0 <= r1;
    for (const cv::Mat *m : channels)
        fourColumns = fourColumns && j0 + 4 <= m->cols;
#if defined(__SSE2__)
    const __m128 keep = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(columns), _mm_setr_epi32(0, 1, 2, 3)));
#endif
    for (int c = 0; c < 5; ++c) {
        lo[c] = INFINITY;
        hi[c] = -INFINITY;
#if defined(__SSE2__)
        if (fourColumns) {
            __m128 vlo = _mm_set1_ps(INFINITY), vhi = _mm_set1_ps(-INFINITY);
            for (int r = r0; r <= r1; ++r) {
                const __m128 v = _mm_loadu_ps(channels[c]->ptr<float>(r) + j0);
                if (columns == 4) {
                    vlo = _mm_min_ps(vlo, v);
                    vhi = _mm_max_ps(vhi, v);
                } else {
                    // In the operand order of std::min and std::max, as the loop below has it.
                    vlo = _mm_min_ps(_mm_or_ps(_mm_and_ps(keep, v), _mm_andnot_ps(keep, _mm_set1_ps(INFINITY))), vlo);
                    vhi = _mm_max_ps(_mm_or_ps(_mm_and_ps(keep, v), _mm_andnot_ps(keep, _mm_set1_ps(-INFINITY))), vhi);
                }
            }
            vlo = _mm_min_ps(vlo, _mm_movehl_ps(vlo, vlo));
            vhi = _mm_max_ps(vhi, _mm_movehl_ps(vhi, vhi));
            lo[c] = _mm_cvtss_f32(_mm_min_ss(vlo, _mm_shuffle_ps(vlo, vlo, 1)));
            hi[c] = _mm_cvtss_f32(_mm_max_ss(vhi, _mm_shuffle_ps(vhi, vhi, 1)));
        } else
#endif
        {
            for (int r = r0; r <= r1; ++r) {
                const float *p = channels[c]->ptr<float>(r);
                for (int j = j0; j <= j1; ++j) {
                    lo[c] = std::min(lo[c], p[j]);
                    hi[c] = std::max(hi[c], p[j]);
                }
            }
        }
        if (hi[c] - lo[c] > (c == 4 ? weightTolerance : shiftTolerance))
            return false;
    }
    // The field at the four corners, as fieldAt has it: (x0, y0), (x1 - 1, y0), (x0, y1 - 1),
    // (x1 - 1, y1 - 1).
    float corner[5][4];
#if defined(__SSE2__)
    {
        const size_t xa = size_t(x0), xb = size_t(x1 - 1), ya = size_t(y0), yb = size_t(y1 - 1);
        const int ja0 = lumaCols_.index[xa], ja1 = lumaCols_.next[xa], jb0 = lumaCols_.index[xb],
                  jb1 = lumaCols_.next[xb];
        const int ra0 = lumaRows_.index[ya], ra1 = lumaRows_.next[ya], rb0 = lumaRows_.index[yb],
                  rb1 = lumaRows_.next[yb];
        const __m128 fx = _mm_setr_ps(lumaCols_.frac[xa], lumaCols_.frac[xb], lumaCols_.frac[xa], lumaCols_.frac[xb]);
        const __m128 fy = _mm_setr_ps(lumaRows_.frac[ya], lumaRows_.frac[ya], lumaRows_.frac[yb], lumaRows_.frac[yb]);
        auto lerp = [](__m128 a, __m128 b, __m128 f) { return _mm_add_ps(a, _mm_mul_ps(f, _mm_sub_ps(b, a))); };
        const bool adjacent = ja1 == ja0 + 1 && jb1 == jb0 + 1;  // all but the field's last column
        for (int c = 0; c < 5; ++c) {
            const cv::Mat &m = *channels[c];
            const float *a0 = m.ptr<float>(ra0), *a1 = m.ptr<float>(ra1), *b0 = m.ptr<float>(rb0),
                        *b1 = m.ptr<float>(rb1);
            __m128 top, bottom;
            if (adjacent) {
                // Each row's two pairs of neighbours in two 8-byte loads, then sorted into lanes.
                auto row = [&](const float *p) {
                    auto two = [](const float *q) {
                        return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double *>(q)));
                    };
                    return _mm_movelh_ps(two(p + ja0), two(p + jb0));  // [ja0], [ja1], [jb0], [jb1]
                };
                const __m128 ta = row(a0), tb = row(b0), ba = row(a1), bb = row(b1);
                top = lerp(_mm_shuffle_ps(ta, tb, _MM_SHUFFLE(2, 0, 2, 0)),
                           _mm_shuffle_ps(ta, tb, _MM_SHUFFLE(3, 1, 3, 1)), fx);
                bottom = lerp(_mm_shuffle_ps(ba, bb, _MM_SHUFFLE(2, 0, 2, 0)),
                              _mm_shuffle_ps(ba, bb, _MM_SHUFFLE(3, 1, 3, 1)), fx);
            } else {
                top = lerp(_mm_setr_ps(a0[ja0], a0[jb0], b0[ja0], b0[jb0]),
                           _mm_setr_ps(a0[ja1], a0[jb1], b0[ja1], b0[jb1]), fx);
                bottom = lerp(_mm_setr_ps(a1[ja0], a1[jb0], b1[ja0], b1[jb0]),
                              _mm_setr_ps(a1[ja1], a1[jb1], b1[ja1], b1[jb1]), fx);
            }
            const __m128 v = lerp(top, bottom, fy);
            _mm_storeu_ps(corner[c], v);
            const __m128 vlo = _mm_min_ps(v, _mm_movehl_ps(v, v)), vhi = _mm_max_ps(v, _mm_movehl_ps(v, v));
            lo[c] = std::min(lo[c], _mm_cvtss_f32(_mm_min_ss(vlo, _mm_shuffle_ps(vlo, vlo, 1))));
            hi[c] = std::max(hi[c], _mm_cvtss_f32(_mm_max_ss(vhi, _mm_shuffle_ps(vhi, vhi, 1))));
            if (hi[c] - lo[c] > (c == 4 ? weightTolerance : shiftTolerance))
                return false;
        }
    }
#else
    {
        const Sample k[4] = {fieldAt(field, lumaCols_, lumaRows_, x0, y0),
                             fieldAt(field, lumaCols_, lumaRows_, x1 - 1, y0),
                             fieldAt(field, lumaCols_, lumaRows_, x0, y1 - 1),
                             fieldAt(field, lumaCols_, lumaRows_, x1 - 1, y1 - 1)};
        for (int i = 0; i < 4; ++i) {
            const float v[5] = {k[i].u0, k[i].v0, k[i].u1, k[i].v1, k[i].w1};
            for (int c = 0; c < 5; ++c) {
                corner[c][i] = v[c];
                lo[c] = std::min(lo[c], v[c]);
                hi[c] = std::max(hi[c], v[c]);
            }
        }
        for (int c = 0; c < 5; ++c)
            if (hi[c] - lo[c] > (c == 4 ? weightTolerance : shiftTolerance))
                return false;
    }
#endif
    // The mean of the corners is the block's mean for a field that is bilinear across it.
    float means[5];
    for (int c = 0; c < 5; ++c)
        means[c] = (corner[c][0] + corner[c][1] + corner[c][2] + corner[c][3]) * 0.25f;
    mean = {means[0], means[1], means[2], means[3], means[4]};
    return true;
}

bool MotionWarp::placeUniform(const PixelBuffer &a, const PixelBuffer &b, PixelBuffer &out, const Sample &s, int x0,
                              int x1, int y0, int y1) const {
    static const auto cubic = [] {
        std::array<CubicWeights, kFracOne + 1> table;
        for (int f = 0; f <= kFracOne; ++f)
            table[size_t(f)] = cubicWeights(f);
        return table;
    }();
    // Each picture's shift in each plane, found once for the test and the filter; chroma moves
    // by half the luma displacement.
    Shift shifts[2][4];
#if defined(__SSE2__)
    if (level_ >= VectorLevel::Avx2) {
        const __m128 d = _mm_setr_ps(s.u0, s.v0, s.u1, s.v1);
        split4(d, shifts[0]);
        split4(_mm_mul_ps(d, _mm_set1_ps(0.5f)), shifts[1]);
    } else
#endif
    {
        const float d[4] = {s.u0, s.v0, s.u1, s.v1};
        for (int k = 0; k < 4; ++k) {
            shifts[0][k] = split(d[k]);
            shifts[1][k] = split(d[k] * 0.5f);
        }
    }
    {
        const bool useA = s.w1 < 1.f - 0.5f / kFracOne, useB = s.w1 > 0.5f / kFracOne;
        const int cx0 = x0 / 2, cn = std::min(chromaWidth_, (x1 + 1) / 2) - cx0;
        const int cy0 = y0 / 2, cm = std::min(chromaHeight_, (y1 + 1) / 2) - cy0;
        auto fits = [&](int k) {
            return inside(x0, x1 - x0, y0, y1 - y0, shifts[0][k], shifts[0][k + 1], width_, height_) &&
                   inside(cx0, cn, cy0, cm, shifts[1][k], shifts[1][k + 1], chromaWidth_, chromaHeight_);
        };
        if ((useA && !fits(0)) || (useB && !fits(2)))
            return false;
    }
    const int wb = int(clampf(s.w1, 0.f, 1.f) * float(kFracOne) + 0.5f);
    uint16_t va[kBlockHeight][kBlockWidth], vb[kBlockHeight][kBlockWidth];
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p) {
        // Plane geometry in samples.
        const int w = p == 0 ? width_ : chromaWidth_, h = p == 0 ? height_ : chromaHeight_;
        const int px0 = p == 0 ? x0 : x0 / 2, px1 = p == 0 ? x1 : std::min(chromaWidth_, (x1 + 1) / 2);
        const int py0 = p == 0 ? y0 : y0 / 2, py1 = p == 0 ? y1 : std::min(chromaHeight_, (y1 + 1) / 2);
        const int n = px1 - px0, m = py1 - py0, bytes = p == 0 ? n : 2 * n;
        if (level_ >= VectorLevel::Avx2 && (bytes == 16 || bytes == 8)) {
            // Rows of 16 bytes in one vector each, filter and blend together; half blocks read
            // 16 bytes as well and keep the first 8, where the plane has them.
            const Shift ax = shifts[p][0], ay = shifts[p][1], bx = shifts[p][2], by = shifts[p][3];
            const bool useA = wb < kFracOne, useB = wb > 0;
            const int reach = n * (16 / bytes);
            if ((!useA || insideCubic(px0, reach, py0, m, ax, ay, w, h)) &&
                (!useB || insideCubic(px0, reach, py0, m, bx, by, w, h))) {
                const int sample = p == 0 ? 1 : 2;
                auto origin = [&](const PixelBuffer &src, Shift sx, Shift sy) {
                    return src.plane(p) + size_t(py0 + sy.whole) * src.bytesPerRow(p) +
                           size_t(sample * (px0 + sx.whole));
                };
                const motion_warp::UniformJob job{useA ? origin(a, ax, ay) : nullptr,
                                                  useB ? origin(b, bx, by) : nullptr,
                                                  a.bytesPerRow(p),
                                                  b.bytesPerRow(p),
                                                  out.bytesPerRow(p),
                                                  cubic[size_t(ax.frac)].w,
                                                  cubic[size_t(ay.frac)].w,
                                                  cubic[size_t(bx.frac)].w,
                                                  cubic[size_t(by.frac)].w,
                                                  wb,
                                                  out.plane(p) + size_t(py0) * out.bytesPerRow(p) + size_t(sample * px0),
                                                  m,
                                                  bytes};
                const bool done = level_ >= VectorLevel::Avx512
                                      ? (p == 0 ? motion_warp::uniformPlaneAvx512<1>(job)
                                                : motion_warp::uniformPlaneAvx512<2>(job))
                                      : (p == 0 ? motion_warp::uniformPlaneAvx2<1>(job)
                                                : motion_warp::uniformPlaneAvx2<2>(job));
                if (done)
                    continue;
            }
        }
        auto filter = [&](const PixelBuffer &src, Shift sx, Shift sy, uint16_t dst[][kBlockWidth]) {
            const size_t stride = src.bytesPerRow(p);
            const int sample = p == 0 ? 1 : 2;
            const uint8_t *origin =
                src.plane(p) + size_t(py0 + sy.whole) * stride + size_t(sample * (px0 + sx.whole));
            if (insideCubic(px0, n, py0, m, sx, sy, w, h)) {
#if defined(__SSE2__)
                const CubicWeights &cx = cubic[size_t(sx.frac)], &cy = cubic[size_t(sy.frac)];
                if (bytes == 16) {
                    if (p == 0)
                        filterBlockCubicSse<1, 16>(origin, stride, m, cx, cy, dst);
                    else
                        filterBlockCubicSse<2, 16>(origin, stride, m, cx, cy, dst);
                    return;
                }
                if (bytes == 8) {
                    if (p == 0)
                        filterBlockCubicSse<1, 8>(origin, stride, m, cx, cy, dst);
                    else
                        filterBlockCubicSse<2, 8>(origin, stride, m, cx, cy, dst);
                    return;
                }
#endif
                if (p == 0)
                    filterBlockCubic<1>(origin, stride, bytes, m, cubic[size_t(sx.frac)], cubic[size_t(sy.frac)], dst);
                else
                    filterBlockCubic<2>(origin, stride, bytes, m, cubic[size_t(sx.frac)], cubic[size_t(sy.frac)], dst);
            } else {
                for (int r = 0; r < m; ++r) {
                    const uint8_t *row = origin + size_t(r) * stride;
                    if (p == 0)
                        filterRow<1>(row, row + stride, bytes, sx.frac, sy.frac, dst[r]);
                    else
                        filterRow<2>(row, row + stride, bytes, sx.frac, sy.frac, dst[r]);
                }
            }
        };
        if (wb < kFracOne)
            filter(a, shifts[p][0], shifts[p][1], va);
        if (wb > 0)
            filter(b, shifts[p][2], shifts[p][3], vb);
        for (int r = 0; r < m; ++r) {
            uint8_t *o = out.plane(p) + size_t(py0 + r) * out.bytesPerRow(p) + size_t(p == 0 ? px0 : 2 * px0);
            if (wb == 0)
                for (int i = 0; i < bytes; ++i)
                    o[i] = uint8_t(va[r][i]);
            else if (wb == kFracOne)
                for (int i = 0; i < bytes; ++i)
                    o[i] = uint8_t(vb[r][i]);
            else
                blendRow(va[r], vb[r], bytes, wb, o);
        }
    }
    return true;
}

unsigned MotionWarp::testChunk(const MotionField &field, const int *details, int x0, int y0, int y1, bool halves,
                               float means[][5]) const {
    motion_warp::UniformChunk job;
    const int column = lumaCols_.index[size_t(x0)];
    const cv::Mat *channels[5] = {&field.u0, &field.v0, &field.u1, &field.v1, &field.w1};
    for (int c = 0; c < 5; ++c) {
        job.channels[c] = channels[c]->ptr<float>(0) + column;
        job.steps[c] = channels[c]->step[0] / sizeof(float);
    }
    job.cornerRows[0] = lumaRows_.index[size_t(y0)];
    job.cornerRows[1] = lumaRows_.next[size_t(y0)];
    job.cornerRows[2] = lumaRows_.index[size_t(y1 - 1)];
    job.cornerRows[3] = lumaRows_.next[size_t(y1 - 1)];
    job.interiorFirst = lumaRows_.index[size_t(y0)] + 1;
    job.interiorLast = lumaRows_.index[size_t(y1 - 1)];
    job.fxFirst = chunkFx_[0];
    job.fxLeftEnd = chunkFx_[1];
    job.fxRightStart = chunkFx_[2];
    job.fxLast = chunkFx_[3];
    job.fyFirst = lumaRows_.frac[size_t(y0)];
    job.fyLast = lumaRows_.frac[size_t(y1 - 1)];
    const int parts = halves ? 2 : 1;
    for (int i = 0; i < kChunk * parts; ++i) {
        const bool flat = details[i] >= 0 && details[i] < kFlatDetail;
        job.shiftTolerance[i] = flat ? kFlatShift : kUniformShift;
        job.weightTolerance[i] = flat ? 1.f : kUniformWeight;
    }
    return halves ? motion_warp::uniformHalvesAvx2(job, means) : motion_warp::uniformChunkAvx2(job, means);
}

bool MotionWarp::tryUniform(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field, PixelBuffer &out,
                            int x0, int x1, int y0, int y1, int detail) const {
    Sample s;
    return uniformBlock(field, x0, x1, y0, y1, detail, s) && placeUniform(a, b, out, s, x0, x1, y0, y1);
}

}  // namespace kx
