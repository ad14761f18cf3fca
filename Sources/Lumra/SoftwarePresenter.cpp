/*
 * Draws pictures on the CPU and puts them on screen in two steps joined by a slot number. draw()
 * takes a free image, blackens it, has convert() write the scaled picture straight into it, paints
 * the overlay on top and marks the slot busy. present() frees the slot, copies its image through
 * the backing store to the window and reports the time through onShown. A slot stays taken until
 * it is presented, so each successful draw() needs its present().
 */
#include "SoftwarePresenter.h"

#include <QBackingStore>
#include <QPainter>
#include <algorithm>
#include <QWindow>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "KxCore/PixelUtil.h"

namespace kx {

SoftwarePresenter::SoftwarePresenter(QWindow *window, const std::atomic<bool> &exposed)
    : window_(window), exposed_(exposed), store_(std::make_unique<QBackingStore>(window)) {}

SoftwarePresenter::~SoftwarePresenter() { sws_freeContext(sws_); }

// `cache` must be null or a context owned by the caller, because a change of size or filter frees
// it here. After a failed setup it is null, so the next call starts afresh.
bool SoftwarePresenter::convert(SwsContext *&cache, const PixelBuffer &src, uint8_t *dst, int dstStride, int dw,
                                int dh, bool lanczos) {
    const int flags = (lanczos ? SWS_LANCZOS : SWS_BILINEAR) | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
    int64_t w = 0, h = 0, ow = 0, oh = 0, of = 0;
    if (cache) {
        av_opt_get_int(cache, "srcw", 0, &w);
        av_opt_get_int(cache, "srch", 0, &h);
        av_opt_get_int(cache, "dstw", 0, &ow);
        av_opt_get_int(cache, "dsth", 0, &oh);
        av_opt_get_int(cache, "sws_flags", 0, &of);
    }
    // The context's own options serve as the key, so no separate record of the last size is kept.
    // Formats and ranges are not compared because they are fixed below.
    if (!cache || w != src.width() || h != src.height() || ow != dw || oh != dh || of != flags) {
        sws_freeContext(cache);
        cache = sws_alloc_context();
        if (!cache) return false;
        av_opt_set_int(cache, "srcw", src.width(), 0);
        av_opt_set_int(cache, "srch", src.height(), 0);
        av_opt_set_int(cache, "src_format", AV_PIX_FMT_NV12, 0);
        av_opt_set_int(cache, "dstw", dw, 0);
        av_opt_set_int(cache, "dsth", dh, 0);
        av_opt_set_int(cache, "dst_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(cache, "sws_flags", flags, 0);
        av_opt_set_int(cache, "src_range", 0, 0);
        av_opt_set_int(cache, "dst_range", 1, 0);
        av_opt_set_int(cache, "src_h_chr_pos", 128, 0);
        av_opt_set_int(cache, "src_v_chr_pos", 128, 0);
        if (sws_init_context(cache, nullptr, nullptr) < 0) {
            sws_freeContext(cache);
            cache = nullptr;
            return false;
        }
        // Brightness 0 with contrast and saturation at 1 << 16, which is 1.0 in 16.16 fixed point,
        // leaves the levels to the matrix and the ranges alone.
        const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(cache, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    }
    const uint8_t *planes[4] = {src.plane(0), src.plane(1), nullptr, nullptr};
    const int strides[4] = {int(src.bytesPerRow(0)), int(src.bytesPerRow(1)), 0, 0};
    uint8_t *out[4] = {dst, nullptr, nullptr, nullptr};
    const int outStrides[4] = {dstStride, 0, 0, 0};
    // sws_scale returns the number of rows written; fewer than dh counts as a failure.
    return sws_scale(cache, planes, strides, 0, src.height(), out, outStrides) == dh;
}

bool SoftwarePresenter::hasDrawable() const {
    for (const Drawable &d : drawables_)
        if (!d.busy) return true;
    return false;
}

int SoftwarePresenter::draw(const Picture &pic, double *commit) {
    if (pic.width <= 0 || pic.height <= 0) return -1;
    int slot = -1;
    for (int i = 0; i < kDrawables && slot < 0; i++)
        if (!drawables_[size_t(i)].busy) slot = i;
    if (slot < 0) return -1;
    Drawable &d = drawables_[size_t(slot)];
    if (d.image.width() != pic.width || d.image.height() != pic.height) {
        d.image = QImage(pic.width, pic.height, QImage::Format_RGB32);
        if (d.image.isNull()) return -1;
    }
    // The images are reused, so without this the bars around a fitted picture would show parts of
    // an earlier one.
    d.image.fill(Qt::black);  // also what shows before the first picture
    if (const PixelBuffer *b = pic.buffer) {
        const Fit fit = fitPicture(b->width(), b->height(), pic.width, pic.height);
        // With a scale of 2/3, a 1920x1080 picture in a 1280x800 target becomes 1280x720 at x0 =
        // 0, y0 = 40. The clamp keeps rounding from giving an empty picture or one that would be
        // written past the image.
        const int fw = std::clamp(int(std::lround(fit.s * b->width())), 1, pic.width);
        const int fh = std::clamp(int(std::lround(fit.s * b->height())), 1, pic.height);
        const int x0 = (pic.width - fw) / 2, y0 = (pic.height - fh) / 2;
        uint8_t *at = d.image.bits() + size_t(y0) * size_t(d.image.bytesPerLine()) + size_t(x0) * 4;
        if (!convert(sws_, *b, at, int(d.image.bytesPerLine()), fw, fh, pic.sharp && fit.s > kSharpMinScale))
            return -1;
    }
    if (pic.overlay.visible()) {
        const OverlayPicture &o = pic.overlay;
        QPainter painter(&d.image);
        painter.setOpacity(o.opacity);
        painter.drawImage(QRect(o.x, o.y, o.width, o.height), *o.image);
    }
    // Set last, so that every earlier return of -1 leaves the slot free.
    d.busy = true;
    *commit = Clock::now();
    return slot;
}

void SoftwarePresenter::present(int slot, std::optional<double>) {
    Drawable &d = drawables_[size_t(slot)];
    d.busy = false;
    // An unexposed window gets no painting, but the slot is still handed back, with time 0 in
    // place of a real one.
    if (!exposed_.load(std::memory_order_relaxed)) {
        if (onShown) onShown(slot, 0);
        return;
    }
    const QSize size(d.image.width(), d.image.height());
    // The backing store is sized in logical units: an image of 2560x1440 at a ratio of 2 covers
    // 1280x720.
    const QRect all(QPoint(0, 0), size / window_->devicePixelRatio());
    if (store_->size() != all.size()) store_->resize(all.size());
    store_->beginPaint(all);
    if (auto *image = dynamic_cast<QImage *>(store_->paintDevice());
        image && image->size() == size && image->format() == d.image.format()) {
        // Copied row by row, since the two images may pad their rows differently.
        for (int y = 0; y < size.height(); y++)
            memcpy(image->scanLine(y), d.image.constScanLine(y), size_t(size.width()) * 4);
    } else {
        QPainter painter(store_->paintDevice());
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(all, d.image);
    }
    store_->endPaint();
    store_->flush(all);
    const double shown = Clock::now();
    if (onShown) onShown(slot, shown);
}

}  // namespace kx
