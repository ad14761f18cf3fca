// Command-line options of the console's stream.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "kxsim/stream_options.h"

namespace kxsim {
namespace {
constexpr long kMaxMs = 24L * 3600 * 1000;  // times are ints of milliseconds: one day at most
}

std::string stream_usage() {
    return "stream (UDP 9296):\n"
           "  --no-stream             do not serve the stream\n"
           "  --fec-ratio R           FEC units per source unit of a video frame (default 0.25)\n"
           "  --outage AT_MS:MS       AT_MS after streaming began, send and take nothing for MS\n"
           "  --disconnect-after MS:REASON  end the stream after MS with this reason\n"
           "  --picture still|moving  still: only the controller changes the picture (default moving)\n";
}

// True means the option belongs to the stream, even when its value is bad: the caller must look at
// *error too. False leaves *error empty, so another parser can try it. *consumed tells how many
// arguments were used, 1 or 2.
bool parse_stream_option(const std::vector<std::string> &args, size_t i, StreamOptions *options, size_t *consumed,
                         std::string *error) {
    const std::string &opt = args[i];
    *consumed = 1;
    error->clear();
    if (opt == "--no-stream") {
        options->enabled = false;
        return true;
    }
    if (opt == "--picture") {
        // The bounds test comes first, so args[i + 1] is read only when it exists.
        if (i + 1 >= args.size() || (args[i + 1] != "still" && args[i + 1] != "moving")) {
            *error = "--picture needs still or moving";
            return true;
        }
        *consumed = 2;
        options->still_picture = args[i + 1] == "still";
        return true;
    }
    if (opt != "--fec-ratio" && opt != "--outage" && opt != "--disconnect-after") return false;
    if (i + 1 >= args.size()) {
        *error = opt + " needs a value";
        return true;
    }
    *consumed = 2;
    const std::string &v = args[i + 1];
    char *end = nullptr;
    // strtod and strtol set errno on overflow but do not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    if (opt == "--fec-ratio") {
        const double r = strtod(v.c_str(), &end);
        // An empty value would parse as 0 with nothing left over, hence its own test. "0.5x" stops
        // at the x, and "nan" parses but is not finite. A refused ratio leaves the old one in
        // place.
        if (v.empty() || errno || *end || !std::isfinite(r) || r < 0 || r > 4) *error = "--fec-ratio needs a ratio from 0 to 4";
        else options->fec_ratio = r;
        return true;
    }
    const long first = strtol(v.c_str(), &end, 10);
    // The number must end right at the colon: "3000:500" gives 3000 with end on the colon, while
    // "3000" alone is refused.
    if (v.empty() || errno || *end != ':' || first < 0 || first > kMaxMs) {
        *error = opt + (opt == "--outage" ? " needs AT_MS:MS" : " needs MS:REASON");
        return true;
    }
    if (opt == "--disconnect-after") {
        // Stored whole, since the time is only checked here; video_loop splits it again.
        options->disconnect_after = v;
        return true;
    }
    const long ms = strtol(end + 1, &end, 10);
    // If end has not moved past the colon there were no digits, as in "3000:". Text left over, as
    // in "3000:500x", is refused too.
    if (errno || *end || ms < 0 || ms > kMaxMs || end == v.c_str() + v.find(':') + 1) {
        *error = "--outage needs AT_MS:MS";
        return true;
    }
    // Both are stored only after both passed, so a bad value changes neither. The casts lose
    // nothing, as 86400000 fits an int.
    options->outage_at_ms = int(first);
    options->outage_ms = int(ms);
    return true;
}

}  // namespace kxsim
