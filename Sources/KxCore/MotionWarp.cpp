// The motion warp's axes, its per-pixel path and the loop over blocks and phases; the blocks
// of uniform motion are in MotionWarpUniform.cpp.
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

// Phases a render call tests 8 blocks at a time (more go one block at a time).
constexpr size_t kMaxChunkPhases = 4;

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

MotionWarp::Axis MotionWarp::makeAxis(int count, float unit, float scale, int flowCount) {
    Axis a;
    a.index.resize(size_t(count));
    a.next.resize(size_t(count));
    a.frac.resize(size_t(count));
    for (int i = 0; i < count; ++i) {
        const float f = clampf((float(i) + 0.5f) * unit / scale - 0.5f, 0.f, float(flowCount - 1));
        const int j = std::min(int(f), flowCount - 1);
        a.index[size_t(i)] = j;
        a.next[size_t(i)] = std::min(j + 1, flowCount - 1);
        a.frac[size_t(i)] = f - float(j);
    }
    return a;
}

MotionWarp::MotionWarp(int width, int height, int flowWidth, int flowHeight, VectorLevel most)
    : width_(width),
      height_(height),
      flowWidth_(flowWidth),
      flowHeight_(flowHeight),
      level_(std::min(most, cpuFeatures().level())),
      chromaWidth_((width + 1) / 2),
      chromaHeight_((height + 1) / 2) {
    const float sx = float(width) / float(flowWidth), sy = float(height) / float(flowHeight);
    lumaCols_ = makeAxis(width_, 1.f, sx, flowWidth);
    lumaRows_ = makeAxis(height_, 1.f, sy, flowHeight);
    chromaCols_ = makeAxis(chromaWidth_, 2.f, sx, flowWidth);
    chromaRows_ = makeAxis(chromaHeight_, 2.f, sy, flowHeight);
    // The longest run of whole blocks whose first and last pixels fall between flow columns
    // 4 apart from block to block, next to each other, at fractions that repeat: where the
    // field has a quarter of the columns, all but the blocks at the picture's sides.
    constexpr int kChunk = 8, kReach = 36;  // blocks per chunk; floats the chunk test reads per row
    const Axis &c = lumaCols_;
    constexpr int half = kBlockWidth / 2;
    auto regular = [&](int block, int first) {
        const size_t x0 = size_t(block * kBlockWidth), x1 = x0 + kBlockWidth - 1;
        const size_t f0 = size_t(first * kBlockWidth), f1 = f0 + kBlockWidth - 1;
        if (int(x1) >= width_)
            return false;
        // The first and last pixels of the block and of its halves.
        const size_t at[4] = {x0, x0 + half - 1, x0 + half, x1}, from[4] = {f0, f0 + half - 1, f0 + half, f1};
        const int columns[4] = {0, 2, 2, 4};  // their left flow columns, from the block's first's
        for (int k = 0; k < 4; ++k)
            if (c.next[at[k]] != c.index[at[k]] + 1 || c.index[at[k]] != c.index[x0] + columns[k] ||
                c.frac[at[k]] != c.frac[from[k]])
                return false;
        return c.index[x0] == c.index[f0] + 4 * (block - first);
    };
    const int blocks = width_ / kBlockWidth;
    for (int first = 0; first < blocks; ++first) {
        int end = first;
        while (end < blocks && regular(end, first))
            ++end;
        // Every chunk's reads stay within the field's rows.
        int chunks = (end - first) / kChunk;
        while (chunks > 0 && c.index[size_t((first + kChunk * (chunks - 1)) * kBlockWidth)] + kReach > flowWidth)
            --chunks;
        if (chunks > chunks_) {
            chunkFirst_ = first;
            chunks_ = chunks;
            chunkFx_[0] = c.frac[size_t(first * kBlockWidth)];
            chunkFx_[1] = c.frac[size_t(first * kBlockWidth + half - 1)];
            chunkFx_[2] = c.frac[size_t(first * kBlockWidth + half)];
            chunkFx_[3] = c.frac[size_t(first * kBlockWidth + kBlockWidth - 1)];
        }
        first = std::max(first, end - 1);
    }
}

void MotionWarp::blockPerPixel(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field,
                               PixelBuffer &out, int x0, int x1, int y0, int y1) const {
    // One plane: positions [px0, px1) x [py0, py1) of a w x h plane whose samples are `scale`
    // luma pixels apart, `step` bytes between horizontal neighbours. Each row goes in three
    // loops: the field at every position, where each picture is sampled and with what weights
    // (both written for the vectoriser), then the samples themselves.
    auto plane = [&](int p, const Axis &cols, const Axis &rows, int px0, int px1, int py0, int py1, int w, int h,
                     float scale, int step) {
        if (level_ >= VectorLevel::Avx2) {
            const motion_warp::PlaneJob job{cols.index.data(),
                               cols.next.data(),
                               rows.index.data(),
                               rows.next.data(),
                               cols.frac.data(),
                               rows.frac.data(),
                               {&field.u0, &field.v0, &field.u1, &field.v1, &field.w1},
                               a.plane(p),
                               b.plane(p),
                               out.plane(p),
                               int(a.bytesPerRow(p)),
                               int(b.bytesPerRow(p)),
                               int(out.bytesPerRow(p)),
                               px0,
                               px1,
                               py0,
                               py1,
                               w,
                               h,
                               step,
                               scale,
                               level_ >= VectorLevel::Avx512};
            if (step == 1 ? motion_warp::perPixelPlaneAvx2<1>(job) : motion_warp::perPixelPlaneAvx2<2>(job))
                return;
        }
        constexpr int kMaxColumns = kBlockWidth + 2;
        const int n = std::min(kBlockWidth, px1 - px0);
        // Flow columns the positions fall between; a block spans a few.
        const int jlo = cols.index[size_t(px0)], jhi = cols.next[size_t(px0 + n - 1)];
        const int span = std::min(kMaxColumns, jhi - jlo + 1);
        int j0[kBlockWidth], j1[kBlockWidth];
        float fx[kBlockWidth];
        for (int i = 0; i < n; ++i) {
            j0[i] = std::min(span - 1, cols.index[size_t(px0 + i)] - jlo);
            j1[i] = std::min(span - 1, cols.next[size_t(px0 + i)] - jlo);
            fx[i] = cols.frac[size_t(px0 + i)];
        }
        float row[5][kMaxColumns];
        const cv::Mat *channels[5] = {&field.u0, &field.v0, &field.u1, &field.v1, &field.w1};
        const uint8_t *pa = a.plane(p), *pb = b.plane(p);
        const size_t sa = a.bytesPerRow(p), sb = b.bytesPerRow(p), so = out.bytesPerRow(p);
        const float maxX = float(w - 1), maxY = float(h - 1);
        const float highX = float(w) - 0.5f, highY = float(h) - 0.5f;
        struct Tap {
            int32_t offset[kBlockWidth], right[kBlockWidth], down[kBlockWidth], fx[kBlockWidth], fy[kBlockWidth];
        };
        Tap ta, tb;
        int32_t wb[kBlockWidth];
        // Where (x, y) is read from a plane of `stride` bytes: the top-left sample, the steps to
        // its right and lower neighbours (none at the last column or row) and 8-bit fractions.
        auto locate = [&](Tap &t, int i, float x, float y, size_t stride) {
            x = clampf(x, 0.f, maxX);
            y = clampf(y, 0.f, maxY);
            const int ix = int(x), iy = int(y);
            t.fx[i] = int((x - float(ix)) * 256.f + 0.5f);
            t.fy[i] = int((y - float(iy)) * 256.f + 0.5f);
            t.offset[i] = int32_t(size_t(iy) * stride) + ix * step;
            t.right[i] = ix + 1 < w ? step : 0;
            t.down[i] = iy + 1 < h ? int32_t(stride) : 0;
        };
        auto tap = [](const uint8_t *base, const Tap &t, int i) {
            const uint8_t *r0 = base + t.offset[i], *r1 = r0 + t.down[i];
            const int f = t.fx[i], g = t.fy[i], right = t.right[i];
            const int top = r0[0] * (256 - f) + r0[right] * f;
            const int bottom = r1[0] * (256 - f) + r1[right] * f;
            return (top * (256 - g) + bottom * g + 32768) >> 16;
        };
        for (int y = py0; y < py1; ++y) {
            const int r0 = rows.index[size_t(y)], r1 = rows.next[size_t(y)];
            const float fy = rows.frac[size_t(y)];
            for (int c = 0; c < 5; ++c) {
                const float *p0 = channels[c]->ptr<float>(r0) + jlo, *p1 = channels[c]->ptr<float>(r1) + jlo;
                const float k = c < 4 ? scale : 1.f;  // displacements in this plane's samples
                for (int j = 0; j < span; ++j)
                    row[c][j] = k * (p0[j] + fy * (p1[j] - p0[j]));
            }
            const float yf = float(y);
            for (int i = 0; i < n; ++i) {
                float f[5];
                for (int c = 0; c < 5; ++c)
                    f[c] = row[c][j0[i]] + fx[i] * (row[c][j1[i]] - row[c][j0[i]]);
                const float xf = float(px0 + i);
                const float xa = xf + f[0], ya = yf + f[1], xb = xf + f[2], yb = yf + f[3];
                // A source position off its picture has nothing to give: use the other one.
                const bool offA = xa < -0.5f || xa > highX || ya < -0.5f || ya > highY;
                const bool offB = xb < -0.5f || xb > highX || yb < -0.5f || yb > highY;
                int weight = int(clampf(f[4], 0.f, 1.f) * 256.f + 0.5f);
                if (offA != offB)
                    weight = offA ? 256 : 0;
                wb[i] = weight;
                locate(ta, i, xa, ya, sa);
                locate(tb, i, xb, yb, sb);
            }
            uint8_t *o = out.plane(p) + size_t(y) * so + size_t(step * px0);
            for (int i = 0; i < n; ++i) {
                for (int k = 0; k < step; ++k) {
                    const int va = wb[i] < 256 ? tap(pa + k, ta, i) : 0;
                    const int vb = wb[i] > 0 ? tap(pb + k, tb, i) : 0;
                    o[step * i + k] = uint8_t(va + (((vb - va) * wb[i] + 128) >> 8));
                }
            }
        }
    };
    plane(0, lumaCols_, lumaRows_, x0, x1, y0, y1, width_, height_, 1.f, 1);
    plane(1, chromaCols_, chromaRows_, x0 / 2, std::min(chromaWidth_, (x1 + 1) / 2), y0 / 2,
          std::min(chromaHeight_, (y1 + 1) / 2), chromaWidth_, chromaHeight_, 0.5f, 2);
}

void MotionWarp::render(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field, PixelBuffer &out,
                        int blockRowBegin, int blockRowEnd) const {
    const MotionField *fields[1] = {&field};
    PixelBuffer *outs[1] = {&out};
    render(a, b, fields, outs, blockRowBegin, blockRowEnd);
}

void MotionWarp::render(const PixelBuffer &a, const PixelBuffer &b, std::span<const MotionField *const> fields,
                        std::span<PixelBuffer *const> out, int blockRowBegin, int blockRowEnd) const {
    constexpr int half = kBlockWidth / 2;
    const size_t count = std::min(fields.size(), out.size());
    // Phases whose fields share one contrast picture (the usual case) share its maximum over
    // each block: -2 is not yet found, -1 none.
    auto shared = [&](size_t k) { return fields[k]->detail.data == fields[0]->detail.data; };
    // The flow rows a block row reads: five channels of every phase are more streams than the
    // processor's prefetcher follows, so the lines ahead are asked for here, every kPrefetchStep
    // pixels: the line that the blocks kPrefetchAhead on start in (their first pixel's right-hand
    // flow column; the left one still lies in the line before). Three lines ahead, since the
    // 8-block test reads two lines and a bit at once.
    constexpr int kPrefetchStep = 64;  // luma pixels: one cache line of every field row
    constexpr int kPrefetchAhead = 3 * kPrefetchStep;
    // The 8-block uniform test, where the columns allow it (chunks_) and the fields are as wide
    // as the constructor's flow size; each phase's answers for the chunk under way.
    constexpr int kChunk = 8;
    bool chunkFields = level_ >= VectorLevel::Avx2 && chunks_ > 0 && count <= kMaxChunkPhases;
    for (size_t k = 0; k < count && chunkFields; ++k)
        for (const cv::Mat *m : {&fields[k]->u0, &fields[k]->v0, &fields[k]->u1, &fields[k]->v1, &fields[k]->w1})
            chunkFields = chunkFields && m->cols == flowWidth_ && m->rows == flowHeight_ && m->type() == CV_32F;
    const int chunkEnd = chunkFirst_ + kChunk * chunks_;
    // Per phase: the blocks' answers and means, and their halves' once needed (halvesDone).
    unsigned chunkMask[kMaxChunkPhases] = {}, halvesMask[kMaxChunkPhases] = {};
    bool halvesDone[kMaxChunkPhases] = {};
    float chunkMeans[kMaxChunkPhases][kChunk][5], halvesMeans[kMaxChunkPhases][2 * kChunk][5];
    int chunkStart = -1;
    // One phase's test of the chunk from x0, of its blocks or their halves: the details (the
    // shared ones, found once per chunk, or the phase's own) set the tolerances.
    int sharedDetails[2][2 * kChunk];  // blocks, halves
    bool sharedHalves = false;
    auto uniformChunk = [&](const MotionField &field, bool ownDetail, int x0, int y0, int y1, bool halves,
                            float means[][5]) {
        const int parts = halves ? 2 : 1, width = kBlockWidth / parts;
        int own[2 * kChunk];
        if (ownDetail)
            for (int i = 0; i < kChunk * parts; ++i)
                own[i] = blockDetail(field.detail, x0 + i * width, x0 + (i + 1) * width, y0, y1);
        return testChunk(field, ownDetail ? own : sharedDetails[halves], x0, y0, y1, halves, means);
    };
    for (int br = blockRowBegin; br < blockRowEnd; ++br) {
        const int y0 = br * kBlockHeight, y1 = std::min(height_, y0 + kBlockHeight);
        const int flowTop = lumaRows_.index[size_t(y0)], flowBottom = lumaRows_.next[size_t(y1 - 1)];
        const bool chunkRows = chunkFields && y1 - y0 == kBlockHeight;
        chunkStart = -1;
        for (int x0 = 0; x0 < width_; x0 += kBlockWidth) {
            const int x1 = std::min(width_, x0 + kBlockWidth);
#if defined(__SSE2__)
            if (x0 % kPrefetchStep == 0) {
                const int j = lumaCols_.next[size_t(std::min(width_ - 1, x0 + kPrefetchAhead))];
                for (size_t k = 0; k < count; ++k)
                    for (const cv::Mat *m : {&fields[k]->u0, &fields[k]->v0, &fields[k]->u1, &fields[k]->v1,
                                             &fields[k]->w1})
                        for (int r = flowTop; r <= flowBottom; ++r)
                            _mm_prefetch(reinterpret_cast<const char *>(m->ptr<float>(r) + j), _MM_HINT_T0);
                // Likewise the output rows of every phase, about to be written.
                const int ahead = std::min(width_ - 1, x0 + kPrefetchStep);
                for (size_t k = 0; k < count; ++k) {
                    PixelBuffer &o = *out[k];
                    for (int y = y0; y < y1; ++y)
                        __builtin_prefetch(o.plane(0) + size_t(y) * o.bytesPerRow(0) + size_t(ahead), 1);
                    for (int y = y0 / 2; y < std::min(chromaHeight_, (y1 + 1) / 2); ++y)
                        __builtin_prefetch(o.plane(1) + size_t(y) * o.bytesPerRow(1) + size_t(ahead), 1);
                }
            }
#endif
            int details[3] = {-2, -2, -2};  // the block, its left and its right half
            auto detailOf = [&](size_t k, int part, int from, int to) {
                if (!shared(k))
                    return blockDetail(fields[k]->detail, from, to, y0, y1);
                if (details[part] == -2)
                    details[part] = blockDetail(fields[0]->detail, from, to, y0, y1);
                return details[part];
            };
            // At the start of a chunk, the whole-block test of its 8 blocks for every phase.
            const int block = x0 / kBlockWidth;
            if (chunkRows && block >= chunkFirst_ && block < chunkEnd && (block - chunkFirst_) % kChunk == 0) {
                chunkStart = block;
                for (int i = 0; i < kChunk; ++i) {
                    const int bx0 = x0 + i * kBlockWidth;
                    sharedDetails[0][i] = blockDetail(fields[0]->detail, bx0, bx0 + kBlockWidth, y0, y1);
                }
                sharedHalves = false;
                for (size_t k = 0; k < count; ++k) {
                    chunkMask[k] = uniformChunk(*fields[k], !shared(k), x0, y0, y1, false, chunkMeans[k]);
                    halvesDone[k] = false;
                }
            }
            const bool inChunk = chunkRows && block >= chunkStart && block < chunkStart + kChunk && chunkStart >= 0;
            // Every phase of the block in turn, while the rows around it are in cache.
            for (size_t k = 0; k < count; ++k) {
                const MotionField &field = *fields[k];
                PixelBuffer &to = *out[k];
                if (inChunk) {
                    const int i = block - chunkStart;
                    const float *m = chunkMeans[k][i];
                    if ((chunkMask[k] >> i & 1) && placeUniform(a, b, to, {m[0], m[1], m[2], m[3], m[4]}, x0, x1, y0, y1))
                        continue;
                } else if (tryUniform(a, b, field, to, x0, x1, y0, y1, detailOf(k, 0, x0, x1))) {
                    continue;
                }
                // Motion that changes steadily (zooms, turns) is uniform enough over half a block.
                // Halves that are not are sampled per pixel, both at once where both need it.
                bool perPixel[2] = {false, false};
                if (inChunk) {
                    // The halves of every block in the chunk at once, the first time one is needed.
                    const int chunkX0 = chunkStart * kBlockWidth;
                    if (!halvesDone[k]) {
                        if (!sharedHalves)
                            for (int i = 0; i < 2 * kChunk; ++i) {
                                const int h0 = chunkX0 + i * half;
                                sharedDetails[1][i] = blockDetail(fields[0]->detail, h0, h0 + half, y0, y1);
                            }
                        sharedHalves = true;
                        halvesMask[k] = uniformChunk(field, !shared(k), chunkX0, y0, y1, true, halvesMeans[k]);
                        halvesDone[k] = true;
                    }
                    for (int part = 0; part < 2; ++part) {
                        const int i = 2 * (block - chunkStart) + part, h0 = x0 + part * half;
                        const float *m = halvesMeans[k][i];
                        perPixel[part] = !((halvesMask[k] >> i & 1) &&
                                           placeUniform(a, b, to, {m[0], m[1], m[2], m[3], m[4]}, h0, h0 + half, y0, y1));
                    }
                } else {
                    for (int h0 = x0, part = 1; h0 < x1; h0 += half, ++part) {
                        const int h1 = std::min(x1, h0 + half);
                        perPixel[part - 1] = !tryUniform(a, b, field, to, h0, h1, y0, y1, detailOf(k, part, h0, h1));
                    }
                }
                if (perPixel[0] && perPixel[1]) {
                    blockPerPixel(a, b, field, to, x0, x1, y0, y1);
                } else {
                    for (int h0 = x0, part = 0; h0 < x1; h0 += half, ++part)
                        if (perPixel[part])
                            blockPerPixel(a, b, field, to, h0, std::min(x1, h0 + half), y0, y1);
                }
            }
        }
    }
}

}  // namespace kx
