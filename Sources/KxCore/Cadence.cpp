/*
 * Decides for each picture whether it is new, a repeat or a scene cut, and names the rhythm in
 * which new ones arrive. A picture is shrunk to a brightness thumbnail with a histogram and
 * compared with the one before it; the largest tile difference joins a window of scores from which
 * the threshold is derived. The verdict is kept as a flag, the flags give the pattern, and a half
 * pattern in turn shifts the threshold for the next picture. Pictures must therefore be passed in
 * display order.
 */
#include "KxCore/Cadence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace kx {

namespace {

// assign reads the pixel to the right and the row below each cell's corner; a smaller step could
// run past the plane's edge.
constexpr int64_t kMinStep = 2;              // thumbnail cells are at least 2 x 2
constexpr int kBandShift = 3;                // band = value / 8
constexpr int kTileColumns = 16;             // tile grid of the difference
constexpr int kTileRows = 9;
// A narrow thumbnail gets 1-pixel tiles, so at most 2 * grid - 1 tiles per direction.
constexpr size_t kMaxTiles = size_t(2 * kTileColumns - 1) * size_t(2 * kTileRows - 1);
constexpr int kChangedDelta = 8;             // a pixel differing by more is changed

constexpr size_t kMinScores = 12;            // scores needed before the threshold adapts
constexpr size_t kTrimDivisor = 12;          // trim n / 12 scores at each end when looking for a gap
constexpr float kScoreOffset = 0.02f;        // keeps log() finite for a zero score
// In log space 1.1 is a ratio of about 3 between neighbouring scores.
constexpr float kWideGap = 1.1f;             // a log-space gap this wide separates the clusters
constexpr size_t kMinClusterValues = 24;
constexpr size_t kClusterMarginDivisor = 5;  // splits keep n / 5 values on each side
constexpr double kMinSeparation = 1.6;
constexpr double kSeparationPerRms = 3.0;
constexpr double kMinRms = 0.25;

constexpr float kHalfAfterNew = 1.6f;        // half cadence: a repeat is expected after a new picture
constexpr float kHalfAfterRepeat = 0.6f;

constexpr size_t kPatternFlags = 40;
constexpr size_t kMinPatternFlags = 16;
// With 40 flags, up to 3 new pictures read as still and 37 or more as native; between those, 34 or
// more changes among the 39 neighbouring pairs read as half.
constexpr double kStillShare = 0.08;
constexpr double kNativeShare = 0.92;
constexpr double kAlternatingShare = 0.85;

constexpr size_t kMinMotionForCut = 8;

}  // namespace

// ---- LumaSignature

LumaSignature::LumaSignature(const PixelBuffer &buffer, int64_t targetWidth) { assign(buffer, targetWidth); }

void LumaSignature::assign(const PixelBuffer &buffer, int64_t targetWidth) {
    const int64_t W = buffer.planeWidth(0);
    const int64_t H = buffer.planeHeight(0);
    // A 1920 x 1080 picture with a target of 160 gives s = 12 and a 160 x 90 thumbnail.
    const int64_t s = std::max(kMinStep, W / std::max<int64_t>(1, targetWidth));
    width = W / s;  // 0 for a picture narrower than the step: no cell fits
    height = H / s;
    data.resize(size_t(width * height));
    std::array<uint32_t, kBands> counts{};
    const uint8_t *plane = buffer.plane(0);
    const size_t stride = buffer.bytesPerRow(0);
    for (int64_t y = 0; y < height; y++) {
        const uint8_t *r0 = plane + size_t(s * y) * stride;
        const uint8_t *r1 = r0 + stride;
        uint8_t *out = data.data() + size_t(y * width);
        for (int64_t x = 0; x < width; x++) {
            const size_t c = size_t(s * x);
            // Only the 2 x 2 corner of the cell is averaged, whatever its size. Adding 2 rounds to
            // nearest: 10, 11, 11, 11 sum to 43 and give 11.
            const unsigned v = (unsigned(r0[c]) + r0[c + 1] + r1[c] + r1[c + 1] + 2) >> 2;
            out[x] = uint8_t(v);
            counts[v >> kBandShift] += 1;
        }
    }
    const int64_t pixels = width * height;
    // Shares rather than counts, so each histogram sums to 1 and two of them differ by at most 2.
    for (size_t b = 0; b < kBands; b++) histogram[b] = pixels > 0 ? float(counts[b]) / float(pixels) : 0.0f;
}

// ---- FrameDifference

FrameDifference::FrameDifference(const LumaSignature &a, const LumaSignature &b) {
    // Thumbnails of different size have no matching cells, so every measure takes its maximum,
    // which isSceneCut answers with true.
    if (a.width != b.width || a.height != b.height) {
        mad = 255;
        changedFraction = 1;
        maxTile = 255;
        histogramDistance = 2;
        return;
    }
    const int64_t w = a.width;
    const int64_t h = a.height;
    // A width of 47 gives 2-pixel tiles in 23 columns; the odd last column is left out of the sums
    // and of N.
    const int64_t e = w >= kTileColumns ? w / kTileColumns : 1;
    const int64_t g = h >= kTileRows ? h / kTileRows : 1;
    const int64_t C = w / e;
    const int64_t R = h / g;
    std::array<uint64_t, kMaxTiles> tiles{};
    uint64_t changed = 0;
    for (int64_t y = 0; y < R * g; y++) {
        const uint8_t *ra = a.data.data() + size_t(y * w);
        const uint8_t *rb = b.data.data() + size_t(y * w);
        uint64_t *tileRow = tiles.data() + size_t((y / g) * C);
        for (int64_t tx = 0; tx < C; tx++) {
            uint32_t sum = 0;
            uint32_t moved = 0;
            for (int64_t x = tx * e; x < (tx + 1) * e; x++) {
                const int d = std::abs(int(ra[x]) - int(rb[x]));
                sum += uint32_t(d);
                moved += d > kChangedDelta;
            }
            tileRow[tx] += sum;
            changed += moved;
        }
    }
    const int64_t N = C * e * R * g;
    // An empty thumbnail (a picture under 2 pixels) has nothing to compare.
    if (N > 0) {
        // Inside the guard because max_element on an empty range returns an iterator that must not
        // be dereferenced.
        const uint64_t total = std::accumulate(tiles.begin(), tiles.begin() + ptrdiff_t(C * R), uint64_t(0));
        const uint64_t largest = *std::max_element(tiles.begin(), tiles.begin() + ptrdiff_t(C * R));
        mad = float(double(total) / double(N));
        changedFraction = float(double(changed) / double(N));
        maxTile = float(double(largest) / double(e * g));
    }
    float distance = 0;
    for (size_t i = 0; i < LumaSignature::kBands; i++) distance += std::fabs(a.histogram[i] - b.histogram[i]);
    histogramDistance = distance;
}

// ---- CadencePattern

const char *toString(CadencePattern pattern) {
    switch (pattern) {
        case CadencePattern::unknown: return "unknown";
        case CadencePattern::still: return "still";
        case CadencePattern::native: return "native";
        case CadencePattern::half: return "half";
        case CadencePattern::irregular: return "irregular";
    }
    return "unknown";
}

std::optional<CadencePattern> cadencePatternFromString(std::string_view text) {
    for (CadencePattern p : {CadencePattern::unknown, CadencePattern::still, CadencePattern::native,
                             CadencePattern::half, CadencePattern::irregular}) {
        if (text == toString(p)) return p;
    }
    return std::nullopt;
}

// ---- CadenceDetector

CadenceDetector::CadenceDetector() = default;

// The old signatures stay allocated; clearing hasLast_ is enough to keep the next picture from
// being compared with them.
void CadenceDetector::reset() {
    threshold_ = floorThreshold;
    pattern_ = CadencePattern::unknown;
    hasLast_ = false;
    scores_.clear();
    flags_.clear();
    recentMotion_.clear();
}

FrameVerdict CadenceDetector::classify(const PixelBuffer &buffer) {
    current_.assign(buffer, kTargetWidth);
    // The first picture counts as new and as a cut, but adds no score or flag, having nothing to
    // be compared with.
    if (!hasLast_) {
        std::swap(last_, current_);
        hasLast_ = true;
        return FrameVerdict{true, true, std::nullopt, threshold_};
    }
    const FrameDifference diff(last_, current_);
    // Motion in a single tile keeps its full strength here: one of 144 tiles off by 20 scores 20,
    // while mad is only about 0.14.
    const float score = diff.maxTile;
    scores_.push(score);
    updateThreshold();

    float t = threshold_;
    // New pictures and repeats take turns here, so the bar leans towards the expected one: a
    // threshold of 5 becomes 8 after a new picture and 3 after a repeat. The last flag is still
    // the previous picture's, as this one's is pushed further down.
    if (pattern_ == CadencePattern::half && !flags_.empty()) t *= flags_.back() ? kHalfAfterNew : kHalfAfterRepeat;
    const bool distinct = t < score;

    bool cut = false;
    if (distinct) {  // a repeat is never a cut
        cut = isSceneCut(diff);
        // A cut's large mad would raise the median that later cuts are measured against.
        if (!cut) recentMotion_.push(diff.mad);
    }
    flags_.push(distinct);
    updatePattern();
    // The comparison is with the picture just before, repeat or not. Swapping avoids a copy and
    // leaves the older signature to be overwritten by the next assign.
    std::swap(last_, current_);
    return FrameVerdict{distinct, cut, diff, t};
}

bool CadenceDetector::isSceneCut(const FrameDifference &d) const {
    if (d.mad > 14 && d.histogramDistance > 0.18f && d.changedFraction > 0.4f) return true;
    if (d.mad > 48) return true;
    const size_t n = recentMotion_.size();
    if (n < kMinMotionForCut) return false;
    std::array<float, kMotionWindow> sorted{};
    for (size_t i = 0; i < n; i++) sorted[i] = recentMotion_[i];
    std::sort(sorted.begin(), sorted.begin() + ptrdiff_t(n));
    const float median = sorted[n / 2];
    // Relative to recent motion, so steady fast panning is not taken for cuts: with a median of
    // 12, mad must pass 21.6; with a median under 10, the fixed 18 decides.
    return d.mad > 18 && d.mad > 1.8f * median && d.changedFraction > 0.45f;
}

void CadenceDetector::updateThreshold() {
    const size_t n = scores_.size();
    if (n < kMinScores) {
        threshold_ = floorThreshold;
        return;
    }
    std::array<float, window> v{};
    // Logarithms turn ratios into distances, so a gap between small scores weighs as much as one
    // between large scores. Sorting puts the widest gap between neighbours.
    for (size_t i = 0; i < n; i++) v[i] = std::log(scores_[i] + kScoreOffset);
    std::sort(v.begin(), v.begin() + ptrdiff_t(n));
    // Keeps a few outliers from forming a group of their own: with n = 24, k = 2 and at least 2
    // scores stay below the gap and 3 above. k of at least 1 also keeps v[i - 1] in range.
    const size_t k = std::max<size_t>(1, n / kTrimDivisor);
    if (k >= n - k) return;
    size_t best = k;
    float bestGap = -1;
    for (size_t i = k; i + k < n; i++) {
        const float gap = v[i] - v[i - 1];
        if (gap > bestGap) {
            bestGap = gap;
            best = i;
        }
    }
    float split;
    if (bestGap > kWideGap) {
        split = (v[best - 1] + v[best]) / 2;
    } else {
        // Without one clear gap the scores may still form two groups with values scattered between
        // them; if they do not, the floor applies.
        const auto found = twoClusterSplit(std::span<const float>(v.data(), n));
        if (!found) {
            threshold_ = floorThreshold;
            return;
        }
        split = *found;
    }
    // Undoes the log and the offset. Neighbours scoring 0.48 and 12.48 become 0.5 and 12.5, whose
    // midpoint in log space is 2.5, so the threshold is 2.48 before clamping.
    threshold_ = std::min(std::max(std::exp(split) - kScoreOffset, floorThreshold), ceilThreshold);
}

// Expects v in ascending order: a split is an index, with the lower group before it.
std::optional<float> CadenceDetector::twoClusterSplit(std::span<const float> v) {
    const size_t n = v.size();
    if (n < kMinClusterValues) return std::nullopt;
    // Prefix sums; the detector never passes more than `window` values, others are summed alike.
    std::vector<double> heap;
    std::array<double, window + 1> local{};
    double *S = local.data();
    if (n + 1 > local.size()) {
        heap.resize(n + 1);
        S = heap.data();
    }
    S[0] = 0;
    // S[j] is the sum of the first j values, which gives both group means at any split without
    // another loop.
    for (size_t j = 0; j < n; j++) S[j + 1] = S[j] + double(v[j]);

    const size_t margin = n / kClusterMarginDivisor;
    size_t bestJ = 0;
    double bestScore = 0;
    for (size_t j = margin; j <= n - margin; j++) {
        if (j == 0 || j == n) continue;
        const double lower = S[j] / double(j);
        const double upper = (S[n] - S[j]) / double(n - j);
        // This product is largest where the squared spread inside the two groups is smallest.
        const double score = double(j) * double(n - j) * (upper - lower) * (upper - lower);
        if (score > bestScore) {
            bestScore = score;
            bestJ = j;
        }
    }
    if (bestJ == 0) return std::nullopt;  // all values equal

    const double lower = S[bestJ] / double(bestJ);
    const double upper = (S[n] - S[bestJ]) / double(n - bestJ);
    double squares = 0;
    for (size_t i = 0; i < n; i++) {
        const double d = double(v[i]) - (i < bestJ ? lower : upper);
        squares += d * d;
    }
    const double rms = std::max(std::sqrt(squares / double(n)), kMinRms);
    const double separation = upper - lower;
    // The group means must be far apart both absolutely and against the spread; the second test is
    // the stricter once rms passes about 0.53.
    if (separation > kMinSeparation && separation > kSeparationPerRms * rms) {
        return float((double(v[bestJ - 1]) + double(v[bestJ])) / 2);
    }
    return std::nullopt;
}

void CadenceDetector::updatePattern() {
    const size_t count = flags_.size();
    const size_t w = std::min(kPatternFlags, count);
    if (w < kMinPatternFlags) {
        pattern_ = CadencePattern::unknown;
        return;
    }
    size_t d = 0;
    size_t c = 0;
    for (size_t i = count - w; i < count; i++) {
        if (flags_[i]) d++;
        // The window's first flag has no partner inside it, so w flags give w - 1 pairs; skipping
        // it also avoids reading before index 0.
        if (i > count - w && flags_[i] != flags_[i - 1]) c++;
    }
    const double share = double(d) / double(w);
    if (share < kStillShare) {
        pattern_ = CadencePattern::still;
    } else if (share > kNativeShare) {
        pattern_ = CadencePattern::native;
    } else if (double(c) / double(w - 1) > kAlternatingShare) {
        pattern_ = CadencePattern::half;
    } else {
        pattern_ = CadencePattern::irregular;
    }
}

}  // namespace kx
