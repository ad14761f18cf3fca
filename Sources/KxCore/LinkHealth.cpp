/*
 * Turns frame arrival times into a link grade and carries that grade to and from JSON.
 * LinkMonitor::frame() compares each arrival with the one before and keeps the stalls; health()
 * drops those that are too old, counts the rest and updates the grade it remembers between calls.
 * Decoding checks the keys one by one and throws at the first that is absent or of the wrong type.
 */
#include "KxCore/LinkHealth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kx {

namespace {

double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

template <class Json>
const Json &member(const Json &j, const char *key) {
    if (!j.is_object()) throw RecordDecodeError("LinkHealth: not a JSON object");
    auto it = j.find(key);
    if (it == j.end()) throw RecordDecodeError(std::string("LinkHealth: missing key \"") + key + "\"");
    return *it;
}

template <class Json>
LinkHealth decode(const Json &j) {
    auto integer = [&](const char *key) {
        const Json &v = member(j, key);
        // is_number_integer() accepts unsigned values too, so the range is checked first:
        // 9223372036854775808 would otherwise turn negative in int64_t.
        if (v.is_number_unsigned() && v.template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
            throw RecordDecodeError(std::string("LinkHealth: \"") + key + "\" is out of range");
        if (!v.is_number_integer()) throw RecordDecodeError(std::string("LinkHealth: \"") + key + "\" is not an integer");
        return v.template get<int64_t>();
    };
    LinkHealth h;
    h.stalls = integer("stalls");
    h.longStalls = integer("longStalls");
    const Json &longest = member(j, "longestMs");
    // A whole number passes as well, so 40 is read as 40.0.
    if (!longest.is_number()) throw RecordDecodeError("LinkHealth: \"longestMs\" is not a number");
    h.longestMs = longest.template get<double>();
    const Json &poor = member(j, "poor");
    if (!poor.is_boolean()) throw RecordDecodeError("LinkHealth: \"poor\" is not a boolean");
    h.poor = poor.template get<bool>();
    return h;
}

}  // namespace

nlohmann::ordered_json LinkHealth::toJSON() const {
    nlohmann::ordered_json j;
    j["stalls"] = stalls;
    j["longStalls"] = longStalls;
    j["longestMs"] = finiteOrZero(longestMs);
    j["poor"] = poor;
    return j;
}

LinkHealth LinkHealth::fromJSON(const nlohmann::ordered_json &j) { return decode(j); }
LinkHealth LinkHealth::fromJSON(const nlohmann::json &j) { return decode(j); }

LinkMonitor::LinkMonitor() { recent_.reserve(kMaxRecent); }

void LinkMonitor::frame(double at, double interval) {
    if (!std::isfinite(at)) return;
    if (!first_) first_ = at;
    const bool judged = std::isfinite(interval) && interval >= 0;
    if (judged && at - *first_ > kSettleSeconds && last_ && at - *last_ < kPauseSeconds) {
        // Measured from the previous arrival, not a fixed schedule, so one late frame does not
        // make its followers late. A gap of 50 ms at an interval of 16 ms is 34 ms late, a stall.
        const double lateness = (at - *last_ - interval) * 1000.0;
        if (lateness > stallMs) {
            // The oldest stall would be the first to leave the window anyway.
            if (recent_.size() >= kMaxRecent) recent_.erase(recent_.begin());
            recent_.push_back({at, lateness});
            total_ += 1;
            if (lateness > longStallMs) totalLong_ += 1;
        }
    }
    // Unjudged frames are stored too, so the first frame after a pause becomes the new reference.
    last_ = at;
}

LinkHealth LinkMonitor::health(double now) {
    // An infinite `now` would put every stall outside the window.
    if (std::isfinite(now)) {
        const double horizon = now - kWindowSeconds;
        std::erase_if(recent_, [&](const Stall &s) { return s.at < horizon; });
    }
    LinkHealth h;
    h.stalls = int64_t(recent_.size());
    for (const Stall &s : recent_) {
        if (s.ms > longStallMs) h.longStalls += 1;
        h.longestMs = std::max(h.longestMs, s.ms);
    }
    // With no long stalls, 20 stalls set poor, a fall to 12 keeps it and 9 clears it; a rise from
    // 9 to 12 stays good.
    if (h.stalls >= poorStalls || h.longStalls >= poorLongStalls) {
        poor_ = true;
    } else if (h.stalls >= calmStalls || h.longStalls >= 1) {
        // Between the two marks the grade keeps its value.
    } else {
        poor_ = false;
    }
    h.poor = poor_;
    return h;
}

void LinkMonitor::reset() {
    last_.reset();
    // Without a first frame, the next arrival starts the settling time again.
    first_.reset();
    recent_.clear();
    poor_ = false;
    total_ = 0;
    totalLong_ = 0;
}

}  // namespace kx
