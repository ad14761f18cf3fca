/*
 * Copies a rectangle of a window from the X server into tightly packed RGB bytes, top row first.
 * The connection opened by the constructor serves each read and closes with the object.
 */
#include "x_session.h"

// After Qt's headers: Xlib's macros collide with Qt's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kx::test {

XReader::XReader() : display_(XOpenDisplay(nullptr)) {}

XReader::~XReader() {
    if (display_) XCloseDisplay(static_cast<Display *>(display_));
}

bool XReader::read(unsigned long window, int x, int y, int w, int h, std::vector<uint8_t> &rgb) {
    XImage *image = XGetImage(static_cast<Display *>(display_), window, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (!image) return false;
    rgb.resize(size_t(w) * size_t(h) * 3);
    for (int yy = 0; yy < h; yy++)
        for (int xx = 0; xx < w; xx++) {
            const unsigned long p = XGetPixel(image, xx, yy);
            uint8_t *o = &rgb[(size_t(yy) * size_t(w) + size_t(xx)) * 3];
            // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7:
            // 0x00C86432 gives 200, 100, 50.
            o[0] = uint8_t((p & image->red_mask) >> 16);
            o[1] = uint8_t((p & image->green_mask) >> 8);
            o[2] = uint8_t(p & image->blue_mask);
        }
    XDestroyImage(image);
    return true;
}

}  // namespace kx::test
