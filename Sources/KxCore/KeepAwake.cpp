/*
 * Keeps the GPU occupied around expected jobs by regenerating a texture's mipmaps on a background
 * thread. The owner announces a job with expectJob and brackets it with jobStarted and
 * jobFinished; these only change state under lock_, and the loop in run() reads it, asks decide()
 * and then works, pauses or sleeps. The thread starts with the first mode other than normal and
 * lives until the destructor joins it. The load gives way while a job runs, and ends for good if
 * the driver reports an error.
 */
#include "KxCore/KeepAwake.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include "KxCore/PixelUtil.h"

namespace kx {

namespace {
// Linux allows thread names of at most 15 characters; a longer one would make pthread_setname_np
// fail.
constexpr const char *kThreadName = "gpu.keepawake";
constexpr GLenum kGlRgba8 = 0x8058;  // GL_RGBA8
constexpr const char *kSoftwareRenderers[] = {"llvmpipe", "softpipe", "Software Rasterizer", "SWR"};

// Matches whole space-separated names, so "EGL_KHR_surfaceless" is not found inside
// "EGL_KHR_surfaceless_context". A null list, which eglQueryString returns on failure, holds
// nothing.
bool hasExtension(const char *list, const char *name) {
    if (!list)
        return false;
    const size_t n = std::strlen(name);
    for (const char *p = list; (p = std::strstr(p, name)) != nullptr; p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return true;
    return false;
}
}  // namespace

const char *toString(GenerationSpeed speed) {
    switch (speed) {
    case GenerationSpeed::normal:
        return "normal";
    case GenerationSpeed::fast:
        return "fast";
    case GenerationSpeed::fastest:
        return "fastest";
    }
    return "normal";
}

std::optional<GenerationSpeed> generationSpeedFromString(std::string_view text) {
    for (GenerationSpeed s : {GenerationSpeed::normal, GenerationSpeed::fast, GenerationSpeed::fastest})
        if (text == toString(s))
            return s;
    return std::nullopt;
}

// The OpenGL load: a surfaceless EGL context current on the keep-awake thread and one
// texture whose mipmaps it regenerates. Created, used and destroyed on that thread.
class GPUKeepAwake::Load {
public:
    // Any failed step returns early with ready_ still false; the destructor then frees whatever
    // had been created by that point.
    explicit Load(bool allowSoftware) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        // Client extensions are queried without a display, since the platform has to be chosen
        // before a display exists.
        const char *clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
        if (getPlatformDisplay && hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
            display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
            // Resetting the handle makes the destructor skip eglTerminate for a display that was
            // never initialised.
            display_ = EGL_NO_DISPLAY;
            return;
        }
        // The context is made current without surfaces, which needs this extension. eglBindAPI is
        // per thread and defaults to OpenGL ES, so desktop OpenGL must be bound before the context
        // is created.
        if (!hasExtension(eglQueryString(display_, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context") ||
            !eglBindAPI(EGL_OPENGL_API))
            return;
        // No surface is ever drawn to: any config will do, or none where the display allows.
        EGLConfig config = EGL_NO_CONFIG_KHR;
        if (!hasExtension(eglQueryString(display_, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
            const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                               EGL_NONE};
            EGLint count = 0;
            if (!eglChooseConfig(display_, configAttributes, &config, 1, &count) || count < 1)
                return;
        }
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, nullptr);
        if (context_ == EGL_NO_CONTEXT || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
            return;
        const auto *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
        if (!renderer)
            return;
        // A software renderer would run the load on the CPU and leave the GPU idle, so it is
        // refused unless the options allow it.
        for (const char *software : kSoftwareRenderers)
            if (!allowSoftware && std::strstr(renderer, software))
                return;
        generateMipmap_ = reinterpret_cast<void (*)(GLenum)>(eglGetProcAddress("glGenerateMipmap"));
        if (!generateMipmap_)
            return;
        std::vector<uint8_t> pixels(size_t(kTextureSize) * kTextureSize * 4);
        // Fills the texture with varied bytes: the cast keeps bits 24 to 31 of the product, so i =
        // 0, 1, 2 give 0, 158, 60.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 2654435761u >> 24);
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        // Only level 0 is uploaded; work() derives the smaller levels from it. The texture stays
        // bound, so work() need not bind it again.
        glTexImage2D(GL_TEXTURE_2D, 0, kGlRgba8, kTextureSize, kTextureSize, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels.data());
        ready_ = glGetError() == GL_NO_ERROR;
    }

    // The texture goes first, while its context is still current. The context is then released
    // from the thread before being destroyed.
    ~Load() {
        if (texture_)
            glDeleteTextures(1, &texture_);
        if (display_ != EGL_NO_DISPLAY) {
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (context_ != EGL_NO_CONTEXT)
                eglDestroyContext(display_, context_);
            eglTerminate(display_);
        }
    }

    bool ready() const { return ready_; }

    // One turn of load, waited for. False when the driver reports an error.
    bool work() {
        // Call only when ready() is true, as the function pointer may be null otherwise. glFinish
        // blocks until the GPU is done, so turns cannot pile up in the queue.
        generateMipmap_(GL_TEXTURE_2D);
        glFinish();
        return glGetError() == GL_NO_ERROR;
    }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    GLuint texture_ = 0;
    void (*generateMipmap_)(GLenum) = nullptr;
    bool ready_ = false;
};

GPUKeepAwake::GPUKeepAwake() : GPUKeepAwake(Options{}) {}

GPUKeepAwake::GPUKeepAwake(Options options) : options_(options) {}

// The lock is dropped before join because run() needs it to see stop_ and leave its loop.
GPUKeepAwake::~GPUKeepAwake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void GPUKeepAwake::setMode(GenerationSpeed mode) {
    std::lock_guard<std::mutex> guard(lock_);
    mode_ = mode;
    // Going back to normal does not end the thread; it stays, sleeping kNormalSleep at a time, and
    // is reused later.
    if (mode != GenerationSpeed::normal && !thread_.joinable())
        thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

// Opens the window from kLeadSeconds before to kTailSeconds after the given Clock time. A new
// announcement replaces the previous one.
void GPUKeepAwake::expectJob(double at) {
    std::lock_guard<std::mutex> guard(lock_);
    from_ = at - kLeadSeconds;
    until_ = at + kTailSeconds;
    wake_.notify_all();  // the loop may be asleep with nothing expected
}

void GPUKeepAwake::jobStarted() {
    std::lock_guard<std::mutex> guard(lock_);
    busy_ = true;
    // A job starting before the window opens is taken for an earlier one, so the announcement
    // stands. Otherwise fast mode stops here, while fastest may still work until until_.
    if (Clock::now() >= from_)
        from_ = std::numeric_limits<double>::infinity();  // the expected job has come
}

// busy_ is a flag, not a count: after two starts in a row the first finish clears it and the
// second counts as unmatched.
void GPUKeepAwake::jobFinished() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!busy_)
        unmatchedFinishes_ += 1;
    busy_ = false;
    wake_.notify_all();  // the loop waits for this instead of polling through the job
}

int64_t GPUKeepAwake::unmatchedFinishes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return unmatchedFinishes_;
}

void GPUKeepAwake::idle() {
    std::lock_guard<std::mutex> guard(lock_);
    from_ = std::numeric_limits<double>::infinity();
    until_ = 0;
}

GPUKeepAwake::Decision GPUKeepAwake::decide(GenerationSpeed mode, double now, double from, double until, bool busy) {
    bool work = false;
    if (!busy) {
        if (mode == GenerationSpeed::fast)
            work = from <= now && now < until;
        else if (mode == GenerationSpeed::fastest)
            work = now < until;
    }
    const bool nothingExpected = from == std::numeric_limits<double>::infinity() && until <= now;
    return {work, nothingExpected ? kIdlePause : kPendingPause};
}

double GPUKeepAwake::activeSeconds() const {
    std::lock_guard<std::mutex> guard(lock_);
    return activeSeconds_;
}

GenerationSpeed GPUKeepAwake::mode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mode_;
}

bool GPUKeepAwake::threadStarted() const {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable();
}

// Empty until the thread has tried to set up its load, then whether that load is usable.
std::optional<bool> GPUKeepAwake::hasLoad() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hasLoad_;
}

void GPUKeepAwake::run() {
    pthread_setname_np(pthread_self(), kThreadName);
    // Built before taking the lock, so slow driver setup does not block callers. It is a local
    // because the context belongs to this thread; on exit the guard unlocks before the load is
    // torn down.
    Load load(options_.allowSoftwareRenderer);
    std::unique_lock<std::mutex> guard(lock_);
    hasLoad_ = load.ready();
    while (!stop_) {
        if (busy_) {
            // No load while a job runs: sleep until it ends (or the owner stops), not in
            // 0.2 ms turns that would wake this thread 5,000 times a second.
            wake_.wait(guard, [this] { return stop_ || !busy_; });
            continue;
        }
        const double now = Clock::now();
        const Decision d = decide(mode_, now, from_, until_, busy_);
        if (d.work && *hasLoad_) {
            // Unlocked during GPU work so that jobStarted and the others need not wait. State may
            // change meanwhile, so the loop decides afresh after each successful turn, without a
            // pause.
            guard.unlock();
            const bool ok = load.work();
            const double done = Clock::now();
            guard.lock();
            activeSeconds_ += done - now;
            if (ok)
                continue;
            hasLoad_ = false;  // a failing driver gets no more work
        }
        // With nothing expected the loop sleeps until an announcement wakes it (expectJob),
        // not in kIdlePause turns: an idle player would spend several percent of a core here.
        const bool nothingExpected = from_ == std::numeric_limits<double>::infinity() && until_ <= now;
        if (nothingExpected && mode_ != GenerationSpeed::normal) {
            // No predicate is needed: a spurious wake merely repeats the checks. No announcement
            // is missed either, as the state is tested under the same lock that expectJob takes.
            wake_.wait(guard);
            continue;
        }
        // A notification cuts this sleep short, so a mode change or new announcement takes effect
        // at once.
        const double sleep = mode_ == GenerationSpeed::normal ? kNormalSleep : d.pause;
        wake_.wait_for(guard, std::chrono::duration<double>(sleep));
    }
}

}  // namespace kx
