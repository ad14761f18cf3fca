// Collects engine log lines with their levels for assertions.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "velnor/log.h"

// Gathers what the engine logs so tests can assert on text and level. The constructor registers a
// callback that receives this object's address and appends to the line list, so an instance must
// stay where it was built: a copy's log would still name the original.
struct LogCapture {
    struct Line {
        uint32_t level;
        std::string text;
    };
    std::vector<Line> lines;
    VelnorLog log;

    LogCapture() { velnor_log_init(&log, VELNOR_LOG_ALL, cb, this); }
    static void cb(uint32_t level, const char *msg, void *user) {
        static_cast<LogCapture *>(user)->lines.push_back({level, msg});
    }
    bool has(const std::string &needle, uint32_t level = 0) const {
        return std::any_of(lines.begin(), lines.end(), [&](const Line &l) {
            return l.text.find(needle) != std::string::npos && (level == 0 || l.level == level);
        });
    }
    size_t count(const std::string &needle) const {
        return size_t(std::count_if(lines.begin(), lines.end(),
                                    [&](const Line &l) { return l.text.find(needle) != std::string::npos; }));
    }
    // Tests shared bits, not order: a line counts when its level has a bit in common with the
    // mask, so pass the OR of the levels to rule out.
    bool none_at_or_above(uint32_t level_mask) const {
        return std::none_of(lines.begin(), lines.end(), [&](const Line &l) { return l.level & level_mask; });
    }
    void clear() { lines.clear(); }
};
