// kx-console-sim: one simulated console on one loopback address, until interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kxsim/console.h"
#include "velnor/constants.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
    kxsim::Config config;
    config.echo = true;
    config.stream.enabled = true;  // the program serves the stream unless told not to
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!kxsim::parse_args(args, &config, &error)) {
        if (!error.empty()) {
            fprintf(stderr, "kx-console-sim: %s (--help lists the options)\n", error.c_str());
            return 2;
        }
        fputs(kxsim::usage().c_str(), stdout);
        return 0;
    }

    // The constants file is read now, before any thread: a bad file fails at once, in one line.
    if (!config.constants_path.empty()) velnor_constants_set_path(config.constants_path);
    if (velnor_constants_load(&error) != VELNOR_ERR_SUCCESS ||
        velnor_constants_require(velnor_constants_session_names(config.target), &error) != VELNOR_ERR_SUCCESS) {
        fprintf(stderr, "kx-console-sim: %s\n", error.c_str());
        return 2;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    kxsim::Console console(config);
    if (!console.start(&error)) {
        fprintf(stderr, "kx-console-sim: %s\n", error.c_str());
        return 1;
    }
    while (!g_stop) pause();
    console.stop();
    return 0;
}
