// Options of the simulated console's stream (part of its Config).
#pragma once

#include <string>
#include <vector>

namespace kxsim {

struct StreamOptions {
    bool enabled = false;          // the program turns it on; library users choose
    double fec_ratio = 0.25;       // FEC units per source unit of a frame
    int outage_at_ms = -1;         // after streaming began, send and take nothing for outage_ms
    int outage_ms = 0;
    std::string disconnect_after;  // "MS:REASON": end the stream after MS ms with this reason
    bool streaminfo_before_bang = false;  // tests: STREAMINFO overtakes BANG
    bool refuse_version = false;          // tests: BANG says the client's version is not accepted
    bool still_picture = false;           // the picture changes only with the controller
};

// Parses one stream option at args[i]: true when it was one (*consumed arguments taken,
// *error empty unless the value was bad).
bool parse_stream_option(const std::vector<std::string> &args, size_t i, StreamOptions *options, size_t *consumed,
                         std::string *error);
std::string stream_usage();

}  // namespace kxsim
