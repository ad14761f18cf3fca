// Benchmarks of the video view on a private Xvfb with Mesa's llvmpipe. One JSON line per
// figure, with its goal:
//   handout_to_screen  share of frames handed out for vsync V that are on screen by V + 4 ms
//                      (720p and 1080p at 60 Hz; goals 99.5 % and 99 %)
//   tick_wakeup        how late the presentation thread wakes for a vsync, idle and while
//                      1080p 30 -> 60 frame generation loads every core (goal p99 <= 0.5 ms)
//   draw_1080p         upload, conversion and swap of one 1080p frame (goal p95 <= 16 ms)
//   lanczos_1440p      the sharp path, 1080p into 2560 x 1440 (reported; an overrun skips ticks)
//   allocations        operator new calls on the presentation thread per frame after the
//                      first frames of a size (goal 0)
//   banner_frame       what the network banner adds to each frame: 1080p frames at 60 Hz with
//                      and without it over them, in alternating rounds; the presentation
//                      thread's draw and the GPU's time (goal <= 0.3 ms per frame), and its
//                      rendering on the main thread when its text changes
//   banner_pass        the banner's own pass on the presentation thread, timed alone with the
//                      GPU finished before and after it, against the same finishes around no
//                      pass and around the banner drawn into one pixel, in interleaved rounds
//                      (goal <= 0.3 ms per frame)
#include <pthread.h>

#include <QApplication>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "KxCore/Pipeline.h"
#include "KxCore/PixelUtil.h"
#include "Lumra/LinkNotice.h"
#include "Lumra/PresentTuning.h"
#include "Lumra/VideoSurface.h"
#include "kxsim/encoder.h"
#include "x_session.h"

// ---- Allocation counting on the presentation thread.
// A sanitizer brings its own operator new and delete, which a program's may not replace (lld
// refuses the second definition beside ThreadSanitizer's): there the figure is not measured.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KX_SANITIZER_ALLOCATOR 1
#endif
#endif
namespace {
std::atomic<bool> gCounting{false};
std::atomic<int64_t> gPresentAllocations{0};
thread_local int tIsPresent = -1;  // unknown, 0, 1

[[maybe_unused]] bool onPresentThread() {
    if (tIsPresent < 0) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // Names are set right after the thread starts; only trust a settled answer.
        if (strcmp(name, "video.present") == 0) tIsPresent = 1;
        else return false;
    }
    return tIsPresent == 1;
}
}  // namespace

#ifndef KX_SANITIZER_ALLOCATOR
void *operator new(size_t n) {
    if (gCounting.load(std::memory_order_relaxed) && onPresentThread())
        gPresentAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
#endif

namespace kx {
namespace {

struct Summary {
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
    size_t n = 0;
};
Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(double(v.size()) * q))]; };
    s.p50 = at(0.5);
    s.p95 = at(0.95);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

// The simulator's moving test picture, `count` frames of w x h, as NV12.
std::vector<PixelBufferRef> movingPictures(int w, int h, int count) {
    std::vector<PixelBufferRef> out;
    AVFrame *f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 32);
    for (int i = 0; i < count; i++) {
        kxsim::draw_test_picture(f, uint64_t(i), {});
        auto b = PixelUtil::makeNV12(w, h);
        for (int y = 0; y < h; y++) memcpy(b->plane(0) + size_t(y) * b->bytesPerRow(0), f->data[0] + y * f->linesize[0], size_t(w));
        for (int y = 0; y < h / 2; y++)
            for (int x = 0; x < w / 2; x++) {
                b->plane(1)[size_t(y) * b->bytesPerRow(1) + 2 * size_t(x)] = f->data[1][y * f->linesize[1] + x];
                b->plane(1)[size_t(y) * b->bytesPerRow(1) + 2 * size_t(x) + 1] = f->data[2][y * f->linesize[2] + x];
            }
        out.push_back(b);
    }
    av_frame_free(&f);
    return out;
}

struct Measured {
    std::mutex lock;
    std::vector<double> late;    // wake-up lateness, ms
    std::vector<double> draws;   // ms
    std::vector<double> errors;  // presented - V, ms
    std::vector<double> overlay;  // the overlay pass alone, ms (with Run::timeOverlay)
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        late.clear();
        draws.clear();
        errors.clear();
        overlay.clear();
    }
};

struct Run {
    int frameW, frameH, winW, winH;
    double streamFPS;
    bool generation;
    double seconds;
    bool sharp = true;
    double handover = PresentTuning::kDefaultHandover;
    bool banner = false;  // the network banner at rest over the picture
    bool timeOverlay = false;  // time the overlay pass alone (the GPU finished around it)
    bool tinyBanner = false;   // the banner's image drawn into one pixel only
};

// Shows `run` for its duration; the measurements of the last part land in `m`.
StatsSnapshot play(const Run &run, Measured &m, std::atomic<int64_t> *allocations = nullptr) {
    PresentTuning::reset();
    PresentTuning::sharpScaling = run.sharp;
    PresentTuning::handover = run.handover;
    FramePipeline pipeline(run.generation, 60, 1);
    VideoView::Options options;
    options.diagnostics.wake = [&](double v, double woke) {
        std::lock_guard<std::mutex> g(m.lock);
        m.late.push_back((woke - v) * 1000);
    };
    options.diagnostics.drawn = [&](double s) {
        std::lock_guard<std::mutex> g(m.lock);
        m.draws.push_back(s * 1000);
    };
    options.diagnostics.shown = [&](double v, double at) {
        std::lock_guard<std::mutex> g(m.lock);
        m.errors.push_back((at - v) * 1000);
    };
    if (run.timeOverlay)
        options.gl.overlayPass = [&](double s, bool) {
            std::lock_guard<std::mutex> g(m.lock);
            m.overlay.push_back(s * 1000);
        };
    VideoSurface surface(pipeline, true, nullptr, options);
    surface.setWindowFlag(Qt::FramelessWindowHint);
    surface.setGeometry(0, 0, run.winW, run.winH);
    surface.show();
    test::waitFor([&] { return surface.view()->isExposed(); });
    std::unique_ptr<lumra::LinkNotice> notice;
    if (run.banner) {
        notice = std::make_unique<lumra::LinkNotice>(LinkHealth{24, 1, 140, true}, [] {});
        notice->fitTo(run.winW - 2 * lumra::LinkNotice::kTopMargin, 1);
        QRect place = notice->placeIn(QSize(run.winW, run.winH));
        if (run.tinyBanner) place.setSize(QSize(1, 1));
        surface.view()->setOverlay(notice->image(), place, 1.0, notice.get());
    }
    const auto pictures = movingPictures(run.frameW, run.frameH, 30);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        double next = Clock::now();
        for (int64_t i = 1; feeding; i++) {
            pipeline.ingest(pictures[size_t(i) % pictures.size()], FrameContext{i, run.streamFPS, Clock::now(), 20000});
            next += 1 / run.streamFPS;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - Clock::now())));
        }
    });
    // Warm-up: first frames of the size, interpolators built.
    test::waitFor([] { return false; }, 1.5);
    m.clear();
    pipeline.stats().reset();
    if (allocations) {
        gPresentAllocations = 0;
        gCounting = true;
    }
    test::waitFor([] { return false; }, run.seconds);
    gCounting = false;
    if (allocations) *allocations = gPresentAllocations.load();
    const StatsSnapshot s = pipeline.stats().snapshot();
    feeding = false;
    feeder.join();
    return s;
}

void handoutToScreen(int w, int h, double goal) {
    Measured m;
    const StatsSnapshot s = play({w, h, w, h, 60, false, 6}, m);
    std::lock_guard<std::mutex> g(m.lock);
    const size_t onTime = size_t(std::count_if(m.errors.begin(), m.errors.end(), [](double e) { return e <= 4; }));
    const Summary e = summarise(m.errors);
    std::printf("{\"bench\":\"handout_to_screen\",\"size\":\"%dx%d\",\"frames\":%zu,\"on_time_share\":%.4f,"
                "\"goal_share\":%.3f,\"error_p50_ms\":%.2f,\"error_p99_ms\":%.2f,\"error_max_ms\":%.2f,"
                "\"dropped_late\":%lld}\n",
                w, h, m.errors.size(), m.errors.empty() ? 0.0 : double(onTime) / double(m.errors.size()), goal, e.p50,
                e.p99, e.max, (long long)s.droppedLate);
}

void tickWakeup() {
    for (bool load : {false, true}) {
        Measured m;
        const StatsSnapshot s = play({1920, 1080, 1280, 720, load ? 30.0 : 60.0, load, 6}, m);
        std::lock_guard<std::mutex> g(m.lock);
        const Summary l = summarise(m.late);
        std::printf("{\"bench\":\"tick_wakeup\",\"load\":\"%s\",\"ticks\":%zu,\"late_p50_ms\":%.3f,"
                    "\"late_p99_ms\":%.3f,\"late_max_ms\":%.3f,\"goal_p99_ms\":0.5,\"generated\":%lld}\n",
                    load ? "1080p generation 30->60" : "idle", l.n, l.p50, l.p99, l.max, (long long)s.framesGenerated);
    }
}

void draws(const char *name, int fw, int fh, int ww, int wh, bool sharp, const char *goal) {
    Measured m;
    std::atomic<int64_t> allocations{0};
    const StatsSnapshot s = play({fw, fh, ww, wh, 60, false, 5, sharp, 0}, m, &allocations);
    std::lock_guard<std::mutex> g(m.lock);
    const Summary d = summarise(m.draws);
    std::printf("{\"bench\":\"%s\",\"frame\":\"%dx%d\",\"window\":\"%dx%d\",\"draws\":%zu,\"p50_ms\":%.2f,"
                "\"p95_ms\":%.2f,\"max_ms\":%.2f,\"gpu_p50_ms\":%.2f,\"tick_max_ms\":%.2f,\"dropped_late\":%lld,"
                "\"submitted\":%lld,\"presented\":%lld,\"goal\":\"%s\"}\n",
                name, fw, fh, ww, wh, d.n, d.p50, d.p95, d.max, s.renderGPUMs.p50, s.displayTickMs.max,
                (long long)s.droppedLate, (long long)s.framesSubmitted, (long long)s.framesPresentedConfirmed, goal);
    if (std::string(name) != "draw_1080p") return;
#ifdef KX_SANITIZER_ALLOCATOR
    std::printf("{\"bench\":\"allocations\",\"unavailable\":\"a sanitizer build: its allocator is not counted\","
                "\"goal_per_frame\":0}\n");
#else
    std::printf("{\"bench\":\"allocations\",\"frames\":%lld,\"present_thread_news\":%lld,\"per_frame\":%.3f,"
                "\"goal_per_frame\":0}\n",
                (long long)s.framesSubmitted, (long long)allocations.load(),
                s.framesSubmitted ? double(allocations.load()) / double(s.framesSubmitted) : 0.0);
#endif
}

void banner() {
    // Alternating rounds, so the machine's drift falls on both sides alike.
    std::vector<double> draws[2], gpu[2];
    for (int round = 0; round < 6; round++) {
        const bool on = round % 2;
        Measured m;
        const StatsSnapshot s = play({1920, 1080, 1920, 1080, 60, false, 3, false, 0, on}, m);
        std::lock_guard<std::mutex> g(m.lock);
        draws[on].insert(draws[on].end(), m.draws.begin(), m.draws.end());
        gpu[on].push_back(s.renderGPUMs.p50);
    }
    // The overlay pass alone, timed on the presentation thread with the GPU finished before
    // and after it, in rounds of three kinds: no banner (the two finishes around nothing), the
    // banner drawn into one pixel (the pass's fixed cost, a batch of its own included, which a
    // frame without the finishes does not pay), and the banner.
    std::vector<double> pass[3];
    for (int round = 0; round < 9; round++) {
        const int kind = round % 3;
        Measured m;
        Run run{1920, 1080, 1920, 1080, 60, false, 3, false, 0, kind > 0};
        run.timeOverlay = true;
        run.tinyBanner = kind == 1;
        play(run, m);
        std::lock_guard<std::mutex> g(m.lock);
        pass[kind].insert(pass[kind].end(), m.overlay.begin(), m.overlay.end());
    }
    const Summary pOff = summarise(pass[0]), pTiny = summarise(pass[1]), pWith = summarise(pass[2]);
    lumra::LinkNotice shown(LinkHealth{24, 1, 140, true}, [] {});  // as the rounds show it
    shown.fitTo(1920 - 2 * lumra::LinkNotice::kTopMargin, 1);
    const Summary off = summarise(draws[0]), with = summarise(draws[1]);
    const Summary gOff = summarise(gpu[0]), gWith = summarise(gpu[1]);
    // Its rendering when the stall count changes (at most twice a second, on the main thread).
    lumra::LinkNotice notice(LinkHealth{20, 0, 0, true}, [] {});
    notice.fitTo(440, 1);
    std::vector<double> renders;
    for (int i = 0; i < 60; i++) {
        const double t0 = Clock::now();
        notice.setHealth(LinkHealth{21 + i, 0, 0, true});
        renders.push_back((Clock::now() - t0) * 1000);
    }
    const Summary r = summarise(renders);
    std::printf("{\"bench\":\"banner_frame\",\"frames\":\"1920x1080 at 60 Hz\",\"draws_without\":%zu,"
                "\"draws_with\":%zu,\"draw_p50_without_ms\":%.3f,\"draw_p50_with_ms\":%.3f,"
                "\"draw_added_ms\":%.3f,\"gpu_p50_without_ms\":%.3f,\"gpu_p50_with_ms\":%.3f,"
                "\"gpu_added_ms\":%.3f,\"goal_added_ms\":0.3,\"render_on_text_change_p50_ms\":%.2f,"
                "\"render_max_ms\":%.2f}\n",
                off.n, with.n, off.p50, with.p50, with.p50 - off.p50, gOff.p50, gWith.p50, gWith.p50 - gOff.p50, r.p50,
                r.max);
    std::printf("{\"bench\":\"banner_pass\",\"frames\":\"1920x1080 at 60 Hz\",\"banner\":\"%dx%d\","
                "\"passes\":[%zu,%zu,%zu],\"pass_p50_ms\":{\"none\":%.3f,\"one_pixel\":%.3f,\"banner\":%.3f},"
                "\"pass_p95_ms\":{\"none\":%.3f,\"one_pixel\":%.3f,\"banner\":%.3f},\"banner_max_ms\":%.3f,"
                "\"added_over_none_p50_ms\":%.3f,\"added_over_one_pixel_p50_ms\":%.3f,\"goal_added_ms\":0.3}\n",
                shown.image().width(), shown.image().height(), pOff.n, pTiny.n, pWith.n, pOff.p50, pTiny.p50,
                pWith.p50, pOff.p95, pTiny.p95, pWith.p95, pWith.max, pWith.p50 - pOff.p50, pWith.p50 - pTiny.p50);
}

}  // namespace
}  // namespace kx

int main(int argc, char **argv) {
    if (!getenv("KX_TEST_SCREEN")) setenv("KX_TEST_SCREEN", "2560x1600", 1);
    auto server = kx::test::startXSession();
    if (!server) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QApplication app(argc, argv);
    const std::string only = argc > 1 ? argv[1] : "";
    auto want = [&](const char *name) { return only.empty() || only == name; };
    std::printf("{\"machine\":\"cores %u\"}\n", std::thread::hardware_concurrency());
    if (want("handout")) {
        kx::handoutToScreen(1280, 720, 0.995);
        kx::handoutToScreen(1920, 1080, 0.99);
    }
    if (want("wakeup")) kx::tickWakeup();
    if (want("draw")) kx::draws("draw_1080p", 1920, 1080, 1920, 1080, false, "p95 <= 16 ms");
    if (want("banner")) kx::banner();
    if (want("lanczos")) kx::draws("lanczos_1440p", 1920, 1080, 2560, 1440, true, "report; about 65 ms on llvmpipe");
    return 0;
}
