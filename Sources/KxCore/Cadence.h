// Decides for every decoded frame whether it shows a new picture or repeats the last one,
// whether a new picture starts a new scene, and which cadence the stream has. Consecutive
// frames are compared through small luma thumbnails; the decision threshold adapts to the
// stream by splitting recent difference scores into repeats and new pictures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "KxCore/PixelBuffer.h"

namespace kx {

// A luma thumbnail of a picture: the rounded mean of the top-left 2 x 2 pixels of every
// s x s cell, s = max(2, width / targetWidth).
struct LumaSignature {
    static constexpr size_t kBands = 32;  // luma bands of width 8

    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> data;                  // width * height values, row by row
    std::array<float, kBands> histogram{};      // share of pixels per band; sums to 1 (all 0 when empty)

    LumaSignature() = default;
    LumaSignature(const PixelBuffer &buffer, int64_t targetWidth);

    // Recomputes from `buffer`, reusing this signature's storage. A picture narrower or lower
    // than 2 pixels gives an empty thumbnail. A targetWidth below 1 counts as 1.
    void assign(const PixelBuffer &buffer, int64_t targetWidth);
};

// How two signatures differ. Symmetric.
struct FrameDifference {
    float mad = 0;                // mean absolute difference of the compared pixels, 0..255
    float changedFraction = 0;    // share of compared pixels differing by more than 8
    float maxTile = 0;            // largest mean absolute difference of a tile of the 16 x 9 grid
    float histogramDistance = 0;  // sum of absolute band-share differences, 0..2

    FrameDifference() = default;
    // Signatures of different sizes are maximally different; empty ones compare as equal.
    FrameDifference(const LumaSignature &older, const LumaSignature &newer);
};

enum class CadencePattern { unknown, still, native, half, irregular };

// The case name, which is also the statistics text.
const char *toString(CadencePattern pattern);
// No value for any text other than a case name.
std::optional<CadencePattern> cadencePatternFromString(std::string_view text);

struct FrameVerdict {
    bool distinct = false;                      // the frame shows a new picture
    bool sceneCut = false;                      // the frame starts a new scene
    std::optional<FrameDifference> difference;  // absent for the first frame after creation or reset
    float threshold = 0;                        // the threshold this decision used
};

// Not thread-safe: its owner, the frame pipeline, calls it only under its ingest lock.
class CadenceDetector {
public:
    static constexpr int64_t kTargetWidth = 240;
    static constexpr size_t window = 120;           // scores and flags kept
    static constexpr size_t kMotionWindow = 30;     // differences of recent non-cut new pictures kept
    static constexpr float floorThreshold = 0.25f;
    static constexpr float ceilThreshold = 3.0f;

    CadenceDetector();

    // Classifies one decoded frame and updates the history. Allocates nothing once the first
    // two frames of a size have been seen.
    FrameVerdict classify(const PixelBuffer &buffer);

    // Back to the initial state.
    void reset();

    float threshold() const { return threshold_; }
    CadencePattern pattern() const { return pattern_; }

    // Otsu-style split of an ascending list into two clusters: the value between them, or
    // nothing when fewer than 24 values are given or the clusters are not well separated.
    static std::optional<float> twoClusterSplit(std::span<const float> ascending);

private:
    // A bounded history, the oldest first, in fixed storage.
    template <class T, size_t N>
    class History {
    public:
        void push(T v) {
            if (count_ == N) {
                head_ = (head_ + 1) % N;
                count_ -= 1;
            }
            data_[(head_ + count_) % N] = v;
            count_ += 1;
        }
        void clear() { head_ = count_ = 0; }
        size_t size() const { return count_; }
        bool empty() const { return count_ == 0; }
        T operator[](size_t i) const { return data_[(head_ + i) % N]; }
        T back() const { return (*this)[count_ - 1]; }

    private:
        std::array<T, N> data_{};
        size_t head_ = 0;
        size_t count_ = 0;
    };

    void updateThreshold();
    void updatePattern();
    bool isSceneCut(const FrameDifference &d) const;

    float threshold_ = floorThreshold;
    CadencePattern pattern_ = CadencePattern::unknown;
    LumaSignature last_;
    bool hasLast_ = false;
    LumaSignature current_;  // scratch for the frame being classified
    History<float, window> scores_;
    History<bool, window> flags_;
    History<float, kMotionWindow> recentMotion_;
};

}  // namespace kx
