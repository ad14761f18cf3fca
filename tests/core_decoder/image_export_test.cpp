/*
 * Checks the conversion of NV12 pictures to RGB grids, RGBA images, side-by-side strips and PNG
 * files. Sources are flat colours from fill or Planes, or luma patterns whose value tells the
 * sampled position, so expected bytes can be worked out by hand. Written files are read back
 * through libpng by readPNG, and folder entries are counted to show that no temporary stays.
 * Tables of cases carry a `why` text that names the failing row. The planted links test needs
 * root, because it forks a child that acts as another user.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "KxCore/ImageExport.h"
#include "KxCore/PixelUtil.h"
#include "fixtures.h"

using namespace kx;

namespace {
// Steps by bytesPerRow but writes only the visible bytes of a row, leaving any padding untouched.
// A chroma row holds planeWidth(1) pairs of Cb and Cr.
void fill(PixelBuffer &b, uint8_t luma, uint8_t cb, uint8_t cr) {
    for (int y = 0; y < b.planeHeight(0); y++) memset(b.plane(0) + y * b.bytesPerRow(0), luma, b.planeRowBytes(0));
    for (int y = 0; y < b.planeHeight(1); y++) {
        uint8_t *row = b.plane(1) + y * b.bytesPerRow(1);
        for (int x = 0; x < b.planeWidth(1); x++) {
            row[2 * x] = cb;
            row[2 * x + 1] = cr;
        }
    }
}

// Planes of one colour owned by the test, described as a view of any format code.
struct Planes {
    // `view` points into these two vectors, so it is valid only while this object lives and
    // neither vector is resized.
    std::vector<uint8_t> luma, chroma;
    ImageExport::PlanarView view;
    Planes(uint32_t format, int w, int h, uint8_t y, uint8_t cb, uint8_t cr)
        : luma(size_t(w) * h, y), chroma(size_t((w + 1) / 2) * 2 * ((h + 1) / 2)) {
        for (size_t i = 0; i < chroma.size(); i += 2) chroma[i] = cb, chroma[i + 1] = cr;
        // Rows are packed without padding. Chroma rounds up for odd sizes: width 5 gives 3 pairs,
        // a row of 6 bytes.
        view = {format, w, h, luma.data(), size_t(w), chroma.data(), size_t((w + 1) / 2) * 2};
    }
};

std::vector<uint8_t> rgb(uint8_t r, uint8_t g, uint8_t b, size_t n = 1) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; i++) out.insert(out.end(), {r, g, b});
    return out;
}

std::optional<RGBAImage> readPNG(const std::filesystem::path &path) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) return std::nullopt;
    // Must be set between the two read calls: libpng converts to this format on finish, and
    // PNG_IMAGE_SIZE depends on it.
    png.format = PNG_FORMAT_RGBA;
    RGBAImage image;
    image.width = int(png.width);
    image.height = int(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
    return image;
}
}  // namespace

// The red and blue rows also pin the matrix. For red, (63 - 16) x 1.164 is 54.7, and Cr adds 112 x
// 1.793 = 200.8, which clamps to 255. The BT.601 factor 1.596 would give only about 233.
TEST(RgbGrid, ConvertsBothRanges) {
    constexpr uint32_t bgra = 0x42475241;
    struct Case {
        uint32_t format;
        uint8_t y, cb, cr;
        std::optional<std::vector<uint8_t>> expected;
        const char *why;
    } cases[] = {
        {ImageExport::kFormatFullRange, 235, 128, 128, rgb(235, 235, 235), "full range keeps luma"},
        {ImageExport::kFormatVideoRange, 235, 128, 128, rgb(254, 254, 254), "219 x 1.164 = 254.916, truncated"},
        {ImageExport::kFormatVideoRange, 16, 128, 128, rgb(0, 0, 0), "video black"},
        {ImageExport::kFormatVideoRange, 63, 102, 240, rgb(255, 0, 0), "BT.709 red: Cr drives R"},
        {ImageExport::kFormatVideoRange, 32, 240, 118, rgb(0, 0, 255), "BT.709 blue: Cb drives B"},
        {bgra, 235, 128, 128, std::nullopt, "a BGRA picture gives no grid"},
    };
    for (const auto &c : cases) {
        Planes p(c.format, 4, 4, c.y, c.cb, c.cr);
        // A 1x1 grid takes one sample of the flat picture. Two empty optionals compare equal,
        // which is how the row without a grid passes.
        EXPECT_EQ(ImageExport::rgbGrid(p.view, Rect{0, 0, 4, 4}, 1, 1), c.expected) << c.why;
    }
    // The pool's buffers are video range.
    auto b = PixelUtil::makeNV12(4, 4);
    fill(*b, 235, 128, 128);
    EXPECT_EQ(ImageExport::rgbGrid(*b, Rect{0, 0, 4, 4}, 1, 1), rgb(254, 254, 254));
}

TEST(RgbGrid, SamplesCellCentres) {
    // White exactly at the expected sample points, black everywhere else.
    auto b = PixelUtil::makeNV12(1920, 1080);
    fill(*b, 16, 128, 128);
    // Each cell is 1920 / 64 = 30 columns by 1080 / 36 = 30 rows, so its centre is 15 in from its
    // corner: cell (1, 0) reads column 45, row 15. A sample one pixel off would read black.
    for (int j = 0; j < 36; j++)
        for (int i = 0; i < 64; i++) b->plane(0)[size_t(30 * j + 15) * b->bytesPerRow(0) + size_t(30 * i + 15)] = 235;
    const auto grid = ImageExport::rgbGrid(*b, Rect{0, 0, 1920, 1080}, 64, 36);
    ASSERT_TRUE(grid);
    // 64 x 36 cells of 3 bytes.
    EXPECT_EQ(grid->size(), 6912u);
    EXPECT_EQ(*grid, rgb(254, 254, 254, 64 * 36));
}

TEST(RgbGrid, RegionsAndSizesOutsideThePictureAreClipped) {
    // Luma rises left to right (x + 16), so a sample tells its column.
    auto b = PixelUtil::makeNV12(64, 32);
    fill(*b, 0, 128, 128);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) b->plane(0)[size_t(y) * b->bytesPerRow(0) + size_t(x)] = uint8_t(16 + x);
    // Repeats the video range conversion with its truncation, the 16 already taken off: column 63
    // gives 73.3, so 73, and column 10 gives 11.
    auto column = [](int x) { return uint8_t(double(x) * 1.164); };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Regions are clamped to the picture, while bad grid sizes are refused. Width -10 from 20
    // covers 10 to 20, so its centre is column 15. Casting NaN or an oversized double to an
    // integer is undefined in C++, so the clamp has to come before the cast. A grid of zero width
    // gives an empty vector, not an empty optional. In 64 bits the byte count 3 x 2^124 would wrap
    // to 0 and pass for such an empty grid.
    struct Case {
        Rect rect;
        int64_t w, h;
        std::optional<std::vector<uint8_t>> expected;
        const char *why;
    } cases[] = {
        {{100, 0, 50, 32}, 2, 1, rgb(column(63), column(63), column(63), 2), "region right of the picture: border column"},
        {{-500, 0, 10, 32}, 1, 1, rgb(0, 0, 0), "region left of the picture: column 0"},
        {{10, 0, 0, 32}, 3, 1, rgb(column(10), column(10), column(10), 3), "zero width samples one column"},
        {{20, 0, -10, 32}, 1, 1, rgb(column(15), column(15), column(15)), "negative width extends left"},
        {{1e300, -1e300, 1e308, 1e308}, 2, 2, rgb(column(63), column(63), column(63), 4), "huge doubles clamp"},
        {{-inf, 0, inf, 32}, 1, 1, rgb(0, 0, 0), "infinities clamp"},
        {{nan, nan, nan, nan}, 1, 1, rgb(0, 0, 0), "NaN samples the origin"},
        {{0, 0, 64, 32}, 0, 5, std::vector<uint8_t>{}, "zero grid width: empty"},
        {{0, 0, 64, 32}, -1, 1, std::nullopt, "negative grid size"},
        {{0, 0, 64, 32}, ImageExport::kMaxGridSide + 1, 1, std::nullopt, "grid larger than the limit"},
        {{0, 0, 64, 32}, int64_t(1) << 62, int64_t(1) << 62, std::nullopt, "grid whose byte count overflows"},
    };
    for (const auto &c : cases) EXPECT_EQ(ImageExport::rgbGrid(*b, c.rect, c.w, c.h), c.expected) << c.why;
    // A grid far finer than the picture reads only inside it.
    const auto fine = ImageExport::rgbGrid(*b, Rect{-10, -10, 100, 100}, 1000, 1000);
    // The region runs from -10 to 90 in steps of 0.1, so samples fall beyond all four sides of the
    // 64x32 picture.
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->size(), 3000000u);
}

// Compares the two conversions with each other instead of with fixed numbers, so a change to one
// alone shows up here.
TEST(CgImage, MatchesRgbGridAndIsOpaque) {
    Planes p(ImageExport::kFormatVideoRange, 6, 4, 81, 90, 240);
    // Makes the last column differ from the rest, so a shifted or repeated column would not match.
    p.luma[5] = 235;  // one white luma sample in the top row
    const auto image = ImageExport::cgImage(p.view);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 6);
    EXPECT_EQ(image->height, 4);
    for (int x = 0; x < 6; x++) {
        // A region one pixel wide has its centre at x + 0.5, inside column x.
        const auto g = ImageExport::rgbGrid(p.view, Rect{double(x), 0, 1, 1}, 1, 1);
        ASSERT_TRUE(g);
        EXPECT_EQ(std::vector<uint8_t>(image->pixel(x, 0), image->pixel(x, 0) + 3), *g) << "column " << x;
        EXPECT_EQ(image->pixel(x, 0)[3], 255);
    }
    Planes other(0x42475241, 6, 4, 0, 0, 0);
    EXPECT_FALSE(ImageExport::cgImage(other.view));
}

TEST(WritePNG, RoundTripKeepsSizeAndAlpha) {
    kxtest::TempDir dir;
    RGBAImage image;
    image.width = 5;
    image.height = 3;
    // Every pixel differs: red runs from 0 to 238 and alpha from 0 to 252. Pixel 0 is fully
    // transparent yet has green 40 and blue 200, which would be lost if colours were multiplied by
    // alpha on the way.
    for (int i = 0; i < 15; i++) image.pixels.insert(image.pixels.end(), {uint8_t(i * 17), 40, 200, uint8_t(i * 18)});
    const auto path = std::filesystem::path(dir.path) / "a" / "b" / "frame.png";
    ASSERT_TRUE(ImageExport::writePNG(image, path)) << "missing folders are created";
    const auto back = readPNG(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->pixels, image.pixels);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << "no temporary left";

    auto b = PixelUtil::makeNV12(8, 6);
    fill(*b, 235, 128, 128);
    const auto framePath = std::filesystem::path(dir.path) / "frame2.png";
    ASSERT_TRUE(ImageExport::writePNG(*b, framePath));
    const auto frame = readPNG(framePath);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 8);
    EXPECT_EQ(frame->height, 6);
    // The last pixel of the last row shows that the whole frame was written, and that a frame
    // without alpha becomes opaque.
    EXPECT_EQ(std::vector<uint8_t>(frame->pixel(7, 5), frame->pixel(7, 5) + 4), (std::vector<uint8_t>{254, 254, 254, 255}));
}

// Each row must fail and leave the folder as it was, whether the fault lies in the path or in the
// image.
TEST(WritePNG, FailuresLeaveNoFile) {
    kxtest::TempDir dir;
    // A plain file used as a parent folder stops directory creation even for root, where
    // permission bits would not.
    const auto blocker = std::filesystem::path(dir.path) / "file";
    std::ofstream(blocker) << "x";
    // 2 x 2 pixels of 4 bytes make the 16 that a valid image needs. The short case has 8 bytes
    // where 4 x 4 pixels need 64.
    RGBAImage image{2, 2, std::vector<uint8_t>(16, 255)};
    struct Case {
        std::filesystem::path path;
        RGBAImage image;
        const char *why;
    } cases[] = {
        {blocker / "sub" / "x.png", image, "a folder that cannot be created"},
        {std::filesystem::path(dir.path), image, "the target is a folder"},
        {std::filesystem::path(dir.path) / "empty.png", RGBAImage{}, "an empty image"},
        {std::filesystem::path(dir.path) / "short.png", RGBAImage{4, 4, std::vector<uint8_t>(8)}, "too few pixels"},
        // The system's calls stop at the zero byte: no file may appear under the cut name.
        {std::filesystem::path(dir.path) / std::string("cut.png\0.tail", 13), image, "a zero byte in the name"},
        {std::filesystem::path(dir.path) / "", image, "a path that names a folder"},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(ImageExport::writePNG(c.image, c.path)) << c.why;
        EXPECT_FALSE(std::filesystem::is_regular_file(c.path)) << c.why;
    }
    // Counting entries also catches a file under a name that the loop doesn't look up, such as a
    // leftover temporary.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "only the blocker file";
}

namespace {
// Follows links, and gives an empty string when the file can't be opened.
std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs `act` in a child process as the user nobody; true when it returned true there.
bool asNobody(const std::function<bool()> &act) {
    const pid_t pid = fork();
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        const bool dropped = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
        // _exit ends the child at once, without running the parent's exit handlers or flushing its
        // copied output buffers a second time.
        _exit(dropped && act() ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a child killed by a signal and a nonzero exit status all count as false.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
}  // namespace

// Another local user plants links in a shared sticky folder at the names a capture might use for
// its temporary file, and at the capture's own name, each to a file of the player's user. Every
// capture is written whole at its name, and no planted link is followed or removed.
TEST(WritePNG, LinksPlantedInASharedFolderAreNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    kxtest::TempDir dir;
    // mkdtemp makes the folder private to its owner. The search bit lets the other user pass
    // through to `shared` without listing this level.
    ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
    const std::string shared = dir.path + "/shared", own = dir.path + "/own";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the sticky, world-writable mode has to be set with
    // chmod.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // like /tmp
    // The other user can't enter this folder, so the victims could change only through a write by
    // the capturing process itself.
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::string victim = own + "/victim", victimOfTarget = own + "/victim-of-target";
    const std::string precious = "bytes the user keeps";
    std::ofstream(victim) << precious;
    std::ofstream(victimOfTarget) << precious;

    // Temporary names as a scheme of pid and serial would make them: every serial this process
    // could have reached, for each capture's name.
    constexpr int kCaptures = 3;
    constexpr int kSerials = 256;
    std::vector<std::string> targets, planted;
    for (int c = 0; c < kCaptures; c++) {
        // The names are built before the fork, so they carry the pid of the process that will
        // write the captures, not the child's.
        targets.push_back(shared + "/capture-" + std::to_string(c) + ".png");
        for (int n = 0; n < kSerials; n++)
            planted.push_back(targets.back() + ".partial-" + std::to_string(getpid()) + "-" + std::to_string(n));
    }
    ASSERT_TRUE(asNobody([&] {
        // symlink only stores the text of the path, so it works although the child can't reach the
        // victim.
        for (const std::string &name : planted)
            if (symlink(victim.c_str(), name.c_str()) != 0) return false;
        // Only the first capture finds a link at its own name; the other two start with that name
        // free.
        return symlink(victimOfTarget.c_str(), targets[0].c_str()) == 0;
    })) << "the other user could not plant the links";
    struct stat st {};
    // lstat looks at the link itself, where stat would report the victim.
    ASSERT_EQ(lstat(planted[0].c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode) && st.st_uid == 65534) << "the links belong to the other user";
    const std::string followProtection = contentOf("/proc/sys/fs/protected_symlinks");
    // rfind with position 0 tests only the first character. With a nonzero setting the kernel's
    // own refusal can keep the victims whole, so the message tells the reader what the result
    // rests on.
    if (followProtection.rfind('0', 0) != 0)
        printf("  fs.protected_symlinks is %s  the kernel refuses to follow such links by itself here\n",
               followProtection.c_str());

    RGBAImage image{3, 2, std::vector<uint8_t>(24, 77)};
    // The first round creates the captures, replacing the link at targets[0]; the second writes
    // over regular files.
    for (int round = 0; round < 2; round++)
        for (const std::string &target : targets) EXPECT_TRUE(ImageExport::writePNG(image, target)) << target;

    EXPECT_EQ(contentOf(victim), precious) << "a capture was written through a planted link";
    EXPECT_EQ(contentOf(victimOfTarget), precious) << "a capture was written through the link at its name";
    for (const std::string &target : targets) {
        ASSERT_EQ(lstat(target.c_str(), &st), 0) << target;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << target << " is a file of its own";
        const auto back = readPNG(target);
        ASSERT_TRUE(back) << target;
        EXPECT_EQ(back->pixels, image.pixels);
    }
    size_t links = 0, files = 0;
    for (const auto &e : std::filesystem::directory_iterator(shared)) {
        links += e.is_symlink();
        files += !e.is_symlink();
    }
    // The link at targets[0] is not in `planted`, since a capture takes its place: 3 x 256 = 768
    // links and 3 files remain.
    EXPECT_EQ(links, planted.size()) << "every planted link is left as it was";
    EXPECT_EQ(files, targets.size()) << "no temporary left";
}

TEST(SideBySide, GapsAreTransparent) {
    std::vector<PixelBufferRef> frames;
    // Three different lumas, so the pixel check below can tell which frame sits where.
    for (uint8_t luma : {60, 120, 180}) {
        frames.push_back(PixelUtil::makeNV12(1920, 1080));
        fill(*frames.back(), luma, 128, 128);
    }
    const auto image = ImageExport::sideBySide(frames, std::nullopt);
    ASSERT_TRUE(image);
    // Three frames of 1920 and two gaps of 8: 5760 + 16. The second frame starts at 1928 and the
    // third at 3856.
    EXPECT_EQ(image->width, 5776);
    EXPECT_EQ(image->height, 1080);
    for (int y : {0, 539, 1079}) {
        for (int x = 0; x < image->width; x++) {
            const bool gap = (x >= 1920 && x <= 1927) || (x >= 3848 && x <= 3855);
            ASSERT_EQ(image->pixel(x, y)[3], gap ? 0 : 255) << "x " << x << " y " << y;
        }
    }
    // 104 x 1.164 is 121.06, truncated to 121.
    EXPECT_EQ(image->pixel(1928, 0)[0], uint8_t((120 - 16) * 1.164)) << "second frame after the first gap";
}

TEST(SideBySide, CropsAreClippedAndSizesScaled) {
    auto big = PixelUtil::makeNV12(40, 20);
    auto small = PixelUtil::makeNV12(20, 10);
    fill(*big, 235, 128, 128);
    fill(*small, 16, 128, 128);
    const std::vector<PixelBufferRef> both = {big, small, nullptr};
    // The first picture's clipped crop sets the cell size, and the others are scaled to it. Crop
    // {10, 5, 100, 100} leaves 30x15 of the big picture and 10x5 of the small one, so the result
    // is 30 + 8 + 30 wide and 15 high. An empty `size` means no image is expected.
    struct Case {
        std::optional<Rect> crop;
        std::optional<std::pair<int, int>> size;
        const char *why;
    } cases[] = {
        {std::nullopt, std::pair{88, 20}, "the smaller picture is scaled into the first one's cell; null skipped"},
        {Rect{10, 5, 100, 100}, std::pair{30 + 8 + 30, 15}, "crop clipped to each picture"},
        {Rect{-5, -5, 10, 10}, std::pair{5 + 8 + 5, 5}, "crop partly above and left of the picture"},
        {Rect{500, 500, 10, 10}, std::nullopt, "crop misses every picture"},
        {Rect{1e300, 0, 1e308, 1}, std::nullopt, "huge crop origin misses"},
        {Rect{std::nan(""), 0, 5, 5}, std::nullopt, "NaN crop"},
    };
    for (const auto &c : cases) {
        const auto image = ImageExport::sideBySide(both, c.crop);
        // Stops the test on a mismatch, as the lines below read both optionals.
        ASSERT_EQ(image.has_value(), c.size.has_value()) << c.why;
        if (!image) continue;
        EXPECT_EQ(image->width, c.size->first) << c.why;
        EXPECT_EQ(image->height, c.size->second) << c.why;
    }
    const auto image = ImageExport::sideBySide(both, std::nullopt);
    // (87, 19) is the last pixel of the second cell. A gap could also read 0 here, so the alpha
    // check is what shows that the picture reaches the corner.
    EXPECT_EQ(image->pixel(87, 19)[0], 0) << "scaled black picture fills its cell";
    EXPECT_EQ(image->pixel(87, 19)[3], 255);
    EXPECT_FALSE(ImageExport::sideBySide(std::vector<PixelBufferRef>{}, std::nullopt));
}
