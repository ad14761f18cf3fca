#include "KxCore/MotionWarpAvx512.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "KxCore/MotionWarp.h"

namespace kx::motion_warp {

#if defined(__x86_64__) || defined(__i386__)
// AVX-512 brings FMA with it: a multiply and an add fused would round differently from the
// other levels, so none are fused here.
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
#define KX_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
#define KX_AVX512_INLINE inline __attribute__((always_inline, target("avx2,avx512f,avx512bw,avx512vl")))

namespace {

// Byte pairs for the horizontal taps, as the AVX2 kernel's cubicPairs: output i of a picture
// takes samples i - S and i (Near), i + S and i + 2S (Far), lanes 0-7 from a load at sample -S,
// lanes 8-15 from one at 2S. The same pattern in both pictures' halves.
template <int Step, bool Far>
struct CubicPairs {
    alignas(64) int8_t c[64];
    constexpr CubicPairs() : c() {
        for (int i = 0; i < 16; ++i) {
            const int base = i < 8 ? -Step : 2 * Step;
            const int first = Far ? i + Step : i - Step;
            c[2 * i] = c[32 + 2 * i] = int8_t(first - base);
            c[2 * i + 1] = c[32 + 2 * i + 1] = int8_t(first + Step - base);
        }
    }
};
template <int Step, bool Far>
constexpr CubicPairs<Step, Far> kCubicPairs{};
template <int Step, bool Far>
KX_AVX512_INLINE __m512i cubicPairs() {
    return _mm512_load_si512(kCubicPairs<Step, Far>.c);
}

// A 16-bit value in every lane of the low half and another in every lane of the high half.
KX_AVX512_INLINE __m512i halves(int16_t low, int16_t high) {
    return _mm512_inserti64x4(_mm512_set1_epi16(low), _mm256_set1_epi16(high), 1);
}

KX_AVX512_INLINE __m512i bytePairs(int16_t a, int16_t b) {
    return _mm512_set1_epi16(int16_t(uint16_t(uint8_t(a)) | uint16_t(uint16_t(uint8_t(b)) << 8)));
}

template <int Step>
KX_AVX512 void uniformPlane(const UniformJob &job) {
    constexpr int kOne = 128;  // the blend weight's unit
    const bool useA = job.wb < kOne, useB = job.wb > 0;
    // A picture without weight is not read: its half repeats the other's rows, then is dropped.
    const uint8_t *pa = useA ? job.a : job.b, *pb = useB ? job.b : job.a;
    const ptrdiff_t sa = ptrdiff_t(useA ? job.sa : job.sb), sb = ptrdiff_t(useB ? job.sb : job.sa);
    const int16_t *wxa = useA ? job.wxa : job.wxb, *wya = useA ? job.wya : job.wyb;
    const int16_t *wxb = useB ? job.wxb : job.wxa, *wyb = useB ? job.wyb : job.wya;
    const __m512i nearWeights =
        _mm512_inserti64x4(bytePairs(wxa[0], wxa[1]), _mm512_castsi512_si256(bytePairs(wxb[0], wxb[1])), 1);
    const __m512i farWeights =
        _mm512_inserti64x4(bytePairs(wxa[2], wxa[3]), _mm512_castsi512_si256(bytePairs(wxb[2], wxb[3])), 1);
    const __m512i pickNear = cubicPairs<Step, false>(), pickFar = cubicPairs<Step, true>();
    const __m512i round = _mm512_set1_epi16(32);
    // Rows -1 .. rows + 1 filtered across, both pictures side by side.
    __m512i h[MotionWarp::kBlockHeight + 3];
    const int m = job.rows;
    for (int r = 0; r < m + 3; ++r) {
        const uint8_t *p = pa + (ptrdiff_t(r) - 1) * sa, *q = pb + (ptrdiff_t(r) - 1) * sb;
        _mm_prefetch(reinterpret_cast<const char *>(p + 64), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(q + 64), _MM_HINT_T0);
        __m512i row = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - Step)));
        row = _mm512_inserti32x4(row, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2 * Step)), 1);
        row = _mm512_inserti32x4(row, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q - Step)), 2);
        row = _mm512_inserti32x4(row, _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 2 * Step)), 3);
        const __m512i s = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(row, pickNear), nearWeights),
                                           _mm512_maddubs_epi16(_mm512_shuffle_epi8(row, pickFar), farWeights));
        h[r] = _mm512_srai_epi16(_mm512_add_epi16(s, round), 6);
    }
    const __m512i y0 = halves(wya[0], wyb[0]), y1 = halves(wya[1], wyb[1]), y2 = halves(wya[2], wyb[2]),
                  y3 = halves(wya[3], wyb[3]);
    const __m512i zero = _mm512_setzero_si512(), top = _mm512_set1_epi16(255);
    const __m256i weight = _mm256_set1_epi16(int16_t(job.wb)), half = _mm256_set1_epi16(kOne / 2);
    for (int r = 0; r < m; ++r) {
        __m512i v = _mm512_add_epi16(_mm512_mullo_epi16(h[r], y0), _mm512_mullo_epi16(h[r + 1], y1));
        v = _mm512_add_epi16(v, _mm512_mullo_epi16(h[r + 2], y2));
        v = _mm512_add_epi16(v, _mm512_mullo_epi16(h[r + 3], y3));
        v = _mm512_srai_epi16(_mm512_add_epi16(v, round), 6);
        v = _mm512_min_epi16(_mm512_max_epi16(v, zero), top);
        const __m256i va = _mm512_castsi512_si256(v), vb = _mm512_extracti64x4_epi64(v, 1);
        __m256i blended = useA ? va : vb;
        if (useA && useB) {
            // a + ((b - a) * wb + 64) >> 7, within 16 bits as in the AVX2 kernel.
            const __m256i d = _mm256_mullo_epi16(_mm256_sub_epi16(vb, va), weight);
            blended = _mm256_add_epi16(va, _mm256_srai_epi16(_mm256_add_epi16(d, half), 7));
        }
        const __m128i bytes = _mm256_cvtepi16_epi8(blended);  // every value lies in 0..255
        uint8_t *o = job.out + size_t(r) * job.so;
        if (job.bytes == 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), bytes);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i *>(o), bytes);
    }
}


// --- Blocks 16 bytes wide sampled per pixel ---------------------------------------------------
// The AVX2 kernel's wholeBlock with 16 lanes: a luma row's 16 samples at once, or two chroma
// rows of 8. The same float operations in the same order on each lane, the same fixed-point
// taps, so the same bytes.

// Two 8-float halves in one vector (AVX-512 F alone has no 8-float insert).
KX_AVX512_INLINE __m512 joined(__m256 low, __m256 high) {
    return _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(low)), _mm256_castps_pd(high), 1));
}

KX_AVX512_INLINE __m512 lerp(__m512 a0, __m512 a1, __m512 f) {
    return _mm512_add_ps(a0, _mm512_mul_ps(f, _mm512_sub_ps(a1, a0)));
}

KX_AVX512_INLINE __m512i fixed8(__m512 v256) {
    return _mm512_cvttps_epi32(_mm512_add_ps(v256, _mm512_set1_ps(0.5f)));
}

struct Taps16 {
    __m512i offA, wxA, fyA, offB, wxB, fyB, ww;
};

template <int Step>
KX_AVX512_INLINE void insideTaps(__m512 x256, __m512 y256, int stride, __m512i &offset, __m512i &wx, __m512i &fy) {
    const __m512i X = fixed8(x256), Y = fixed8(y256), low = _mm512_set1_epi32(255);
    const __m512i ix = _mm512_srli_epi32(X, 8), iy = _mm512_srli_epi32(Y, 8);
    const __m512i fx = _mm512_and_si512(X, low);
    const __m512i column = Step == 2 ? _mm512_add_epi32(ix, ix) : ix;
    offset = _mm512_add_epi32(_mm512_madd_epi16(iy, _mm512_set1_epi32(stride)), column);
    wx = _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(256), fx), _mm512_slli_epi32(fx, 16));
    fy = _mm512_and_si512(Y, low);
}

template <int Step>
struct Pairs16 {
    __m512i top[Step], bottom[Step];
};

// The pairs inside the plane: where each 128-bit quarter's four lanes fall within 13 bytes
// from two before its first lane's, one 16-byte load per quarter and row and a byte shuffle
// per pair serve them; otherwise the processor's gathers.
template <int Step>
KX_AVX512_INLINE Pairs16<Step> insidePairs(const uint8_t *plane, __m512i offset, int stride) {
    const __m512i base = _mm512_sub_epi32(_mm512_shuffle_epi32(offset, _MM_PERM_AAAA), _mm512_set1_epi32(2));
    const __m512i r = _mm512_sub_epi32(offset, base);
    if (_mm512_cmpgt_epu32_mask(r, _mm512_set1_epi32(12)) == 0) {
        const __m512i spreadByte = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0);
        const __m512i at = _mm512_shuffle_epi8(r, spreadByte);
        alignas(64) int32_t b[16];
        _mm512_store_si512(b, base);
        auto rows = [&](ptrdiff_t down) KX_AVX512 {
            __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[0] + down)));
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[4] + down)), 1);
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[8] + down)), 2);
            return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[12] + down)), 3);
        };
        const __m512i top = rows(0), bottom = rows(stride);
        Pairs16<Step> p;
        for (int k = 0; k < Step; ++k) {
            const __m512i pick =
                _mm512_add_epi8(at, _mm512_set1_epi32(int(0x80008000u | uint32_t(k) | uint32_t(k + Step) << 16)));
            p.top[k] = _mm512_shuffle_epi8(top, pick);
            p.bottom[k] = _mm512_shuffle_epi8(bottom, pick);
        }
        return p;
    }
    const __m512i top = _mm512_i32gather_epi32(offset, plane, 1);
    const __m512i bottom = _mm512_i32gather_epi32(_mm512_add_epi32(offset, _mm512_set1_epi32(stride)), plane, 1);
    Pairs16<Step> p;
    for (int k = 0; k < Step; ++k) {
        const __m512i pick = _mm512_set1_epi32(int(0x80008000u | uint32_t(k) | uint32_t(k + Step) << 16));
        const __m512i lane = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0);
        p.top[k] = _mm512_shuffle_epi8(top, _mm512_add_epi8(pick, lane));
        p.bottom[k] = _mm512_shuffle_epi8(bottom, _mm512_add_epi8(pick, lane));
    }
    return p;
}

KX_AVX512_INLINE __m512i filterPairs(__m512i topPair, __m512i bottomPair, __m512i wx, __m512i fy) {
    const __m512i top = _mm512_madd_epi16(topPair, wx), bottom = _mm512_madd_epi16(bottomPair, wx);
    const __m512i sum =
        _mm512_add_epi32(_mm512_slli_epi32(top, 8), _mm512_mullo_epi32(_mm512_sub_epi32(bottom, top), fy));
    return _mm512_srli_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(32768)), 16);
}

KX_AVX512_INLINE __m512i blend16(__m512i va, __m512i vb, __m512i ww) {
    const __m512i sum = _mm512_madd_epi16(_mm512_or_si512(va, _mm512_slli_epi32(vb, 16)), ww);
    return _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(128)), 8);
}

// --- The same for blocks with positions near or past the pictures' edges --------------------
// As the AVX2 kernel's locate8, offPicture and gather8 have it: each position clamped to its
// plane, the last column and row read as the one before with a full fraction, a picture whose
// position is off it left out of the blend.

template <int Step>
KX_AVX512_INLINE void locate16(__m512 x, __m512 y, int w, int h, int stride, __m512i &offset, __m512i &wx,
                               __m512i &fyOut) {
    const __m512 zero = _mm512_setzero_ps(), k256 = _mm512_set1_ps(256.f), half = _mm512_set1_ps(0.5f);
    const __m512i full = _mm512_set1_epi32(256), one = _mm512_set1_epi32(1);
    x = _mm512_min_ps(_mm512_max_ps(x, zero), _mm512_set1_ps(float(w - 1)));
    y = _mm512_min_ps(_mm512_max_ps(y, zero), _mm512_set1_ps(float(h - 1)));
    __m512i ix = _mm512_cvttps_epi32(x), iy = _mm512_cvttps_epi32(y);
    auto fraction = [&](__m512 v, __m512i whole) KX_AVX512 {
        const __m512 part = _mm512_sub_ps(v, _mm512_cvtepi32_ps(whole));
        return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(part, k256), half));
    };
    __m512i fx = fraction(x, ix), fy = fraction(y, iy);
    const __mmask16 lastX = _mm512_cmpeq_epi32_mask(ix, _mm512_set1_epi32(w - 1));
    const __mmask16 lastY = _mm512_cmpeq_epi32_mask(iy, _mm512_set1_epi32(h - 1));
    ix = _mm512_mask_sub_epi32(ix, lastX, ix, one);
    iy = _mm512_mask_sub_epi32(iy, lastY, iy, one);
    fx = _mm512_mask_or_epi32(fx, lastX, fx, full);
    fy = _mm512_mask_or_epi32(fy, lastY, fy, full);
    const __m512i column = Step == 2 ? _mm512_add_epi32(ix, ix) : ix;
    offset = _mm512_add_epi32(_mm512_madd_epi16(iy, _mm512_set1_epi32(stride)), column);
    wx = _mm512_or_si512(_mm512_sub_epi32(full, fx), _mm512_slli_epi32(fx, 16));
    fyOut = fy;
}

KX_AVX512_INLINE __mmask16 offPicture(__m512 x, __m512 y, __m512 highX, __m512 highY) {
    const __m512 low = _mm512_set1_ps(-0.5f);
    return _mm512_cmp_ps_mask(x, low, _CMP_LT_OQ) | _mm512_cmp_ps_mask(x, highX, _CMP_GT_OQ) |
           _mm512_cmp_ps_mask(y, low, _CMP_LT_OQ) | _mm512_cmp_ps_mask(y, highY, _CMP_GT_OQ);
}

// Each lane's 16-bit pairs from the four bytes at its offset and at the offset a row below,
// the lower read stopping at the plane's last 4-byte start (lastStart): where each quarter's
// lanes lie within 16 bytes of one row, by 16-byte loads and byte shuffles, else by gathers.
template <int Step>
KX_AVX512_INLINE Pairs16<Step> edgePairs(const uint8_t *plane, __m512i offset, int stride, int lastStart) {
    __m512i low = _mm512_min_epi32(offset, _mm512_shuffle_epi32(offset, _MM_PERM_BADC));
    low = _mm512_min_epi32(low, _mm512_shuffle_epi32(low, _MM_PERM_CDAB));
    __m512i high = _mm512_max_epi32(offset, _mm512_shuffle_epi32(offset, _MM_PERM_BADC));
    high = _mm512_max_epi32(high, _mm512_shuffle_epi32(high, _MM_PERM_CDAB));
    alignas(64) int32_t b[16];
    _mm512_store_si512(b, low);
    const int most = std::max(std::max(b[0], b[4]), std::max(b[8], b[12]));
    __m512i top, bottom;
    if (_mm512_cmpgt_epi32_mask(_mm512_sub_epi32(high, low), _mm512_set1_epi32(12)) == 0 &&
        most + stride + 12 <= lastStart) {
        const __m512i spreadByte = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0);
        const __m512i pick = _mm512_add_epi8(_mm512_shuffle_epi8(_mm512_sub_epi32(offset, low), spreadByte),
                                             _mm512_set1_epi32(0x03020100));
        auto rows = [&](ptrdiff_t down) KX_AVX512 {
            __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[0] + down)));
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[4] + down)), 1);
            v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[8] + down)), 2);
            return _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + b[12] + down)), 3);
        };
        top = _mm512_shuffle_epi8(rows(0), pick);
        bottom = _mm512_shuffle_epi8(rows(stride), pick);
    } else {
        const __m512i down = _mm512_add_epi32(offset, _mm512_set1_epi32(stride));
        const __m512i safe = _mm512_min_epi32(down, _mm512_set1_epi32(lastStart));
        top = _mm512_i32gather_epi32(offset, plane, 1);
        bottom = _mm512_srlv_epi32(_mm512_i32gather_epi32(safe, plane, 1),
                                   _mm512_slli_epi32(_mm512_sub_epi32(down, safe), 3));
    }
    Pairs16<Step> p;
    for (int k = 0; k < Step; ++k) {
        const __m512i pick = _mm512_add_epi8(_mm512_set1_epi32(int(0x80008000u | uint32_t(k) | uint32_t(k + Step) << 16)),
                                             _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0));
        p.top[k] = _mm512_shuffle_epi8(top, pick);
        p.bottom[k] = _mm512_shuffle_epi8(bottom, pick);
    }
    return p;
}

// Step 1: lane l is column l of one row. Step 2: lanes 0-7 are the 8 columns of row r, lanes
// 8-15 those of row r + 1, whose field entries sit 8 further on in a two-row table.
// Inside: every position well inside both planes (the AVX2 kernel's blockInside), positions
// then in 1/256 of a sample; otherwise each clamped and checked as above.
template <int Step, bool Inside>
KX_AVX512 void wholeBlock16(const PlaneJob &job, int jlo, int span, bool plain) {
    constexpr int kRowsPerVector = Step == 1 ? 1 : 2;
    const int px0 = job.px0, py0 = job.py0, rows = job.py1 - job.py0;
    const int vectors = (rows + kRowsPerVector - 1) / kRowsPerVector;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(span), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const float *data[5];
    size_t step[5];
    __m256 unit[5];
    for (int c = 0; c < 5; ++c) {
        const cv::Mat &m = *job.channels[c];
        data[c] = m.ptr<float>(0) + jlo;
        step[c] = m.step[0] / sizeof(float);
        // Inside, positions and weights in 1/256 of a sample, the factor carried by the units.
        unit[c] = _mm256_set1_ps((c < 4 ? job.scale : 1.f) * (Inside ? 256.f : 1.f));
    }
    __m512i j0, j1;
    __m512 fx, xf;
    {
        const __m512i base = _mm512_set1_epi32(jlo);
        if constexpr (Step == 1) {
            j0 = _mm512_sub_epi32(_mm512_loadu_si512(job.colIndex + px0), base);
            j1 = _mm512_sub_epi32(_mm512_loadu_si512(job.colNext + px0), base);
            fx = _mm512_loadu_ps(job.colFrac + px0);
            xf = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(px0), lanes));
        } else {
            const __m512i eight = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8);
            const __m512i twice = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
            auto both = [](__m256i v) KX_AVX512 { return _mm512_inserti64x4(_mm512_castsi256_si512(v), v, 1); };
            j0 = _mm512_add_epi32(
                _mm512_sub_epi32(both(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.colIndex + px0))), base),
                eight);
            j1 = _mm512_add_epi32(
                _mm512_sub_epi32(both(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.colNext + px0))), base),
                eight);
            const __m256 f8 = _mm256_loadu_ps(job.colFrac + px0);
            fx = joined(f8, f8);
            xf = _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_set1_epi32(px0), twice));
        }
        if constexpr (Inside)
            xf = _mm512_mul_ps(xf, _mm512_set1_ps(256.f));
    }
    const __m512 one = _mm512_set1_ps(Inside ? 256.f : 1.f);
    const __m512 highX = _mm512_set1_ps(float(job.w) - 0.5f), highY = _mm512_set1_ps(float(job.h) - 0.5f);
    const int lastA = (job.h - 1) * job.sa + job.w * Step - 4, lastB = (job.h - 1) * job.sb + job.w * Step - 4;
    // The channel between two flow rows at row y, in the plane's unit, as the AVX2 kernel has it.
    auto tableRow = [&](int c, int y) KX_AVX512 {
        const __m256 fy = _mm256_set1_ps(job.rowFrac[y]);
        const float *p0 = data[c] + size_t(job.rowIndex[y]) * step[c];
        const float *p1 = data[c] + size_t(job.rowNext[y]) * step[c];
        const __m256 a0 = plain ? _mm256_loadu_ps(p0) : _mm256_maskload_ps(p0, mask);
        const __m256 a1 = plain ? _mm256_loadu_ps(p1) : _mm256_maskload_ps(p1, mask);
        return _mm256_mul_ps(unit[c], _mm256_add_ps(a0, _mm256_mul_ps(fy, _mm256_sub_ps(a1, a0))));
    };
    Taps16 taps[MotionWarp::kBlockHeight];
    for (int v = 0; v < vectors; ++v) {
        const int y = py0 + v * kRowsPerVector;
        const int z = std::min(y + 1, job.py1 - 1);  // the second row (Step 2); the last row again past the end
        __m512 f[5];
        for (int c = 0; c < 5; ++c) {
            const __m256 t0 = tableRow(c, y);
            const __m512 table = Step == 1 ? _mm512_castps256_ps512(t0)
                                           : joined(t0, tableRow(c, z));
            f[c] = lerp(_mm512_permutexvar_ps(j0, table), _mm512_permutexvar_ps(j1, table), fx);
        }
        const float yv = Inside ? float(y) * 256.f : float(y), zv = Inside ? float(z) * 256.f : float(z);
        const __m512 yf = Step == 1 ? _mm512_set1_ps(yv)
                                    : joined(_mm256_set1_ps(yv), _mm256_set1_ps(zv));
        Taps16 &t = taps[v];
        const __m512 xa = _mm512_add_ps(xf, f[0]), ya = _mm512_add_ps(yf, f[1]);
        const __m512 xb = _mm512_add_ps(xf, f[2]), yb = _mm512_add_ps(yf, f[3]);
        const __m512 w1 = _mm512_min_ps(_mm512_max_ps(f[4], _mm512_setzero_ps()), one);
        __m512i wb = fixed8(Inside ? w1 : _mm512_mul_ps(w1, _mm512_set1_ps(256.f)));
        if constexpr (Inside) {
            insideTaps<Step>(xa, ya, job.sa, t.offA, t.wxA, t.fyA);
            insideTaps<Step>(xb, yb, job.sb, t.offB, t.wxB, t.fyB);
        } else {
            // A source position off its picture has nothing to give: use the other one.
            const __mmask16 offA = offPicture(xa, ya, highX, highY), offB = offPicture(xb, yb, highX, highY);
            wb = _mm512_mask_mov_epi32(wb, offA ^ offB, _mm512_maskz_mov_epi32(offA, _mm512_set1_epi32(256)));
            locate16<Step>(xa, ya, job.w, job.h, job.sa, t.offA, t.wxA, t.fyA);
            locate16<Step>(xb, yb, job.w, job.h, job.sb, t.offB, t.wxB, t.fyB);
        }
        t.ww = _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(256), wb), _mm512_slli_epi32(wb, 16));
    }
    for (int v = 0; v < vectors; ++v) {
        const Taps16 &t = taps[v];
        const Pairs16<Step> pa = Inside ? insidePairs<Step>(job.pa, t.offA, job.sa)
                                        : edgePairs<Step>(job.pa, t.offA, job.sa, lastA);
        const Pairs16<Step> pb = Inside ? insidePairs<Step>(job.pb, t.offB, job.sb)
                                        : edgePairs<Step>(job.pb, t.offB, job.sb, lastB);
        __m512i value[Step];
        for (int k = 0; k < Step; ++k)
            value[k] = blend16(filterPairs(pa.top[k], pa.bottom[k], t.wxA, t.fyA),
                               filterPairs(pb.top[k], pb.bottom[k], t.wxB, t.fyB), t.ww);
        const int y = py0 + v * kRowsPerVector;
        uint8_t *o = job.po + size_t(y) * size_t(job.so) + size_t(Step * px0);
        if constexpr (Step == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm512_cvtepi32_epi8(value[0]));
        } else {
            // Cb | Cr << 8 per sample: 16 bytes of row y, then 16 of row y + 1.
            const __m256i bytes = _mm512_cvtepi32_epi16(_mm512_or_si512(value[0], _mm512_slli_epi32(value[1], 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(bytes));
            if (y + 1 < job.py1)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o + job.so), _mm256_extracti128_si256(bytes, 1));
        }
    }
}

}  // namespace

template <int Step>
void wholeBlockAvx512(const PlaneJob &job, int jlo, int span, bool plain, bool inside) {
    if (inside)
        wholeBlock16<Step, true>(job, jlo, span, plain);
    else
        wholeBlock16<Step, false>(job, jlo, span, plain);
}
template void wholeBlockAvx512<1>(const PlaneJob &, int, int, bool, bool);
template void wholeBlockAvx512<2>(const PlaneJob &, int, int, bool, bool);

template <int Step>
bool uniformPlaneAvx512(const UniformJob &job) {
    uniformPlane<Step>(job);
    return true;
}
template bool uniformPlaneAvx512<1>(const UniformJob &);
template bool uniformPlaneAvx512<2>(const UniformJob &);

#else
template <int Step>
void wholeBlockAvx512(const PlaneJob &, int, int, bool, bool) {}
template void wholeBlockAvx512<1>(const PlaneJob &, int, int, bool, bool);
template void wholeBlockAvx512<2>(const PlaneJob &, int, int, bool, bool);
template <int Step>
bool uniformPlaneAvx512(const UniformJob &) {
    return false;
}
template bool uniformPlaneAvx512<1>(const UniformJob &);
template bool uniformPlaneAvx512<2>(const UniformJob &);
#endif

}  // namespace kx::motion_warp
