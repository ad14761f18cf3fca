// Frames through the real frame pipeline with 30 -> 60 FPS generation reach the window in
// order, once each, and every frame handed to the display is confirmed; a resize redraws the
// last picture without counting it. Frames carry the console simulator's code strip: received
// frames even codes, generated ones the odd code between.
#include <QThread>
#include <atomic>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "KxCore/Interpolator.h"
#include "Lumra/PresentTuning.h"
#include "kxsim/encoder.h"
#include "video_support.h"

namespace kx::test {
namespace {

constexpr int kW = 640, kH = 360;

// The simulator's test picture for received frame `index` with strip word `code`, as NV12.
PixelBufferRef codedPicture(uint64_t index, uint16_t code) {
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 32);
    kxsim::PictureInput input;
    input.strip_word = code;
    kxsim::draw_test_picture(f, index, input);
    auto out = PixelUtil::makeNV12(kW, kH);
    for (int y = 0; y < kH; y++) memcpy(out->plane(0) + size_t(y) * out->bytesPerRow(0), f->data[0] + y * f->linesize[0], kW);
    for (int y = 0; y < kH / 2; y++) {
        uint8_t *row = out->plane(1) + size_t(y) * out->bytesPerRow(1);
        for (int x = 0; x < kW / 2; x++) {
            row[2 * x] = f->data[1][y * f->linesize[1] + x];
            row[2 * x + 1] = f->data[2][y * f->linesize[2] + x];
        }
    }
    av_frame_free(&f);
    return out;
}

// Generates the picture between two coded frames: the earlier one's picture with the next code.
class CodedInterpolator final : public FrameInterpolator {
public:
    CodedInterpolator(int64_t w, int64_t h, int64_t frames) : w_(w), h_(h), frames_(frames) {}
    std::optional<InterpolatorError> interpolate(const PixelBufferRef &previous, const PixelBufferRef &,
                                                 std::span<const float> phases, std::span<PixelBufferRef> out) override {
        uint16_t index = 0, code = 0;
        if (!kxsim::read_picture_strip(previous->plane(0), int(previous->bytesPerRow(0)), previous->width(),
                                       previous->height(), &index, &code))
            return InterpolatorError::noOutput;
        for (size_t k = 0; k < phases.size(); k++) out[k] = codedPicture(index, uint16_t(code + 1 + k));
        return std::nullopt;
    }
    void resetHistory() override {}
    int64_t width() const override { return w_; }
    int64_t height() const override { return h_; }
    int64_t inferenceWidth() const override { return w_; }
    int64_t inferenceHeight() const override { return h_; }
    int64_t frames() const override { return frames_; }
    double lastConformMs() const override { return 0; }
    double lastProcessMs() const override { return 0; }
    const char *engineName() const override { return "Coded"; }

private:
    int64_t w_, h_, frames_;
};

// The strip word in a row of read-back RGB at the strip's middle.
int codeInRow(const std::vector<uint8_t> &rgb, int w) {
    const int block = w / 32;
    uint32_t bits = 0;
    for (int i = 0; i < 32; i++) bits = bits << 1 | (rgb[size_t(i * block + block / 2) * 3 + 1] > 125 ? 1u : 0u);
    return int(bits & 0xffff);
}

TEST(VideoAccounting, EveryCodeOnceInOrderAndEverySubmissionConfirmed) {
    PresentTuning::reset();
    FramePipeline::Options options;
    options.makeInterpolator = [](int64_t w, int64_t h, double, int64_t frames) {
        return std::make_unique<CodedInterpolator>(w, h, frames);
    };
    ShownView shown(kW, kH, true, /*enhancement=*/true, std::move(options));
    const unsigned long window = shown.view()->winId();

    // The window sampled at four times the refresh, on a thread and connection of its own.
    std::atomic<bool> sampling{true};
    std::vector<int> codes;
    std::vector<double> codeTimes;  // when each code was first read, for the failure's story
    std::thread sampler([&] {
        XReader reader;
        std::vector<uint8_t> row;
        const double period = 1.0 / 240;
        double next = Clock::now();
        while (sampling) {
            if (reader.read(window, 0, 8, kW, 1, row)) {
                const int code = codeInRow(row, kW);
                if (codes.empty() || codes.back() != code) {
                    codes.push_back(code);
                    codeTimes.push_back(Clock::now());
                }
            }
            next += period;
            const double wait = next - Clock::now();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        }
    });

    constexpr int kFrames = 60;  // two seconds at 30 FPS
    std::thread feeder([&] {
        double next = Clock::now();
        for (int i = 1; i <= kFrames; i++) {
            auto frame = codedPicture(uint64_t(i), uint16_t(2 * i));
            shown.pipeline->ingest(frame, FrameContext{i, 30, Clock::now(), 5000});
            next += 1.0 / 30;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - Clock::now())));
        }
    });
    while (feeder.joinable()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (shown.stats().framesReceived >= kFrames) feeder.join();
        QThread::msleep(2);
    }
    waitFor([&] { return false; }, 0.3);  // the queue drains
    sampling = false;
    sampler.join();

    // Paused, the pictures already drawn reach the display; then the counts must agree.
    shown.surface->setActive(false);
    waitFor([&] { return false; }, 0.2);
    const StatsSnapshot s = shown.stats();
    std::printf("received %lld generated %lld submitted %lld presented %lld droppedLate %lld droppedOverflow %lld "
                "generatedLate %lld; %zu codes seen\n",
                (long long)s.framesReceived, (long long)s.framesGenerated, (long long)s.framesSubmitted,
                (long long)s.framesPresentedConfirmed, (long long)s.droppedLate, (long long)s.droppedOverflow,
                (long long)s.generatedLate, codes.size());
    EXPECT_EQ(s.framesSubmitted, s.framesPresentedConfirmed);
    // How many frames make it depends on the machine's load; each one lost is counted.
    EXPECT_GT(s.framesSubmittedGenerated, 0) << "generated frames were shown";

    // Codes: drop the empty window before the first picture, then every step is +1 once
    // generation runs (the first frames may come before the interpolator exists).
    std::vector<int> seen;
    std::vector<double> seenAt;
    for (size_t i = 0; i < codes.size(); i++)
        if (codes[i] >= 2 && codes[i] <= 2 * kFrames) {
            seen.push_back(codes[i]);
            seenAt.push_back(codeTimes[i]);
        }
    ASSERT_GE(seen.size(), size_t(10)) << "hardly anything reached the screen";
    size_t firstOdd = 0;
    while (firstOdd < seen.size() && seen[firstOdd] % 2 == 0) firstOdd++;
    ASSERT_LT(firstOdd, seen.size()) << "no generated frame was seen";
    auto story = [&](size_t at) {
        std::string out;
        for (size_t k = at > 6 ? at - 6 : 0; k < std::min(seen.size(), at + 4); k++)
            out += " " + std::to_string(seen[k]) + "@" + std::to_string(int((seenAt[k] - seenAt[0]) * 1e4) / 10.0) + "ms";
        return out;
    };
    int missing = 0;
    for (size_t i = 1; i < seen.size(); i++) {
        ASSERT_GT(seen[i], seen[i - 1]) << "code " << seen[i] << " after " << seen[i - 1]
                                        << ": out of order or twice; codes as read:" << story(i);
        if (i > firstOdd) missing += seen[i] - seen[i - 1] - 1;
    }
    // Every frame carries a code of its own, so each code not seen was dropped, or presented
    // too briefly for the sampler, whose thread a busy machine can hold back (a late picture is
    // handed over just before the next one): those are the presentations whose code was never
    // read.
    const int64_t dropped = s.droppedLate + s.droppedOverflow + s.generatedLate + s.generatedFailed;
    const int64_t presentedUnseen = s.framesPresentedConfirmed - int64_t(seen.size());
    EXPECT_GE(presentedUnseen, 0) << "more codes on screen than presentations counted";
    EXPECT_LE(missing, dropped + presentedUnseen) << "a code was neither presented nor counted as dropped";
    EXPECT_EQ(seen.back(), 2 * kFrames) << "the last frame is on screen";

    // A resize redraws the last picture and counts nothing, also while paused (made active
    // again, the view would start black, as for a new session).
    shown.surface->resize(kW * 2, kH * 2);
    int code = -1;
    const bool redrawn = waitFor([&] {
        std::vector<uint8_t> row;
        XReader reader;
        code = reader.read(window, 0, 20, kW * 2, 1, row) ? codeInRow(row, kW * 2) : -2;
        return code == 2 * kFrames;
    });
    saveScreenshot(shown.read(kW * 2, kH * 2), kW * 2, kH * 2, "video_resized_redraw");
    ASSERT_TRUE(redrawn) << "code " << code << " ticks " << shown.view()->ticks() << " size " << shown.view()->width();
    const StatsSnapshot after = shown.stats();
    EXPECT_EQ(after.framesSubmitted, s.framesSubmitted);
    EXPECT_EQ(after.framesPresentedConfirmed, s.framesPresentedConfirmed);
    PresentTuning::reset();
}

}  // namespace
}  // namespace kx::test
