#include "KxCore/FlowWarp.h"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

#include "KxCore/CpuFeatures.h"
#include "KxCore/FlowWarpKernels.h"
#include "KxCore/PixelUtil.h"

namespace kx {

namespace {

// Flow is estimated on a luma picture of about this many pixels (480 x 270 for 1080p).
constexpr double kFlowPixels = 480.0 * 270.0;
constexpr int kMinFlowSide = 16;
// Whole-number reductions up to this factor take the box-mean path (row sums fit 16 bits).
constexpr int kMaxBoxFactor = 16;

// Forward/backward check: |F01(p) + F10(p + F01(p))|^2 against this share of the motion's
// square plus a constant slack (flow pixels squared).
constexpr float kTrustRelative = 0.02f;
constexpr float kTrustSlack = 0.35f;
using flow_warp::kSplatFloor;
static_assert(flow_warp::kMaxPhases == FlowWarp::kMaxPhases);
// Share of the untrusted coverage in the visibility weight of a picture.
constexpr float kUntrustedVisibility = 0.1f;
// Below this splat weight a position has no motion from that picture.
constexpr float kMinSplatWeight = 0.004f;
constexpr int kMaxFillPasses = 64;
// A call whose motion is confirmed for less than this share of both pictures has no usable
// motion (a scene cut, a flash): the nearer picture is repeated.
constexpr float kCutTrust = 0.25f;
// Motion of a pixel whose motion is not confirmed (it leaves the picture, or is hidden in the
// other picture) is replaced by the trust-weighted mean of its neighbourhood: the motion of
// the surface around it, rather than whatever the search settled on.
constexpr float kUntrusted = 0.2f;
constexpr int kFillWindow = 15;  // flow pixels
constexpr float kMinFillWeight = 1e-3f;
// Displacements below this (full-size pixels) are treated as none, so a still picture stays
// bit-exact.
constexpr float kDeadZone = 1.0f / 64.0f;

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

FlowWarp::FlowWarp(int width, int height, ThreadPool *pool) : width_(width), height_(height), pool_(pool) {
    if (width < 2 || height < 2 || width > PixelBuffer::kMaxDimension || height > PixelBuffer::kMaxDimension)
        throw std::invalid_argument("picture size out of range");
    const double factor = std::max(1.0, std::round(std::sqrt(double(width) * double(height) / kFlowPixels)));
    flowWidth_ = std::max(std::min(kMinFlowSide, width), int(std::lround(width / factor)));
    flowHeight_ = std::max(std::min(kMinFlowSide, height), int(std::lround(height / factor)));
    scaleX_ = float(width) / float(flowWidth_);
    scaleY_ = float(height) / float(flowHeight_);

    const cv::Size fs(flowWidth_, flowHeight_);
    flow01_.create(fs, CV_32FC2);
    flow10_.create(fs, CV_32FC2);
    // Smaller flows are never searched (a cross-fade instead).
    if (flowWidth_ >= kMinFlowSide && flowHeight_ >= kMinFlowSide)
        flow_ = std::make_unique<PatchFlow>(flowWidth_, flowHeight_, pool_);
    trust0_.create(fs, CV_32F);
    trust1_.create(fs, CV_32F);
    for (auto &m : fillRows_)
        m.create(fs, CV_32FC3);
    rowTrust0_.assign(size_t(flowHeight_), 0.f);
    rowTrust1_.assign(size_t(flowHeight_), 0.f);
    rowMaxV_.assign(size_t(flowHeight_) * 2, 0.f);
    for (auto &f : fields_) {
        for (cv::Mat *m : {&f.u0, &f.v0, &f.u1, &f.v1, &f.w1})
            m->create(fs, CV_32F);
    }
    for (auto &acc : splats_)
        acc.create(fs, CV_32FC4);
    for (auto &h : holes_) {
        h.mask.create(fs, CV_8U);
        h.open.reserve(size_t(flowWidth_) * size_t(flowHeight_));
        h.filled.reserve(size_t(flowWidth_) * size_t(flowHeight_));
    }
    detail_.create(fs, CV_8U);
    detailHigh_.create(fs, CV_8U);
    detailLow_.create(fs, CV_8U);
    for (auto &f : fields_)
        f.detail = detail_;

    warp_ = std::make_unique<MotionWarp>(width_, height_, flowWidth_, flowHeight_);
}

FlowWarp::~FlowWarp() = default;

void FlowWarp::prepare(const PixelBuffer &picture, cv::Mat &gray) const {
    const cv::Mat luma(picture.height(), picture.width(), CV_8U, const_cast<uint8_t *>(picture.plane(0)),
                       picture.bytesPerRow(0));
    gray.create(flowHeight_, flowWidth_, CV_8U);
    const int f = width_ / flowWidth_;
    if (f < 2 || f > kMaxBoxFactor || f * flowWidth_ != width_ || f * flowHeight_ != height_ ||
        picture.width() != width_ || picture.height() != height_) {
        cv::resize(luma, gray, gray.size(), 0, 0, cv::INTER_AREA);
        return;
    }
    // A whole-number reduction (1080p and 4K to 480 x 270): the mean of each f x f square,
    // rows summed first so that both loops vectorise.
    const float scale = 1.f / float(f * f);
    parallelFor(pool_, cv::Range(0, flowHeight_), [&](const cv::Range &r) {
        std::array<uint16_t, PixelBuffer::kMaxDimension> sums;
        for (int y = r.start; y < r.end; ++y) {
            const uint8_t *row = luma.ptr<uint8_t>(y * f);
            for (int x = 0; x < width_; ++x)
                sums[size_t(x)] = row[x];
            for (int k = 1; k < f; ++k) {
                row = luma.ptr<uint8_t>(y * f + k);
                for (int x = 0; x < width_; ++x)
                    sums[size_t(x)] = uint16_t(sums[size_t(x)] + row[x]);
            }
            uint8_t *out = gray.ptr<uint8_t>(y);
            for (int x = 0; x < flowWidth_; ++x) {
                unsigned sum = 0;
                for (int k = 0; k < f; ++k)
                    sum += sums[size_t(x * f + k)];
                out[x] = uint8_t(float(sum) * scale + 0.5f);
            }
        }
    });
}

void FlowWarp::computeFlows(const cv::Mat &ga, const cv::Mat &gb) { flow_->compute(ga, gb, flow01_, flow10_); }

// Local contrast of both pictures, for the warp's uniform-block test.
void FlowWarp::computeDetail(const cv::Mat &ga, const cv::Mat &gb) {
    cv::dilate(ga, detailHigh_, cv::Mat());
    cv::erode(ga, detailLow_, cv::Mat());
    cv::subtract(detailHigh_, detailLow_, detail_);
    cv::dilate(gb, detailHigh_, cv::Mat());
    cv::erode(gb, detailLow_, cv::Mat());
    cv::subtract(detailHigh_, detailLow_, detailLow_);
    cv::max(detail_, detailLow_, detail_);
}

namespace {

// The forward/backward check of one row: how well each position's motion comes back to it
// through the other direction's flow (interleaved u, v; `stride` floats per row). Positions
// [x, fw) of row y; adds to `sum` and `maxV`.
inline __attribute__((always_inline)) int checkRowFrom(int x, const float *f, const float *back, size_t stride,
                                                       int fw, int fh, int y, float *out, float &sum, float &maxV) {
    for (; x < fw; ++x) {
        const float u = f[2 * x], v = f[2 * x + 1];
        maxV = std::max(maxV, std::fabs(v));
        const float qx = float(x) + u, qy = float(y) + v;
        if (qx < -0.5f || qy < -0.5f || qx > float(fw) - 0.5f || qy > float(fh) - 0.5f) {
            out[x] = 0.f;  // leaves the picture
            continue;
        }
        const float cx = clampf(qx, 0.f, float(fw - 1)), cy = clampf(qy, 0.f, float(fh - 1));
        const int ix = std::min(int(cx), fw - 2), iy = std::min(int(cy), fh - 2);
        const float ax = cx - float(ix), ay = cy - float(iy);
        const float *r0 = back + size_t(iy) * stride + 2 * size_t(ix), *r1 = r0 + stride;
        const float top = r0[0] + ax * (r0[2] - r0[0]), bottom = r1[0] + ax * (r1[2] - r1[0]);
        const float vtop = r0[1] + ax * (r0[3] - r0[1]), vbottom = r1[1] + ax * (r1[3] - r1[1]);
        const float bu = top + ay * (bottom - top), bv = vtop + ay * (vbottom - vtop);
        const float ex = u + bu, ey = v + bv;
        const float e = ex * ex + ey * ey;
        const float th = kTrustRelative * (u * u + v * v + bu * bu + bv * bv) + kTrustSlack;
        const float r = th / (th + e);
        out[x] = r * r;
        sum += r * r;
    }
    return x;
}

void checkRow(const float *f, const float *back, size_t stride, int fw, int fh, int y, float *out, float &sum,
              float &maxV) {
    checkRowFrom(0, f, back, stride, fw, fh, y, out, sum, maxV);
}

#if defined(__x86_64__)
// Eight positions at a time, the backward flow read with gathers.
__attribute__((target("avx2,fma"))) void checkRowAvx2(const float *f, const float *back, size_t stride, int fw,
                                                      int fh, int y, float *out, float &sum, float &maxV) {
    const __m256 lowX = _mm256_set1_ps(-0.5f), highX = _mm256_set1_ps(float(fw) - 0.5f);
    const __m256 lowY = lowX, highY = _mm256_set1_ps(float(fh) - 0.5f);
    const __m256 zero = _mm256_setzero_ps(), maxCX = _mm256_set1_ps(float(fw - 1)),
                 maxCY = _mm256_set1_ps(float(fh - 1));
    const __m256i lastX = _mm256_set1_epi32(fw - 2), lastY = _mm256_set1_epi32(fh - 2);
    const __m256i rowFloats = _mm256_set1_epi32(int(stride));
    const __m256 relative = _mm256_set1_ps(kTrustRelative), slack = _mm256_set1_ps(kTrustSlack);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 fy = _mm256_set1_ps(float(y));
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256 sums = zero, maxes = zero;
    __m256 xs = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
    int x = 0;
    for (; x + 8 <= fw; x += 8, xs = _mm256_add_ps(xs, _mm256_set1_ps(8.f))) {
        const __m256 a = _mm256_permutevar8x32_ps(_mm256_loadu_ps(f + 2 * x), deinterleave);
        const __m256 b = _mm256_permutevar8x32_ps(_mm256_loadu_ps(f + 2 * x + 8), deinterleave);
        const __m256 u = _mm256_permute2f128_ps(a, b, 0x20), v = _mm256_permute2f128_ps(a, b, 0x31);
        maxes = _mm256_max_ps(maxes, _mm256_and_ps(v, absMask));
        const __m256 qx = _mm256_add_ps(xs, u), qy = _mm256_add_ps(fy, v);
        const __m256 leaves = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(qx, lowX, _CMP_LT_OQ), _mm256_cmp_ps(qy, lowY, _CMP_LT_OQ)),
                                           _mm256_or_ps(_mm256_cmp_ps(qx, highX, _CMP_GT_OQ), _mm256_cmp_ps(qy, highY, _CMP_GT_OQ)));
        const __m256 cx = _mm256_min_ps(_mm256_max_ps(qx, zero), maxCX), cy = _mm256_min_ps(_mm256_max_ps(qy, zero), maxCY);
        const __m256i ix = _mm256_min_epi32(_mm256_cvttps_epi32(cx), lastX), iy = _mm256_min_epi32(_mm256_cvttps_epi32(cy), lastY);
        const __m256 ax = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(ix)), ay = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(iy));
        const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(iy, rowFloats), _mm256_add_epi32(ix, ix));
        const __m256i below = _mm256_add_epi32(at, rowFloats);
        const __m256 u00 = _mm256_i32gather_ps(back, at, 4), v00 = _mm256_i32gather_ps(back + 1, at, 4);
        const __m256 u01 = _mm256_i32gather_ps(back + 2, at, 4), v01 = _mm256_i32gather_ps(back + 3, at, 4);
        const __m256 u10 = _mm256_i32gather_ps(back, below, 4), v10 = _mm256_i32gather_ps(back + 1, below, 4);
        const __m256 u11 = _mm256_i32gather_ps(back + 2, below, 4), v11 = _mm256_i32gather_ps(back + 3, below, 4);
        const __m256 top = _mm256_fmadd_ps(ax, _mm256_sub_ps(u01, u00), u00);
        const __m256 bottom = _mm256_fmadd_ps(ax, _mm256_sub_ps(u11, u10), u10);
        const __m256 vtop = _mm256_fmadd_ps(ax, _mm256_sub_ps(v01, v00), v00);
        const __m256 vbottom = _mm256_fmadd_ps(ax, _mm256_sub_ps(v11, v10), v10);
        const __m256 bu = _mm256_fmadd_ps(ay, _mm256_sub_ps(bottom, top), top);
        const __m256 bv = _mm256_fmadd_ps(ay, _mm256_sub_ps(vbottom, vtop), vtop);
        const __m256 ex = _mm256_add_ps(u, bu), ey = _mm256_add_ps(v, bv);
        const __m256 e = _mm256_fmadd_ps(ex, ex, _mm256_mul_ps(ey, ey));
        const __m256 magnitude = _mm256_add_ps(_mm256_fmadd_ps(u, u, _mm256_mul_ps(v, v)),
                                               _mm256_fmadd_ps(bu, bu, _mm256_mul_ps(bv, bv)));
        const __m256 th = _mm256_fmadd_ps(relative, magnitude, slack);
        const __m256 r = _mm256_div_ps(th, _mm256_add_ps(th, e));
        const __m256 t = _mm256_andnot_ps(leaves, _mm256_mul_ps(r, r));
        _mm256_storeu_ps(out + x, t);
        sums = _mm256_add_ps(sums, t);
    }
    alignas(32) float s[8], m[8];
    _mm256_store_ps(s, sums);
    _mm256_store_ps(m, maxes);
    for (int k = 0; k < 8; ++k) {
        sum += s[k];
        maxV = std::max(maxV, m[k]);
    }
    checkRowFrom(x, f, back, stride, fw, fh, y, out, sum, maxV);
}
#endif

using CheckRow = void (*)(const float *, const float *, size_t, int, int, int, float *, float &, float &);
CheckRow pickCheckRow() {
#if defined(__x86_64__)
    if (cpuFeatures().avx2)
        return checkRowAvx2;
#endif
    return checkRow;
}

}  // namespace

void FlowWarp::computeTrust(const cv::Mat &ga, const cv::Mat &gb) {
    static const CheckRow check = pickCheckRow();
    const int fw = flowWidth_, fh = flowHeight_;
    auto pass = [&](const cv::Mat &forward, const cv::Mat &backward, cv::Mat &trust, float *rowSum,
                    float *rowMax, int y0, int y1) {
        const float *back = backward.ptr<float>(0);
        const size_t stride = backward.step1();
        for (int y = y0; y < y1; ++y) {
            float sum = 0.f, maxV = 0.f;
            check(forward.ptr<float>(y), back, stride, fw, fh, y, trust.ptr<float>(y), sum, maxV);
            rowSum[y] = sum;
            rowMax[y] = maxV;
        }
    };
    // Tasks [0, kCheckTasks) check bands of the forward flow's rows, the next as many the
    // backward flow's; the last finds the pictures' local contrast, which needs no motion.
    constexpr int kCheckTasks = 8;
    parallelFor(pool_, cv::Range(0, 2 * kCheckTasks + 1), [&](const cv::Range &r) {
        for (int task = r.start; task < r.end; ++task) {
            if (task == 2 * kCheckTasks) {
                computeDetail(ga, gb);
                continue;
            }
            const int band = task % kCheckTasks, y0 = band * fh / kCheckTasks, y1 = (band + 1) * fh / kCheckTasks;
            if (task < kCheckTasks)
                pass(flow01_, flow10_, trust0_, rowTrust0_.data(), rowMaxV_.data(), y0, y1);
            else
                pass(flow10_, flow01_, trust1_, rowTrust1_.data(), rowMaxV_.data() + fh, y0, y1);
        }
    }, 2 * kCheckTasks + 1);
}

void FlowWarp::fillUntrusted() {
    const int fh = flowHeight_, fw = flowWidth_;
    constexpr int r = kFillWindow / 2;
    // Rows first: every row of both directions on its own, four at a time.
    constexpr int kGroup = 4;
    const int groups = (2 * fh + kGroup - 1) / kGroup;
    parallelFor(pool_, cv::Range(0, groups), [&](const cv::Range &range) {
        for (int g = range.start; g < range.end; ++g) {
            flow_warp::FillRow rows[kGroup];
            int count = 0;
            for (int i = g * kGroup; i < std::min(2 * fh, (g + 1) * kGroup); ++i, ++count) {
                const int dir = i / fh, y = i % fh;
                rows[count] = {(dir == 0 ? flow01_ : flow10_).ptr<float>(y), (dir == 0 ? trust0_ : trust1_).ptr<float>(y),
                               fillRows_[dir].ptr<float>(y)};
            }
            flow_warp::fillRows(rows, count, fw, r);
        }
    });
    // Then columns, in blocks that run down the picture with running sums, replacing the
    // motion of untrusted positions on the way.
    constexpr int kColumnBlock = 64;
    const int blocks = (fw + kColumnBlock - 1) / kColumnBlock;
    parallelFor(pool_, cv::Range(0, 2 * blocks), [&](const cv::Range &range) {
        float sums[3 * kColumnBlock];
        for (int i = range.start; i < range.end; ++i) {
            const int dir = i / blocks, x0 = (i % blocks) * kColumnBlock, n = std::min(kColumnBlock, fw - x0);
            const cv::Mat &rows = fillRows_[dir];
            cv::Mat &flow = dir == 0 ? flow01_ : flow10_;
            const cv::Mat &trust = dir == 0 ? trust0_ : trust1_;
            std::fill(sums, sums + 3 * n, 0.f);
            auto add = [&](int y, float sign) {
                const float *q = rows.ptr<float>(y) + 3 * x0;
                for (int k = 0; k < 3 * n; ++k)
                    sums[k] += sign * q[k];
            };
            for (int y = 0; y < std::min(r, fh); ++y)
                add(y, 1.f);
            for (int y = 0; y < fh; ++y) {
                if (y + r < fh)
                    add(y + r, 1.f);
                if (y - r - 1 >= 0)
                    add(y - r - 1, -1.f);
                float *p = flow.ptr<float>(y) + 2 * x0;
                const float *t = trust.ptr<float>(y) + x0;
                for (int x = 0; x < n; ++x) {
                    const float w = sums[3 * x + 2];
                    if (t[x] < kUntrusted && w > kMinFillWeight) {
                        p[2 * x] = sums[3 * x] / w;
                        p[2 * x + 1] = sums[3 * x + 1] / w;
                    }
                }
            }
        }
    });
}


// Carries one direction's motion forward to every phase: each pixel of picture 0 (direction
// 0, moving by t * F01) or picture 1 (direction 1, moving by (1 - t) * F10) lands bilinearly on
// the four nearest positions of each phase's accumulator, weighted by how well its motion is
// confirmed. The pixel's motion and weight are read once for all phases.
void FlowWarp::splatBand(int direction, std::span<const float> phases, int rowBegin, int rowEnd) {
    static const auto splat = cpuFeatures().avx2 ? flow_warp::splatRowAvx2 : flow_warp::splatRow;
    const cv::Mat &flow = direction == 0 ? flow01_ : flow10_;
    const cv::Mat &trust = direction == 0 ? trust0_ : trust1_;
    flow_warp::SplatRow row;
    row.fw = flowWidth_;
    row.fh = flowHeight_;
    for (size_t k = 0; k < phases.size(); ++k) {
        const float t = phases[k];
        if (!(t > 0.f && t < 1.f))
            continue;  // no motion wanted: its accumulator is not read
        cv::Mat &acc = splats_[2 * k + size_t(direction)];
        row.shares[size_t(row.count)] = direction == 0 ? t : 1.f - t;
        row.accs[size_t(row.count)] = acc.ptr<float>(0);
        row.stride = acc.step1();
        ++row.count;
    }
    for (int y = rowBegin; y < rowEnd; ++y) {
        row.flow = flow.ptr<float>(y);
        row.trust = trust.ptr<float>(y);
        row.y = y;
        splat(row);
    }
}

void FlowWarp::splatAll(std::span<const float> phases) {
    const int fh = flowHeight_;
    // Bands far enough apart never write the same rows, so the even bands run at once, then
    // the odd ones. Each band writes every phase (the reach of the whole motion bounds that
    // of every share of it). A row of motion lands at most reach - 1 rows away.
    float maxV = 0.f;
    for (float v : rowMaxV_)
        maxV = std::max(maxV, v);
    const int reach = int(std::ceil(maxV)) + 2;
    const int band = std::max(8, 2 * reach + 3);
    const int bands = (fh + band - 1) / band;
    // Each accumulator row is cleared just before the first band that writes it, while the
    // rows are about to be used: an even band clears its rows and reach rows either side, an
    // odd band the middle rows that no even band reaches.
    auto clear = [&](int direction, int y0, int y1) {
        y0 = std::max(0, y0);
        y1 = std::min(fh, y1);
        if (y0 >= y1)
            return;
        for (size_t k = 0; k < phases.size(); ++k)
            if (phases[k] > 0.f && phases[k] < 1.f)
                splats_[2 * k + size_t(direction)].rowRange(y0, y1).setTo(cv::Scalar::all(0));
    };
    for (int parity = 0; parity < 2; ++parity) {
        const int perDirection = (bands - parity + 1) / 2;
        if (perDirection <= 0)
            continue;
        parallelFor(pool_, cv::Range(0, 2 * perDirection), [&](const cv::Range &r) {
            for (int i = r.start; i < r.end; ++i) {
                const int direction = i / perDirection;
                const int bandIndex = parity + 2 * (i % perDirection);
                const int y0 = bandIndex * band, y1 = std::min(fh, y0 + band);
                if (parity == 0)
                    clear(direction, y0 - reach, y1 + reach);
                else
                    clear(direction, y0 + reach, bandIndex + 1 < bands ? y1 - reach : y1);
                splatBand(direction, phases, y0, y1);
            }
        });
    }
}

namespace {

// One row of a phase's resolve: positions [x, fw) of the splats s0, s1 (weight, weighted u,
// weighted v, coverage per position) into the field's rows and the hole mask.
struct ResolveRow {
    const float *s0, *s1;
    float *u0, *v0, *u1, *v1, *w1;
    uint8_t *hole;
};

inline float deadZone(float d) { return std::fabs(d) < kDeadZone ? 0.f : d; }

void resolveRowFrom(int x, const ResolveRow &row, int fw, float t, float sx, float sy) {
    for (; x < fw; ++x) {
        const float *c0 = row.s0 + 4 * x, *c1 = row.s1 + 4 * x;
        const bool valid0 = c0[0] > kMinSplatWeight, valid1 = c1[0] > kMinSplatWeight;
        float m0x = 0, m0y = 0, m1x = 0, m1y = 0;  // motion 0->1 and 1->0 at this position
        if (valid0) {
            m0x = c0[1] / c0[0];
            m0y = c0[2] / c0[0];
        }
        if (valid1) {
            m1x = c1[1] / c1[0];
            m1y = c1[2] / c1[0];
        }
        if (valid0 && !valid1) {
            m1x = -m0x;
            m1y = -m0y;
        } else if (valid1 && !valid0) {
            m0x = -m1x;
            m0y = -m1y;
        }
        row.hole[x] = (valid0 || valid1) ? 0 : 1;
        row.u0[x] = deadZone(-t * m0x * sx);
        row.v0[x] = deadZone(-t * m0y * sy);
        row.u1[x] = deadZone(-(1.f - t) * m1x * sx);
        row.v1[x] = deadZone(-(1.f - t) * m1y * sy);
        const float cover0 = std::min(1.f, c0[3]), cover1 = std::min(1.f, c1[3]);
        const float trusted0 = std::min(1.f, std::max(0.f, c0[0] - kSplatFloor * c0[3]));
        const float trusted1 = std::min(1.f, std::max(0.f, c1[0] - kSplatFloor * c1[3]));
        const float a0 = (1.f - t) * (trusted0 + kUntrustedVisibility * cover0);
        const float a1 = t * (trusted1 + kUntrustedVisibility * cover1);
        row.w1[x] = a0 + a1 > 1e-4f ? a1 / (a0 + a1) : t;
    }
}

void resolveRow(const ResolveRow &row, int fw, float t, float sx, float sy) { resolveRowFrom(0, row, fw, t, sx, sy); }

#if defined(__x86_64__)
#define KX_RESOLVE_AVX2 __attribute__((target("avx2")))
// Eight positions of one splat, one vector per value (weight, u, v, coverage), in order.
struct Splat8 {
    __m256 w, u, v, cover;
};
inline __attribute__((always_inline)) KX_RESOLVE_AVX2 Splat8 loadSplat8(const float *p) {
    const __m256 r0 = _mm256_loadu_ps(p), r1 = _mm256_loadu_ps(p + 8), r2 = _mm256_loadu_ps(p + 16),
                 r3 = _mm256_loadu_ps(p + 24);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    // Lanes hold positions 0, 2, 4, 6, 1, 3, 5, 7 after the shuffles; put them in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto pick = [&](__m256 a, __m256 b, int hi) KX_RESOLVE_AVX2 {
        const __m256 m = hi ? _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 2, 3, 2)) : _mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 1, 0));
        return _mm256_permutevar8x32_ps(m, order);
    };
    return {pick(t0, t2, 0), pick(t0, t2, 1), pick(t1, t3, 0), pick(t1, t3, 1)};
}

// The scalar row's arithmetic, eight positions at a time (no FMA: the same bytes).
KX_RESOLVE_AVX2 void resolveRowAvx2(const ResolveRow &row, int fw, float t, float sx, float sy) {
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f);
    const __m256 minWeight = _mm256_set1_ps(kMinSplatWeight), floorShare = _mm256_set1_ps(kSplatFloor);
    const __m256 untrusted = _mm256_set1_ps(kUntrustedVisibility), dead = _mm256_set1_ps(kDeadZone);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(int(0x80000000u)));
    const __m256 negT = _mm256_set1_ps(-t), negRest = _mm256_set1_ps(-(1.f - t));
    const __m256 vt = _mm256_set1_ps(t), rest = _mm256_set1_ps(1.f - t), least = _mm256_set1_ps(1e-4f);
    const __m256 vsx = _mm256_set1_ps(sx), vsy = _mm256_set1_ps(sy);
    auto deadZone8 = [&](__m256 d) KX_RESOLVE_AVX2 {
        return _mm256_andnot_ps(_mm256_cmp_ps(_mm256_and_ps(d, absMask), dead, _CMP_LT_OQ), d);
    };
    int x = 0;
    for (; x + 8 <= fw; x += 8) {
        const Splat8 c0 = loadSplat8(row.s0 + 4 * x), c1 = loadSplat8(row.s1 + 4 * x);
        const __m256 valid0 = _mm256_cmp_ps(c0.w, minWeight, _CMP_GT_OQ);
        const __m256 valid1 = _mm256_cmp_ps(c1.w, minWeight, _CMP_GT_OQ);
        __m256 m0x = _mm256_and_ps(valid0, _mm256_div_ps(c0.u, c0.w));
        __m256 m0y = _mm256_and_ps(valid0, _mm256_div_ps(c0.v, c0.w));
        __m256 m1x = _mm256_and_ps(valid1, _mm256_div_ps(c1.u, c1.w));
        __m256 m1y = _mm256_and_ps(valid1, _mm256_div_ps(c1.v, c1.w));
        // Only one picture's motion lands: the other follows at constant velocity.
        const __m256 only0 = _mm256_andnot_ps(valid1, valid0), only1 = _mm256_andnot_ps(valid0, valid1);
        m1x = _mm256_blendv_ps(m1x, _mm256_xor_ps(m0x, signBit), only0);
        m1y = _mm256_blendv_ps(m1y, _mm256_xor_ps(m0y, signBit), only0);
        m0x = _mm256_blendv_ps(m0x, _mm256_xor_ps(m1x, signBit), only1);
        m0y = _mm256_blendv_ps(m0y, _mm256_xor_ps(m1y, signBit), only1);
        const int holes = ~_mm256_movemask_ps(_mm256_or_ps(valid0, valid1)) & 0xff;
        for (int k = 0; k < 8; ++k)
            row.hole[x + k] = uint8_t((holes >> k) & 1);
        _mm256_storeu_ps(row.u0 + x, deadZone8(_mm256_mul_ps(_mm256_mul_ps(negT, m0x), vsx)));
        _mm256_storeu_ps(row.v0 + x, deadZone8(_mm256_mul_ps(_mm256_mul_ps(negT, m0y), vsy)));
        _mm256_storeu_ps(row.u1 + x, deadZone8(_mm256_mul_ps(_mm256_mul_ps(negRest, m1x), vsx)));
        _mm256_storeu_ps(row.v1 + x, deadZone8(_mm256_mul_ps(_mm256_mul_ps(negRest, m1y), vsy)));
        const __m256 cover0 = _mm256_min_ps(one, c0.cover), cover1 = _mm256_min_ps(one, c1.cover);
        const __m256 trusted0 =
            _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_sub_ps(c0.w, _mm256_mul_ps(floorShare, c0.cover))));
        const __m256 trusted1 =
            _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_sub_ps(c1.w, _mm256_mul_ps(floorShare, c1.cover))));
        const __m256 a0 = _mm256_mul_ps(rest, _mm256_add_ps(trusted0, _mm256_mul_ps(untrusted, cover0)));
        const __m256 a1 = _mm256_mul_ps(vt, _mm256_add_ps(trusted1, _mm256_mul_ps(untrusted, cover1)));
        const __m256 sum = _mm256_add_ps(a0, a1);
        _mm256_storeu_ps(row.w1 + x, _mm256_blendv_ps(vt, _mm256_div_ps(a1, sum), _mm256_cmp_ps(sum, least, _CMP_GT_OQ)));
    }
    resolveRowFrom(x, row, fw, t, sx, sy);
}
#endif

using ResolveRowFn = void (*)(const ResolveRow &, int, float, float, float);
ResolveRowFn pickResolveRow() {
#if defined(__x86_64__)
    if (cpuFeatures().avx2)
        return resolveRowAvx2;
#endif
    return resolveRow;
}

}  // namespace

// Turns the splats of one phase into displacements from the in-between picture to each
// picture (full-size pixels) and the weight of picture b. Where only one picture's motion
// lands, the other displacement follows from it at constant velocity; where neither does,
// the position is marked for filling.
void FlowWarp::resolve(float t, const cv::Mat &from0, const cv::Mat &from1, MotionField &field, Holes &holes,
                       int rowBegin, int rowEnd) {
    static const ResolveRowFn resolveOne = pickResolveRow();
    for (int y = rowBegin; y < rowEnd; ++y) {
        const ResolveRow row{from0.ptr<float>(y),     from1.ptr<float>(y),     field.u0.ptr<float>(y),
                             field.v0.ptr<float>(y),  field.u1.ptr<float>(y),  field.v1.ptr<float>(y),
                             field.w1.ptr<float>(y),  holes.mask.ptr<uint8_t>(y)};
        resolveOne(row, flowWidth_, t, scaleX_, scaleY_);
    }
}

// Positions that no motion reaches take the mean of their filled neighbours, growing inward.
void FlowWarp::fillHoles(float t, MotionField &field, Holes &holes) {
    const int fw = flowWidth_, fh = flowHeight_;
    holes.open.clear();
    for (int y = 0; y < fh; ++y) {
        const uint8_t *hole = holes.mask.ptr<uint8_t>(y);
        for (int x = 0; x < fw; ++x)
            if (hole[x])
                holes.open.push_back(y * fw + x);
    }
    if (holes.open.empty())
        return;
    cv::Mat *channels[4] = {&field.u0, &field.v0, &field.u1, &field.v1};
    for (int pass = 0; pass < kMaxFillPasses && !holes.open.empty(); ++pass) {
        size_t kept = 0;
        for (size_t i = 0; i < holes.open.size(); ++i) {
            const int idx = holes.open[i];
            const int x = idx % fw, y = idx / fw;
            int n = 0;
            float sum[4] = {0, 0, 0, 0};
            const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
            for (int k = 0; k < 4; ++k) {
                if (nx[k] < 0 || ny[k] < 0 || nx[k] >= fw || ny[k] >= fh || holes.mask.at<uint8_t>(ny[k], nx[k]))
                    continue;
                for (int c = 0; c < 4; ++c)
                    sum[c] += channels[c]->at<float>(ny[k], nx[k]);
                ++n;
            }
            if (n == 0) {
                holes.open[kept++] = idx;
                continue;
            }
            for (int c = 0; c < 4; ++c)
                channels[c]->at<float>(y, x) = sum[c] / float(n);
            field.w1.at<float>(y, x) = t;
            holes.filled.push_back(idx);
        }
        // Positions filled in this pass become sources for the next one.
        for (int idx : holes.filled)
            holes.mask.at<uint8_t>(idx / fw, idx % fw) = 0;
        holes.filled.clear();
        holes.open.resize(kept);
    }
    for (int idx : holes.open) {  // nothing to grow from: no motion
        const int x = idx % fw, y = idx / fw;
        for (auto *c : channels)
            c->at<float>(y, x) = 0.f;
        field.w1.at<float>(y, x) = t;
    }
}

void FlowWarp::warpAll(const PixelBuffer &a, const PixelBuffer &b, std::span<const float> phases,
                       std::span<PixelBuffer *const> out) {
    std::array<const MotionField *, kMaxPhases> fields{};
    std::array<PixelBuffer *, kMaxPhases> targets{};
    size_t count = 0;
    for (size_t k = 0; k < phases.size(); ++k)
        if (phases[k] > 0.f && phases[k] < 1.f) {
            fields[count] = &fields_[k];
            targets[count++] = out[k];
        }
    if (count == 0)
        return;
    // One pass over the block rows writes every phase.
    parallelFor(pool_, cv::Range(0, warp_->blockRows()), [&](const cv::Range &r) {
        warp_->render(a, b, std::span<const MotionField *const>(fields.data(), count),
                      std::span<PixelBuffer *const>(targets.data(), count), r.start, r.end);
    });
}

namespace {
void crossFade(const PixelBuffer &a, const PixelBuffer &b, float t, PixelBuffer &to) {
    const int wb = int(t * 256.f + 0.5f);
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p) {
        for (int y = 0; y < a.planeHeight(p); ++y) {
            const uint8_t *ra = a.plane(p) + size_t(y) * a.bytesPerRow(p);
            const uint8_t *rb = b.plane(p) + size_t(y) * b.bytesPerRow(p);
            uint8_t *ro = to.plane(p) + size_t(y) * to.bytesPerRow(p);
            for (size_t x = 0; x < a.planeRowBytes(p); ++x)
                ro[x] = uint8_t((ra[x] * (256 - wb) + rb[x] * wb + 128) >> 8);
        }
    }
}

void copyPicture(const PixelBuffer &from, PixelBuffer &to) {
    for (int p = 0; p < PixelBuffer::kPlaneCount; ++p) {
        const size_t bytes = from.planeRowBytes(p);
        for (int y = 0; y < from.planeHeight(p); ++y)
            std::memcpy(to.plane(p) + size_t(y) * to.bytesPerRow(p), from.plane(p) + size_t(y) * from.bytesPerRow(p),
                        bytes);
    }
}
}  // namespace

bool FlowWarp::interpolate(const PixelBuffer &a, const cv::Mat &ga, const PixelBuffer &b, const cv::Mat &gb,
                           std::span<const float> phases, std::span<PixelBuffer *const> out) {
    lastFellBack_ = false;
    if (phases.empty() || phases.size() > size_t(kMaxPhases) || out.size() < phases.size())
        return false;
    const cv::Size fs(flowWidth_, flowHeight_);
    if (a.width() != width_ || a.height() != height_ || b.width() != width_ || b.height() != height_ ||
        ga.size() != fs || gb.size() != fs || ga.type() != CV_8U || gb.type() != CV_8U)
        return false;
    bool needsMotion = false;
    for (size_t k = 0; k < phases.size(); ++k) {
        if (!out[k] || out[k]->width() != width_ || out[k]->height() != height_ || !std::isfinite(phases[k]))
            return false;
        needsMotion |= phases[k] > 0.f && phases[k] < 1.f;
    }

    if (needsMotion && (flowWidth_ < kMinFlowSide || flowHeight_ < kMinFlowSide)) {
        // Too small to find motion in: a cross-fade.
        for (size_t k = 0; k < phases.size(); ++k)
            crossFade(a, b, std::clamp(phases[k], 0.f, 1.f), *out[k]);
        return true;
    }
    double t = Clock::now();
    auto lap = [&t]() {
        const double now = Clock::now(), ms = (now - t) * 1000.0;
        t = now;
        return ms;
    };
    stages_ = StageTimes{};
    if (needsMotion) {
        computeFlows(ga, gb);
        stages_.flow = lap();
        computeTrust(ga, gb);
        fillUntrusted();
        float sum0 = 0, sum1 = 0;
        for (int y = 0; y < flowHeight_; ++y) {
            sum0 += rowTrust0_[size_t(y)];
            sum1 += rowTrust1_[size_t(y)];
        }
        const float area = float(flowWidth_) * float(flowHeight_);
        lastFellBack_ = sum0 / area < kCutTrust && sum1 / area < kCutTrust;
    }
    if (!needsMotion || lastFellBack_) {
        // No motion to follow: the nearer picture, the earlier one on a tie.
        for (size_t k = 0; k < phases.size(); ++k)
            copyPicture(phases[k] > 0.5f ? b : a, *out[k]);
        return true;
    }

    stages_.check = lap();
    splatAll(phases);
    stages_.splat = lap();
    // One pass over the rows resolves every phase of each, then each phase's holes are
    // filled beside the others'.
    const int fh = flowHeight_, count = int(phases.size());
    parallelFor(pool_, cv::Range(0, fh), [&](const cv::Range &r) {
        for (int y = r.start; y < r.end; ++y)
            for (int k = 0; k < count; ++k) {
                const float t = phases[size_t(k)];
                if (t > 0.f && t < 1.f)
                    resolve(t, splats_[size_t(2 * k)], splats_[size_t(2 * k + 1)], fields_[size_t(k)],
                            holes_[size_t(k)], y, y + 1);
            }
    }, 16);
    parallelFor(pool_, cv::Range(0, count), [&](const cv::Range &r) {
        for (int k = r.start; k < r.end; ++k) {
            const float t = phases[size_t(k)];
            if (t > 0.f && t < 1.f)
                fillHoles(t, fields_[size_t(k)], holes_[size_t(k)]);
        }
    }, count);
    stages_.resolve = lap();
    warpAll(a, b, phases, out);
    stages_.warp = lap();
    for (size_t k = 0; k < phases.size(); ++k) {
        if (phases[k] <= 0.f)
            copyPicture(a, *out[k]);
        else if (phases[k] >= 1.f)
            copyPicture(b, *out[k]);
    }
    return true;
}

}  // namespace kx
