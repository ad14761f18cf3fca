#include "KxCore/FlowWarpKernels.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kx::flow_warp {

namespace {
// One pixel's bilinear landing on one accumulator, at (ix, iy) with weights b[dy][dx], where
// part of the 2 x 2 square may lie off the accumulator.
inline void splatEdge(float *acc, size_t stride, int fw, int fh, int ix, int iy, const float b[2][2],
                      const float add[4]) {
    for (int dy = 0; dy < 2; ++dy) {
        const int yy = iy + dy;
        if (yy < 0 || yy >= fh)
            continue;
        float *row = acc + size_t(yy) * stride;
        for (int dx = 0; dx < 2; ++dx) {
            const int xx = ix + dx;
            if (xx < 0 || xx >= fw)
                continue;
            float *cell = row + 4 * xx;
            for (int c = 0; c < 4; ++c)
                cell[c] += b[dy][dx] * add[c];
        }
    }
}

// Pixels [x, fw) of a row: each lands bilinearly on the four nearest positions of every
// phase's accumulator. A position adds (w, w u, w v, 1) times its bilinear share, w being
// the pixel's trust plus the floor.
inline __attribute__((always_inline)) void splatRowFrom(int x, const SplatRow &row) {
    const int fw = row.fw, fh = row.fh;
    for (; x < fw; ++x) {
        const float u = row.flow[2 * x], v = row.flow[2 * x + 1];
        const float w = kSplatFloor + row.trust[x];
        const float add[4] = {w, w * u, w * v, 1.f};
        for (int k = 0; k < row.count; ++k) {
            const float share = row.shares[size_t(k)];
            const float tx = float(x) + share * u, ty = float(row.y) + share * v;
            // Landing spots left of or above -1 reach no position; the rest floor by a shift.
            if (!(tx > -1.f && ty > -1.f && tx < float(fw) && ty < float(fh)))
                continue;
            const int ix = int(tx + 1.f) - 1, iy = int(ty + 1.f) - 1;
            const float ax = tx - float(ix), ay = ty - float(iy);
            const float b[2][2] = {{(1.f - ax) * (1.f - ay), ax * (1.f - ay)}, {(1.f - ax) * ay, ax * ay}};
            float *acc = row.accs[size_t(k)];
            if (ix >= 0 && iy >= 0 && ix + 1 < fw && iy + 1 < fh) {
                for (int dy = 0; dy < 2; ++dy) {
                    float *cell = acc + size_t(iy + dy) * row.stride + 4 * size_t(ix);
#if defined(__SSE2__)
                    const __m128 a = _mm_loadu_ps(add);
                    _mm_storeu_ps(cell, _mm_add_ps(_mm_loadu_ps(cell), _mm_mul_ps(_mm_set1_ps(b[dy][0]), a)));
                    _mm_storeu_ps(cell + 4, _mm_add_ps(_mm_loadu_ps(cell + 4), _mm_mul_ps(_mm_set1_ps(b[dy][1]), a)));
#else
                    for (int c = 0; c < 4; ++c) {
                        cell[c] += b[dy][0] * add[c];
                        cell[4 + c] += b[dy][1] * add[c];
                    }
#endif
                }
            } else {
                splatEdge(acc, row.stride, fw, fh, ix, iy, b, add);
            }
        }
    }
}

}  // namespace

void splatRow(const SplatRow &row) { splatRowFrom(0, row); }

#if defined(__x86_64__)
#define KX_SPLAT_AVX2 __attribute__((target("avx2")))
// Eight pixels at a time: where each lands and with what shares in vectors, then each
// position's two neighbouring cells in one 8-float step. The scalar row's arithmetic (no FMA)
// in the scalar row's order for every accumulator: the same sums.
KX_SPLAT_AVX2 void splatRowAvx2Kernel(const SplatRow &row) {
    const int fw = row.fw, fh = row.fh;
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256 one = _mm256_set1_ps(1.f), minusOne = _mm256_set1_ps(-1.f), floorW = _mm256_set1_ps(kSplatFloor);
    const __m256 width = _mm256_set1_ps(float(fw)), height = _mm256_set1_ps(float(fh));
    const __m256 fy = _mm256_set1_ps(float(row.y));
    const __m256i lastX = _mm256_set1_epi32(fw - 1), lastY = _mm256_set1_epi32(fh - 1);
    __m256 xs = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    int x = 0;
    for (; x + 8 <= fw; x += 8, xs = _mm256_add_ps(xs, _mm256_set1_ps(8.f))) {
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row.flow + 2 * x), deinterleave);
        const __m256 c = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row.flow + 2 * x + 8), deinterleave);
        const __m256 u = _mm256_permute2f128_ps(a, c, 0x20), v = _mm256_permute2f128_ps(a, c, 0x31);
        const __m256 w = _mm256_add_ps(floorW, _mm256_loadu_ps(row.trust + x));
        alignas(32) float ws[8], wus[8], wvs[8];
        _mm256_store_ps(ws, w);
        _mm256_store_ps(wus, _mm256_mul_ps(w, u));
        _mm256_store_ps(wvs, _mm256_mul_ps(w, v));
        __m256 adds[8];  // each lane's (w, w u, w v, 1) twice
        for (int l = 0; l < 8; ++l) {
            const __m128 add = _mm_setr_ps(ws[l], wus[l], wvs[l], 1.f);
            adds[l] = _mm256_set_m128(add, add);
        }
        for (int k = 0; k < row.count; ++k) {
            const __m256 share = _mm256_set1_ps(row.shares[size_t(k)]);
            const __m256 tx = _mm256_add_ps(xs, _mm256_mul_ps(share, u));
            const __m256 ty = _mm256_add_ps(fy, _mm256_mul_ps(share, v));
            const __m256 lands = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(tx, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(ty, minusOne, _CMP_GT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(tx, width, _CMP_LT_OQ), _mm256_cmp_ps(ty, height, _CMP_LT_OQ)));
            int landing = _mm256_movemask_ps(lands);
            if (!landing)
                continue;
            // Lanes that do not land may hold anything; they are skipped below.
            const __m256 sx = _mm256_and_ps(lands, _mm256_add_ps(tx, one));
            const __m256 sy = _mm256_and_ps(lands, _mm256_add_ps(ty, one));
            const __m256i ix = _mm256_sub_epi32(_mm256_cvttps_epi32(sx), _mm256_set1_epi32(1));
            const __m256i iy = _mm256_sub_epi32(_mm256_cvttps_epi32(sy), _mm256_set1_epi32(1));
            const __m256 ax = _mm256_sub_ps(tx, _mm256_cvtepi32_ps(ix)), ay = _mm256_sub_ps(ty, _mm256_cvtepi32_ps(iy));
            const __m256 bx = _mm256_sub_ps(one, ax), by = _mm256_sub_ps(one, ay);
            alignas(32) float b00[8], b01[8], b10[8], b11[8];
            alignas(32) int32_t cx[8], cy[8];
            _mm256_store_ps(b00, _mm256_mul_ps(bx, by));
            _mm256_store_ps(b01, _mm256_mul_ps(ax, by));
            _mm256_store_ps(b10, _mm256_mul_ps(bx, ay));
            _mm256_store_ps(b11, _mm256_mul_ps(ax, ay));
            _mm256_store_si256(reinterpret_cast<__m256i *>(cx), ix);
            _mm256_store_si256(reinterpret_cast<__m256i *>(cy), iy);
            const __m256i inner = _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(iy, _mm256_set1_epi32(-1))),
                _mm256_and_si256(_mm256_cmpgt_epi32(lastX, ix), _mm256_cmpgt_epi32(lastY, iy)));
            const int inside = _mm256_movemask_ps(_mm256_castsi256_ps(inner)) & landing;
            float *acc = row.accs[size_t(k)];
            for (; landing; landing &= landing - 1) {
                const int l = __builtin_ctz(unsigned(landing));
                if (inside & (1 << l)) {
                    float *top = acc + size_t(cy[l]) * row.stride + 4 * size_t(cx[l]);
                    float *bottom = top + row.stride;
                    const __m256 shareTop = _mm256_set_m128(_mm_set1_ps(b01[l]), _mm_set1_ps(b00[l]));
                    const __m256 shareBottom = _mm256_set_m128(_mm_set1_ps(b11[l]), _mm_set1_ps(b10[l]));
                    _mm256_storeu_ps(top, _mm256_add_ps(_mm256_loadu_ps(top), _mm256_mul_ps(shareTop, adds[l])));
                    _mm256_storeu_ps(bottom,
                                     _mm256_add_ps(_mm256_loadu_ps(bottom), _mm256_mul_ps(shareBottom, adds[l])));
                } else {
                    const float b[2][2] = {{b00[l], b01[l]}, {b10[l], b11[l]}};
                    const float add[4] = {ws[l], wus[l], wvs[l], 1.f};
                    splatEdge(acc, row.stride, fw, fh, cx[l], cy[l], b, add);
                }
            }
        }
    }
    splatRowFrom(x, row);
}
#endif


void splatRowAvx2(const SplatRow &row) {
#if defined(__x86_64__)
    splatRowAvx2Kernel(row);
#else
    splatRow(row);
#endif
}

void fillRowsPortable(const FillRow *rows, int count, int fw, int r) {
    for (int i = 0; i < count; ++i) {
        const float *p = rows[i].p, *t = rows[i].t;
        float *out = rows[i].out;
        float su = 0, sv = 0, sw = 0;
        for (int x = 0; x < std::min(r, fw); ++x) {
            su += p[2 * x] * t[x];
            sv += p[2 * x + 1] * t[x];
            sw += t[x];
        }
        for (int x = 0; x < fw; ++x) {
            if (x + r < fw) {
                const int k = x + r;
                su += p[2 * k] * t[k];
                sv += p[2 * k + 1] * t[k];
                sw += t[k];
            }
            if (x - r - 1 >= 0) {
                const int k = x - r - 1;
                su -= p[2 * k] * t[k];
                sv -= p[2 * k + 1] * t[k];
                sw -= t[k];
            }
            out[3 * x] = su;
            out[3 * x + 1] = sv;
            out[3 * x + 2] = sw;
        }
    }
}

// Window sums of up to four rows side by side: each row's three sums in one vector, so that
// the rows' running sums, each a chain of dependent additions, advance together. Each lane
// adds and subtracts what the one-row loop would, in its order: the same sums.
void fillRows(const FillRow *rows, int count, int fw, int r) {
#if defined(__SSE2__)
    constexpr int kRows = 4;
    __m128 s[kRows];
    const FillRow *row[kRows];
    for (int i = 0; i < kRows; ++i) {
        row[i] = &rows[std::min(i, count - 1)];  // missing rows repeat the last; not stored
        s[i] = _mm_setzero_ps();
    }
    // (u t, v t, t, 0) of position k of a row.
    auto term = [](const FillRow &q, int k) {
        return _mm_mul_ps(_mm_setr_ps(q.p[2 * k], q.p[2 * k + 1], 1.f, 0.f), _mm_set1_ps(q.t[k]));
    };
    for (int x = 0; x < std::min(r, fw); ++x)
        for (int i = 0; i < kRows; ++i)
            s[i] = _mm_add_ps(s[i], term(*row[i], x));
    for (int x = 0; x < fw; ++x) {
        if (x + r < fw)
            for (int i = 0; i < kRows; ++i)
                s[i] = _mm_add_ps(s[i], term(*row[i], x + r));
        if (x - r - 1 >= 0)
            for (int i = 0; i < kRows; ++i)
                s[i] = _mm_sub_ps(s[i], term(*row[i], x - r - 1));
        for (int i = 0; i < count; ++i) {
            float *o = row[i]->out + 3 * x;
            _mm_storel_pi(reinterpret_cast<__m64 *>(o), s[i]);
            _mm_store_ss(o + 2, _mm_movehl_ps(s[i], s[i]));
        }
    }
#else
    fillRowsPortable(rows, count, fw, r);
#endif
}

}  // namespace kx::flow_warp
