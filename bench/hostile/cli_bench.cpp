// How long a bad command line or constants file takes to be refused: the light fronts
// (bin/kx-stream, bin/kx-console-sim) beside the programs they become (libexec/kx/...), which
// load every media library first. One JSON line per program and path, goal under 100 ms.
// Options: --runs N (per case, default 20).
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "run_program.h"
#include "velnor/constants.h"

namespace {

// Sorts a copy. For p = 1.0 the index equals the size and is clamped to the last sample, which is
// how ms_max is obtained.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 20;
    // Stops one short of the end so that a value always follows the option. The count is held
    // between 1 and 1000; text that is no number becomes 1.
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--runs")) runs = std::max(1, std::min(1000, atoi(argv[i + 1])));
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char dir[] = "/tmp/kx-cli-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string constants = std::string(dir) + "/c.json";
    std::ofstream(constants) << velnor_constants_generate_json(3);

    const std::string bin = std::string(KX_BINARY_DIR) + "/bin/", libexec = std::string(KX_BINARY_DIR) + "/libexec/kx/";
    // The last argument is printed as the name of the case, so the bad value has to stay at the
    // end of the list.
    struct Case {
        const char *program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"kx-stream", {"--constants", constants, "--output-fps", "nan"}},
        {"kx-stream", {"--constants", "/dev/zero"}},
        {"kx-console-sim", {"--address", "127.0.12.90", "--constants", constants, "--fec-ratio", "inf"}},
        {"kx-console-sim", {"--address", "127.0.12.90", "--constants", "/dev/zero"}},
    };
    // Read once before the runs, so their own load is not in it; 0 means it could not be read.
    double load = 0;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1) load = 0;
        fclose(f);
    }
    for (const Case &c : cases) {
        for (const std::string &where : {bin, libexec}) {
            std::vector<double> ms;
            int bad = 0;
            for (int r = 0; r < runs; r++) {
                const kxtest::ProgramResult result = kxtest::run_program(where + c.program, c.args, {}, 30000);
                // A proper refusal exits with status 2 and prints exactly one error line. Other
                // outcomes are counted as bad, but their time still enters the percentiles.
                if (result.status != 2 || result.err_lines() != 1) bad++;
                ms.push_back(result.ms);
            }
            printf("{\"bench\":\"bad_command_line\",\"program\":\"%s\",\"path\":\"%s\",\"case\":\"%s\",\"runs\":%d,"
                   "\"not_one_line_exit_2\":%d,\"ms_p50\":%.1f,\"ms_p95\":%.1f,\"ms_max\":%.1f,\"goal_ms\":100,"
                   "\"loadavg\":%.1f}\n",
                   c.program, where == bin ? "front" : "program itself", c.args.back().c_str(), runs, bad,
                   percentile(ms, 0.5), percentile(ms, 0.95), percentile(ms, 1.0), load);
            fflush(stdout);
        }
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(constants.c_str());
    rmdir(dir);
    return 0;
}
