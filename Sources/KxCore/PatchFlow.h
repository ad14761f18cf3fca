// Dense optical flow by inverse patch search (Kroeger et al., "Fast Optical Flow using Dense
// Inverse Search"), both directions of a picture pair at once. Coarse to fine over a picture
// pyramid: at every level, 8 x 8 patches on a grid start from the coarser level's flow, take
// a better neighbour's motion when it matches better, and are refined by Gauss-Newton steps
// on their mean-normalised difference; the patches' motions are then blended into a dense
// field, each weighted by how well it explains the pixel. At the finest level a 3 x 3 median
// of the patches' motions removes the outliers first.
//
// Written for the interpolator rather than taken from OpenCV: one pyramid per picture serves
// both directions, every level is spread over the thread pool in stripes of patch rows (so no
// overlapping tiles are searched twice), and the inner loops use 8-wide vectors where the
// processor has them. Not thread-safe: one caller at a time.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "KxCore/ThreadPool.h"

namespace kx {

class PatchFlow {
public:
    static constexpr int kPatch = 8;

    struct Settings {
        int stride = 6;      // patch spacing, pixels, at every level
        int iterations = 8;  // Gauss-Newton steps per patch in the first pass (half in the second)
        int stripes = 4;     // search stripes per direction at the finest level (not tied to the
                             // pool's size, so that any pool gives the same flow)
        bool wideVectors = true;  // 8-wide vector code where the processor has it (tests turn it off)
    };

    // Flow size. Throws std::invalid_argument below kPatch on a side. Loops run on `pool`
    // (the caller's, outliving this), or serially without one.
    explicit PatchFlow(int width, int height, ThreadPool *pool = nullptr) : PatchFlow(width, height, Settings{}, pool) {}
    PatchFlow(int width, int height, Settings settings, ThreadPool *pool = nullptr);
    ~PatchFlow();
    PatchFlow(const PatchFlow &) = delete;
    PatchFlow &operator=(const PatchFlow &) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int levels() const { return int(levels_.size()); }

    // Flow from gray0 to gray1 and from gray1 to gray0 (CV_32FC2, flow size, in flow pixels).
    // The grays are CV_8U at flow size. False on a size or type mismatch.
    bool compute(const cv::Mat &gray0, const cv::Mat &gray1, cv::Mat &flow01, cv::Mat &flow10);

    // One pyramid level's pictures, patch grid and motions (defined with the search).
    struct Level;

private:
    void prepareRows(int level, int picture, const cv::Mat &gray, int rowBegin, int rowEnd);
    void buildCoarse(int picture, const cv::Mat &gray);

    int width_;
    int height_;
    Settings settings_;
    ThreadPool *pool_;
    std::vector<std::unique_ptr<Level>> levels_;
    cv::Mat medianScratch_;
};

}  // namespace kx
