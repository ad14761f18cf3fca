/*
 * Draws pictures with OpenGL 3.3 in two steps, so that drawing can run ahead of showing: draw()
 * renders into a free slot and returns its index, and present() later puts that slot on the
 * window. With an OmlSync the slot is drawn straight into the window's back buffer, its swap is
 * queued, and poll() reports when it completed; without one the slot has its own framebuffer,
 * which present() copies and swaps at once. A slot is busy from draw() until it is shown or given
 * up. The first failure is kept in failure_, and from then on draw() refuses.
 */
#include "GLPresenter.h"

#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions_3_3_Core>
#include <QOpenGLVersionFunctionsFactory>
#include <QWindow>
#include <cstring>

#include "KxCore/PixelUtil.h"
#include "KxCore/Stats.h"
#include "OmlSync.h"

namespace kx {

namespace {

// A quad from the vertex index alone: corners (-1,+1), (+1,+1), (-1,-1), (+1,-1), scaled and
// moved; the top-left corner samples (0, 0).
constexpr const char *kVertex = R"(#version 330 core
uniform vec2 scale;
uniform vec2 offset;
out vec2 uv;
void main() {
    float x = (gl_VertexID & 1) != 0 ? 1.0 : -1.0;
    float y = (gl_VertexID & 2) != 0 ? -1.0 : 1.0;
    gl_Position = vec4(x * scale.x + offset.x, y * scale.y + offset.y, 0.0, 1.0);
    uv = vec2(x * 0.5 + 0.5, 0.5 - y * 0.5);
}
)";

// BT.709 video range to full-range RGB; chroma sampled at the luma position (centred siting).
constexpr const char *kConvert = R"(
uniform sampler2D luma;
uniform sampler2D chroma;
in vec2 uv;
out vec4 color;
void main() {
#ifdef TO_TEXTURE
    vec2 t = gl_FragCoord.xy / vec2(textureSize(luma, 0));  // rows stay in picture order
#else
    vec2 t = uv;
#endif
    float y = (texture(luma, t).r - 16.0 / 255.0) * (255.0 / 219.0);
    vec2 c = (texture(chroma, t).rg - 128.0 / 255.0) * (255.0 / 224.0);
    vec3 rgb = vec3(y + 1.5748 * c.y, y - 0.1873 * c.x - 0.4681 * c.y, y + 1.8556 * c.x);
    color = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Forces alpha to 1, so what the source holds in that channel never reaches the target.
constexpr const char *kCopy = R"(
uniform sampler2D image;
in vec2 uv;
out vec4 color;
void main() { color = vec4(texture(image, uv).rgb, 1.0); }
)";

// One direction of a Lanczos-3 enlargement, six taps, weights normalised. Rows in picture
// order.
constexpr const char *kLanczos = R"(
uniform sampler2D image;
uniform ivec2 dir;
uniform float ratio;  // source pixels per output pixel
out vec4 color;
const float PI = 3.14159265358979;
float lanczos3(float t) {
    t = abs(t);
    if (t < 1e-5) return 1.0;
    if (t >= 3.0) return 0.0;
    return 3.0 * sin(PI * t) * sin(PI * t / 3.0) / (PI * PI * t * t);
}
void main() {
    ivec2 o = ivec2(gl_FragCoord.xy);
    ivec2 size = textureSize(image, 0);
    int along = dir.x != 0 ? o.x : o.y;
    int last = (dir.x != 0 ? size.x : size.y) - 1;
    float center = (float(along) + 0.5) * ratio - 0.5;
    int base = int(floor(center));
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int k = -2; k <= 3; k++) {
        int i = base + k;
        float w = lanczos3(center - float(i));
        int c = clamp(i, 0, last);
        ivec2 p = dir.x != 0 ? ivec2(c, o.y) : ivec2(o.x, c);
        sum += w * texelFetch(image, p, 0).rgb;
        total += w;
    }
    color = vec4(clamp(sum / total, 0.0, 1.0), 1.0);
}
)";

// The overlay: premultiplied, so it blends with (ONE, ONE_MINUS_SRC_ALPHA).
constexpr const char *kOverlay = R"(
uniform sampler2D image;
uniform float opacity;
in vec2 uv;
out vec4 color;
void main() { color = texture(image, uv) * opacity; }
)";

constexpr GLenum kUnpack = GL_PIXEL_UNPACK_BUFFER;

}  // namespace

// Nothing is thrown when set-up fails: the reason stays in failure_, hasDrawable() answers false
// and draw() returns -1.
GLPresenter::GLPresenter(QWindow *window, const std::atomic<bool> &exposed, PipelineStats &stats, Options options)
    : window_(window), exposed_(exposed), stats_(stats), options_(options) {
    setUp();
}

GLPresenter::~GLPresenter() { release(); }

// Keeps the first reason only, since later failures tend to follow from it. Returns false so that
// a caller can fail and return in one statement.
bool GLPresenter::fail(std::string reason) {
    if (failure_.empty()) failure_ = std::move(reason);
    return false;
}

// The order matters: the function table needs a created, current context, and everything after it
// goes through gl_. An early return leaves the later names unset, which release() has to cope
// with.
bool GLPresenter::setUp() {
    context_ = std::make_unique<QOpenGLContext>();
    context_->setFormat(window_->requestedFormat());
    if (!context_->create()) return fail("no OpenGL context could be created");
    const QSurfaceFormat got = context_->format();
    // A driver may hand back another version or profile than the one requested, so the format
    // actually obtained is checked.
    if (got.version() < qMakePair(3, 3) || got.profile() != QSurfaceFormat::CoreProfile)
        return fail("OpenGL 3.3 core profile unavailable (got " + std::to_string(got.majorVersion()) + "." +
                    std::to_string(got.minorVersion()) + ")");
    if (!context_->makeCurrent(window_)) return fail("the OpenGL context cannot draw into the window");
    gl_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_3_Core>(context_.get());
    if (!gl_) return fail("OpenGL 3.3 core functions unavailable");

    convert_ = program("conversion", kConvert);
    if (!convert_) return false;
    convertToTexture_ = program("conversion into a texture", kConvert);
    copy_ = program("copy", kCopy);
    lanczos_ = program("Lanczos", kLanczos);
    overlay_ = program("overlay", kOverlay);
    if (!convertToTexture_ || !copy_ || !lanczos_ || !overlay_) return false;
    convertScale_ = gl_->glGetUniformLocation(convert_, "scale");
    copyScale_ = gl_->glGetUniformLocation(copy_, "scale");
    copyOffset_ = gl_->glGetUniformLocation(copy_, "offset");
    lanczosDir_ = gl_->glGetUniformLocation(lanczos_, "dir");
    lanczosRatio_ = gl_->glGetUniformLocation(lanczos_, "ratio");
    overlayScale_ = gl_->glGetUniformLocation(overlay_, "scale");
    overlayOffset_ = gl_->glGetUniformLocation(overlay_, "offset");
    overlayOpacity_ = gl_->glGetUniformLocation(overlay_, "opacity");
    // Uniform values belong to the program and last until changed, so the texture units are set
    // once here: luma on unit 0, chroma on unit 1. Scale 1 and offset 0 make the quad fill the
    // viewport; the pass into a texture relies on that and never sets them again.
    for (uint32_t p : {convert_, convertToTexture_}) {
        gl_->glUseProgram(p);
        gl_->glUniform1i(gl_->glGetUniformLocation(p, "luma"), 0);
        gl_->glUniform1i(gl_->glGetUniformLocation(p, "chroma"), 1);
        gl_->glUniform2f(gl_->glGetUniformLocation(p, "scale"), 1, 1);
        gl_->glUniform2f(gl_->glGetUniformLocation(p, "offset"), 0, 0);
    }
    // These three read a single image from unit 0. The Lanczos passes keep this full-viewport
    // quad, while the copy and the overlay set their own scale and offset at each draw.
    for (uint32_t p : {copy_, lanczos_, overlay_}) {
        gl_->glUseProgram(p);
        gl_->glUniform1i(gl_->glGetUniformLocation(p, "image"), 0);
        gl_->glUniform2f(gl_->glGetUniformLocation(p, "scale"), 1, 1);
        gl_->glUniform2f(gl_->glGetUniformLocation(p, "offset"), 0, 0);
    }

    // The core profile draws nothing without a bound vertex array, even though the quad has no
    // attributes. It stays bound for the life of the context.
    gl_->glGenVertexArrays(1, &vao_);
    gl_->glBindVertexArray(vao_);
    gl_->glGenBuffers(1, &pbo_);
    gl_->glGenSamplers(1, &linear_);
    gl_->glGenSamplers(1, &nearest_);
    // The textures are made with one level and no filter of their own, and under GL's default
    // mipmap filter they would count as incomplete and sample as black. A sampler bound to the
    // unit overrides that, so each pass that reads a texture must bind one.
    for (uint32_t s : {linear_, nearest_}) {
        const GLint filter = s == linear_ ? GL_LINEAR : GL_NEAREST;
        gl_->glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, filter);
        gl_->glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, filter);
        gl_->glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_->glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    // Two timestamps for each slot: one before its first drawing command, one after its last.
    for (Drawable &d : drawables_) gl_->glGenQueries(2, d.queries);
    // Rows are taken as packed to the byte. With the default of 4, a luma row length of 1922 would
    // be read with a stride of 1924 and the picture would shear.
    gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_->glDisable(GL_DEPTH_TEST);
    gl_->glDisable(GL_BLEND);
    // oml_ stays null when the option forbids it or create() yields nothing; the other methods
    // choose their path by that pointer alone.
    if (!options_.noOml) oml_ = OmlSync::create(context_.get(), window_);
    // Reading the error here also clears it, so an error from set-up is not mistaken later for one
    // of a draw.
    if (gl_->glGetError() != GL_NO_ERROR) return fail("OpenGL set-up failed");
    return true;
}

// Joins the shared vertex shader with the given fragment body and returns the program, or 0 after
// recording the reason. The name is more than a label: "into a texture" in it switches on
// TO_TEXTURE, so rewording it changes the shader that is built.
uint32_t GLPresenter::program(const char *name, const char *fragment) {
    const bool toTexture = strstr(name, "into a texture") != nullptr;
    std::string fsource = std::string("#version 330 core\n") + (toTexture ? "#define TO_TEXTURE\n" : "") + fragment;
    // Breaks the source on purpose, so that the failure path can be exercised on a working driver.
    if (options_.failShaders) fsource += "this does not compile";
    auto compile = [&](GLenum type, const char *source) -> uint32_t {
        const uint32_t s = gl_->glCreateShader(type);
        gl_->glShaderSource(s, 1, &source, nullptr);
        gl_->glCompileShader(s);
        GLint ok = 0;
        gl_->glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) {
            char log[512] = {};
            gl_->glGetShaderInfoLog(s, sizeof log, nullptr, log);
            gl_->glDeleteShader(s);
            fail(std::string("the ") + name + " shader does not compile: " + log);
            return 0;
        }
        return s;
    };
    const uint32_t vs = compile(GL_VERTEX_SHADER, kVertex);
    if (!vs) return 0;
    const uint32_t fs = compile(GL_FRAGMENT_SHADER, fsource.c_str());
    if (!fs) {
        gl_->glDeleteShader(vs);
        return 0;
    }
    const uint32_t p = gl_->glCreateProgram();
    gl_->glAttachShader(p, vs);
    gl_->glAttachShader(p, fs);
    gl_->glLinkProgram(p);
    // A shader attached to a program is only marked here and goes when the program is deleted, so
    // this leaves nothing to free on either outcome of the link.
    gl_->glDeleteShader(vs);
    gl_->glDeleteShader(fs);
    GLint ok = 0;
    gl_->glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        gl_->glDeleteProgram(p);
        fail(std::string("the ") + name + " program does not link");
        return 0;
    }
    return p;
}

// Makes or resizes an intermediate image. The names are generated once and kept; only the storage
// is replaced when the size differs, so a steady size costs one comparison. Leaves t's framebuffer
// bound when it allocates.
bool GLPresenter::ensureTarget(Target &t, int w, int h) {
    if (t.texture && t.width == w && t.height == h) return true;
    if (!t.texture) {
        gl_->glGenTextures(1, &t.texture);
        gl_->glGenFramebuffers(1, &t.fbo);
    }
    gl_->glBindTexture(GL_TEXTURE_2D, t.texture);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    gl_->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.texture, 0);
    t.width = w;
    t.height = h;
    if (gl_->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return fail("an intermediate framebuffer of " + std::to_string(w) + "x" + std::to_string(h) + " is incomplete");
    return true;
}

// The same scheme as ensureTarget(), with a renderbuffer in place of a texture, because a finished
// slot is only ever blitted to the window and never sampled.
bool GLPresenter::ensureDrawable(Drawable &d, int w, int h) {
    if (d.fbo && d.width == w && d.height == h) return true;
    if (!d.fbo) {
        gl_->glGenFramebuffers(1, &d.fbo);
        gl_->glGenRenderbuffers(1, &d.renderbuffer);
    }
    gl_->glBindRenderbuffer(GL_RENDERBUFFER, d.renderbuffer);
    gl_->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, d.fbo);
    gl_->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, d.renderbuffer);
    d.width = w;
    d.height = h;
    if (gl_->glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return fail("the drawable framebuffer of " + std::to_string(w) + "x" + std::to_string(h) + " is incomplete");
    return true;
}

// The storage is keyed on the picture's size, not on its row stride, which upload() handles. New
// storage has undefined content until upload() fills it.
bool GLPresenter::ensurePlanes(const PixelBuffer &b) {
    if (luma_ && planeWidth_ == b.width() && planeHeight_ == b.height()) return true;
    if (!luma_) {
        gl_->glGenTextures(1, &luma_);
        gl_->glGenTextures(1, &chroma_);
    }
    // One byte per luma sample, and two per chroma sample with both components side by side, which
    // the shader reads as .r and .rg.
    gl_->glBindTexture(GL_TEXTURE_2D, luma_);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, b.planeWidth(0), b.planeHeight(0), 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    gl_->glBindTexture(GL_TEXTURE_2D, chroma_);
    gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, b.planeWidth(1), b.planeHeight(1), 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
    planeWidth_ = b.width();
    planeHeight_ = b.height();
    return gl_->glGetError() == GL_NO_ERROR || fail("the plane textures cannot be made");
}

// Copies both planes through one buffer, luma first and chroma right behind it. The counter gives
// each upload its own number, by which drawPicture() knows whether the enlarged picture it holds
// is still the current one.
void GLPresenter::upload(const PixelBuffer &b) {
    ++uploads_;
    const size_t lumaBytes = b.bytesPerRow(0) * size_t(b.planeHeight(0));
    const size_t chromaBytes = b.bytesPerRow(1) * size_t(b.planeHeight(1));
    gl_->glBindBuffer(kUnpack, pbo_);
    // The buffer is reallocated only when the total changes. With rows of 1920 bytes, 1080 luma
    // rows and 540 chroma rows it holds 2073600 + 1036800 = 3110400 bytes, and chroma starts at
    // 2073600.
    if (pboBytes_ != lumaBytes + chromaBytes) {
        pboBytes_ = lumaBytes + chromaBytes;
        gl_->glBufferData(kUnpack, GLsizeiptr(pboBytes_), nullptr, GL_STREAM_DRAW);
    }
    // Invalidating lets the driver hand out fresh storage while the last upload is read.
    auto *dst = static_cast<uint8_t *>(
        gl_->glMapBufferRange(kUnpack, 0, GLsizeiptr(pboBytes_), GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT));
    if (dst) {
        memcpy(dst, b.plane(0), lumaBytes);
        memcpy(dst + lumaBytes, b.plane(1), chromaBytes);
        gl_->glUnmapBuffer(kUnpack);
        gl_->glBindTexture(GL_TEXTURE_2D, luma_);
        // The row length counts pixels, not bytes, and covers any padding at the end of a row.
        // Chroma has two bytes per pixel, hence the division by 2 further down.
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(b.bytesPerRow(0)));
        gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, b.planeWidth(0), b.planeHeight(0), GL_RED, GL_UNSIGNED_BYTE, nullptr);
        gl_->glBindTexture(GL_TEXTURE_2D, chroma_);
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(b.bytesPerRow(1) / 2));
        // With an unpack buffer bound, the last argument is an offset into it rather than an
        // address; here it skips the luma bytes.
        gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, b.planeWidth(1), b.planeHeight(1), GL_RG, GL_UNSIGNED_BYTE,
                             reinterpret_cast<const void *>(lumaBytes));
        // Back to the default, since this is context state that any later texture upload would
        // inherit.
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    // Must be unbound: drawOverlay() passes real memory addresses to its uploads, and GL would
    // take them as offsets into this buffer.
    gl_->glBindBuffer(kUnpack, 0);
}

// With queued swaps the limit is the number still waiting to complete; otherwise it is whether a
// slot is not busy.
bool GLPresenter::hasDrawable() const {
    if (!failure_.empty()) return false;
    if (oml_) return omlPending_ < kDrawables;
    for (const Drawable &d : drawables_)
        if (!d.busy) return true;
    return false;
}

bool GLPresenter::schedulesSwaps() const { return oml_ != nullptr; }

// Renders pic into a free slot and returns its index for present(), or -1 when nothing was drawn.
// The context must be current on the calling thread. Timings are collected first, because that
// frees slots of their fences and so leaves more to choose from.
int GLPresenter::draw(const Picture &pic, double *commit) {
    if (!failure_.empty() || pic.width <= 0 || pic.height <= 0) return -1;
    collectTimings();
    int slot = -1;
    // A slot that is neither busy nor fenced comes first, as taking it loses no measurement. Only
    // when all free slots still carry a fence is one of those used.
    for (int i = 0; i < kDrawables && slot < 0; i++)
        if (!drawables_[size_t(i)].busy && !drawables_[size_t(i)].fence) slot = i;
    for (int i = 0; i < kDrawables && slot < 0; i++)
        if (!drawables_[size_t(i)].busy) slot = i;  // its timing is dropped
    if (slot < 0) return -1;
    Drawable &d = drawables_[size_t(slot)];
    // The fence belongs to the slot's previous picture. Its queries are about to be overwritten,
    // so it must not lead collectTimings() to read them as that picture's times.
    if (d.fence) {
        gl_->glDeleteSync(static_cast<GLsync>(d.fence));
        d.fence = nullptr;
    }
    if (const PixelBuffer *b = pic.buffer) {
        // Without the upload flag the planes already on the GPU are drawn again, which is valid
        // only if they hold a picture of this same size.
        if (pic.upload) {
            if (!ensurePlanes(*b)) return -1;
            upload(*b);
        } else if (!luma_ || planeWidth_ != b->width() || planeHeight_ != b->height()) {
            return -1;  // nothing uploaded to redraw
        }
    }
    if (!oml_ && !ensureDrawable(d, pic.width, pic.height)) return -1;
    // The default framebuffer is asked for at each draw, as its name is Qt's to decide and need
    // not be 0.
    const uint32_t target = oml_ ? context_->defaultFramebufferObject() : d.fbo;

    gl_->glQueryCounter(d.queries[0], GL_TIMESTAMP);
    if (pic.buffer) {
        if (!drawPicture(*pic.buffer, pic, target)) return -1;
    } else {
        // No picture yet: black, never what the window held before.
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, target);
        gl_->glViewport(0, 0, pic.width, pic.height);
        gl_->glClearColor(0, 0, 0, 1);
        gl_->glClear(GL_COLOR_BUFFER_BIT);
    }
    if (options_.overlayPass) {
        // The first finish drains the picture's own work and the second waits for the overlay, so
        // the time between them is the overlay's alone. Both stall the pipeline, which is why this
        // happens only when a listener is set.
        gl_->glFinish();
        const double started = Clock::now();
        drawOverlay(pic, target);
        gl_->glFinish();
        options_.overlayPass(Clock::now() - started, pic.overlay.visible());
    } else {
        drawOverlay(pic, target);
    }

    gl_->glQueryCounter(d.queries[1], GL_TIMESTAMP);
    // The fence comes after both timestamps, so once it has signalled their results can be read
    // without waiting.
    d.fence = gl_->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Sends the commands off now. collectTimings() asks for the fence without flushing, and an
    // unsent fence would never signal.
    gl_->glFlush();
    d.commit = Clock::now();
    d.busy = true;
    *commit = d.commit;
    // Running out of memory leaves GL's state undefined, so it ends the presenter for good; the
    // slot is released first. Other errors read here do not stop the draw.
    if (gl_->glGetError() == GL_OUT_OF_MEMORY) {
        d.busy = false;
        fail("the GPU ran out of memory");
        return -1;
    }
    return slot;
}

// Draws by one of two routes. The plain one converts and scales in a single pass with linear
// filtering; the sharp one converts at the picture's own size, enlarges across, then down, and
// copies the result. Returns false only when an intermediate image could not be made.
bool GLPresenter::drawPicture(const PixelBuffer &b, const Picture &pic, uint32_t target) {
    const Fit fit = fitPicture(b.width(), b.height(), pic.width, pic.height);
    bool sharp = pic.sharp && fit.s > kSharpMinScale;
    const int sw = sharp ? int(std::lround(fit.s * b.width())) : 0, sh = sharp ? int(std::lround(fit.s * b.height())) : 0;
    // A redraw of the picture already enlarged to this size (an overlay moving, an expose)
    // reuses it: the two Lanczos passes cost far more than the copy under a software rasteriser.
    const bool reuse = sharp && !pic.upload && scaledUpload_ == uploads_ && scaled_.texture && scaled_.width == sw &&
                       scaled_.height == sh;
    if (sharp && !reuse) {
        // Marks the enlarged picture as invalid before its images are touched, so a failure part
        // way cannot leave it looking reusable. 0 never matches a real upload, because upload()
        // counts up before it stores anything.
        scaledUpload_ = 0;
        // Three images: the picture in RGB at its own size, the same widened only, and the full
        // enlargement. Going from 1280x720 to 1920x1080 they are 1280x720, 1920x720 and 1920x1080.
        if (!ensureTarget(rgb_, b.width(), b.height()) || !ensureTarget(across_, sw, b.height()) ||
            !ensureTarget(scaled_, sw, sh))
            return false;
        gl_->glActiveTexture(GL_TEXTURE0);
        gl_->glBindTexture(GL_TEXTURE_2D, luma_);
        gl_->glBindSampler(0, linear_);
        gl_->glActiveTexture(GL_TEXTURE1);
        gl_->glBindTexture(GL_TEXTURE_2D, chroma_);
        gl_->glBindSampler(1, linear_);
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, rgb_.fbo);
        gl_->glViewport(0, 0, rgb_.width, rgb_.height);
        gl_->glUseProgram(convertToTexture_);
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

        gl_->glUseProgram(lanczos_);
        gl_->glActiveTexture(GL_TEXTURE0);
        // The Lanczos shader fetches exact texels and does its own weighting, so the sampler is
        // there to keep the texture complete, not to filter.
        gl_->glBindSampler(0, nearest_);
        // Ratios are source pixels per output pixel. For 1280 to 1920 that is 0.6667: output pixel
        // 0 has its centre at 0.5 * 0.6667 - 0.5 = -0.167, so its six taps run from -3 to 2, and
        // those below 0 repeat the edge pixel.
        const struct {
            const Target &from, &to;
            int dx, dy;
            double ratio;
        } passes[] = {{rgb_, across_, 1, 0, double(b.width()) / sw}, {across_, scaled_, 0, 1, double(b.height()) / sh}};
        for (const auto &p : passes) {
            gl_->glBindTexture(GL_TEXTURE_2D, p.from.texture);
            gl_->glBindFramebuffer(GL_FRAMEBUFFER, p.to.fbo);
            gl_->glViewport(0, 0, p.to.width, p.to.height);
            gl_->glUniform2i(lanczosDir_, p.dx, p.dy);
            gl_->glUniform1f(lanczosRatio_, float(p.ratio));
            gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        // Recorded only after both passes were issued; from here a redraw at the same size can
        // skip them.
        scaledUpload_ = uploads_;
    }

    // The final pass: the picture centred, the rest black.
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, target);
    // The passes above left the viewport at the size of their own images, so it is set again for
    // the whole target.
    gl_->glViewport(0, 0, pic.width, pic.height);
    gl_->glClearColor(0, 0, 0, 1);
    gl_->glClear(GL_COLOR_BUFFER_BIT);
    gl_->glActiveTexture(GL_TEXTURE0);
    if (sharp) {
        gl_->glBindTexture(GL_TEXTURE_2D, scaled_.texture);
        gl_->glBindSampler(0, nearest_);
        gl_->glUseProgram(copy_);
        // The enlarged picture lands on whole pixels, one texel each, centred.
        const int left = (pic.width - scaled_.width) / 2, top = (pic.height - scaled_.height) / 2;
        // The offset is worked out from the whole-pixel left and top, not assumed to be 0. For a
        // 1440 wide picture in 1921, left is 240 and the offset is 1920 / 1921 - 1, half a pixel
        // to the left; at 0 the edge would fall at 240.5, between two pixels.
        gl_->glUniform2f(copyScale_, float(scaled_.width) / float(pic.width), float(scaled_.height) / float(pic.height));
        gl_->glUniform2f(copyOffset_, float(2 * left + scaled_.width) / float(pic.width) - 1,
                         1 - float(2 * top + scaled_.height) / float(pic.height));
    } else {
        gl_->glBindTexture(GL_TEXTURE_2D, luma_);
        gl_->glBindSampler(0, linear_);
        gl_->glActiveTexture(GL_TEXTURE1);
        gl_->glBindTexture(GL_TEXTURE_2D, chroma_);
        gl_->glBindSampler(1, linear_);
        gl_->glUseProgram(convert_);
        // The offset stays 0 from setUp(), so the picture is centred. A share of 0.75 across
        // leaves an eighth of the width black on either side.
        gl_->glUniform2f(convertScale_, float(fit.shareX), float(fit.shareY));
    }
    gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    return true;
}

// Blends the overlay over whatever the target already holds, so it must come after the picture or
// the black clear.
void GLPresenter::drawOverlay(const Picture &pic, uint32_t target) {
    const OverlayPicture &o = pic.overlay;
    if (!o.visible()) return;
    const QImage &image = *o.image;
    if (!overlayTexture_) gl_->glGenTextures(1, &overlayTexture_);
    gl_->glActiveTexture(GL_TEXTURE0);
    gl_->glBindTexture(GL_TEXTURE_2D, overlayTexture_);
    // The serial alone decides whether the pixels are sent again: an image changed under the same
    // serial would keep showing its old content.
    if (o.serial != overlaySerial_) {
        // Uploaded once per image; redraws and the animation reuse it.
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image.bytesPerLine() / 4));
        if (overlayWidth_ != image.width() || overlayHeight_ != image.height()) {
            gl_->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                              image.constBits());
            overlayWidth_ = image.width();
            overlayHeight_ = image.height();
        } else {
            gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                                 image.constBits());
        }
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        overlaySerial_ = o.serial;
    }
    // Shown at its own size, each texel falls on one pixel and nearest keeps it crisp; at any
    // other size it is smoothed.
    gl_->glBindSampler(0, o.width == image.width() && o.height == image.height() ? nearest_ : linear_);
    gl_->glBindFramebuffer(GL_FRAMEBUFFER, target);
    gl_->glViewport(0, 0, pic.width, pic.height);
    gl_->glUseProgram(overlay_);
    // From pixels counted from the top left to GL's -1 to 1. An overlay 400 wide at x = 100 in
    // 1920 gets scale 0.2083 and offset 600 / 1920 - 1 = -0.6875, so its left edge is at -0.8958,
    // which is pixel 100. The vertical offset is negated because GL counts upwards.
    gl_->glUniform2f(overlayScale_, float(o.width) / float(pic.width), float(o.height) / float(pic.height));
    gl_->glUniform2f(overlayOffset_, float(2 * o.x + o.width) / float(pic.width) - 1,
                     1 - float(2 * o.y + o.height) / float(pic.height));
    gl_->glUniform1f(overlayOpacity_, o.opacity);
    // Blending is on for this one draw only; the other passes overwrite their target and rely on
    // it being off.
    gl_->glEnable(GL_BLEND);
    gl_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl_->glDisable(GL_BLEND);
}

// Shows a slot that draw() returned; the index is not checked. onShown gets the time of showing,
// or 0 when the picture never reached the screen, so a slot is answered for in either case.
void GLPresenter::present(int slot, std::optional<double> at) {
    Drawable &d = drawables_[size_t(slot)];
    if (oml_) {
        // No requested time is passed on as 0. A negative result means no swap was queued, so
        // poll() would never see it complete, and the slot is released and reported here instead.
        const int64_t sbc = oml_->swapAt(at.value_or(0));
        if (sbc < 0) {
            d.busy = false;
            if (onShown) onShown(slot, 0);
            return;
        }
        // The slot stays busy with its swap count until poll() finds that count completed.
        d.sbc = sbc;
        omlPending_++;
        return;
    }
    d.busy = false;
    // A window that is not exposed has nothing to show, so the copy and swap are skipped.
    if (!exposed_.load(std::memory_order_relaxed)) {
        if (onShown) onShown(slot, 0);
        return;
    }
    gl_->glBindFramebuffer(GL_READ_FRAMEBUFFER, d.fbo);
    gl_->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, context_->defaultFramebufferObject());
    // Top-left aligned when the window changed size since the picture was drawn.
    const int y0 = windowHeight_ - d.height;
    // GL's rows start at the bottom, so y0 lines up the top edges. A 720 high picture in a window
    // grown to 1080 lands on rows 360 to 1080; in one shrunk to 600, y0 is -120 and the picture's
    // lowest 120 rows are clipped.
    gl_->glBlitFramebuffer(0, 0, d.width, d.height, 0, y0, d.width, y0 + d.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    context_->swapBuffers(window_);
    // No completion time is reported on this path, so the return of the swap stands for the moment
    // of showing.
    const double shown = Clock::now();
    if (onShown) onShown(slot, shown);
}

// Has to be called repeatedly while swaps are queued: it is the only place where their slots
// become free again.
void GLPresenter::poll() {
    if (!oml_ || !omlPending_) return;
    for (int i = 0; i < kDrawables; i++) {
        Drawable &d = drawables_[size_t(i)];
        if (!d.busy) continue;
        // Drawn but not yet handed to present(), so there is no swap to ask about.
        if (d.sbc <= 0) continue;
        if (auto at = oml_->completed(d.sbc)) {
            // The slot and the count are settled before the callback, so a listener that asks
            // hasDrawable() already finds the room.
            d.busy = false;
            d.sbc = 0;
            omlPending_--;
            if (onShown) onShown(i, *at);
        }
    }
}

// Turns finished GPU work into samples without ever waiting: a timeout of 0 only asks, and a fence
// that has not signalled is left for a later draw.
void GLPresenter::collectTimings() {
    bool calibrated = false;
    for (Drawable &d : drawables_) {
        if (!d.fence) continue;
        const GLenum state = gl_->glClientWaitSync(static_cast<GLsync>(d.fence), 0, 0);
        if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) continue;
        gl_->glDeleteSync(static_cast<GLsync>(d.fence));
        d.fence = nullptr;
        GLuint64 start = 0, end = 0;
        gl_->glGetQueryObjectui64v(d.queries[0], GL_QUERY_RESULT, &start);
        gl_->glGetQueryObjectui64v(d.queries[1], GL_QUERY_RESULT, &end);
        // The offset is taken once per call, and only if some slot has finished. Measuring it anew
        // each time keeps drift between the two clocks out of the samples.
        if (!calibrated) {
            // The GPU's clock against the host clock, read together now.
            GLint64 gpuNow = 0;
            gl_->glGetInteger64v(GL_TIMESTAMP, &gpuNow);
            gpuClockOffset_ = Clock::now() - double(gpuNow) * 1e-9;
            calibrated = true;
        }
        // A timer that was reset or wrapped between the two marks would give a negative duration,
        // so that pair is dropped.
        if (end < start) continue;
        stats_.sample("gpuRender", double(end - start) * 1e-6);
        // The GPU's nanoseconds become host seconds through the offset, then the distance from the
        // commit becomes milliseconds, the same unit as gpuRender.
        stats_.sample("commitToGpuDone", (double(end) * 1e-9 + gpuClockOffset_ - d.commit) * 1000);
    }
}

// GL names can be deleted only with their context current, so without that nothing is touched.
// Names still 0 after a set-up that stopped early are ignored by GL's delete calls.
void GLPresenter::release() {
    if (!context_ || !gl_) return;
    if (!context_->makeCurrent(window_)) return;
    for (Drawable &d : drawables_) {
        if (d.fence) gl_->glDeleteSync(static_cast<GLsync>(d.fence));
        gl_->glDeleteQueries(2, d.queries);
        gl_->glDeleteFramebuffers(1, &d.fbo);
        gl_->glDeleteRenderbuffers(1, &d.renderbuffer);
    }
    for (Target *t : {&rgb_, &across_, &scaled_}) {
        gl_->glDeleteFramebuffers(1, &t->fbo);
        gl_->glDeleteTextures(1, &t->texture);
    }
    gl_->glDeleteTextures(1, &luma_);
    gl_->glDeleteTextures(1, &chroma_);
    gl_->glDeleteTextures(1, &overlayTexture_);
    gl_->glDeleteBuffers(1, &pbo_);
    gl_->glDeleteSamplers(1, &linear_);
    gl_->glDeleteSamplers(1, &nearest_);
    gl_->glDeleteVertexArrays(1, &vao_);
    for (uint32_t p : {convert_, convertToTexture_, copy_, lanczos_, overlay_})
        if (p) gl_->glDeleteProgram(p);
    // Let go while the context it was created with still exists and is current.
    oml_.reset();
    context_->doneCurrent();
}

}  // namespace kx
