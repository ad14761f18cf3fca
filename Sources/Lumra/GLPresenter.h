// The OpenGL presenter: NV12 planes uploaded through a pixel-unpack buffer into reused R8 and
// RG8 textures, BT.709 video-range conversion in GLSL, optional two-pass Lanczos-3 scaling,
// and swaps aimed at a host time (GLX_OML_sync_control where the driver has it, otherwise
// drawables held in framebuffers until the presentation thread hands them over).
// Created, used and destroyed on the presentation thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "Presenter.h"

class QOpenGLContext;
class QOpenGLFunctions_3_3_Core;
class QWindow;

namespace kx {

class PipelineStats;
class OmlSync;

class GLPresenter final : public Presenter {
public:
    struct Options {
        bool failShaders = false;  // tests: behave as if the shaders did not compile
        bool noOml = false;        // use held drawables even where the driver has OML
        // Benchmarks: each draw times its overlay pass alone, with the GPU finished before and
        // after it, and reports the seconds and whether an overlay was drawn.
        std::function<void(double seconds, bool overlay)> overlayPass;
    };

    // Makes a 3.3 core context current on `window`; on any failure the presenter is unusable
    // and failure() says why. `exposed` tells whether the window is on screen.
    GLPresenter(QWindow *window, const std::atomic<bool> &exposed, PipelineStats &stats, Options options);
    ~GLPresenter() override;

    bool hasDrawable() const override;
    int draw(const Picture &picture, double *commit) override;
    void present(int drawable, std::optional<double> at) override;
    bool schedulesSwaps() const override;
    void poll() override;

    // The window's size in device pixels now (the presentation thread's copy).
    void setWindowSize(int width, int height) {
        windowWidth_ = width;
        windowHeight_ = height;
    }

    // The display's vsync through OML, or null where the driver lacks it.
    OmlSync *oml() { return oml_.get(); }

private:
    struct Target {  // a texture with its framebuffer
        uint32_t texture = 0, fbo = 0;
        int width = 0, height = 0;
    };
    struct Drawable {
        uint32_t fbo = 0, renderbuffer = 0;
        int width = 0, height = 0;
        bool busy = false;        // drawn, not yet handed to the display
        uint32_t queries[2] = {};  // GPU time stamps at start and end
        void *fence = nullptr;    // GLsync of the drawing, read a frame later
        double commit = 0;
        int64_t sbc = 0;          // the queued swap, with OML
    };

    bool setUp();
    bool drawPicture(const PixelBuffer &b, const Picture &pic, uint32_t target);
    void drawOverlay(const Picture &pic, uint32_t target);
    bool fail(std::string reason);
    uint32_t program(const char *name, const char *fragment);
    bool ensureTarget(Target &t, int w, int h);
    bool ensurePlanes(const PixelBuffer &b);
    void upload(const PixelBuffer &b);
    bool ensureDrawable(Drawable &d, int w, int h);
    void collectTimings();
    void release();

    QWindow *window_;
    const std::atomic<bool> &exposed_;
    PipelineStats &stats_;
    Options options_;
    std::unique_ptr<QOpenGLContext> context_;
    QOpenGLFunctions_3_3_Core *gl_ = nullptr;
    std::unique_ptr<OmlSync> oml_;

    uint32_t vao_ = 0, pbo_ = 0;
    size_t pboBytes_ = 0;
    uint32_t linear_ = 0, nearest_ = 0;
    uint32_t convert_ = 0, convertToTexture_ = 0, copy_ = 0, lanczos_ = 0;
    int convertScale_ = -1, copyScale_ = -1, copyOffset_ = -1, lanczosDir_ = -1, lanczosRatio_ = -1;
    uint32_t luma_ = 0, chroma_ = 0;
    uint32_t overlay_ = 0, overlayTexture_ = 0;
    int overlayScale_ = -1, overlayOffset_ = -1, overlayOpacity_ = -1;
    uint64_t overlaySerial_ = 0;
    int overlayWidth_ = 0, overlayHeight_ = 0;
    int planeWidth_ = 0, planeHeight_ = 0;
    Target rgb_, across_, scaled_;
    uint64_t uploads_ = 0;       // pictures uploaded so far
    uint64_t scaledUpload_ = 0;  // the upload scaled_ holds, 0 for none
    std::array<Drawable, kDrawables> drawables_{};
    double gpuClockOffset_ = 0;
    int omlPending_ = 0;
    int windowWidth_ = 0, windowHeight_ = 0;
};

}  // namespace kx
