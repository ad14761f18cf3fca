/*
 * Scales by the tighter direction: 1920x1080 in 1920x1200 gives s 1, shareX 1, shareY 0.9.
 */
#include "Presenter.h"

#include <algorithm>

namespace kx {

Fit fitPicture(int fw, int fh, int dw, int dh) {
    Fit f;
    if (fw <= 0 || fh <= 0 || dw <= 0 || dh <= 0) return f;
    f.s = std::min(double(dw) / fw, double(dh) / fh);
    f.shareX = f.s * fw / dw;
    f.shareY = f.s * fh / dh;
    return f;
}

}  // namespace kx
