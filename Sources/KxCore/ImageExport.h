// Pictures for inspection by other programs: RGBA renderings of video frames, PNG files,
// frames side by side, and grids of RGB samples. Stateless; every function may be called
// from any thread (the control channel's client threads call them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "KxCore/PixelBuffer.h"

namespace kx {

// 8 bits per channel, R G B A, sRGB, straight alpha, rows from the top, no row padding.
struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    uint8_t *pixel(int x, int y) { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
    const uint8_t *pixel(int x, int y) const { return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

// A rectangle in pixels, origin at the top-left. A negative width or height extends it
// to the left or upwards.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return width < 0 ? x + width : x; }
    double minY() const { return height < 0 ? y + height : y; }
    double absWidth() const { return width < 0 ? -width : width; }
    double absHeight() const { return height < 0 ? -height : height; }
};

namespace ImageExport {

constexpr uint32_t kFormatVideoRange = PixelBuffer::kFormatNV12;  // '420v'
constexpr uint32_t kFormatFullRange = 0x34323066;                 // '420f'

// Read-only planes of a bi-planar 4:2:0 picture: the decoder's and interpolator's buffers,
// or frames from elsewhere in '420v' or '420f'. Any other format code is refused.
struct PlanarView {
    uint32_t format = 0;
    int width = 0;
    int height = 0;
    const uint8_t *luma = nullptr;
    size_t lumaStride = 0;
    const uint8_t *chroma = nullptr;  // Cb, Cr pairs at half width and height (rounded up)
    size_t chromaStride = 0;
};
PlanarView view(const PixelBuffer &buffer);

// The whole picture in RGBA (BT.709 matrix, the picture's range); none for a format other
// than '420v'/'420f' or missing planes.
std::optional<RGBAImage> cgImage(const PixelBuffer &buffer);
std::optional<RGBAImage> cgImage(const PlanarView &picture);

// Writes a PNG with its alpha channel, creating missing folders. The file appears only
// when it was written completely; false otherwise, also for a path holding a zero byte. It is
// written under a new, unpredictable name in the target's folder and renamed over the target:
// whatever was at the target's name, a link included, is replaced and never written through.
bool writePNG(const PixelBuffer &buffer, const std::filesystem::path &path);
bool writePNG(const RGBAImage &image, const std::filesystem::path &path);

// width x height RGB samples of `rect` (luma-plane pixels), each taken at its cell's
// centre and clamped to the picture: width * height * 3 bytes, rows from the top. Empty for
// a zero width or height; none for a negative or oversized grid or an unsupported format.
std::optional<std::vector<uint8_t>> rgbGrid(const PixelBuffer &buffer, const Rect &rect, int64_t width,
                                            int64_t height);
std::optional<std::vector<uint8_t>> rgbGrid(const PlanarView &picture, const Rect &rect, int64_t width,
                                            int64_t height);
constexpr int64_t kMaxGridSide = 4096;

// The pictures left to right with 8 transparent columns between neighbours, each optionally
// cropped to `crop` (clipped to the picture; a picture the crop misses is skipped). Pictures
// of another size than the first are scaled into its cell. None when nothing is left.
std::optional<RGBAImage> sideBySide(std::span<const PixelBufferRef> buffers, const std::optional<Rect> &crop);
constexpr int kSideBySideGap = 8;
constexpr int64_t kMaxSideBySideWidth = 65536;

}  // namespace ImageExport
}  // namespace kx
