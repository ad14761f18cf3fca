// BT.709 YCbCr to RGB with the same formulas for renderings and samples, PNG through
// libpng's simplified writer, scaling through libswscale.
#include "KxCore/ImageExport.h"

#include <fcntl.h>
#include <png.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

namespace kx::ImageExport {

namespace {
// BT.709 coefficients; video range stretches 219 luma and 224 chroma steps to 255.
constexpr double kCrToR = 1.5748;
constexpr double kCbToG = 0.1873;
constexpr double kCrToG = 0.4681;
constexpr double kCbToB = 1.8556;
constexpr double kVideoLumaScale = 1.164;
constexpr double kVideoChromaScale = 1.138;
constexpr double kVideoBlack = 16;
constexpr double kChromaZero = 128;

bool supported(const PlanarView &p) {
    return (p.format == kFormatVideoRange || p.format == kFormatFullRange) && p.luma && p.chroma && p.width > 0 &&
           p.height > 0;
}

// Clamps in floating point first, so that huge, infinite or NaN values never reach an
// integer conversion; then truncates toward zero.
int clampToIndex(double v, int limit) {
    if (!(v >= 0)) return 0;  // negative or NaN
    if (v > double(limit - 1)) return limit - 1;
    return int(v);
}

uint8_t toByte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return uint8_t(v);
}

// The conversion as tables of each input's term: identical results to evaluating the
// formulas per sample, at a fraction of the cost for whole pictures.
struct Converter {
    double luma[256], rCr[256], gCb[256], gCr[256], bCb[256];
    explicit Converter(bool full) {
        const double k = full ? 1.0 : kVideoChromaScale;
        const double scale = full ? 1.0 : kVideoLumaScale;
        const double black = full ? 0 : kVideoBlack;
        for (int i = 0; i < 256; i++) {
            const double c = double(i) - kChromaZero;
            luma[i] = (double(i) - black) * scale;
            rCr[i] = k * kCrToR * c;
            gCb[i] = k * kCbToG * c;
            gCr[i] = k * kCrToG * c;
            bCb[i] = k * kCbToB * c;
        }
    }
    void operator()(uint8_t y, uint8_t cb, uint8_t cr, uint8_t *rgb) const {
        rgb[0] = toByte(luma[y] + rCr[cr]);
        rgb[1] = toByte(luma[y] - gCb[cb] - gCr[cr]);
        rgb[2] = toByte(luma[y] + bCb[cb]);
    }
};

// A temporary name that another user cannot guess and plant a file or a link at beforehand.
constexpr int kTemporaryAttempts = 16;
constexpr size_t kTemporaryBaseBytes = 200;  // of the target's name, so the whole stays under NAME_MAX

std::string randomHex() {
    uint8_t bytes[8];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        have += size_t(n);
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Creates a new file beside the target in `dir`: exclusive creation never opens what is already
// at the name, a file or a link planted there. -1 on failure; *name is the file created.
int createTemporary(int dir, const std::string &target, std::string *name) {
    for (int attempt = 0; attempt < kTemporaryAttempts; attempt++) {
        const std::string suffix = randomHex();
        if (suffix.empty()) return -1;
        *name = target.substr(0, kTemporaryBaseBytes) + ".partial-" + suffix;
        const int fd = ::openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

struct FileClose {
    void operator()(FILE *f) const { fclose(f); }
};

struct SwsFree {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};

// Scales an RGBA image into a w x h cell.
bool scaleInto(const RGBAImage &src, int w, int h, RGBAImage &dst) {
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(src.width, src.height, AV_PIX_FMT_RGBA, w, h,
                                                            AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) return false;
    dst.width = w;
    dst.height = h;
    dst.pixels.assign(size_t(w) * size_t(h) * 4, 0);
    const uint8_t *srcPlanes[4] = {src.pixels.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {src.width * 4, 0, 0, 0};
    uint8_t *dstPlanes[4] = {dst.pixels.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {w * 4, 0, 0, 0};
    return sws_scale(sws.get(), srcPlanes, srcStride, 0, src.height, dstPlanes, dstStride) == h;
}

// The crop clipped to the image and widened to whole pixels; none when nothing is left.
std::optional<RGBAImage> cropped(const RGBAImage &image, const Rect &crop) {
    const double x0 = std::floor(std::clamp(crop.minX(), 0.0, double(image.width)));
    const double y0 = std::floor(std::clamp(crop.minY(), 0.0, double(image.height)));
    const double x1 = std::ceil(std::clamp(crop.minX() + crop.absWidth(), 0.0, double(image.width)));
    const double y1 = std::ceil(std::clamp(crop.minY() + crop.absHeight(), 0.0, double(image.height)));
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;  // also refuses NaN
    RGBAImage out;
    out.width = int(x1 - x0);
    out.height = int(y1 - y0);
    out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
    for (int y = 0; y < out.height; y++) {
        const uint8_t *row = image.pixel(int(x0), int(y0) + y);
        std::copy(row, row + size_t(out.width) * 4, out.pixel(0, y));
    }
    return out;
}
}  // namespace

PlanarView view(const PixelBuffer &buffer) {
    PlanarView p;
    p.format = buffer.format();
    p.width = buffer.width();
    p.height = buffer.height();
    p.luma = buffer.plane(0);
    p.lumaStride = buffer.bytesPerRow(0);
    p.chroma = buffer.plane(1);
    p.chromaStride = buffer.bytesPerRow(1);
    return p;
}

std::optional<RGBAImage> cgImage(const PixelBuffer &buffer) { return cgImage(view(buffer)); }

std::optional<RGBAImage> cgImage(const PlanarView &p) {
    if (!supported(p)) return std::nullopt;
    const Converter convert(p.format == kFormatFullRange);
    RGBAImage image;
    image.width = p.width;
    image.height = p.height;
    image.pixels.resize(size_t(p.width) * size_t(p.height) * 4);
    for (int y = 0; y < p.height; y++) {
        const uint8_t *luma = p.luma + size_t(y) * p.lumaStride;
        const uint8_t *chroma = p.chroma + size_t(y / 2) * p.chromaStride;
        uint8_t *out = image.pixel(0, y);
        for (int x = 0; x < p.width; x++, out += 4) {
            const uint8_t *c = chroma + size_t(x / 2) * 2;
            convert(luma[x], c[0], c[1], out);
            out[3] = 255;
        }
    }
    return image;
}

bool writePNG(const PixelBuffer &buffer, const std::filesystem::path &path) {
    const auto image = cgImage(buffer);
    return image && writePNG(*image, path);
}

bool writePNG(const RGBAImage &image, const std::filesystem::path &path) {
    if (image.width <= 0 || image.height <= 0 || image.pixels.size() != size_t(image.width) * size_t(image.height) * 4)
        return false;
    // The system's calls would stop at a zero byte and write a file of another name.
    if (path.native().find('\0') != std::string::npos) return false;
    const std::string target = path.filename().string();
    if (target.empty() || target == "." || target == "..") return false;
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows below
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // Written beside the target and renamed, so a failed write never leaves a partial file; the
    // rename replaces whatever is at the target's name (a link too) and never writes through it.
    std::string temp;
    const int fd = createTemporary(dir, target, &temp);
    if (fd < 0) {
        ::close(dir);
        return false;
    }
    bool written = false;
    if (std::unique_ptr<FILE, FileClose> file(fdopen(fd, "wb")); file) {
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = png_uint_32(image.width);
        png.height = png_uint_32(image.height);
        png.format = PNG_FORMAT_RGBA;
        written = png_image_write_to_stdio(&png, file.get(), 0, image.pixels.data(), image.width * 4, nullptr);
        png_image_free(&png);
        written = fclose(file.release()) == 0 && written;
    } else {
        ::close(fd);
    }
    if (!written || ::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) {
        ::unlinkat(dir, temp.c_str(), 0);
        ::close(dir);
        return false;
    }
    ::close(dir);
    return true;
}

std::optional<std::vector<uint8_t>> rgbGrid(const PixelBuffer &buffer, const Rect &rect, int64_t width,
                                            int64_t height) {
    return rgbGrid(view(buffer), rect, width, height);
}

std::optional<std::vector<uint8_t>> rgbGrid(const PlanarView &p, const Rect &rect, int64_t w, int64_t h) {
    if (!supported(p) || w < 0 || h < 0 || w > kMaxGridSide || h > kMaxGridSide) return std::nullopt;
    const Converter convert(p.format == kFormatFullRange);
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
    const double minX = rect.minX(), minY = rect.minY();
    const double rw = rect.absWidth(), rh = rect.absHeight();
    uint8_t *o = out.data();
    for (int64_t j = 0; j < h; j++) {
        const int y = clampToIndex(minY + (double(j) + 0.5) * rh / double(h), p.height);
        const uint8_t *luma = p.luma + size_t(y) * p.lumaStride;
        const uint8_t *chroma = p.chroma + size_t(y / 2) * p.chromaStride;
        for (int64_t i = 0; i < w; i++, o += 3) {
            const int x = clampToIndex(minX + (double(i) + 0.5) * rw / double(w), p.width);
            const uint8_t *c = chroma + size_t(x / 2) * 2;
            convert(luma[x], c[0], c[1], o);
        }
    }
    return out;
}

std::optional<RGBAImage> sideBySide(std::span<const PixelBufferRef> buffers, const std::optional<Rect> &crop) {
    std::vector<RGBAImage> images;
    for (const auto &b : buffers) {
        if (!b) continue;
        auto image = cgImage(*b);
        if (!image) continue;
        if (crop) {
            image = cropped(*image, *crop);
            if (!image) continue;
        }
        images.push_back(std::move(*image));
    }
    if (images.empty()) return std::nullopt;
    const int w = images[0].width, h = images[0].height;
    const int64_t n = int64_t(images.size());
    const int64_t total = n * (w + kSideBySideGap) - kSideBySideGap;
    if (total > kMaxSideBySideWidth) return std::nullopt;
    RGBAImage out;
    out.width = int(total);
    out.height = h;
    out.pixels.assign(size_t(out.width) * size_t(h) * 4, 0);  // fully transparent
    RGBAImage scaled;
    for (int64_t i = 0; i < n; i++) {
        const RGBAImage *src = &images[size_t(i)];
        if (src->width != w || src->height != h) {
            if (!scaleInto(*src, w, h, scaled)) continue;
            src = &scaled;
        }
        const int x0 = int(i * (w + kSideBySideGap));
        for (int y = 0; y < h; y++) std::copy(src->pixel(0, y), src->pixel(0, y) + size_t(w) * 4, out.pixel(x0, y));
    }
    return out;
}

}  // namespace kx::ImageExport
