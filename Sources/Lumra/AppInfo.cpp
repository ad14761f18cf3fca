/*
 * Serves version facts from build-time macros, with fallbacks, and looks up named text constants
 * through a silent log.
 */
#include "Lumra/AppInfo.h"

#include <cstdlib>

#include "velnor/constants.h"
#include "velnor/log.h"

#ifndef LUMRA_VERSION
#define LUMRA_VERSION "dev"
#endif
#ifndef LUMRA_BUILD
#define LUMRA_BUILD "0"
#endif

namespace lumra::AppInfo {

std::string version() { return LUMRA_VERSION; }

int64_t build() {
    const char *text = LUMRA_BUILD;
    char *end = nullptr;
    const long long v = strtoll(text, &end, 10);
    // Text without digits, or with anything after them such as "12a", gives 0 rather than a
    // partial number.
    return (end != text && *end == 0) ? v : 0;
}

std::string constant(const char *name) {
    VelnorLog quiet;
    velnor_log_init(&quiet, 0, nullptr, nullptr);
    std::string out;
    if (velnor_constants_text(&quiet, name, &out) != VELNOR_ERR_SUCCESS) return "";
    return out;
}

}  // namespace lumra::AppInfo
