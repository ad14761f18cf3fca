// The per-pixel kernels; the uniform blocks' ones are in MotionWarpUniformAvx2.cpp.
#include "KxCore/MotionWarpAvx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "KxCore/MotionWarp.h"
#include "KxCore/MotionWarpAvx512.h"

namespace kx::motion_warp {

#if defined(__x86_64__) || defined(__i386__)
// The same arithmetic as the scalar loops, 8 samples at a time. No FMA on purpose: a fused
// multiply-add rounds differently and the output must not depend on the processor.
#define KX_AVX2 __attribute__((target("avx2")))
#define KX_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))

namespace {

// Entry idx (0..15) of a 16-entry table held in two vectors.
KX_AVX2_INLINE __m256 lookup16(__m256 lo, __m256 hi, __m256i idx) {
    const __m256 a = _mm256_permutevar8x32_ps(lo, idx), b = _mm256_permutevar8x32_ps(hi, idx);
    return _mm256_blendv_ps(a, b, _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28)));  // bit 3 selects
}

// One channel of the field, with the plane's unit applied to displacements.
struct Channel {
    const float *data;  // at the block's first flow column
    size_t step;        // floats per row
    float unit;
};

// row[c][j] of the scalar loop: the channel between flow rows r0 and r1, fy of the way.
KX_AVX2_INLINE __m256 fieldRow(const Channel &ch, int r0, int r1, __m256 fy, __m256i mask) {
    const __m256 p0 = _mm256_maskload_ps(ch.data + size_t(r0) * ch.step, mask);
    const __m256 p1 = _mm256_maskload_ps(ch.data + size_t(r1) * ch.step, mask);
    return _mm256_mul_ps(_mm256_set1_ps(ch.unit), _mm256_add_ps(p0, _mm256_mul_ps(fy, _mm256_sub_ps(p1, p0))));
}

// The same for two output rows at once, 4 flow columns each: row y in lanes 0-3, row z in 4-7.
KX_AVX2_INLINE __m256 fieldPair(const Channel &ch, int y0, int y1, int z0, int z1, __m256 fy, __m128i mask) {
    const __m256 p0 = _mm256_set_m128(_mm_maskload_ps(ch.data + size_t(z0) * ch.step, mask),
                                      _mm_maskload_ps(ch.data + size_t(y0) * ch.step, mask));
    const __m256 p1 = _mm256_set_m128(_mm_maskload_ps(ch.data + size_t(z1) * ch.step, mask),
                                      _mm_maskload_ps(ch.data + size_t(y1) * ch.step, mask));
    return _mm256_mul_ps(_mm256_set1_ps(ch.unit), _mm256_add_ps(p0, _mm256_mul_ps(fy, _mm256_sub_ps(p1, p0))));
}

KX_AVX2_INLINE __m256 lerp(__m256 a0, __m256 a1, __m256 f) {
    return _mm256_add_ps(a0, _mm256_mul_ps(f, _mm256_sub_ps(a1, a0)));
}

// The field at each lane's column: between table entries j0 and j1, fx of the way.
KX_AVX2_INLINE __m256 between(__m256 table, __m256i j0, __m256i j1, __m256 fx) {
    return lerp(_mm256_permutevar8x32_ps(table, j0), _mm256_permutevar8x32_ps(table, j1), fx);
}

struct Taps8 {
    __m256i offset, wx, fy;  // wx: (256 - fx, fx) as 16-bit pairs
};

// Where each lane's (x, y) is read from a plane, as locate() has it, except that the last
// column and row are read as the one before with a full fraction: the same bytes, and every
// 2 x 2 neighbourhood then lies inside the plane.
template <int Step>
KX_AVX2_INLINE Taps8 locate8(__m256 x, __m256 y, int w, int h, int stride) {
    const __m256 zero = _mm256_setzero_ps(), k256 = _mm256_set1_ps(256.f), half = _mm256_set1_ps(0.5f);
    const __m256i full = _mm256_set1_epi32(256);
    x = _mm256_min_ps(_mm256_max_ps(x, zero), _mm256_set1_ps(float(w - 1)));
    y = _mm256_min_ps(_mm256_max_ps(y, zero), _mm256_set1_ps(float(h - 1)));
    __m256i ix = _mm256_cvttps_epi32(x), iy = _mm256_cvttps_epi32(y);
    auto fraction = [&](__m256 v, __m256i whole) KX_AVX2 {
        const __m256 part = _mm256_sub_ps(v, _mm256_cvtepi32_ps(whole));
        return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(part, k256), half));
    };
    __m256i fx = fraction(x, ix), fy = fraction(y, iy);
    // On the last column x is exactly w - 1, so fx is 0 there.
    const __m256i lastX = _mm256_cmpeq_epi32(ix, _mm256_set1_epi32(w - 1));
    const __m256i lastY = _mm256_cmpeq_epi32(iy, _mm256_set1_epi32(h - 1));
    ix = _mm256_add_epi32(ix, lastX);
    iy = _mm256_add_epi32(iy, lastY);
    fx = _mm256_or_si256(fx, _mm256_and_si256(lastX, full));
    fy = _mm256_or_si256(fy, _mm256_and_si256(lastY, full));
    Taps8 t;
    const __m256i column = Step == 2 ? _mm256_add_epi32(ix, ix) : ix;
    // iy * stride in one 16-bit multiply-add: both are below 2^15 (perPixelPlane checks).
    t.offset = _mm256_add_epi32(_mm256_madd_epi16(iy, _mm256_set1_epi32(stride)), column);
    t.wx = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
    t.fy = fy;
    return t;
}

// Four bytes at each lane's top-left sample and four one row below. The lower read stops at
// the plane's last byte: a lane that would pass it reads earlier and shifts its bytes down.
struct Quads8 {
    __m256i top, bottom;
};
KX_AVX2_INLINE Quads8 gather8(const uint8_t *plane, const Taps8 &t, int stride, int lastStart) {
    // Where the four lanes of each half read within 16 bytes of one row (the usual case where
    // motion changes steadily, as in a zoom), two loads and a byte shuffle per row take the
    // place of the gathers: the same bytes.
    auto least = [](__m256i v) KX_AVX2 {
        v = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    };
    auto most = [](__m256i v) KX_AVX2 {
        v = _mm256_max_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm256_max_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    };
    const __m256i low = least(t.offset);
    const __m256i spread = _mm256_sub_epi32(most(t.offset), low);
    const int first = _mm256_extract_epi32(low, 0), second = _mm256_extract_epi32(low, 4);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(spread, _mm256_set1_epi32(12))) == 0 &&
        std::max(first, second) + stride + 12 <= lastStart) {
        // Each lane's bytes (r, r + 1, r + 2, r + 3) from its half's window, r its offset in it.
        const __m256i r = _mm256_sub_epi32(t.offset, low);
        const __m256i spreadByte =
            _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12,
                             12, 12, 12);
        const __m256i pick = _mm256_add_epi8(_mm256_shuffle_epi8(r, spreadByte), _mm256_set1_epi32(0x03020100));
        auto window = [&](int down) KX_AVX2 {
            return _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + first + down))),
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(plane + second + down)), 1);
        };
        return {_mm256_shuffle_epi8(window(0), pick), _mm256_shuffle_epi8(window(stride), pick)};
    }
    const int *base = reinterpret_cast<const int *>(plane);
    const __m256i down = _mm256_add_epi32(t.offset, _mm256_set1_epi32(stride));
    const __m256i safe = _mm256_min_epi32(down, _mm256_set1_epi32(lastStart));
    Quads8 q;
    q.top = _mm256_i32gather_epi32(base, t.offset, 1);
    const __m256i shift = _mm256_slli_epi32(_mm256_sub_epi32(down, safe), 3);
    q.bottom = _mm256_srlv_epi32(_mm256_i32gather_epi32(base, safe, 1), shift);
    return q;
}

// The bilinear tap of tap(): `pick` moves a lane's two horizontal neighbours into 16-bit pairs.
KX_AVX2_INLINE __m256i filter8(const Quads8 &q, const Taps8 &t, __m256i pick) {
    const __m256i top = _mm256_madd_epi16(_mm256_shuffle_epi8(q.top, pick), t.wx);
    const __m256i bottom = _mm256_madd_epi16(_mm256_shuffle_epi8(q.bottom, pick), t.wx);
    // top * (256 - g) + bottom * g, rearranged: one 32-bit product instead of two.
    const __m256i sum =
        _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), t.fy));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

// va + (((vb - va) * wb + 128) >> 8), computed as (va * (256 - wb) + vb * wb + 128) >> 8,
// which is the same number; ww holds (256 - wb, wb) as 16-bit pairs.
KX_AVX2_INLINE __m256i blend8(__m256i va, __m256i vb, __m256i ww) {
    const __m256i sum = _mm256_madd_epi16(_mm256_or_si256(va, _mm256_slli_epi32(vb, 16)), ww);
    return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
}

KX_AVX2_INLINE __m256i offPicture(__m256 x, __m256 y, __m256 highX, __m256 highY) {
    const __m256 low = _mm256_set1_ps(-0.5f);
    const __m256 outX = _mm256_or_ps(_mm256_cmp_ps(x, low, _CMP_LT_OQ), _mm256_cmp_ps(x, highX, _CMP_GT_OQ));
    const __m256 outY = _mm256_or_ps(_mm256_cmp_ps(y, low, _CMP_LT_OQ), _mm256_cmp_ps(y, highY, _CMP_GT_OQ));
    return _mm256_castps_si256(_mm256_or_ps(outX, outY));
}

// The two pictures' planes as the sampling reads them.
struct Sources {
    const uint8_t *pa, *pb;
    int sa, sb;          // bytes per row
    int lastA, lastB;    // the last offset a 4-byte read may start at
    int w, h;
    __m256 highX, highY;  // beyond these a position is off the picture
};

// The output bytes of 8 samples from their field values f (u0, v0, u1, v1, w1) and positions
// (xf, yf): Step 1 for luma, 2 for interleaved chroma. Each 128-bit half holds its 4 lanes'
// bytes at its front.
template <int Step>
KX_AVX2_INLINE __m256i sample8(const Sources &s, const __m256 f[5], __m256 xf, __m256 yf) {
    const __m256 xa = _mm256_add_ps(xf, f[0]), ya = _mm256_add_ps(yf, f[1]);
    const __m256 xb = _mm256_add_ps(xf, f[2]), yb = _mm256_add_ps(yf, f[3]);
    const __m256i offA = offPicture(xa, ya, s.highX, s.highY), offB = offPicture(xb, yb, s.highX, s.highY);
    const __m256 w1 = _mm256_min_ps(_mm256_max_ps(f[4], _mm256_setzero_ps()), _mm256_set1_ps(1.f));
    __m256i wb = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(w1, _mm256_set1_ps(256.f)), _mm256_set1_ps(0.5f)));
    // A source position off its picture has nothing to give: use the other one.
    wb = _mm256_blendv_epi8(wb, _mm256_and_si256(offA, _mm256_set1_epi32(256)), _mm256_xor_si256(offA, offB));
    const __m256i ww = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), wb), _mm256_slli_epi32(wb, 16));
    const Taps8 ta = locate8<Step>(xa, ya, s.w, s.h, s.sa), tb = locate8<Step>(xb, yb, s.w, s.h, s.sb);
    const Quads8 qa = gather8(s.pa, ta, s.sa, s.lastA), qb = gather8(s.pb, tb, s.sb, s.lastB);
    if constexpr (Step == 1) {
        // Horizontal neighbours are bytes 0 and 1; the result goes to byte 0 of each lane, and
        // then to the front of its half.
        const __m256i pick = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                                              -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
        const __m256i pack = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        return _mm256_shuffle_epi8(blend8(filter8(qa, ta, pick), filter8(qb, tb, pick), ww), pack);
    } else {
        // Cb neighbours are bytes 0 and 2, Cr 1 and 3; results go to bytes 0 and 1.
        const __m256i pickCb = _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1,
                                                4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
        const __m256i pickCr = _mm256_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1, 1, -1, 3, -1,
                                                5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
        const __m256i pack = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5,
                                              8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
        const __m256i cb = blend8(filter8(qa, ta, pickCb), filter8(qb, tb, pickCb), ww);
        const __m256i cr = blend8(filter8(qa, ta, pickCr), filter8(qb, tb, pickCr), ww);
        return _mm256_shuffle_epi8(_mm256_or_si256(cb, _mm256_slli_epi32(cr, 8)), pack);
    }
}

KX_AVX2_INLINE void storeBytes(uint8_t *dst, __m128i v, int bytes) {
    if (bytes == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
    } else if (bytes == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), v);
    } else {
        alignas(16) uint8_t tmp[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(tmp), v);
        std::memcpy(dst, tmp, size_t(bytes));
    }
}

// A row of up to 8 samples: both halves' bytes side by side.
template <int Step>
KX_AVX2_INLINE void storeRow(uint8_t *dst, __m256i packed, int count) {
    const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
    storeBytes(dst, Step == 1 ? _mm_unpacklo_epi32(lo, hi) : _mm_unpacklo_epi64(lo, hi), count * Step);
}

// A block 16 bytes wide (16 luma or 8 chroma samples) whose every source position, of both
// pictures, lies well inside its plane: no clamping, no off-picture weights and no edge
// reads are needed, so the positions go straight to 8-bit fixed point. In two passes, so that
// the long chain from field to bytes of one row does not hold up the next: first every row's
// taps, then the samples.
struct BlockTaps {
    __m256i offA, wxA, fyA, offB, wxB, fyB, ww;
};

// A position in 8-bit fixed point: round(v * 256) as the scalar locate() splits it, since
// v * 256 + 0.5 is exact in float for these magnitudes (whole part and fraction both
// follow, a fraction of 256 becoming the next whole sample with fraction 0: the same bytes).
// v256 is v * 256, which the field gives exactly when its units carry the factor.
KX_AVX2_INLINE __m256i fixed8(__m256 v256) {
    return _mm256_cvttps_epi32(_mm256_add_ps(v256, _mm256_set1_ps(0.5f)));
}

template <int Step>
KX_AVX2_INLINE void insideTaps(__m256 x256, __m256 y256, int stride, __m256i &offset, __m256i &wx, __m256i &fy) {
    const __m256i X = fixed8(x256), Y = fixed8(y256), low = _mm256_set1_epi32(255);
    const __m256i ix = _mm256_srli_epi32(X, 8), iy = _mm256_srli_epi32(Y, 8);
    const __m256i fx = _mm256_and_si256(X, low);
    const __m256i column = Step == 2 ? _mm256_add_epi32(ix, ix) : ix;
    offset = _mm256_add_epi32(_mm256_madd_epi16(iy, _mm256_set1_epi32(stride)), column);
    wx = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), fx), _mm256_slli_epi32(fx, 16));
    fy = _mm256_and_si256(Y, low);
}

// Each lane's horizontal neighbours as 16-bit pairs, in its row and the row below: for luma
// one pair, for chroma the Cb pair and the Cr pair. From 4-byte quads at each lane's offset:
template <int Step>
struct Pairs {
    __m256i top[Step], bottom[Step];
};
template <int Step>
KX_AVX2_INLINE Pairs<Step> pairsOf(const Quads8 &q) {
    Pairs<Step> p;
    if constexpr (Step == 1) {
        const __m256i pick = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                                              -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
        p.top[0] = _mm256_shuffle_epi8(q.top, pick), p.bottom[0] = _mm256_shuffle_epi8(q.bottom, pick);
    } else {
        const __m256i pickCb = _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1,
                                                4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
        const __m256i pickCr = _mm256_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1, 1, -1, 3, -1,
                                                5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
        p.top[0] = _mm256_shuffle_epi8(q.top, pickCb), p.bottom[0] = _mm256_shuffle_epi8(q.bottom, pickCb);
        p.top[1] = _mm256_shuffle_epi8(q.top, pickCr), p.bottom[1] = _mm256_shuffle_epi8(q.bottom, pickCr);
    }
    return p;
}

// The pairs inside the plane. Where each half's four lanes fall within 13 bytes from two
// before its first lane's, one 16-byte load per half and row and a byte shuffle per pair
// serve them; otherwise the processor's gathers.
template <int Step>
KX_AVX2_INLINE Pairs<Step> insidePairs(const uint8_t *plane, __m256i offset, int stride) {
    const __m256i base = _mm256_sub_epi32(_mm256_shuffle_epi32(offset, 0), _mm256_set1_epi32(2));
    const __m256i r = _mm256_sub_epi32(offset, base);
    const __m256i limit = _mm256_set1_epi32(12);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(r, limit), limit)) == -1) {
        const __m256i spreadByte =
            _mm256_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12, 0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12,
                             12, 12, 12);
        // Byte r + k into the low byte of the pair's first word, byte r + k + Step into the
        // second's; the high bytes get indices with the top bit set, which read as 0.
        const __m256i at = _mm256_shuffle_epi8(r, spreadByte);
        const uint8_t *first = plane + _mm256_cvtsi256_si32(base);
        const uint8_t *second = plane + _mm_cvtsi128_si32(_mm256_extracti128_si256(base, 1));
        const __m256i top = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(second),
                                                reinterpret_cast<const __m128i *>(first));
        const __m256i bottom = _mm256_loadu2_m128i(reinterpret_cast<const __m128i *>(second + stride),
                                                   reinterpret_cast<const __m128i *>(first + stride));
        Pairs<Step> p;
        for (int k = 0; k < Step; ++k) {
            const __m256i pick =
                _mm256_add_epi8(at, _mm256_set1_epi32(int(0x80008000u | uint32_t(k) | uint32_t(k + Step) << 16)));
            p.top[k] = _mm256_shuffle_epi8(top, pick);
            p.bottom[k] = _mm256_shuffle_epi8(bottom, pick);
        }
        return p;
    }
    const int *words = reinterpret_cast<const int *>(plane);
    return pairsOf<Step>({_mm256_i32gather_epi32(words, offset, 1),
                          _mm256_i32gather_epi32(words, _mm256_add_epi32(offset, _mm256_set1_epi32(stride)), 1)});
}

// filter8's bilinear tap from the pairs.
KX_AVX2_INLINE __m256i filterPairs(__m256i topPair, __m256i bottomPair, __m256i wx, __m256i fy) {
    const __m256i top = _mm256_madd_epi16(topPair, wx), bottom = _mm256_madd_epi16(bottomPair, wx);
    const __m256i sum =
        _mm256_add_epi32(_mm256_slli_epi32(top, 8), _mm256_mullo_epi32(_mm256_sub_epi32(bottom, top), fy));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
}

// `plain`: every row has 8 floats from the block's first flow column, so whole vectors are
// read (the columns past the block's only widen the extremes).
template <int Step>
KX_AVX2_INLINE bool blockInside(const PlaneJob &job, const Channel ch[5], int span, bool plain, int px0, int px1,
                                int py0, int py1) {
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(span), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256 inf = _mm256_set1_ps(INFINITY), negInf = _mm256_set1_ps(-INFINITY);
    __m256 loX = inf, hiX = negInf, loY = inf, hiY = negInf;  // u0 and u1; v0 and v1
    const int r0 = job.rowIndex[py0], r1 = job.rowNext[py1 - 1];
    for (int r = r0; r <= r1; ++r) {
        __m256 v[4];
        for (int c = 0; c < 4; ++c) {
            const float *p = ch[c].data + size_t(r) * ch[c].step;
            v[c] = plain ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, mask);
        }
        __m256 ulo = _mm256_min_ps(v[0], v[2]), uhi = _mm256_max_ps(v[0], v[2]);
        __m256 vlo = _mm256_min_ps(v[1], v[3]), vhi = _mm256_max_ps(v[1], v[3]);
        if (!plain) {
            // Masked-off lanes read 0: keep them out of the extremes.
            const __m256 m = _mm256_castsi256_ps(mask);
            ulo = _mm256_blendv_ps(inf, ulo, m), vlo = _mm256_blendv_ps(inf, vlo, m);
            uhi = _mm256_blendv_ps(negInf, uhi, m), vhi = _mm256_blendv_ps(negInf, vhi, m);
        }
        loX = _mm256_min_ps(loX, ulo), hiX = _mm256_max_ps(hiX, uhi);
        loY = _mm256_min_ps(loY, vlo), hiY = _mm256_max_ps(hiY, vhi);
    }
    auto least = [](__m256 a) KX_AVX2 {
        a = _mm256_min_ps(a, _mm256_permute2f128_ps(a, a, 1));
        a = _mm256_min_ps(a, _mm256_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm256_cvtss_f32(_mm256_min_ps(a, _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1))));
    };
    auto most = [](__m256 a) KX_AVX2 {
        a = _mm256_max_ps(a, _mm256_permute2f128_ps(a, a, 1));
        a = _mm256_max_ps(a, _mm256_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
        return _mm256_cvtss_f32(_mm256_max_ps(a, _mm256_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1))));
    };
    const float unit = ch[0].unit;
    const float left = float(px0) + least(loX) * unit, right = float(px1 - 1) + most(hiX) * unit;
    const float top = float(py0) + least(loY) * unit, bottom = float(py1 - 1) + most(hiY) * unit;
    return left >= 2.5f && right <= float(job.w - 3) - 0.5f && top >= 0.5f && bottom <= float(job.h - 3) - 0.5f;
}

// The whole-block passes. Inside: every position well inside (blockInside); otherwise each
// position is clamped and checked as sample8 does it.
template <int Step, bool Inside>
KX_AVX2 void wholeBlock(const PlaneJob &job, const Sources &src, const Channel ch[5], int jlo, int span, bool plain) {
    constexpr int kGroups = Step == 1 ? 2 : 1;  // 8 samples each
    constexpr int kMaxRows = MotionWarp::kBlockHeight;
    const int px0 = job.px0, py0 = job.py0, py1 = job.py1, rows = py1 - py0;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(span), lanes);
    __m256i j0[kGroups], j1[kGroups];
    __m256 fx[kGroups], xf[kGroups];
    for (int g = 0; g < kGroups; ++g) {
        const int x = px0 + 8 * g;
        const __m256i base = _mm256_set1_epi32(jlo);
        j0[g] = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.colIndex + x)), base);
        j1[g] = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(job.colNext + x)), base);
        fx[g] = _mm256_loadu_ps(job.colFrac + x);
        xf[g] = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lanes));
    }
    // Inside, positions and weights come in 1/256 of a sample: the units carry the factor
    // (exact, a power of two), which then needs no multiply per position.
    __m256 unit[5];
    for (int c = 0; c < 5; ++c)
        unit[c] = _mm256_set1_ps(Inside ? ch[c].unit * 256.f : ch[c].unit);
    if constexpr (Inside)
        for (int g = 0; g < kGroups; ++g)
            xf[g] = _mm256_mul_ps(xf[g], _mm256_set1_ps(256.f));
    const __m256 one = _mm256_set1_ps(Inside ? 256.f : 1.f);
    BlockTaps taps[kMaxRows][kGroups];
    for (int r = 0; r < rows; ++r) {
        const int y = py0 + r;
        const __m256 fy = _mm256_set1_ps(job.rowFrac[y]);
        __m256 table[5];
        for (int c = 0; c < 5; ++c) {
            const float *p0 = ch[c].data + size_t(job.rowIndex[y]) * ch[c].step;
            const float *p1 = ch[c].data + size_t(job.rowNext[y]) * ch[c].step;
            const __m256 a0 = plain ? _mm256_loadu_ps(p0) : _mm256_maskload_ps(p0, mask);
            const __m256 a1 = plain ? _mm256_loadu_ps(p1) : _mm256_maskload_ps(p1, mask);
            // As fieldRow: the channel between two flow rows, in the plane's unit.
            table[c] = _mm256_mul_ps(unit[c], lerp(a0, a1, fy));
        }
        const __m256 yf = _mm256_set1_ps(Inside ? float(y) * 256.f : float(y));
        for (int g = 0; g < kGroups; ++g) {
            __m256 f[5];
            for (int c = 0; c < 5; ++c)
                f[c] = between(table[c], j0[g], j1[g], fx[g]);
            BlockTaps &t = taps[r][g];
            const __m256 xa = _mm256_add_ps(xf[g], f[0]), ya = _mm256_add_ps(yf, f[1]);
            const __m256 xb = _mm256_add_ps(xf[g], f[2]), yb = _mm256_add_ps(yf, f[3]);
            const __m256 w1 = _mm256_min_ps(_mm256_max_ps(f[4], _mm256_setzero_ps()), one);
            __m256i wb = fixed8(Inside ? w1 : _mm256_mul_ps(w1, _mm256_set1_ps(256.f)));
            if constexpr (Inside) {
                insideTaps<Step>(xa, ya, job.sa, t.offA, t.wxA, t.fyA);
                insideTaps<Step>(xb, yb, job.sb, t.offB, t.wxB, t.fyB);
            } else {
                const __m256i offA = offPicture(xa, ya, src.highX, src.highY);
                const __m256i offB = offPicture(xb, yb, src.highX, src.highY);
                wb = _mm256_blendv_epi8(wb, _mm256_and_si256(offA, _mm256_set1_epi32(256)), _mm256_xor_si256(offA, offB));
                const Taps8 ta = locate8<Step>(xa, ya, src.w, src.h, src.sa), tb = locate8<Step>(xb, yb, src.w, src.h, src.sb);
                t.offA = ta.offset, t.wxA = ta.wx, t.fyA = ta.fy;
                t.offB = tb.offset, t.wxB = tb.wx, t.fyB = tb.fy;
            }
            t.ww = _mm256_or_si256(_mm256_sub_epi32(_mm256_set1_epi32(256), wb), _mm256_slli_epi32(wb, 16));
        }
    }
    for (int r = 0; r < rows; ++r) {
        uint8_t *o = job.po + size_t(py0 + r) * size_t(job.so) + size_t(Step * px0);
        __m256i packed[kGroups];
        for (int g = 0; g < kGroups; ++g) {
            const BlockTaps &t = taps[r][g];
            Pairs<Step> pa, pb;
            if constexpr (Inside) {
                pa = insidePairs<Step>(job.pa, t.offA, job.sa);
                pb = insidePairs<Step>(job.pb, t.offB, job.sb);
            } else {
                pa = pairsOf<Step>(gather8(src.pa, {t.offA, t.wxA, t.fyA}, src.sa, src.lastA));
                pb = pairsOf<Step>(gather8(src.pb, {t.offB, t.wxB, t.fyB}, src.sb, src.lastB));
            }
            __m256i value[Step];
            for (int k = 0; k < Step; ++k)
                value[k] = blend8(filterPairs(pa.top[k], pa.bottom[k], t.wxA, t.fyA),
                                  filterPairs(pb.top[k], pb.bottom[k], t.wxB, t.fyB), t.ww);
            if constexpr (Step == 1)
                packed[g] = value[0];  // byte 0 of each lane
            else
                packed[g] = _mm256_or_si256(value[0], _mm256_slli_epi32(value[1], 8));  // bytes 0 and 1
        }
        __m256i v;
        if constexpr (Step == 1) {
            // Lane bytes 0 of both groups: 16 values in 16-bit lanes, then bytes, in column order.
            v = _mm256_packus_epi32(packed[0], packed[1]);  // g0 lo4, g1 lo4, g0 hi4, g1 hi4
            v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));  // g0 lo, g0 hi, g1 lo, g1 hi
            v = _mm256_packus_epi16(v, v);
            v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
        } else {
            v = _mm256_packus_epi32(packed[0], packed[0]);  // 16-bit (Cb | Cr << 8) per sample
            v = _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm256_castsi256_si128(v));
    }
}

// The per-pixel loops for one plane of a block, 8 samples per vector: 8 columns of a row, or
// for blocks at most 4 samples wide, 4 columns of two rows. False (nothing written) for the
// planes it does not take: flow columns too far apart, planes too small for 4-byte reads or
// too large for 16-bit row arithmetic.
template <int Step>
KX_AVX2 bool perPixelPlane(const PlaneJob &job) {
    const int n = std::min(MotionWarp::kBlockWidth, job.px1 - job.px0);
    const int px0 = job.px0, py0 = job.py0, py1 = job.py1;
    if (n <= 0 || py1 <= py0)
        return true;
    const int jlo = job.colIndex[px0], span = job.colNext[px0 + n - 1] - jlo + 1;
    if (span > 16 || job.w < 2 || job.h < 2 || job.w * Step < 4 || job.h > 32767 || job.sa > 32767 ||
        job.sb > 32767)
        return false;
    const int32_t *rowIndex = job.rowIndex, *rowNext = job.rowNext;
    const float *rowFrac = job.rowFrac;
    uint8_t *const po = job.po;
    const size_t so = size_t(job.so);
    const Sources s{job.pa,
                    job.pb,
                    job.sa,
                    job.sb,
                    (job.h - 1) * job.sa + job.w * Step - 4,
                    (job.h - 1) * job.sb + job.w * Step - 4,
                    job.w,
                    job.h,
                    _mm256_set1_ps(float(job.w) - 0.5f),
                    _mm256_set1_ps(float(job.h) - 0.5f)};
    Channel ch[5];
    for (int c = 0; c < 5; ++c) {
        const cv::Mat &m = *job.channels[c];
        ch[c] = {m.ptr<float>(0) + jlo, m.step[0] / sizeof(float), c < 4 ? job.scale : 1.f};
    }
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // Lanes beyond the block's columns repeat its last column; their bytes are not stored.
    auto setup = [&](int first, int cols, int second, __m256i &j0, __m256i &j1, __m256 &fx, __m256 &xf) KX_AVX2 {
        alignas(32) int32_t a[8], b[8];
        alignas(32) float f[8], x[8];
        for (int l = 0; l < 8; ++l) {
            const int i = px0 + first + std::min(n - first - 1, l % cols);
            const int table = l >= cols ? second : 0;  // where the second row's entries start
            a[l] = job.colIndex[i] - jlo + table;
            b[l] = job.colNext[i] - jlo + table;
            f[l] = job.colFrac[i];
            x[l] = float(i);
        }
        j0 = _mm256_load_si256(reinterpret_cast<const __m256i *>(a));
        j1 = _mm256_load_si256(reinterpret_cast<const __m256i *>(b));
        fx = _mm256_load_ps(f);
        xf = _mm256_load_ps(x);
    };
    if (n * Step == 16 && span <= 8 && py1 - py0 <= MotionWarp::kBlockHeight) {
        bool plain = true;
        for (const cv::Mat *m : job.channels)
            plain = plain && jlo + 8 <= m->cols;
        const bool inside = blockInside<Step>(job, ch, span, plain, px0, job.px1, py0, py1);
        if (job.avx512)
            wholeBlockAvx512<Step>(job, jlo, span, plain, inside);
        else if (inside)
            wholeBlock<Step, true>(job, s, ch, jlo, span, plain);
        else
            wholeBlock<Step, false>(job, s, ch, jlo, span, plain);
        return true;
    }
    __m256 f[5];
    if (span <= 4 && n <= 8) {
        // The usual case: the field of two rows fits one vector per channel.
        const bool dual = n <= 4;
        __m256i j0, j1;
        __m256 fx, xf;
        setup(0, dual ? 4 : 8, 4, j0, j1, fx, xf);
        const __m256i four = _mm256_set1_epi32(4);
        const __m256i j0z = _mm256_add_epi32(j0, four), j1z = _mm256_add_epi32(j1, four);  // row z, 8 columns
        const __m128i mask = _mm_cmpgt_epi32(_mm_set1_epi32(span), _mm_setr_epi32(0, 1, 2, 3));
        for (int y = py0; y < py1; y += 2) {
            const int z = std::min(y + 1, py1 - 1);
            const float fy = rowFrac[y], fz = rowFrac[z];
            const __m256 fyz = _mm256_setr_ps(fy, fy, fy, fy, fz, fz, fz, fz);
            __m256 table[5];
            for (int c = 0; c < 5; ++c)
                table[c] = fieldPair(ch[c], rowIndex[y], rowNext[y], rowIndex[z], rowNext[z], fyz, mask);
            uint8_t *o = po + size_t(y) * so + size_t(Step * px0);
            if (dual) {
                for (int c = 0; c < 5; ++c)
                    f[c] = between(table[c], j0, j1, fx);
                const float yv = float(y), zv = float(z);
                const __m256i packed =
                    sample8<Step>(s, f, xf, _mm256_setr_ps(yv, yv, yv, yv, zv, zv, zv, zv));
                storeBytes(o, _mm256_castsi256_si128(packed), n * Step);
                if (y + 1 < py1)
                    storeBytes(o + so, _mm256_extracti128_si256(packed, 1), n * Step);
            } else {
                for (int c = 0; c < 5; ++c)
                    f[c] = between(table[c], j0, j1, fx);
                storeRow<Step>(o, sample8<Step>(s, f, xf, _mm256_set1_ps(float(y))), n);
                if (y + 1 < py1) {
                    for (int c = 0; c < 5; ++c)
                        f[c] = between(table[c], j0z, j1z, fx);
                    storeRow<Step>(o + so, sample8<Step>(s, f, xf, _mm256_set1_ps(float(y + 1))), n);
                }
            }
        }
        return true;
    }
    // Otherwise one row of 8 columns at a time from a table of up to 16 flow columns.
    const __m256i maskLo = _mm256_cmpgt_epi32(_mm256_set1_epi32(span), lanes);
    const __m256i maskHi = _mm256_cmpgt_epi32(_mm256_set1_epi32(span - 8), lanes);
    for (int c0 = 0; c0 < n; c0 += 8) {
        const int count = std::min(8, n - c0);
        __m256i j0, j1;
        __m256 fx, xf;
        setup(c0, 8, 0, j0, j1, fx, xf);
        for (int y = py0; y < py1; ++y) {
            const __m256 fy = _mm256_set1_ps(rowFrac[y]);
            for (int c = 0; c < 5; ++c) {
                const __m256 lo = fieldRow(ch[c], rowIndex[y], rowNext[y], fy, maskLo);
                Channel high = ch[c];
                high.data += 8;
                const __m256 hi = span > 8 ? fieldRow(high, rowIndex[y], rowNext[y], fy, maskHi) : lo;
                f[c] = lerp(lookup16(lo, hi, j0), lookup16(lo, hi, j1), fx);
            }
            storeRow<Step>(po + size_t(y) * so + size_t(Step * (px0 + c0)),
                           sample8<Step>(s, f, xf, _mm256_set1_ps(float(y))), count);
        }
    }
    return true;
}

}  // namespace

template <int Step>
bool perPixelPlaneAvx2(const PlaneJob &job) {
    return perPixelPlane<Step>(job);
}
template bool perPixelPlaneAvx2<1>(const PlaneJob &);
template bool perPixelPlaneAvx2<2>(const PlaneJob &);

#else
template <int Step>
bool perPixelPlaneAvx2(const PlaneJob &) {
    return false;
}
template bool perPixelPlaneAvx2<1>(const PlaneJob &);
template bool perPixelPlaneAvx2<2>(const PlaneJob &);
#endif

}  // namespace kx::motion_warp
