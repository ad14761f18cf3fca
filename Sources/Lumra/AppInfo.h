// The player's own version facts and its entries in the protocol-constants file. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace lumra::AppInfo {

// The release ("0.1.0") and the build number, an integer that grows with every release.
std::string version();
int64_t build();

// A text value of the constants file, "" when the file lacks it (quietly: these are optional).
std::string constant(const char *name);

}  // namespace lumra::AppInfo
