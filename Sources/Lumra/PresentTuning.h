// Process-wide presentation tunables, shared by the presentation thread (reads), its
// presentation bookkeeping (the counters and the downward step of chooseAfter), the model and
// the settings pickers on the main thread, and control-channel client threads (writes).
// Writers may store any number; the presentation thread clamps at use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kx {

class PresentTuning {
public:
    static constexpr double kDefaultAhead = 2.0;
    static constexpr double kDefaultChooseAfter = 0.5;
    static constexpr double kDefaultHandover = 1.3;
    static constexpr double kMaxAhead = 8.0;        // refresh intervals
    static constexpr int64_t kWindow = 600;         // presentations per self-tuning verdict
    static constexpr int64_t kMaxMisses = 6;        // more than this many late ones move the choice earlier
    static constexpr double kMissSeconds = 0.004;   // later than V by this counts as a miss
    static constexpr double kChooseStep = 0.1;

    // Refresh intervals added to the display's target time to form the vsync V a frame is
    // chosen for.
    static std::atomic<double> ahead;
    // Share of the refresh interval, from its start, at which the frame is chosen.
    static std::atomic<double> chooseAfter;
    static std::atomic<bool> sharpScaling;
    // Refresh intervals before V at which the picture is handed to the display; 0 or less
    // hands it over at once.
    static std::atomic<double> handover;

    // Values as used: ahead 0...8, chooseAfter 0...1, handover at most ahead; a non-finite
    // value counts as its default. Any thread.
    static double aheadInUse();
    static double chooseAfterInUse();
    static double handoverInUse();

    // One confirmed presentation, `late` when it came more than kMissSeconds after its V.
    // After every kWindow presentations with more than kMaxMisses late ones, chooseAfter
    // steps down by kChooseStep (never below 0, never raised) unless someone wrote it
    // meanwhile. Returns true when it stepped down. The presentation thread.
    static bool countPresentation(bool late);

    struct Counters {
        int64_t presented = 0;
        int64_t misses = 0;
    };
    static Counters counters();
    // Back to the initial values, counters included. Tests and the process start only.
    static void reset();

private:
    static std::mutex lock_;
    static Counters counters_;
};

}  // namespace kx
