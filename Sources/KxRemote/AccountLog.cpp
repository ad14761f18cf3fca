/*
 * Sends account notes to a replaceable sink, or to standard error while none is set; swap and call
 * share one mutex, so a sink must not call back here.
 */
#include "KxRemote/AccountLog.h"

#include <cstdio>
#include <mutex>

namespace kx::AccountLog {

namespace {
std::mutex &lock() {
    static std::mutex m;
    return m;
}
Sink &sink() {
    static Sink s;
    return s;
}
}  // namespace

void setSink(Sink s) {
    std::lock_guard guard(lock());
    sink() = std::move(s);
}

void write(const std::string &line) {
    std::lock_guard guard(lock());
    if (sink()) {
        sink()(line);
    } else {
        std::fprintf(stderr, "account: %s\n", line.c_str());
    }
}

}  // namespace kx::AccountLog
