#include "KxCore/MotionWarpAvx512.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "KxCore/MotionWarp.h"

namespace kx::motion_warp {

#if defined(__x86_64__) || defined(__i386__)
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

}  // namespace

template <int Step>
bool uniformPlaneAvx512(const UniformJob &job) {
    uniformPlane<Step>(job);
    return true;
}
template bool uniformPlaneAvx512<1>(const UniformJob &);
template bool uniformPlaneAvx512<2>(const UniformJob &);

#else
template <int Step>
bool uniformPlaneAvx512(const UniformJob &) {
    return false;
}
template bool uniformPlaneAvx512<1>(const UniformJob &);
template bool uniformPlaneAvx512<2>(const UniformJob &);
#endif

}  // namespace kx::motion_warp
