/*
 * Times buffer swaps to the display's refresh through the GLX_OML_sync_control extension. create()
 * yields an object only if the context, the display and the driver support it. A caller then
 * passes a time to swapAt(), keeps the swap number it returns and polls completed() with it to
 * learn when the swap took place; waitForVsync() instead blocks until the next refresh. Times are
 * in seconds on the extension's UST clock, which the code reads as microseconds. MSC counts
 * refreshes and SBC counts completed swaps.
 */
#include "OmlSync.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QWindow>
#include <cmath>
#include <cstring>

// After Qt: Xlib's macros (None, Status, ...) collide with Qt's names.
#include <GL/glx.h>

#include "KxCore/PixelUtil.h"

namespace kx {

// The extension's entry points, looked up at run time. create() returns no object unless all five
// were found, so the methods call them without a null test.
struct OmlSync::Functions {
    Bool (*getSyncValues)(Display *, GLXDrawable, int64_t *, int64_t *, int64_t *) = nullptr;
    Bool (*getMscRate)(Display *, GLXDrawable, int32_t *, int32_t *) = nullptr;
    int64_t (*swapBuffersMsc)(Display *, GLXDrawable, int64_t, int64_t, int64_t) = nullptr;
    Bool (*waitForMsc)(Display *, GLXDrawable, int64_t, int64_t, int64_t, int64_t *, int64_t *, int64_t *) = nullptr;
    Bool (*waitForSbc)(Display *, GLXDrawable, int64_t, int64_t *, int64_t *, int64_t *) = nullptr;
};

// Defined here because fn_ can delete a Functions only where that type is complete.
OmlSync::~OmlSync() = default;

namespace {
template <class F>
bool load(F &f, const char *name) {
    f = reinterpret_cast<F>(glXGetProcAddressARB(reinterpret_cast<const GLubyte *>(name)));
    return f != nullptr;
}

// Finds `name` as a whole word in a space-separated list; a null list gives false.
// "GLX_OML_sync_control" inside "GLX_OML_sync_control2" does not count, as the next character is
// neither a space nor the end.
bool hasExtension(const char *list, const char *name) {
    const size_t n = strlen(name);
    for (const char *p = list; p && (p = strstr(p, name)); p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == 0)) return true;
    return false;
}
}  // namespace

std::unique_ptr<OmlSync> OmlSync::create(QOpenGLContext *context, QWindow *window) {
    auto *glx = context->nativeInterface<QNativeInterface::QGLXContext>();
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!glx || !x11 || !x11->display()) return nullptr;
    Display *display = x11->display();
    // Tested before the look-ups, because glXGetProcAddressARB may return a non-null pointer for a
    // function the driver does not support.
    if (!hasExtension(glXQueryExtensionsString(display, DefaultScreen(display)), "GLX_OML_sync_control")) return nullptr;
    std::unique_ptr<OmlSync> oml(new OmlSync);
    oml->fn_ = std::make_unique<Functions>();
    Functions &f = *oml->fn_;
    if (!load(f.getSyncValues, "glXGetSyncValuesOML") || !load(f.getMscRate, "glXGetMscRateOML") ||
        !load(f.swapBuffersMsc, "glXSwapBuffersMscOML") || !load(f.waitForMsc, "glXWaitForMscOML") ||
        !load(f.waitForSbc, "glXWaitForSbcOML"))
        return nullptr;
    oml->display_ = display;
    oml->drawable_ = window->winId();
    int32_t num = 0, den = 0;
    // The rate is num/den refreshes per second, so the period is its inverse: 60000/1001 gives
    // about 0.01668 s. If the query fails, period_ keeps its initial value.
    if (f.getMscRate(display, oml->drawable_, &num, &den) && num > 0 && den > 0) oml->period_ = double(den) / num;
    int64_t ust = 0, msc = 0, sbc = 0;
    // A trial read: a clock that still stands at 0 is taken as no usable timing, and the caller
    // gets null.
    if (!f.getSyncValues(display, oml->drawable_, &ust, &msc, &sbc) || ust == 0) return nullptr;
    return oml;
}

std::optional<double> OmlSync::waitForVsync() {
    int64_t ust = 0, msc = 0, sbc = 0;
    auto *d = static_cast<Display *>(display_);
    if (!fn_->getSyncValues(d, drawable_, &ust, &msc, &sbc)) return std::nullopt;
    // With a divisor of 0 the wait ends once the count has reached msc + 1. If that refresh passes
    // between the two calls, it returns at once rather than waiting for one more.
    if (!fn_->waitForMsc(d, drawable_, msc + 1, 0, 0, &ust, &msc, &sbc)) return std::nullopt;
    return double(ust) * 1e-6;
}

int64_t OmlSync::swapAt(double at) {
    int64_t ust = 0, msc = 0, sbc = 0;
    auto *d = static_cast<Display *>(display_);
    if (!fn_->getSyncValues(d, drawable_, &ust, &msc, &sbc)) return -1;
    const double ahead = at - double(ust) * 1e-6;
    // Rounds up to the first refresh not before `at`. With msc 1000, a period of 1/60 s and `at`
    // 0.040 s ahead, 2.4 periods become 3 and the target is 1003. A time already past gives 1001,
    // the next refresh.
    const int64_t target = msc + (ahead > 0 ? int64_t(std::ceil(ahead / period_)) : 1);
    const int64_t queued = fn_->swapBuffersMsc(d, drawable_, target, 0, 0);
    // The result is the swap's number for completed(), or -1 on failure.
    return queued > 0 ? queued : -1;
}

// Does not wait for a pending swap: no value means that it is not done yet or that a query failed.
// `target` must be a number from a successful swapAt(); its -1 would pass the comparison with sbc.
std::optional<double> OmlSync::completed(int64_t target) {
    int64_t ust = 0, msc = 0, sbc = 0;
    auto *d = static_cast<Display *>(display_);
    if (!fn_->getSyncValues(d, drawable_, &ust, &msc, &sbc) || sbc < target) return std::nullopt;
    // Returns at once for a swap already done, with the time it completed.
    if (!fn_->waitForSbc(d, drawable_, target, &ust, &msc, &sbc)) return std::nullopt;
    return double(ust) * 1e-6;
}

}  // namespace kx
