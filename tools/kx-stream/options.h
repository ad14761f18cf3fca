// kx-stream's command line: the options, their checks and the usage text. Kept free of the media
// and session libraries, so that the light front program can refuse a bad command line before
// the player's libraries are loaded.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "client_options.h"

namespace kxstream {

constexpr double kVsyncHz = 60.0;
constexpr int kDefaultSeconds = 20;
constexpr int kInputPeriodMs = 100;

struct Options {
    kxstream::ClientOptions client;
    int seconds = kDefaultSeconds;
    bool generation = true;
    double output_fps = kVsyncHz;
    int input_period_ms = kInputPeriodMs;
    bool input = true;
    bool status = true;
    std::string constants;
    std::string json_path;
    // The console in this process (measures input-to-console time too).
    bool embedded = false;
    std::string impair;
    uint64_t impair_seed = 1;
    std::string outage;  // AT_MS:MS
    double fec_ratio = 0.25;
    bool console_log = false;
    // The internet route: on with a console id; the token from a file or the environment.
    bool internet = false;
    std::array<uint8_t, 32> console_id{};
    std::string psn_token_file;
    uint64_t psn_wait_ms = 0;
    bool port_guessing = false;
};

void usage(FILE *out);
// Reads the environment's keys, then the options. On bad input: one line on stderr and false.
// --help prints the usage and exits.
bool parse_args(int argc, char **argv, Options *o);
// The first line of a token file (a regular file of at most 64 KiB, opened without blocking);
// false with *error saying why, after the path.
bool read_token_file(const std::string &path, std::string *token, std::string *error);
// Reads the protocol-constants file the options name (or the default one) as the session will,
// before any thread: a bad file gives one line on stderr naming it, and false.
bool check_constants(const Options &o);

}  // namespace kxstream
