// The software presenter: where Qt hands out an OpenGL context older than 3.3 core (this
// program runs with MESA_GL_VERSION_OVERRIDE=3.0) or a shader fails, libswscale and a raster
// surface show the same pixels, and the reason is told once.
#include <cstdlib>

#include "Lumra/PresentTuning.h"
#include "video_support.h"

namespace kx::test {
namespace {

struct Case {
    bool failShaders;
    const char *reasonPart;
    const char *screenshot;
};

void showsCorrectPixels(const Case &c) {
    PresentTuning::reset();
    const int w = 1366, h = 768;
    VideoView::Options options;
    options.gl.failShaders = c.failShaders;
    ShownView shown(w, h, true, false, {}, options);
    auto frame = barsAndRamps(w, h);
    ASSERT_TRUE(shown.show(frame));
    ASSERT_TRUE(waitFor([&] { return shown.softwareNotes >= 1; }));
    EXPECT_NE(shown.view()->softwareReason().indexOf(QString::fromUtf8(c.reasonPart)), -1)
        << shown.view()->softwareReason().toStdString();
    const auto read = shown.read(w, h);
    saveScreenshot(read, w, h, c.screenshot);
    const auto ref = swsReference(*frame, w, h, SWS_BILINEAR);
    EXPECT_LE(maxDifference(read, w, 0, 0, ref, w, h), 2);
    // More frames: still told only once.
    ASSERT_TRUE(shown.show(barsAndRamps(w, h), 2));
    waitFor([&] { return false; }, 0.1);
    EXPECT_EQ(shown.softwareNotes, 1);
    EXPECT_EQ(shown.stats().framesSubmitted, shown.stats().framesPresentedConfirmed);
}

#ifdef KX_OLD_GL
TEST(SoftwarePresenterOldGL, OldOpenGLGivesSoftwarePresenter) {
    ASSERT_STREQ(getenv("MESA_GL_VERSION_OVERRIDE"), "3.0");
    showsCorrectPixels({false, "3.0", "video_software_old_gl"});
}
#else
TEST(SoftwarePresenter, FailingShaderGivesSoftwarePresenter) {
    showsCorrectPixels({true, "shader", "video_software_shader_failed"});
}

TEST(SoftwarePresenter, OverlayBlendsOnFramesAndRedrawsAndTakesClicks) {
    PresentTuning::reset();
    VideoView::Options options;
    options.forceSoftware = true;
    checkOverlay(options, "video_software_overlay");
}
#endif

}  // namespace
}  // namespace kx::test

int main(int argc, char **argv) { return kx::test::runWindowTests(argc, argv); }
