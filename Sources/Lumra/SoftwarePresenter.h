// The presenter without a GPU: libswscale converts (and scales) the NV12 picture into a
// raster image, which a backing store paints into the window. Used where no OpenGL 3.3 core
// context exists or a shader or framebuffer failed. Created, used and destroyed on the
// presentation thread.
#pragma once

#include <QImage>
#include <array>
#include <atomic>
#include <memory>

#include "Presenter.h"

class QBackingStore;
class QWindow;
struct SwsContext;

namespace kx {

class SoftwarePresenter final : public Presenter {
public:
    SoftwarePresenter(QWindow *window, const std::atomic<bool> &exposed);
    ~SoftwarePresenter() override;

    bool hasDrawable() const override;
    int draw(const Picture &picture, double *commit) override;
    void present(int drawable, std::optional<double> at) override;

    // The conversion both presenters are held to: BT.709 video range to full-range RGB,
    // chroma centred (siting 128/128), accurate rounding, full chroma interpolation;
    // Lanczos or bilinear. `cache` keeps the context between calls of one size. Writes
    // dw x dh BGRA pixels (the native byte order of QImage::Format_RGB32) at `dst`.
    static bool convert(SwsContext *&cache, const PixelBuffer &src, uint8_t *dst, int dstStride, int dw, int dh,
                        bool lanczos);

private:
    struct Drawable {
        QImage image;
        bool busy = false;
    };
    QWindow *window_;
    const std::atomic<bool> &exposed_;
    std::unique_ptr<QBackingStore> store_;
    std::array<Drawable, kDrawables> drawables_;
    SwsContext *sws_ = nullptr;
};

}  // namespace kx
