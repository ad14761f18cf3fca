// Writes a protocol-constants file of reproducible pseudo-random values, for tests and the demo.
// These values let the player talk to the console simulator; a real console needs the real ones.
// --leave-out NAME (repeatable) writes the file without that value, as for an address that has
// nothing to stand for on loopback (the demo's privacy page).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "velnor/constants.h"

namespace {

// The generated text holds one value per line ("  "name": value," and no comma on the last).
std::string without(const std::string &json, const std::set<std::string> &names) {
    std::istringstream in(json);
    std::string out, line, held;
    bool holding = false;
    while (std::getline(in, line)) {
        bool skip = false;
        for (const std::string &name : names)
            if (line.rfind("  \"" + name + "\":", 0) == 0) skip = true;
        if (skip) continue;
        if (line == "}" && holding && !held.empty() && held.back() == ',') held.pop_back();
        if (holding) out += held + "\n";
        held = line;
        holding = true;
    }
    if (holding) out += held + "\n";
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 1;
    std::string out;
    std::set<std::string> leaveOut;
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
        } else if (strcmp(argv[i], "--leave-out") == 0 && i + 1 < argc) {
            if (!velnor_constants_info(argv[++i])) {
                fprintf(stderr, "kx-gen-constants: %s is not a listed value\n", argv[i]);
                return 2;
            }
            leaveOut.insert(argv[i]);
        } else {
            fprintf(stderr, "usage: kx-gen-constants [--seed N] [--out FILE] [--leave-out NAME]...\n");
            return 2;
        }
    }
    const std::string json = without(velnor_constants_generate_json(seed), leaveOut);
    if (out.empty()) {
        fputs(json.c_str(), stdout);
        return 0;
    }
    FILE *f = fopen(out.c_str(), "w");
    const bool ok = f && fwrite(json.data(), 1, json.size(), f) == json.size();
    if (!f || fclose(f) != 0 || !ok) {
        fprintf(stderr, "kx-gen-constants: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
