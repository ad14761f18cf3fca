// Renders one in-between NV12 picture from two pictures and a motion field: every output
// pixel samples the earlier picture where the field says it came from and the later picture
// where it goes to, and blends the two by the field's weight. The field is given at a reduced
// size and interpolated bilinearly. Blocks whose motion is practically uniform take a fast
// path with one fixed-point filter for the whole block; the others are sampled per pixel.
//
// Const and free of shared state: any number of threads may render disjoint block rows of
// one picture at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "KxCore/CpuFeatures.h"
#include "KxCore/PixelBuffer.h"

namespace kx {

// Motion of one phase at flow size (CV_32F each, full-size luma pixels): displacement from
// the in-between picture to the earlier (u0, v0) and to the later picture (u1, v1), and the
// later picture's weight w1 in 0..1. `detail` (CV_8U, optional) is the local contrast of the
// pictures around each position: where it is low, a rougher displacement costs nothing.
struct MotionField {
    cv::Mat u0, v0, u1, v1, w1;
    cv::Mat detail;
};

class MotionWarp {
public:
    static constexpr int kBlockWidth = 16;  // luma pixels
    static constexpr int kBlockHeight = 8;

    // Pictures of width x height, fields of flowWidth x flowHeight. The vector code is that of
    // the processor's level (cpuFeatures()) or of `most` if lower: tests and benchmarks lower it
    // to compare the levels, which give the same bytes.
    MotionWarp(int width, int height, int flowWidth, int flowHeight, VectorLevel most = VectorLevel::Avx512);

    VectorLevel level() const { return level_; }

    int blockRows() const { return (height_ + kBlockHeight - 1) / kBlockHeight; }

    // Renders the block rows [begin, end) of `out`. All pictures have the constructor's size.
    void render(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field, PixelBuffer &out,
                int blockRowBegin, int blockRowEnd) const;
    // The same for several phases at once, out[k] from fields[k]: each block of every phase in
    // turn, so that the source rows are read into cache once for all of them. Same bytes as
    // one render per phase.
    void render(const PixelBuffer &a, const PixelBuffer &b, std::span<const MotionField *const> fields,
                std::span<PixelBuffer *const> out, int blockRowBegin, int blockRowEnd) const;

private:
    struct Axis {
        std::vector<int32_t> index, next;  // flow samples either side of each output position
        std::vector<float> frac;
    };
    struct Sample {
        float u0, v0, u1, v1, w1;
    };

    static Axis makeAxis(int count, float unit, float scale, int flowCount);
    Sample fieldAt(const MotionField &field, const Axis &cols, const Axis &rows, int x, int y) const;
    // The largest local contrast around a block, or -1 without a contrast picture.
    int blockDetail(const cv::Mat &detail, int x0, int x1, int y0, int y1) const;
    bool uniformBlock(const MotionField &field, int x0, int x1, int y0, int y1, int detail, Sample &mean) const;
    bool tryUniform(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field, PixelBuffer &out, int x0,
                    int x1, int y0, int y1, int detail) const;
    // The uniform test of the 8 blocks from x0 in block row [y0, y1) (or of their 16 halves),
    // where the constructor found the columns' pattern for it: details[i] is part i's contrast
    // maximum; bit i of the result and means[i] part i's answer and mean (u0, v0, u1, v1, w1).
    unsigned testChunk(const MotionField &field, const int *details, int x0, int y0, int y1, bool halves,
                       float means[][5]) const;
    // The rest of tryUniform for a block found uniform with mean s: false (nothing written)
    // where a picture it reads would be left, else the block filtered at the mean.
    bool placeUniform(const PixelBuffer &a, const PixelBuffer &b, PixelBuffer &out, const Sample &s, int x0, int x1,
                      int y0, int y1) const;
    void blockPerPixel(const PixelBuffer &a, const PixelBuffer &b, const MotionField &field, PixelBuffer &out,
                       int x0, int x1, int y0, int y1) const;

    int width_, height_, flowWidth_, flowHeight_;
    VectorLevel level_;
    int chromaWidth_, chromaHeight_;
    Axis lumaCols_, lumaRows_, chromaCols_, chromaRows_;
    // Whole blocks [chunkFirst_, chunkFirst_ + 8 * chunks_) whose flow columns follow the
    // quarter-size pattern that the 8-block uniform test takes, at these fractions: of the
    // block's first pixel, its left half's last, its right half's first and its last.
    int chunkFirst_ = 0, chunks_ = 0;
    float chunkFx_[4] = {};
};

}  // namespace kx
