// The detailed test texture the interpolator benchmarks move around.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kx::bench {

inline uint8_t texture(double x, double y) {
    const double v = 128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.043) + 40 * std::sin((x + 2 * y) * 0.011) +
                     20 * std::sin(x * 0.31 + y * 0.17);
    return uint8_t(std::clamp(v, 16.0, 235.0));
}

}  // namespace kx::bench
