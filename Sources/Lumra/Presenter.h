// What the presentation thread draws with: a presenter turns an NV12 picture into a picture
// on the window, in one of a few drawables, and hands a drawable to the display. The OpenGL
// presenter does it on the GPU; the software presenter (libswscale and a raster surface)
// takes over where no usable OpenGL exists. Every call is made on the presentation thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "KxCore/PixelBuffer.h"

class QImage;

namespace kx {

// A picture blended over the video in the final pass: premultiplied RGBA (QImage's
// Format_RGBA8888_Premultiplied), its place in device pixels (it may reach past the drawable's
// edges) and its opacity. A new serial means a new image.
struct OverlayPicture {
    const QImage *image = nullptr;
    uint64_t serial = 0;
    int x = 0, y = 0, width = 0, height = 0;
    float opacity = 0;

    bool visible() const { return image && opacity > 0 && width > 0 && height > 0; }
};

class Presenter {
public:
    static constexpr int kDrawables = 3;   // pictures drawn and not yet on the display, at most
    static constexpr double kSharpMinScale = 1.02;  // the Lanczos path only above this enlargement

    struct Picture {
        const PixelBuffer *buffer = nullptr;  // none: the drawable is black
        bool upload = false;  // a new frame; false redraws the one uploaded last
        int width = 0;        // drawable size in device pixels
        int height = 0;
        bool sharp = false;   // Lanczos scaling wanted
        OverlayPicture overlay;
    };

    // Called with a drawable and the time it reached the display (0: it was not shown).
    using ShownFn = std::function<void(int drawable, double presentedAt)>;

    virtual ~Presenter() = default;

    // True when a drawable is free for draw().
    virtual bool hasDrawable() const = 0;
    // Draws the picture into a free drawable: its index, or -1 when this picture is skipped
    // (the failure() text says whether the presenter can go on). `commit` receives the time
    // the drawing was handed to the renderer.
    virtual int draw(const Picture &picture, double *commit) = 0;
    // Hands the drawable to the display now, or with `at` at that host time where the
    // presenter schedules swaps itself (schedulesSwaps()).
    virtual void present(int drawable, std::optional<double> at) = 0;
    virtual bool schedulesSwaps() const { return false; }
    // Collects late results (presented times, GPU timings). Once per refresh.
    virtual void poll() {}
    // Set when this presenter cannot draw any more, with the reason; the caller replaces it.
    const std::string &failure() const { return failure_; }

    ShownFn onShown;

protected:
    std::string failure_;
};

// The fitted placement of a frame of fw x fh in a drawable of dw x dh: the scale s, and the
// picture's size as a share of the drawable in each direction (centred, aspect kept).
struct Fit {
    double s = 1;
    double shareX = 1;
    double shareY = 1;
};
Fit fitPicture(int fw, int fh, int dw, int dh);

}  // namespace kx
