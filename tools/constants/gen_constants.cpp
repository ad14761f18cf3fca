// Writes a protocol-constants file of reproducible pseudo-random values, for tests and the demo.
// These values let the player talk to the console simulator; a real console needs the real ones.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velnor/constants.h"

int main(int argc, char **argv) {
    uint64_t seed = 1;
    std::string out;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            char *end = nullptr;
            seed = strtoull(argv[++i], &end, 0);
            if (!end || *end) {
                fprintf(stderr, "kx-gen-constants: --seed needs a number\n");
                return 2;
            }
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else {
            fprintf(stderr, "usage: kx-gen-constants [--seed N] [--out FILE]\n");
            return 2;
        }
    }
    if (out.empty()) {
        fputs(velnor_constants_generate_json(seed).c_str(), stdout);
        return 0;
    }
    if (velnor_constants_write_generated(out, seed) != VELNOR_ERR_SUCCESS) {
        fprintf(stderr, "kx-gen-constants: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
