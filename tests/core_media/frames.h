// NV12 pictures built directly for the media tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "KxCore/PixelUtil.h"

namespace kxtest {

// A picture whose luma at (x, y) is luma(x, y); chroma is neutral.
inline kx::PixelBufferRef makeFrame(int width, int height, const std::function<uint8_t(int, int)> &luma) {
    kx::PixelBufferRef b = kx::PixelUtil::makeNV12(width, height);
    for (int y = 0; y < b->planeHeight(0); y++) {
        uint8_t *row = b->plane(0) + size_t(y) * b->bytesPerRow(0);
        for (int x = 0; x < b->planeWidth(0); x++) row[x] = luma(x, y);
    }
    for (int y = 0; y < b->planeHeight(1); y++) memset(b->plane(1) + size_t(y) * b->bytesPerRow(1), 128, b->planeRowBytes(1));
    return b;
}

inline kx::PixelBufferRef flatFrame(int width, int height, uint8_t luma) {
    return makeFrame(width, height, [luma](int, int) { return luma; });
}

}  // namespace kxtest
