// The video view in a real window under Xvfb with Mesa's llvmpipe: pixels read back with
// XGetImage against libswscale, the fitted placement, Lanczos scaling, and the view's
// threads over its life.
#include <dirent.h>

#include <QStackedLayout>
#include <QThread>
#include <algorithm>
#include <fstream>

#include "Lumra/PresentTuning.h"
#include "video_support.h"

namespace kx::test {
namespace {

class VideoViewTest : public testing::Test {
protected:
    void SetUp() override { PresentTuning::reset(); }
    void TearDown() override { PresentTuning::reset(); }
};

// Threads of this process named "video.present".
int presentationThreads() {
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "video.present") n++;
    }
    if (dir) closedir(dir);
    return n;
}

TEST_F(VideoViewTest, OneToOnePixelsMatchLibswscale) {
    struct Case {
        int w, h;
        bool sharp;
        const char *why;
    } cases[] = {
        {1920, 1080, true, "1080p, drawn directly although sharp scaling is on"},
        {1366, 768, false, "an odd chroma width (683)"},
    };
    for (const Case &c : cases) {
        PresentTuning::sharpScaling = c.sharp;
        ShownView shown(c.w, c.h);
        auto frame = barsAndRamps(c.w, c.h);
        ASSERT_TRUE(shown.show(frame)) << c.why;
        const auto read = shown.read(c.w, c.h);
        ASSERT_EQ(read.size(), size_t(c.w) * c.h * 3);
        const auto ref = swsReference(*frame, c.w, c.h, SWS_BILINEAR);
        saveScreenshot(read, c.w, c.h, "video_bars_" + std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_LE(maxDifference(read, c.w, 0, 0, ref, c.w, c.h), 2) << c.why;
        EXPECT_TRUE(shown.view()->softwareReason().isEmpty()) << shown.view()->softwareReason().toStdString();
    }
}

// 1920 x 1080 in 3000 x 1500: s = 1.3889, a 2667 x 1500 picture between black pillars, by
// Lanczos when sharp scaling is on (held to libswscale's Lanczos), else bilinear.
TEST_F(VideoViewTest, FitsWithBlackBarsAndLanczosMatchesLibswscale) {
    const int W = 3000, H = 1500, fw = 2667;
    auto frame = smoothDetail(1920, 1080);
    // The Lanczos picture is copied 1:1 from x = 166; the bilinear one covers the pixels whose
    // centres lie inside 166.67...2833.33.
    struct Case {
        bool sharp;
        int scaler;
        int first, last;
        double minPsnr;
        const char *name;
    } cases[] = {
        {true, SWS_LANCZOS, 166, 2832, 40, "video_fit_lanczos_3000x1500"},
        {false, SWS_BILINEAR, 167, 2832, 35, "video_fit_bilinear_3000x1500"},
    };
    for (const Case &c : cases) {
        PresentTuning::sharpScaling = c.sharp;
        ShownView shown(W, H);
        ASSERT_TRUE(shown.show(frame)) << c.name;
        const auto read = shown.read(W, H);
        ASSERT_EQ(read.size(), size_t(W) * H * 3) << "the screen is too small for the window";
        saveScreenshot(read, W, H, c.name);
        // Pillars: everything left of the picture and right of it is black.
        int brightest = 0;
        for (int y = 0; y < H; y++)
            for (int x : {0, 80, 165, W - 166, W - 80, W - 1})
                for (int k = 0; k < 3; k++) brightest = std::max<int>(brightest, read[(size_t(y) * W + size_t(x)) * 3 + size_t(k)]);
        EXPECT_EQ(brightest, 0) << c.name;
        // The picture spans exactly columns 167...2833.
        auto column = [&](int x) {
            int sum = 0;
            for (int y = 0; y < H; y += 7)
                for (int k = 0; k < 3; k++) sum += read[(size_t(y) * W + size_t(x)) * 3 + size_t(k)];
            return sum;
        };
        EXPECT_EQ(column(c.first - 1), 0) << c.name;
        EXPECT_GT(column(c.first), 0) << c.name;
        EXPECT_GT(column(c.last), 0) << c.name;
        EXPECT_EQ(column(c.last + 1), 0) << c.name;
        const auto ref = swsReference(*frame, fw, H, c.scaler);
        const double p = psnr(read, W, 166, 0, ref, fw, H);
        EXPECT_GE(p, c.minPsnr) << c.name;
        std::printf("%s: PSNR %.2f dB against libswscale\n", c.name, p);
    }
}

// Up to 2 % larger the picture is drawn in one bilinear pass, sharp scaling or not.
TEST_F(VideoViewTest, SlightEnlargementDrawsDirectly) {
    const int fw = 1000, fh = 500, W = 1020, H = 510;  // s = 1.02
    auto frame = smoothDetail(fw, fh);
    std::vector<uint8_t> pictures[2];
    for (bool sharp : {false, true}) {
        PresentTuning::sharpScaling = sharp;
        ShownView shown(W, H);
        ASSERT_TRUE(shown.show(frame));
        pictures[sharp] = shown.read(W, H);
        EXPECT_EQ(shown.stats().scaling, sharp ? "lanczos" : "standard") << "the setting is reported as set";
    }
    EXPECT_EQ(pictures[0], pictures[1]);
}

// A window that grows to full-screen size with no new frame draws the last one again through
// the Lanczos path: the picture, not black. A frame that comes after it takes the same path.
TEST_F(VideoViewTest, LanczosRedrawAfterGrowingShowsThePicture) {
    const int fw = 1280, fh = 720;
    struct Case {
        int W, H;
        const char *name;
    } cases[] = {
        {1920, 1080, "video_lanczos_redraw_1920x1080"},
        {1920, 1001, "video_lanczos_redraw_1920x1001"},  // a full screen under a menu bar and toolbar
    };
    auto frame = smoothDetail(fw, fh);
    for (const Case &c : cases) {
        PresentTuning::sharpScaling = true;
        ShownView shown(fw, fh);
        ASSERT_TRUE(shown.show(frame)) << c.name;  // 1:1, drawn directly
        const int64_t submitted = shown.stats().framesSubmitted;
        shown.surface->setGeometry(0, 0, c.W, c.H);
        const double s = std::min(double(c.W) / fw, double(c.H) / fh);
        const int sw = int(std::lround(s * fw)), sh = int(std::lround(s * fh));
        const int left = (c.W - sw) / 2, top = (c.H - sh) / 2;
        const auto ref = swsReference(*frame, sw, sh, SWS_LANCZOS);
        std::vector<uint8_t> read;
        double p = 0;
        // The redraw may land a little after the resize; the window's pixels tell.
        waitFor([&] {
            read = shown.read(c.W, c.H);
            p = read.size() == size_t(c.W) * c.H * 3 ? psnr(read, c.W, left, top, ref, sw, sh) : 0;
            return p >= 40;
        });
        saveScreenshot(read, c.W, c.H, c.name);
        EXPECT_GE(p, 40) << c.name << ": the redraw after growing is not the picture";
        EXPECT_EQ(shown.stats().framesSubmitted, submitted) << c.name << ": a redraw counted as a frame";
        ASSERT_TRUE(shown.show(frame, 2)) << c.name;
        read = shown.read(c.W, c.H);
        EXPECT_GE(psnr(read, c.W, left, top, ref, sw, sh), 40) << c.name << ": a new frame after the redraw";
        // An overlay over it: redraws of the enlarged picture, which stays as it was around it.
        QImage red(120, 40, QImage::Format_RGBA8888_Premultiplied);
        red.fill(QColor(255, 0, 0));
        const QRect rect(left + 10, top + 10, 120, 40);
        shown.view()->setOverlay(red, rect, 1.0, nullptr);
        EXPECT_TRUE(waitFor([&] {
            read = shown.read(c.W, c.H);
            return near(pixelAt(read, c.W, rect.x() + 60, rect.y() + 20), {255, 0, 0}, 2);
        })) << c.name << ": the overlay did not arrive";
        waitFor([] { return false; }, 0.5);  // slid in and settled
        read = shown.read(c.W, c.H);
        saveScreenshot(read, c.W, c.H, std::string(c.name) + "_overlay");
        auto below = ref;  // the reference with the overlay painted in
        for (int y = rect.top() - top; y <= rect.bottom() - top; y++)
            for (int x = rect.left() - left; x <= rect.right() - left; x++) {
                uint8_t *px = &below[(size_t(y) * size_t(sw) + size_t(x)) * 3];
                px[0] = 255;
                px[1] = px[2] = 0;
            }
        EXPECT_GE(psnr(read, c.W, left, top, below, sw, sh), 40) << c.name << ": the picture around the overlay";
    }
}

// Before its first frame, and when a new session makes it active again, the view is black,
// never what the window showed before.
TEST_F(VideoViewTest, BlackBeforeTheFirstFrame) {
    const int w = 480, h = 270;
    auto pipeline = std::make_unique<FramePipeline>(false, 60, 1);
    QWidget top;
    top.setWindowFlag(Qt::FramelessWindowHint);
    top.setGeometry(0, 0, w, h);
    auto *layout = new QStackedLayout(&top);
    auto *white = new QWidget;
    white->setAutoFillBackground(true);
    QPalette p = white->palette();
    p.setColor(QPalette::Window, Qt::white);
    white->setPalette(p);
    auto *surface = new VideoSurface(*pipeline, true);
    layout->addWidget(white);
    layout->addWidget(surface);
    top.show();
    ASSERT_TRUE(waitFor([&] { return white->isVisible(); }));
    waitFor([] { return false; }, 0.2);  // the white page is on screen
    layout->setCurrentWidget(surface);
    ASSERT_TRUE(waitFor([&] { return surface->view()->isExposed(); }));
    waitFor([] { return false; }, 0.3);
    XReader reader;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(reader.read(surface->view()->winId(), 0, 0, w, h, rgb));
    saveScreenshot(rgb, w, h, "video_black_before_first_frame");
    EXPECT_LE(*std::max_element(rgb.begin(), rgb.end()), 2) << "stale pixels before the first frame";

    // A frame, then a pause and a new start: black again until the next frame.
    const int64_t before = pipeline->stats().snapshot().framesPresentedConfirmed;
    pipeline->ingest(flat(w, h, 200), FrameContext{1, 60, Clock::now(), 1000});
    ASSERT_TRUE(waitFor([&] { return pipeline->stats().snapshot().framesPresentedConfirmed > before; }));
    ASSERT_TRUE(reader.read(surface->view()->winId(), 0, 0, w, h, rgb));
    EXPECT_GT(rgb[0], 150);
    surface->setActive(false);
    waitFor([] { return false; }, 0.1);
    surface->setActive(true);
    waitFor([] { return false; }, 0.3);
    ASSERT_TRUE(reader.read(surface->view()->winId(), 0, 0, w, h, rgb));
    EXPECT_LE(*std::max_element(rgb.begin(), rgb.end()), 2) << "the last session's picture";
}

// A stop and a new start in quick succession, the new session's first frame right after: it
// stays on screen, also when the start fell inside a tick already under way (the ticks sleep
// half a refresh before choosing, so some of these rounds hit that).
TEST_F(VideoViewTest, QuickRestartKeepsTheNewSessionsFirstFrame) {
    const int w = 320, h = 180;
    ShownView shown(w, h);
    ASSERT_TRUE(shown.show(flat(w, h, 60)));
    for (int round = 0; round < 12; round++) {
        const uint8_t luma = round % 2 ? 200 : 120;
        const int64_t before = shown.stats().framesPresentedConfirmed;
        shown.surface->setActive(false);
        shown.surface->setActive(true);
        shown.pipeline->ingest(flat(w, h, luma), FrameContext{round + 2, 60, Clock::now(), 1000});
        ASSERT_TRUE(waitFor([&] { return shown.stats().framesPresentedConfirmed > before; })) << "round " << round;
        waitFor([] { return false; }, 0.1);  // a later tick must not drop it
        const int want = (luma - 16) * 255 / 219;
        EXPECT_NEAR(pixelAt(shown.read(w, h), w, w / 2, h / 2)[1], want, 3) << "round " << round;
    }
}

TEST_F(VideoViewTest, OverlayBlendsOnFramesAndRedrawsAndTakesClicks) {
    checkOverlay({}, "video_overlay");
}

TEST_F(VideoViewTest, InactiveViewDoesNotTick) {
    ShownView shown(320, 180, /*active=*/false);
    ASSERT_TRUE(waitFor([&] { return shown.view()->hasPresentationThread(); }));
    QThread::msleep(200);
    EXPECT_EQ(shown.view()->ticks(), 0);
    shown.surface->setActive(true);
    ASSERT_TRUE(waitFor([&] { return shown.view()->ticks() >= 5; }, 5));
    shown.surface->setActive(false);
    QThread::msleep(50);
    const int64_t paused = shown.view()->ticks();
    QThread::msleep(200);
    EXPECT_EQ(shown.view()->ticks(), paused);
    EXPECT_EQ(shown.stats().displayRefreshHz > 0, true);
}

// "tick" holds the intervals between consecutive ticks only: neither the first tick of a new
// view (no tick before it) nor the first after a pause (the pause is no refresh interval).
TEST_F(VideoViewTest, TickSamplesOnlyIntervalsBetweenConsecutiveTicks) {
    constexpr double kPauseMs = 1500;
    ShownView shown(320, 180);
    ASSERT_TRUE(waitFor([&] { return shown.view()->ticks() >= 5; }, 5));
    Series first = shown.stats().displayTickMs;
    EXPECT_GE(first.count, 1);
    EXPECT_LT(first.max, kPauseMs) << "the first tick sampled the time since the clock's origin";

    shown.pipeline->stats().reset();
    shown.surface->setActive(false);
    const int64_t paused = shown.view()->ticks();
    QThread::msleep(static_cast<unsigned long>(kPauseMs));
    shown.surface->setActive(true);
    ASSERT_TRUE(waitFor([&] { return shown.view()->ticks() >= paused + 5; }, 5));
    const Series after = shown.stats().displayTickMs;
    EXPECT_GE(after.count, 1);
    EXPECT_LT(after.max, kPauseMs) << "the first tick after the pause sampled the pause";
}

TEST_F(VideoViewTest, RemovedViewEndsItsThreadAndANewWindowStartsOne) {
    auto pipeline = std::make_unique<FramePipeline>(false, 60, 1);
    auto first = std::make_unique<QWidget>();
    first->setGeometry(0, 0, 400, 300);
    auto *surface = new VideoSurface(*pipeline, true, first.get());
    surface->setGeometry(0, 0, 400, 300);
    first->show();
    ASSERT_TRUE(waitFor([&] { return surface->view()->hasPresentationThread() && presentationThreads() == 1; }));
    ASSERT_TRUE(waitFor([&] { return surface->view()->ticks() > 3; }));

    // Into another top-level window: the old thread ends, one new thread runs.
    auto second = std::make_unique<QWidget>();
    second->setGeometry(500, 0, 400, 300);
    second->show();
    surface->setParent(second.get());
    surface->show();
    ASSERT_TRUE(waitFor([&] { return surface->view()->isExposed(); }));
    EXPECT_TRUE(waitFor([&] { return presentationThreads() == 1 && surface->view()->hasPresentationThread(); }));
    const int64_t before = surface->view()->ticks();
    EXPECT_TRUE(waitFor([&] { return surface->view()->ticks() > before + 3; }));

    // Removed: the thread ends.
    delete surface;
    EXPECT_TRUE(waitFor([&] { return presentationThreads() == 0; }));
}

}  // namespace
}  // namespace kx::test

int main(int argc, char **argv) { return kx::test::runWindowTests(argc, argv); }
