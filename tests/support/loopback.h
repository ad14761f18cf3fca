// Loopback addresses owned by one test process. Simulated peers serve on fixed ports, so two
// test processes on one address would collide; an address built from the process id cannot
// be in use by any other live test process, in this ctest run or in a concurrent one.
#pragma once

#include <unistd.h>

#include <string>

namespace kxtest {

// Slot 0 or 1: two addresses per process, in 127.64.0.0 - 127.191.255.255 (clear of the
// 127.0.x.x addresses that fixed-address tests use).
inline std::string process_loopback(int slot = 0) {
    const unsigned pid = unsigned(getpid()) & 0x3fffffu;  // pids stay below 2^22
    const unsigned a = (slot == 0 ? 64u : 128u) + (pid >> 16);
    return "127." + std::to_string(a) + "." + std::to_string((pid >> 8) & 0xffu) + "." + std::to_string(pid & 0xffu);
}

}  // namespace kxtest
