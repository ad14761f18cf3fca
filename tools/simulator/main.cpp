// kx-console-sim: one simulated console on one loopback address, until interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kxsim/config.h"
#include "kxsim/console.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char **argv) {
    kxsim::Config config;
    config.echo = true;
    config.stream.enabled = true;  // the program serves the stream unless told not to
    int status = 0;
    if (!kxsim::read_command_line(argc, argv, &config, &status)) return status;

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    kxsim::Console console(config);
    std::string error;
    if (!console.start(&error)) {
        fprintf(stderr, "kx-console-sim: %s\n", error.c_str());
        return 1;
    }
    while (!g_stop) pause();
    console.stop();
    return 0;
}
