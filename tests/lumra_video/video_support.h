// Pictures and references for the video view's window tests: NV12 test patterns, the
// libswscale reference conversion they are held to, and a shown view with its pipeline.
#pragma once

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <QDir>
#include <QPushButton>
#include <QTest>
#include <array>
#include <cstring>
#include <QImage>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"
#include "Lumra/VideoSurface.h"
#include "x_session.h"

namespace kx::test {

// Colour bars (75 %, BT.709 video range) over the left 60 %; right of them a luma ramp down
// with chroma ramps across and down, so that every level and both chroma axes appear. Chroma
// changes sharply only across (libswscale and the GPU agree on horizontal siting; vertically
// libswscale's 4:2:0 filter is not centred at equal size, which only matters at sharp edges).
inline PixelBufferRef barsAndRamps(int w, int h) {
    auto f = PixelUtil::makeNV12(w, h);
    // White, yellow, cyan, green, magenta, red, blue, black at 75 %, as (Y, Cb, Cr).
    const uint8_t bars[8][3] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                                {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};
    const int cw = f->planeWidth(1), ch = f->planeHeight(1);
    const int split = (w * 6 / 10) & ~1;  // on a chroma sample boundary
    for (int y = 0; y < h; y++) {
        uint8_t *row = f->plane(0) + size_t(y) * f->bytesPerRow(0);
        for (int x = 0; x < w; x++)
            row[x] = x < split ? bars[x * 8 / split][0] : uint8_t(16 + 219 * y / std::max(1, h - 1));
    }
    for (int y = 0; y < ch; y++) {
        uint8_t *row = f->plane(1) + size_t(y) * f->bytesPerRow(1);
        for (int x = 0; x < cw; x++) {
            if (2 * x < split) {
                const auto &b = bars[2 * x * 8 / split];
                row[2 * x] = b[1];
                row[2 * x + 1] = b[2];
            } else {
                row[2 * x] = uint8_t(16 + 224 * (2 * x - split) / std::max(1, w - split - 1));
                row[2 * x + 1] = uint8_t(16 + 224 * y / std::max(1, ch - 1));
            }
        }
    }
    return f;
}

// A smooth picture with detail at several scales (for scaling comparisons).
inline PixelBufferRef smoothDetail(int w, int h) {
    auto f = PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; y++) {
        uint8_t *row = f->plane(0) + size_t(y) * f->bytesPerRow(0);
        for (int x = 0; x < w; x++) {
            const double v = 0.5 + 0.2 * std::sin(x * 0.05) * std::cos(y * 0.043) + 0.15 * std::sin((x + y) * 0.011);
            row[x] = uint8_t(16 + 219 * std::clamp(v, 0.0, 1.0));
        }
    }
    for (int y = 0; y < f->planeHeight(1); y++) {
        uint8_t *row = f->plane(1) + size_t(y) * f->bytesPerRow(1);
        for (int x = 0; x < f->planeWidth(1); x++) {
            row[2 * x] = uint8_t(128 + 30 * std::sin(x * 0.021));
            row[2 * x + 1] = uint8_t(128 + 30 * std::cos(y * 0.027));
        }
    }
    return f;
}

// libswscale's BT.709 video-range to full-range conversion, chroma sited at 128/128, as RGB
// triples of dw x dh.
inline std::vector<uint8_t> swsReference(const PixelBuffer &src, int dw, int dh, int scaler) {
    SwsContext *c = sws_alloc_context();
    av_opt_set_int(c, "srcw", src.width(), 0);
    av_opt_set_int(c, "srch", src.height(), 0);
    av_opt_set_int(c, "src_format", AV_PIX_FMT_NV12, 0);
    av_opt_set_int(c, "dstw", dw, 0);
    av_opt_set_int(c, "dsth", dh, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_RGB24, 0);
    av_opt_set_int(c, "sws_flags", scaler | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
    av_opt_set_int(c, "src_range", 0, 0);
    av_opt_set_int(c, "dst_range", 1, 0);
    av_opt_set_int(c, "src_h_chr_pos", 128, 0);
    av_opt_set_int(c, "src_v_chr_pos", 128, 0);
    EXPECT_GE(sws_init_context(c, nullptr, nullptr), 0);
    const int *bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(c, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(size_t(dw) * size_t(dh) * 3);
    const uint8_t *planes[4] = {src.plane(0), src.plane(1), nullptr, nullptr};
    const int strides[4] = {int(src.bytesPerRow(0)), int(src.bytesPerRow(1)), 0, 0};
    uint8_t *dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStrides[4] = {dw * 3, 0, 0, 0};
    sws_scale(c, planes, strides, 0, src.height(), dst, dstStrides);
    sws_freeContext(c);
    return out;
}

// The largest channel difference between a region of a read-back window (rw wide) at
// (x0, y0) and a reference picture of w x h.
inline int maxDifference(const std::vector<uint8_t> &read, int rw, int x0, int y0, const std::vector<uint8_t> &ref,
                         int w, int h) {
    int worst = 0, wx = 0, wy = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w * 3; x++) {
            const int d = std::abs(int(read[(size_t(y + y0) * size_t(rw) + size_t(x0)) * 3 + size_t(x)]) -
                                   int(ref[size_t(y) * size_t(w) * 3 + size_t(x)]));
            if (d > worst) {
                worst = d;
                wx = x / 3;
                wy = y;
            }
        }
    if (worst > 2) {
        const uint8_t *a = &read[(size_t(wy + y0) * size_t(rw) + size_t(x0 + wx)) * 3];
        const uint8_t *b = &ref[(size_t(wy) * size_t(w) + size_t(wx)) * 3];
        std::printf("largest difference at (%d, %d): window %d %d %d, reference %d %d %d\n", wx, wy, a[0], a[1], a[2],
                    b[0], b[1], b[2]);
    }
    return worst;
}

inline double psnr(const std::vector<uint8_t> &read, int rw, int x0, int y0, const std::vector<uint8_t> &ref, int w,
                   int h) {
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w * 3; x++) {
            const double d = double(read[(size_t(y + y0) * size_t(rw) + size_t(x0)) * 3 + size_t(x)]) -
                             double(ref[size_t(y) * size_t(w) * 3 + size_t(x)]);
            sum += d * d;
        }
    const double mse = sum / (double(w) * h * 3);
    return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Saves RGB triples as a PNG under build/ui-screenshots/ for a person to look at.
inline void saveScreenshot(const std::vector<uint8_t> &rgb, int w, int h, const std::string &name) {
    const QString dir = QStringLiteral(KX_BINARY_DIR "/ui-screenshots");
    QDir().mkpath(dir);
    QImage image(rgb.data(), w, h, w * 3, QImage::Format_RGB888);
    image.save(dir + "/" + QString::fromStdString(name) + ".png");
}

// Runs the tests of this program on their own X server.
inline int runWindowTests(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    auto server = startXSession();
    if (!server) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// A frameless top-level video surface at (0, 0) showing what its own pipeline hands out.
struct ShownView {
    std::unique_ptr<FramePipeline> pipeline;
    std::unique_ptr<VideoSurface> surface;
    int softwareNotes = 0;  // times the view told that the software presenter took over

    ShownView(int w, int h, bool active = true, bool enhancement = false, FramePipeline::Options options = {},
              VideoView::Options view = {}) {
        pipeline = std::make_unique<FramePipeline>(enhancement, 60, 1, std::move(options));
        surface = std::make_unique<VideoSurface>(*pipeline, active, nullptr, std::move(view));
        QObject::connect(surface->view(), &VideoView::softwarePresenterTookOver, surface.get(),
                         [this](const QString &) { softwareNotes++; });
        surface->setWindowFlag(Qt::FramelessWindowHint);
        surface->setGeometry(0, 0, w, h);
        surface->show();
        EXPECT_TRUE(waitFor([&] { return surface->view()->isExposed(); }));
    }
    VideoView *view() const { return surface->view(); }
    StatsSnapshot stats() const { return pipeline->stats().snapshot(); }

    // Hands one frame to the pipeline and waits until it was presented.
    bool show(const PixelBufferRef &frame, int64_t index = 1) {
        const int64_t before = stats().framesPresentedConfirmed;
        pipeline->ingest(frame, FrameContext{index, 60, Clock::now(), 1000});
        return waitFor([&] { return stats().framesPresentedConfirmed > before; });
    }

    // The view's pixels; a short wait lets the X server finish drawing.
    std::vector<uint8_t> read(int w, int h) {
        XReader reader;
        std::vector<uint8_t> rgb;
        EXPECT_TRUE(reader.ok());
        EXPECT_TRUE(reader.read(view()->winId(), 0, 0, w, h, rgb));
        return rgb;
    }
};

// A uniform NV12 picture of luma y (no colour).
inline PixelBufferRef flat(int w, int h, uint8_t y) {
    auto f = PixelUtil::makeNV12(w, h);
    for (int r = 0; r < h; r++) memset(f->plane(0) + size_t(r) * f->bytesPerRow(0), y, size_t(w));
    for (int r = 0; r < f->planeHeight(1); r++) memset(f->plane(1) + size_t(r) * f->bytesPerRow(1), 128, size_t(w));
    return f;
}

// The RGB triple at (x, y) of a read-back window rw wide.
inline std::array<int, 3> pixelAt(const std::vector<uint8_t> &rgb, int rw, int x, int y) {
    const uint8_t *p = &rgb[(size_t(y) * size_t(rw) + size_t(x)) * 3];
    return {p[0], p[1], p[2]};
}

inline bool near(const std::array<int, 3> &a, const std::array<int, 3> &b, int tolerance) {
    for (int i = 0; i < 3; i++)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// The overlay of a view: blended over frames and over redraws, its opaque pixels exactly as
// given, gone after it leaves, and clicks inside it delivered to its owner's child.
inline void checkOverlay(const VideoView::Options &options, const std::string &screenshot) {
    const int w = 640, h = 360;
    ShownView shown(w, h, true, false, {}, options);
    ASSERT_TRUE(shown.show(flat(w, h, 126)));  // mid grey
    // The X server may finish drawing a little after the swap returned.
    ASSERT_TRUE(waitFor([&] { return pixelAt(shown.read(w, h), w, 5, 5)[0] > 60; }));
    const auto grey = pixelAt(shown.read(w, h), w, 5, 5);

    // Left half opaque red, right half half-transparent white (premultiplied).
    QImage image(200, 80, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 200; x++)
            image.setPixel(x, y, x < 100 ? qRgba(255, 0, 0, 255) : qRgba(128, 128, 128, 128));
    QWidget owner;  // never shown
    owner.resize(200, 80);
    auto *button = new QPushButton("x", &owner);
    button->setGeometry(120, 20, 60, 40);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { clicks++; });
    const QRect rect(220, 12, 200, 80);
    shown.view()->setOverlay(image, rect, 1.0, &owner);
    // No new frame: the overlay arrives by redraws alone, and settles.
    const QPoint opaque = rect.topLeft() + QPoint(50, 40);
    EXPECT_TRUE(waitFor([&] { return near(pixelAt(shown.read(w, h), w, opaque.x(), opaque.y()), {255, 0, 0}, 2); }));
    waitFor([] { return false; }, 0.2);
    auto read = shown.read(w, h);
    saveScreenshot(read, w, h, screenshot);
    EXPECT_TRUE(near(pixelAt(read, w, rect.x() + 50, rect.y() + 40), {255, 0, 0}, 2)) << "opaque part";
    const auto half = pixelAt(read, w, rect.x() + 150, rect.y() + 10);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(half[i], 128 + grey[i] / 2, 3) << "translucent part";
    EXPECT_TRUE(near(pixelAt(read, w, rect.x() - 5, rect.y() + 40), grey, 2)) << "outside it";

    // A new frame keeps it.
    ASSERT_TRUE(shown.show(flat(w, h, 60), 2));
    read = shown.read(w, h);
    EXPECT_TRUE(near(pixelAt(read, w, rect.x() + 50, rect.y() + 40), {255, 0, 0}, 2));

    // Clicks inside the rectangle reach the owner's button; outside it, nothing.
    QTest::mouseClick(shown.view(), Qt::LeftButton, {}, rect.topLeft() + QPoint(150, 40));
    EXPECT_EQ(clicks, 1);
    QTest::mouseClick(shown.view(), Qt::LeftButton, {}, rect.topLeft() + QPoint(50, 40));
    QTest::mouseClick(shown.view(), Qt::LeftButton, {}, QPoint(10, 300));
    EXPECT_EQ(clicks, 1);

    // Cleared: it slides away, and clicks there reach nobody.
    shown.view()->clearOverlay();
    const auto dark = pixelAt(shown.read(w, h), w, 5, 5);
    EXPECT_TRUE(waitFor([&] { return near(pixelAt(shown.read(w, h), w, opaque.x(), opaque.y()), dark, 2); }));
    read = shown.read(w, h);
    EXPECT_TRUE(near(pixelAt(read, w, rect.x() + 50, rect.y() + 40), dark, 2)) << "still there after leaving";
    QTest::mouseClick(shown.view(), Qt::LeftButton, {}, rect.topLeft() + QPoint(150, 40));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(shown.stats().framesSubmitted, shown.stats().framesPresentedConfirmed) << "redraws were counted";
}

}  // namespace kx::test
