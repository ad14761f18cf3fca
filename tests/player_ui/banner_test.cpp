// The network banner as a person sees it: drawn by the presenter over the stream while the
// link is poor, its opaque pixels on screen exactly as the widget rendered them, its tool tip
// on hover, hidden by its "xmark" for the rest of the session and back in the next one, and
// never outside streaming.
#include <gtest/gtest.h>

#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <cstring>

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"
#include "Lumra/ContentView.h"
#include "Lumra/LinkNotice.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/UiText.h"
#include "Lumra/VideoSurface.h"
#include "ui_support.h"

using lumra::AppModel;
using lumra::LinkNotice;
using namespace uitest;
namespace text = lumra::text;

namespace {

QString t(const char *s) { return QString::fromUtf8(s); }

class Banner : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start(); }
    static void TearDownTestSuite() { stop(); }
    void SetUp() override { ASSERT_TRUE(gX && gX->ok()) << "no X display (Xvfb and openbox needed)"; }
};

// A picture with colour everywhere: bands of hue across, brightness down.
kx::PixelBufferRef picture(int w, int h) {
    auto f = kx::PixelUtil::makeNV12(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) f->plane(0)[size_t(y) * f->bytesPerRow(0) + size_t(x)] = uint8_t(40 + 160 * y / h);
    for (int y = 0; y < f->planeHeight(1); y++)
        for (int x = 0; x < f->planeWidth(1); x++) {
            uint8_t *uv = f->plane(1) + size_t(y) * f->bytesPerRow(1) + size_t(2 * x);
            uv[0] = uint8_t(64 + 128 * x / f->planeWidth(1));
            uv[1] = uint8_t(192 - 128 * x / f->planeWidth(1));
        }
    return f;
}

// The last minute of a stream at 30 FPS in which every fifth frame came 40 ms late: a poor link.
void poorMinute(kx::FramePipeline &pipeline) {
    const double interval = 1.0 / 30;
    double at = kx::Clock::now() - 40;
    for (int i = 0; i < 900; i++) {
        at += interval + (i % 5 == 4 ? 0.040 : 0);
        pipeline.stats().received(at, true, interval);
    }
}

// Where the banner's own image is opaque, the screen (a grab of the window) shows it exactly.
int opaqueDifference(const QImage &grab, const QImage &banner, QPoint at, int *opaque) {
    int worst = 0;
    *opaque = 0;
    const QImage b = banner.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < b.height(); y++)
        for (int x = 0; x < b.width(); x++) {
            const QRgb want = b.pixel(x, y);
            if (qAlpha(want) != 255) continue;
            ++*opaque;
            const QRgb got = grab.pixel(at.x() + x, at.y() + y);
            worst = std::max({worst, std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                              std::abs(qBlue(got) - qBlue(want))});
        }
    return worst;
}

TEST_F(Banner, ShownWhilePoorMatchesItsImageAndHidesUntilTheNextSession) {
    const std::string test = "banner";
    Player player("banner");
    AppModel &m = player.model();
    lumra::ContentView &w = player.app->window();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    kx::VideoView *view = w.videoSurface()->view();

    // Streaming a picture over a steady link: no banner.
    m.setPhase(AppModel::Phase::streaming());
    ASSERT_TRUE(waitUntil([&] { return view->isExposed(); }));
    m.pipeline().setEnhancement(false);
    m.pipeline().ingest(picture(1280, 720), kx::FrameContext{1, 30, kx::Clock::now(), 5000});
    ASSERT_TRUE(waitUntil([&] { return m.pipeline().stats().snapshot().framesPresentedConfirmed > 0; }, 5000));
    m.refresh();
    EXPECT_FALSE(w.bannerShown());
    const QImage steady = grabWindow(&w, test, "streaming_steady");

    // The link turns poor: the banner comes, with the stall count first in its text.
    m.pipeline().stats().reset();  // a fresh minute for the monitor; the picture stays
    poorMinute(m.pipeline());
    m.refresh();
    ASSERT_TRUE(m.stats().link.poor);
    ASSERT_TRUE(w.bannerShown());
    LinkNotice *notice = w.linkNotice();
    EXPECT_TRUE(notice->bodyText().startsWith(QString::number(m.stats().link.stalls) + " short freezes"));
    EXPECT_EQ(notice->bodyText(), LinkNotice::bodyText(m.stats().link.stalls));
    EXPECT_LE(notice->width(), LinkNotice::kMaxWidth);
    EXPECT_FALSE(notice->isVisible()) << "the widget itself is never shown";
    EXPECT_EQ(notice->dismissButton()->toolTip(), t(text::bannerHideTip));
    pump(600);  // slid in and settled
    const QRect rest = view->overlayRect();
    EXPECT_EQ(rest.top(), LinkNotice::kTopMargin);
    EXPECT_NEAR(rest.center().x(), view->width() / 2, 1);
    const QImage shown = grabWindow(&w, test, "streaming_banner_shown");
    const QPoint viewInWindow = w.videoSurface()->mapTo(&w, QPoint(0, 0)) + (w.geometry().topLeft() - w.frameGeometry().topLeft());
    int opaque = 0;
    EXPECT_LE(opaqueDifference(shown, notice->image(), viewInWindow + rest.topLeft(), &opaque), 2);
    EXPECT_GT(opaque, 100) << "the banner's image has hardly any opaque pixel";

    // Hover over the "xmark" shows its tool tip; a click hides the banner.
    QToolButton *x = notice->dismissButton();
    const QPoint onX = rest.topLeft() + x->mapTo(notice, x->rect().center());
    const int rendersBefore = notice->renders();
    const QImage unhovered = notice->image();
    QTest::mouseMove(view, onX);
    EXPECT_TRUE(waitUntil([] { return QToolTip::isVisible(); }, 3000));
    EXPECT_EQ(QToolTip::text(), t(text::bannerHideTip));
    // The button under the pointer is highlighted: the banner's image is rendered again with
    // it, and the screen shows that image.
    EXPECT_GT(notice->renders(), rendersBefore);
    EXPECT_NE(notice->image(), unhovered) << "no highlight under the pointer";
    EXPECT_EQ(view->overlayImage(), notice->image().convertToFormat(QImage::Format_RGBA8888_Premultiplied));
    QImage hovered;
    EXPECT_TRUE(waitUntil([&] {
        hovered = grabWindow(&w, test, "streaming_banner_hover");
        return opaqueDifference(hovered, notice->image(), viewInWindow + rest.topLeft(), &opaque) <= 2;
    }, 3000)) << "the highlighted banner is not on screen";
    // Off the button: the plain banner again.
    QTest::mouseMove(view, rest.topLeft() + QPoint(20, rest.height() - 8));
    EXPECT_TRUE(waitUntil([&] { return notice->image() == unhovered; }, 2000)) << "the highlight stayed";
    QTest::mouseMove(view, onX);
    QTest::mouseClick(view, Qt::LeftButton, {}, onX);
    EXPECT_TRUE(m.linkNoticeDismissed());
    EXPECT_FALSE(w.bannerShown());
    pump(600);  // slid out
    const QImage dismissed = grabWindow(&w, test, "streaming_banner_dismissed");
    // The stream is back where the banner was.
    const QRect area(viewInWindow + rest.topLeft(), rest.size());
    int differ = 0;
    for (int y = area.top(); y <= area.bottom(); y += 4)
        for (int xx = area.left(); xx <= area.right(); xx += 4)
            if (dismissed.pixel(xx, y) != steady.pixel(xx, y)) differ++;
    EXPECT_EQ(differ, 0) << "the banner left pixels behind";

    // Still poor, still hidden for this session; the next session shows it again.
    m.refresh();
    EXPECT_FALSE(w.bannerShown());
    m.setLinkNoticeDismissed(false);  // what the model does when the next session connects
    EXPECT_TRUE(w.bannerShown());

    // Outside streaming there is no banner.
    m.setPhase(AppModel::Phase::ready());
    EXPECT_FALSE(w.bannerShown());

    // Full screen while streaming, with the banner placed for the wider view.
    m.setPhase(AppModel::Phase::streaming());
    EXPECT_TRUE(w.bannerShown());
    m.pipeline().ingest(picture(1280, 720), kx::FrameContext{2, 30, kx::Clock::now(), 5000});
    kx::PresentTuning::sharpScaling = true;  // the Lanczos path, as a person has it by default
    w.showFullScreen();
    ASSERT_TRUE(waitUntil([&] { return w.isFullScreen() && w.width() == 1920; }));
    pump(600);
    EXPECT_NEAR(view->overlayRect().center().x(), view->width() / 2, 1);
    // The picture is drawn again for the wider view (the middle of its bottom edge is lit) and
    // the banner rests over it, as its image.
    const QPoint viewNow = w.videoSurface()->mapTo(&w, QPoint(0, 0)) + (w.geometry().topLeft() - w.frameGeometry().topLeft());
    const QPoint bottom = viewNow + QPoint(view->width() / 2, view->height() - 20);
    QImage full;
    EXPECT_TRUE(waitUntil([&] {
        full = grabWindow(&w, test, "full_screen_banner");
        return qGray(full.pixel(bottom)) > 24 &&
               opaqueDifference(full, notice->image(), viewNow + view->overlayRect().topLeft(), &opaque) <= 2;
    }, 5000)) << "not drawn again at the full-screen size with the banner in place";
    EXPECT_GT(opaque, 100);
    w.showNormal();
    waitUntil([&] { return !w.isFullScreen(); });
    kx::PresentTuning::reset();
}

}  // namespace
