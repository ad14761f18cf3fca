/*
 * Reads the wall clock as fractional Unix seconds and shifts them to 2001.
 */
#include "KxRemote/PSNTokens.h"

#include <chrono>

namespace kx {

Instant Instant::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromUnix(std::chrono::duration<double>(since).count());
}

}  // namespace kx
