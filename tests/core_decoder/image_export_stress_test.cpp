// Captures run on control-channel client threads, several at once, on the same frames.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "KxCore/ImageExport.h"
#include "KxCore/PixelUtil.h"
#include "fixtures.h"

using namespace kx;

// Four threads make 20 rounds each from the same two frames, all replacing one shared PNG while
// each also writes a file of its own.
TEST(ImageExportStress, ConcurrentCapturesOfSharedFrames) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<PixelBufferRef> frames = {PixelUtil::makeNV12(96, 54), PixelUtil::makeNV12(48, 27)};
    for (auto &f : frames) {
        // Fills whole strides, padding included, with grey: chroma 128 is neutral.
        memset(f->plane(0), 120, f->bytesPerRow(0) * size_t(f->height()));
        memset(f->plane(1), 128, f->bytesPerRow(1) * size_t(f->planeHeight(1)));
    }
    kxtest::TempDir dir;
    const auto shared = std::filesystem::path(dir.path) / "shared.png";
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so no lock is needed, and the slots are read only after
    // the join.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                const auto grid = ImageExport::rgbGrid(*frames[0], Rect{0, 0, 96, 54}, 16, 9);
                const auto side = ImageExport::sideBySide(frames, std::nullopt);
                if (!grid || !side) failures[size_t(t)]++;
                // Rounds alternate between the 96x54 and the 48x27 frame, so the size in the final
                // file tells which frame was written last.
                if (!ImageExport::writePNG(*frames[size_t(i % 2)], shared)) failures[size_t(t)]++;
                if (!ImageExport::writePNG(*side, std::filesystem::path(dir.path) / std::to_string(t) / "side.png"))
                    failures[size_t(t)]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
    // The shared target is always one whole picture, never a mix of writers.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&png, shared.c_str()));
    EXPECT_TRUE((png.width == 96 && png.height == 54) || (png.width == 48 && png.height == 27));
    png_image_free(&png);
    size_t files = 0;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir.path)) files += e.is_regular_file();
    // One shared.png plus one side.png for each of the four threads makes 5.
    EXPECT_EQ(files, size_t(1 + kThreads)) << "no temporaries left behind";
}
