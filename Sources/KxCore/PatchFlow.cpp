#include "KxCore/PatchFlow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "KxCore/CpuFeatures.h"

namespace kx {

namespace {
// Bands of rows that the finest level's preparation and densification are cut into.
constexpr int kBands = 8;
}  // namespace

struct PatchFlow::Level {
    int w = 0, h = 0;
    int stride = 0;                   // floats per row of the padded planes
    cv::Mat gray[2];                  // CV_8U at this level (unused at level 0)
    std::vector<float> image[2];      // padded intensities of both pictures
    std::vector<float> gx[2], gy[2];  // their gradients, same layout
    int ws = 0, hs = 0;               // patch grid
    std::vector<int> px, py;          // patch left columns and top rows
    std::vector<float> su[2], sv[2];  // patch motions per direction (hs x ws)
    std::vector<float> u[2], v[2];    // dense motion per direction (h x w; the finest level writes the output)
    std::vector<float> accW[2], accU[2], accV[2];
    int stripes = 1;  // search stripes per direction
    int bands = 1;    // densification bands per direction

    size_t offset(int x, int y) const { return size_t(y + kBorder) * size_t(stride) + size_t(x + kBorder); }
    static constexpr int kBorder = 16;  // patches reach kPatch pixels past the picture's edges
};

namespace {

constexpr int kP = PatchFlow::kPatch;
constexpr float kArea = float(kP * kP);
constexpr int kPatchMedian = 3;
constexpr float kMinDeterminant = 1e-3f;
// Rows of patches per search stripe at the least: stripes search apart, so a motion found in
// one reaches its neighbours only through the coarser level.
constexpr int kMinStripeRows = 6;
constexpr int kMinBandRows = 24;
// Rest replaces the motion found so far when it costs less than this share of it.
constexpr float kRestPreference = 0.5f;

// The vectors never cross a function boundary that is not inlined, so the ABI note is moot.
#pragma clang diagnostic ignored "-Wpsabi"

#define KX_INLINE inline __attribute__((always_inline))

// Eight floats: one patch row. Compiled for AVX2 where the processor has it.
typedef float v8f __attribute__((vector_size(32)));
typedef int v8i __attribute__((vector_size(32)));

KX_INLINE v8f load8(const float *p) {
    v8f r;
    std::memcpy(&r, p, sizeof r);
    return r;
}
KX_INLINE void store8(float *p, v8f v) { std::memcpy(p, &v, sizeof v); }
KX_INLINE v8f splat8(float x) { return v8f{x, x, x, x, x, x, x, x}; }
KX_INLINE float sum8(v8f v) { return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7])); }

// NaN-safe: a NaN goes to the low end.
KX_INLINE float clampf(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

struct Sums {
    float d, dd, dx, dy;  // sum of the differences, of their squares, and of them times the gradients
};

// Where a patch at (x, y) moved by (u, v) reads in the other picture: its top-left sample
// and the bilinear weights. The position is kept within a patch of the picture.
struct Sample {
    const float *at;
    float ax, ay;
};
KX_INLINE Sample locate(const PatchFlow::Level &l, const float *image, int x, int y, float u, float v) {
    const float fx = clampf(float(x) + u, float(1 - kP), float(l.w - 1));
    const float fy = clampf(float(y) + v, float(1 - kP), float(l.h - 1));
    // Shifted to stay positive, so that truncation is the floor.
    const int ix = int(fx + float(kP)) - kP, iy = int(fy + float(kP)) - kP;
    return {image + l.offset(ix, iy), fx - float(ix), fy - float(iy)};
}

// The patch's differences to the other picture at a sample position.
KX_INLINE Sums evaluate(const float *tmpl, const float *gx, const float *gy, Sample s, int stride) {
    const v8f wa = splat8(1.f - s.ax), wb = splat8(s.ax), wy = splat8(s.ay);
    v8f sd{}, sdd{}, sx{}, sy{};
    const float *q = s.at;
    v8f top = load8(q) * wa + load8(q + 1) * wb;
    for (int k = 0; k < kP; ++k) {
        q += stride;
        const v8f bottom = load8(q) * wa + load8(q + 1) * wb;
        const v8f d = top + (bottom - top) * wy - load8(tmpl + k * stride);
        sd += d;
        sdd += d * d;
        sx += d * load8(gx + k * stride);
        sy += d * load8(gy + k * stride);
        top = bottom;
    }
    return {sum8(sd), sum8(sdd), sum8(sx), sum8(sy)};
}

KX_INLINE float cost(const Sums &s) { return s.dd - s.d * s.d * (1.f / kArea); }

// The patch's own gradient sums and the inverse of its mean-normalised structure tensor.
struct Template {
    const float *image, *gx, *gy;
    float sumX, sumY;
    float i11, i12, i22;
};
KX_INLINE Template makeTemplate(const PatchFlow::Level &l, int from, int x, int y) {
    const size_t o = l.offset(x, y);
    Template t{l.image[from].data() + o, l.gx[from].data() + o, l.gy[from].data() + o, 0, 0, 0, 0, 0};
    v8f sx{}, sy{}, sxx{}, syy{}, sxy{};
    for (int k = 0; k < kP; ++k) {
        const v8f gx = load8(t.gx + k * l.stride), gy = load8(t.gy + k * l.stride);
        sx += gx;
        sy += gy;
        sxx += gx * gx;
        syy += gy * gy;
        sxy += gx * gy;
    }
    t.sumX = sum8(sx);
    t.sumY = sum8(sy);
    const float hxx = sum8(sxx) - t.sumX * t.sumX / kArea;
    const float hyy = sum8(syy) - t.sumY * t.sumY / kArea;
    const float hxy = sum8(sxy) - t.sumX * t.sumY / kArea;
    float det = hxx * hyy - hxy * hxy;
    if (std::fabs(det) < kMinDeterminant)
        det = kMinDeterminant;
    t.i11 = hyy / det;
    t.i12 = -hxy / det;
    t.i22 = hxx / det;
    return t;
}

// Gauss-Newton steps from (u, v), whose sums are `at`, while the cost falls. A result more
// than a patch away from the start is not believed.
KX_INLINE void descend(const PatchFlow::Level &l, const float *target, const Template &t, int x, int y, float &u,
                       float &v, Sums at, int iterations) {
    const float u0 = u, v0 = v;
    float cu = u, cv = v, pu = u, pv = v;
    float previous = std::numeric_limits<float>::infinity();
    for (int k = 0; k < iterations; ++k) {
        if (k > 0)
            at = evaluate(t.image, t.gx, t.gy, locate(l, target, x, y, cu, cv), l.stride);
        const float c = cost(at);
        if (!(c < previous)) {
            cu = pu;
            cv = pv;
            break;
        }
        previous = c;
        pu = cu;
        pv = cv;
        const float gx = at.dx - at.d * t.sumX / kArea, gy = at.dy - at.d * t.sumY / kArea;
        cu -= t.i11 * gx + t.i12 * gy;
        cv -= t.i12 * gx + t.i22 * gy;
    }
    const float du = cu - u0, dv = cv - v0;
    if (du * du + dv * dv <= float(kP * kP)) {
        u = cu;
        v = cv;
    }
}

// Bilinear read of a dense field, clamped to its edges.
KX_INLINE float readField(const std::vector<float> &f, int w, int h, float x, float y) {
    x = clampf(x, 0.f, float(w - 1));
    y = clampf(y, 0.f, float(h - 1));
    const int ix = std::min(int(x), w - 2 < 0 ? 0 : w - 2), iy = std::min(int(y), h - 2 < 0 ? 0 : h - 2);
    const int ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
    const float ax = x - float(ix), ay = y - float(iy);
    const float *r0 = f.data() + size_t(iy) * size_t(w), *r1 = f.data() + size_t(iy1) * size_t(w);
    const float top = r0[ix] + ax * (r0[ix1] - r0[ix]), bottom = r1[ix] + ax * (r1[ix1] - r1[ix]);
    return top + ay * (bottom - top);
}

// One direction's patch search over patch rows [r0, r1) of a level: start from the coarser
// level's motion, then a pass down and right taking a better left or upper neighbour's motion,
// and a pass back taking a better right or lower one, each followed by descent.
KX_INLINE void searchImpl(PatchFlow::Level &l, const PatchFlow::Level *coarser, int direction, int r0, int r1,
                          int iterations) {
    const int from = direction, to = 1 - direction;
    const float *target = l.image[to].data();
    float *su = l.su[direction].data(), *sv = l.sv[direction].data();
    const int ws = l.ws;
    for (int is = r0; is < r1; ++is) {
        for (int js = 0; js < ws; ++js) {
            float u = 0.f, v = 0.f;
            if (coarser) {
                const float sx = float(coarser->w) / float(l.w), sy = float(coarser->h) / float(l.h);
                const float cx = (float(l.px[size_t(js)]) + 0.5f * kP) * sx - 0.5f;
                const float cy = (float(l.py[size_t(is)]) + 0.5f * kP) * sy - 0.5f;
                u = readField(coarser->u[direction], coarser->w, coarser->h, cx, cy) / sx;
                v = readField(coarser->v[direction], coarser->w, coarser->h, cx, cy) / sy;
            }
            su[is * ws + js] = u;
            sv[is * ws + js] = v;
        }
    }
    for (int pass = 0; pass < 2; ++pass) {
        const int steps = pass == 0 ? iterations : iterations / 2;
        const int dir = pass == 0 ? 1 : -1;
        for (int n = 0; n < (r1 - r0) * ws; ++n) {
            const int k = pass == 0 ? n : (r1 - r0) * ws - 1 - n;
            const int is = r0 + k / ws, js = k % ws;
            const int x = l.px[size_t(js)], y = l.py[size_t(is)];
            const Template t = makeTemplate(l, from, x, y);
            const int i = is * ws + js;
            float u = su[i], v = sv[i];
            Sums best = evaluate(t.image, t.gx, t.gy, locate(l, target, x, y, u, v), l.stride);
            float bestCost = cost(best);
            // The neighbours already visited in this pass.
            int candidates[2], count = 0;
            const int jn = js - dir, in = is - dir;
            if (jn >= 0 && jn < ws)
                candidates[count++] = i - dir;
            if (in >= r0 && in < r1)
                candidates[count++] = i - dir * ws;
            for (int c = 0; c < count; ++c) {
                const int j = candidates[c];
                const Sums s = evaluate(t.image, t.gx, t.gy, locate(l, target, x, y, su[j], sv[j]), l.stride);
                if (cost(s) < bestCost) {
                    bestCost = cost(s);
                    best = s;
                    u = su[j];
                    v = sv[j];
                }
            }
            // Rest is a candidate too, taken when it matches clearly better: a still
            // background that a neighbour's or the coarser level's motion spilled over (noise
            // in it makes that motion look almost as good) comes back to rest.
            if (pass == 0 && (u != 0.f || v != 0.f)) {
                const Sums s = evaluate(t.image, t.gx, t.gy, locate(l, target, x, y, 0.f, 0.f), l.stride);
                if (cost(s) < kRestPreference * bestCost) {
                    bestCost = cost(s);
                    best = s;
                    u = 0.f;
                    v = 0.f;
                }
            }
            descend(l, target, t, x, y, u, v, best, steps);
            su[i] = u;
            sv[i] = v;
        }
    }
}

// One direction's dense motion over rows [y0, y1) of a level: every patch covering a pixel
// votes with its motion, weighted by how well that motion explains the pixel.
KX_INLINE void densifyImpl(PatchFlow::Level &l, int direction, int y0, int y1, cv::Mat *out) {
    const int w = l.w;
    const float *source = l.image[direction].data(), *target = l.image[1 - direction].data();
    float *accW = l.accW[direction].data(), *accU = l.accU[direction].data(), *accV = l.accV[direction].data();
    std::fill(accW + size_t(y0) * size_t(w), accW + size_t(y1) * size_t(w), 0.f);
    std::fill(accU + size_t(y0) * size_t(w), accU + size_t(y1) * size_t(w), 0.f);
    std::fill(accV + size_t(y0) * size_t(w), accV + size_t(y1) * size_t(w), 0.f);
    const v8f one = splat8(1.f);
    const v8i absMask = v8i{} + 0x7fffffff;
    for (int is = 0; is < l.hs; ++is) {
        const int py = l.py[size_t(is)];
        if (py + kP <= y0 || py >= y1)
            continue;
        const int k0 = std::max(0, y0 - py), k1 = std::min(kP, y1 - py);
        for (int js = 0; js < l.ws; ++js) {
            const int px = l.px[size_t(js)];
            const float u = l.su[direction][size_t(is * l.ws + js)], v = l.sv[direction][size_t(is * l.ws + js)];
            const Sample s = locate(l, target, px, py, u, v);
            const v8f wa = splat8(1.f - s.ax), wb = splat8(s.ax), wy = splat8(s.ay);
            const v8f vu = splat8(u), vv = splat8(v);
            for (int k = k0; k < k1; ++k) {
                const float *q = s.at + k * l.stride;
                const v8f top = load8(q) * wa + load8(q + 1) * wb;
                const v8f bottom = load8(q + l.stride) * wa + load8(q + l.stride + 1) * wb;
                const v8f d = top + (bottom - top) * wy - load8(source + l.offset(px, py + k));
                const v8f ad = (v8f)((v8i)d & absMask);
                const v8i big = ad > one;
                const v8f den = (v8f)(((v8i)ad & big) | ((v8i)one & ~big));
                const v8f weight = one / den;
                const size_t o = size_t(py + k) * size_t(w) + size_t(px);
                store8(accW + o, load8(accW + o) + weight);
                store8(accU + o, load8(accU + o) + weight * vu);
                store8(accV + o, load8(accV + o) + weight * vv);
            }
        }
    }
    if (out) {
        for (int y = y0; y < y1; ++y) {
            float *f = out->ptr<float>(y);
            const size_t row = size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x) {
                const float r = 1.f / accW[row + size_t(x)];
                f[2 * x] = accU[row + size_t(x)] * r;
                f[2 * x + 1] = accV[row + size_t(x)] * r;
            }
        }
        return;
    }
    float *u = l.u[direction].data(), *v = l.v[direction].data();
    for (size_t o = size_t(y0) * size_t(w); o < size_t(y1) * size_t(w); ++o) {
        const float r = 1.f / accW[o];
        u[o] = accU[o] * r;
        v[o] = accV[o] * r;
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define KX_AVX2 __attribute__((target("avx2,fma")))
bool haveAvx2() { return cpuFeatures().avx2; }
KX_AVX2 void searchAvx2(PatchFlow::Level &l, const PatchFlow::Level *coarser, int direction, int r0, int r1,
                        int iterations) {
    searchImpl(l, coarser, direction, r0, r1, iterations);
}
KX_AVX2 void densifyAvx2(PatchFlow::Level &l, int direction, int y0, int y1, cv::Mat *out) {
    densifyImpl(l, direction, y0, y1, out);
}
#else
bool haveAvx2() { return false; }
void searchAvx2(PatchFlow::Level &, const PatchFlow::Level *, int, int, int, int) {}
void densifyAvx2(PatchFlow::Level &, int, int, int, cv::Mat *) {}
#endif

void search(PatchFlow::Level &l, const PatchFlow::Level *coarser, int direction, int r0, int r1, int iterations,
            bool wide) {
    if (wide && haveAvx2())
        searchAvx2(l, coarser, direction, r0, r1, iterations);
    else
        searchImpl(l, coarser, direction, r0, r1, iterations);
}

void densify(PatchFlow::Level &l, int direction, int y0, int y1, cv::Mat *out, bool wide) {
    if (wide && haveAvx2())
        densifyAvx2(l, direction, y0, y1, out);
    else
        densifyImpl(l, direction, y0, y1, out);
}

// Patch positions along one side: every `stride` pixels, the last one flush with the edge so
// that every pixel is covered.
std::vector<int> patchPositions(int side, int stride) {
    const int count = (side - kP + stride - 1) / stride + 1;
    std::vector<int> at(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        at[size_t(i)] = std::min(i * stride, side - kP);
    return at;
}

}  // namespace

PatchFlow::PatchFlow(int width, int height, Settings settings, ThreadPool *pool)
    : width_(width), height_(height), settings_(settings), pool_(pool) {
    if (width < kP || height < kP)
        throw std::invalid_argument("flow size below a patch");
    settings_.stride = std::clamp(settings_.stride, 1, kP);
    settings_.iterations = std::max(settings_.iterations, 0);
    // Work is cut the same way for any pool, so that every pool gives the same flow.
    const int stripes = std::max(1, settings_.stripes);
    const int bands = std::min(kBands, height);
    // Coarsest level: patches a quarter of its longer side, and at least one patch across.
    const double longSide = std::max(width, height), shortSide = std::min(width, height);
    const int coarsest = std::max(0, std::min(int(std::log2(longSide / (4.0 * kP)) + 0.5),
                                              int(std::log2(shortSide / kP))));
    int w = width, h = height;
    for (int k = 0; k <= coarsest && w >= kP && h >= kP; ++k) {
        auto l = std::make_unique<Level>();
        l->w = w;
        l->h = h;
        l->stride = (w + 2 * Level::kBorder + 7) / 8 * 8;
        const size_t padded = size_t(h + 2 * Level::kBorder) * size_t(l->stride), dense = size_t(w) * size_t(h);
        for (int p = 0; p < 2; ++p) {
            if (k > 0)
                l->gray[p].create(h, w, CV_8U);
            l->image[p].assign(padded, 0.f);
            l->gx[p].assign(padded, 0.f);
            l->gy[p].assign(padded, 0.f);
        }
        l->px = patchPositions(w, settings_.stride);
        l->py = patchPositions(h, settings_.stride);
        l->ws = int(l->px.size());
        l->hs = int(l->py.size());
        for (int d = 0; d < 2; ++d) {
            l->su[d].assign(size_t(l->ws) * size_t(l->hs), 0.f);
            l->sv[d].assign(size_t(l->ws) * size_t(l->hs), 0.f);
            for (auto *f : {&l->accW[d], &l->accU[d], &l->accV[d]})
                f->assign(dense, 0.f);
            if (k > 0) {
                l->u[d].assign(dense, 0.f);
                l->v[d].assign(dense, 0.f);
            }
        }
        l->stripes = std::clamp(l->hs / kMinStripeRows, 1, stripes);
        l->bands = std::clamp(h / kMinBandRows, 1, bands);
        levels_.push_back(std::move(l));
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
}

PatchFlow::~PatchFlow() = default;

// Rows [y0, y1) of one picture at one level: padded intensities (with the border rows above
// the first and below the last row) and Sobel gradients scaled to intensity per pixel, read
// from the 8-bit picture so that bands of rows need nothing of each other.
void PatchFlow::prepareRows(int level, int picture, const cv::Mat &g, int y0, int y1) {
    Level &l = *levels_[size_t(level)];
    float *image = l.image[picture].data(), *gx = l.gx[picture].data(), *gy = l.gy[picture].data();
    const int b = Level::kBorder, w = l.w;
    for (int y = y0; y < y1; ++y) {
        const uint8_t *in = g.ptr<uint8_t>(y);
        float *row = image + l.offset(0, y);
        for (int x = 0; x < w; ++x)
            row[x] = float(in[x]);
        std::fill(row - b, row, row[0]);
        std::fill(row + w, row + w + b, row[w - 1]);
        const uint8_t *up = g.ptr<uint8_t>(std::max(y - 1, 0)), *down = g.ptr<uint8_t>(std::min(y + 1, l.h - 1));
        float *ox = gx + l.offset(0, y), *oy = gy + l.offset(0, y);
        auto at = [&](int x) {
            const int left = std::max(x - 1, 0), right = std::min(x + 1, w - 1);
            ox[x] = 0.125f * (float(up[right] - up[left]) + 2.f * float(in[right] - in[left]) +
                              float(down[right] - down[left]));
            oy[x] = 0.125f * (float(down[left] - up[left]) + 2.f * float(down[x] - up[x]) +
                              float(down[right] - up[right]));
        };
        at(0);
        for (int x = 1; x < w - 1; ++x) {
            ox[x] = 0.125f * (float(up[x + 1] - up[x - 1]) + 2.f * float(in[x + 1] - in[x - 1]) +
                              float(down[x + 1] - down[x - 1]));
            oy[x] = 0.125f * (float(down[x - 1] - up[x - 1]) + 2.f * float(down[x] - up[x]) +
                              float(down[x + 1] - up[x + 1]));
        }
        if (w > 1)
            at(w - 1);
    }
    const size_t rowFloats = size_t(w + 2 * b);
    if (y0 == 0)
        for (int y = -b; y < 0; ++y)
            std::memcpy(image + l.offset(-b, y), image + l.offset(-b, 0), rowFloats * sizeof(float));
    if (y1 == l.h)
        for (int y = l.h; y < l.h + b; ++y)
            std::memcpy(image + l.offset(-b, y), image + l.offset(-b, l.h - 1), rowFloats * sizeof(float));
}

// The coarser levels of one picture, each reduced from the one before.
void PatchFlow::buildCoarse(int picture, const cv::Mat &gray) {
    for (size_t k = 1; k < levels_.size(); ++k) {
        Level &l = *levels_[k];
        cv::resize(k == 1 ? gray : levels_[k - 1]->gray[picture], l.gray[picture], l.gray[picture].size(), 0, 0,
                   cv::INTER_AREA);
        prepareRows(int(k), picture, l.gray[picture], 0, l.h);
    }
}

bool PatchFlow::compute(const cv::Mat &gray0, const cv::Mat &gray1, cv::Mat &flow01, cv::Mat &flow10) {
    const cv::Size size(width_, height_);
    if (gray0.size() != size || gray1.size() != size || gray0.type() != CV_8U || gray1.type() != CV_8U)
        return false;
    flow01.create(size, CV_32FC2);
    flow10.create(size, CV_32FC2);
    // Both pictures' finest level in bands, and each picture's coarser levels as one task.
    const int bands = levels_[0]->bands;
    parallelFor(pool_, cv::Range(0, 2 * bands + 2), [&](const cv::Range &r) {
        for (int task = r.start; task < r.end; ++task) {
            if (task >= 2 * bands) {
                const int p = task - 2 * bands;
                buildCoarse(p, p == 0 ? gray0 : gray1);
                continue;
            }
            const int p = task / bands, s = task % bands, h = levels_[0]->h;
            prepareRows(0, p, p == 0 ? gray0 : gray1, s * h / bands, (s + 1) * h / bands);
        }
    }, 2 * bands + 2);
    for (int k = int(levels_.size()) - 1; k >= 0; --k) {
        Level &l = *levels_[size_t(k)];
        const Level *coarser = k + 1 < int(levels_.size()) ? levels_[size_t(k) + 1].get() : nullptr;
        const int stripes = l.stripes;
        parallelFor(pool_, cv::Range(0, 2 * stripes), [&](const cv::Range &r) {
            for (int task = r.start; task < r.end; ++task) {
                const int d = task / stripes, s = task % stripes;
                search(l, coarser, d, s * l.hs / stripes, (s + 1) * l.hs / stripes, settings_.iterations,
                       settings_.wideVectors);
            }
        }, 2 * stripes);
        if (k == 0) {
            // The finest patch motions lose their outliers to a 3 x 3 median: one odd patch
            // would otherwise smear a wrong motion over its pixels.
            for (int d = 0; d < 2; ++d) {
                for (auto *f : {&l.su[d], &l.sv[d]}) {
                    cv::Mat grid(l.hs, l.ws, CV_32F, f->data());
                    cv::medianBlur(grid, medianScratch_, kPatchMedian);
                    medianScratch_.copyTo(grid);
                }
            }
        }
        const int bands = l.bands;
        parallelFor(pool_, cv::Range(0, 2 * bands), [&](const cv::Range &r) {
            for (int task = r.start; task < r.end; ++task) {
                const int d = task / bands, s = task % bands;
                cv::Mat *out = k == 0 ? (d == 0 ? &flow01 : &flow10) : nullptr;
                densify(l, d, s * l.h / bands, (s + 1) * l.h / bands, out, settings_.wideVectors);
            }
        }, 2 * bands);
    }
    return true;
}

}  // namespace kx
