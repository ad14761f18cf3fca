// Reference-counted NV12 pictures and the pools they come from. A picture is 8-bit
// bi-planar 4:2:0 YCbCr in video range: plane 0 holds one luma byte per pixel, plane 1
// interleaved Cb, Cr pairs at half width and half height (rounded up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kx {

class PixelBuffer;
using PixelBufferRef = std::shared_ptr<PixelBuffer>;

// The colour tags a picture carries.
enum class ColorMatrix : uint8_t { unset, itu709 };
enum class ColorPrimaries : uint8_t { unset, itu709 };
enum class TransferFunction : uint8_t { unset, itu709 };

// Creation attributes; every field has the video path's default.
struct PixelBufferAttributes {
    bool gpuCompatible = true;  // planes laid out for direct texture upload (64-byte aligned rows)
};

class PixelBuffer {
public:
    static constexpr uint32_t kFormatNV12 = 0x34323076;  // '420v'
    static constexpr size_t kRowAlignment = 64;
    static constexpr int64_t kMaxDimension = 16384;

    // A new buffer, or null for a size outside 1..kMaxDimension. Any thread.
    static PixelBufferRef create(int64_t width, int64_t height, const PixelBufferAttributes &attributes = {});

    PixelBuffer(const PixelBuffer &) = delete;
    PixelBuffer &operator=(const PixelBuffer &) = delete;
    ~PixelBuffer();

    uint32_t format() const { return kFormatNV12; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool gpuCompatible() const { return attributes_.gpuCompatible; }

    static constexpr int kPlaneCount = 2;
    // Plane 0: width x height bytes; plane 1: planeWidth(1) Cb/Cr pairs per row.
    int planeWidth(int plane) const { return plane == 0 ? width_ : (width_ + 1) / 2; }
    int planeHeight(int plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
    // Bytes of picture data in one row of the plane (plane 1 has two per sample).
    size_t planeRowBytes(int plane) const { return plane == 0 ? size_t(width_) : size_t(planeWidth(1)) * 2; }
    size_t bytesPerRow(int plane) const { return strides_[plane]; }
    uint8_t *plane(int plane) { return planes_[plane]; }
    const uint8_t *plane(int plane) const { return planes_[plane]; }

    ColorMatrix matrix = ColorMatrix::unset;
    ColorPrimaries primaries = ColorPrimaries::unset;
    TransferFunction transfer = TransferFunction::unset;

    bool isTaggedBT709() const {
        return matrix == ColorMatrix::itu709 && primaries == ColorPrimaries::itu709 &&
               transfer == TransferFunction::itu709;
    }

private:
    friend class PixelBufferPool;
    PixelBuffer(int width, int height, const PixelBufferAttributes &attributes);
    bool allocate();

    int width_;
    int height_;
    PixelBufferAttributes attributes_;
    uint8_t *storage_ = nullptr;
    uint8_t *planes_[kPlaneCount] = {};
    size_t strides_[kPlaneCount] = {};
};

// Recycles buffers of one size: a buffer whose last reference goes away returns to the
// pool instead of being freed, as long as the pool exists. Any thread.
class PixelBufferPool {
public:
    // Null for a size outside 1..kMaxDimension.
    static std::shared_ptr<PixelBufferPool> create(int64_t width, int64_t height,
                                                   const PixelBufferAttributes &attributes = {},
                                                   size_t maxIdle = kDefaultMaxIdle);
    static constexpr size_t kDefaultMaxIdle = 8;

    // A recycled or new buffer; null when memory runs out. Colour tags are reset to unset.
    PixelBufferRef acquire();

    int width() const { return width_; }
    int height() const { return height_; }
    size_t idleCount() const;
    size_t createdCount() const;

private:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<PixelBuffer>> idle;
        size_t maxIdle = 0;
        size_t created = 0;
    };
    PixelBufferPool(int width, int height, const PixelBufferAttributes &attributes, size_t maxIdle);

    int width_;
    int height_;
    PixelBufferAttributes attributes_;
    std::shared_ptr<State> state_;
};

}  // namespace kx
