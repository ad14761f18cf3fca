// Detection time of a dead console: kx-stream streams from a kx-console-sim process, which is
// killed (SIGKILL: its sockets close) or frozen (SIGSTOP: silence, as after a power cut) at a
// random moment of the stream; measured is the time from the signal to kx-stream's exit.
// Goal: the client ends within 3 s with a stream error, p95 over 20 kills of each kind.
// Usage: bench_hostile_console_death [kills per kind (20)]. Prints one JSON line.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../../tests/hostile/run_program.h"
#include "velnor/constants.h"

namespace {
const std::string kStream = std::string(KX_BINARY_DIR) + "/bin/kx-stream";
const std::string kSim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
constexpr double kGoalSeconds = 3.0;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Kind {
    const char *name;
    int signal;
    std::vector<double> seconds;
    int errors = 0;  // exit status 1 with a reason: the failure was reported
};
}  // namespace

int main(int argc, char **argv) {
    const int kills = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const std::string constants = "/tmp/kx-bench-death-" + std::to_string(getpid()) + ".json";
    if (velnor_constants_write_generated(constants, 9) != VELNOR_ERR_SUCCESS) return 1;
    std::mt19937 rng(20);
    std::uniform_real_distribution<double> moment(0.3, 6.0);
    Kind kinds[] = {{"kill", SIGKILL, {}}, {"freeze", SIGSTOP, {}}};
    int run = 0;
    for (Kind &k : kinds) {
        for (int i = 0; i < kills; i++, run++) {
            const std::string address = "127.0.13." + std::to_string(10 + run % 200);
            kxtest::Child console(kSim, {"--address", address, "--constants", constants});
            if (!console.wait_for_err("listening", 10000)) continue;
            kxtest::Child player(kStream, {"--host", address, "--constants", constants, "--size", "640x360", "--fps",
                                           "30", "--bitrate", "2000", "--seconds", "60", "--no-generation",
                                           "--no-input", "--quiet"});
            if (!console.wait_for_err("stream: media started", 30000)) continue;
            const auto wait = std::chrono::duration<double>(moment(rng));
            const auto until = std::chrono::steady_clock::now() + wait;
            while (std::chrono::steady_clock::now() < until) console.pump(20);
            console.signal(k.signal);
            const auto at = std::chrono::steady_clock::now();
            const int status = player.wait_exit(60000);
            k.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
            if (status == 1 && player.err.find("the stream failed") != std::string::npos) k.errors++;
            if (k.signal == SIGSTOP) console.signal(SIGKILL);
            fprintf(stderr, "%s %d: %.2f s, exit %d\n", k.name, i + 1, k.seconds.back(), status);
        }
    }
    unlink(constants.c_str());
    printf("{\"bench\":\"hostile_console_death\",\"goalSeconds\":%.1f", kGoalSeconds);
    for (const Kind &k : kinds)
        printf(",\"%s\":{\"runs\":%zu,\"reportedAsFailure\":%d,\"p50\":%.2f,\"p95\":%.2f,\"max\":%.2f}", k.name,
               k.seconds.size(), k.errors, percentile(k.seconds, 0.5), percentile(k.seconds, 0.95),
               k.seconds.empty() ? 0.0 : *std::max_element(k.seconds.begin(), k.seconds.end()));
    printf("}\n");
    return 0;
}
