// A 64-bit FNV-1a hash of a picture's visible bytes (row padding left out), so that runs of
// two builds or two vector levels can be compared byte for byte from their printed lines.
#pragma once

#include <cstdint>

#include "KxCore/PixelBuffer.h"

namespace kx::bench {

inline uint64_t pictureHash(const PixelBuffer &p, uint64_t h = 14695981039346656037ull) {
    for (int plane = 0; plane < PixelBuffer::kPlaneCount; ++plane)
        for (int y = 0; y < p.planeHeight(plane); ++y) {
            const uint8_t *row = p.plane(plane) + size_t(y) * p.bytesPerRow(plane);
            for (size_t x = 0; x < p.planeRowBytes(plane); ++x)
                h = (h ^ row[x]) * 1099511628211ull;
        }
    return h;
}

}  // namespace kx::bench
