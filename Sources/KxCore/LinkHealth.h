// Grades the network link from video frame arrival times alone: a frame later than its
// nominal interval by more than stallMs ms is a stall; stalls over the last minute give the
// grade, with hysteresis so that it does not flicker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

// A record that cannot be built back from its JSON; the message names the key at fault.
class RecordDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link grade. Crosses the control channel as one JSON object with exactly these keys.
struct LinkHealth {
    int64_t stalls = 0;      // stalls in the last 60 s
    int64_t longStalls = 0;  // stalls of more than 100 ms in the last 60 s
    double longestMs = 0;    // largest stall in the last 60 s; 0 when there is none
    bool poor = false;

    bool operator==(const LinkHealth &) const = default;

    // Non-finite numbers are written as 0: JSON has no form for them.
    nlohmann::ordered_json toJSON() const;
    // Every key is required. Throws RecordDecodeError.
    static LinkHealth fromJSON(const nlohmann::ordered_json &j);
    static LinkHealth fromJSON(const nlohmann::json &j);
};

// Owned by PipelineStats and touched only under its lock, so it has no lock of its own.
class LinkMonitor {
public:
    static constexpr double stallMs = 25;       // lateness above which a frame is a stall
    static constexpr double longStallMs = 100;  // lateness above which a stall is long
    static constexpr int64_t poorStalls = 20;   // stalls per window that make the link poor
    static constexpr int64_t poorLongStalls = 3;
    static constexpr int64_t calmStalls = 10;  // below this (and no long stall) it is good again
    static constexpr double kWindowSeconds = 60;
    static constexpr double kSettleSeconds = 5;  // nothing counts this soon after the first frame
    static constexpr double kPauseSeconds = 2;   // a gap this long is a pause, not a stall
    // Stalls kept between evaluations: one per frame at 120 FPS for a whole window.
    static constexpr size_t kMaxRecent = 8192;

    struct Stall {
        double at;  // arrival time, seconds
        double ms;  // lateness
    };

    LinkMonitor();

    // One frame arrived at `at` (seconds, Clock::now() base) on a stream whose nominal
    // interval is `interval` seconds. A non-finite arrival time is ignored; a non-finite or
    // negative interval records the arrival without judging it.
    void frame(double at, double interval);

    // The grade at `now`: drops stalls older than the window and updates the kept grade.
    LinkHealth health(double now);

    int64_t total() const { return total_; }
    int64_t totalLong() const { return totalLong_; }

    void reset();

private:
    std::optional<double> last_;
    std::optional<double> first_;
    std::vector<Stall> recent_;  // oldest first; capacity kMaxRecent reserved up front
    bool poor_ = false;
    int64_t total_ = 0;
    int64_t totalLong_ = 0;
};

}  // namespace kx
