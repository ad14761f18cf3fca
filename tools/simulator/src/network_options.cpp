// Command-line options of the console's network behaviour (impairment and network test).
#include <cerrno>
#include <cstdlib>

#include "kxsim/takion.h"

namespace kxsim {

// Reads the simulator's network flags into NetworkOptions, one flag per call, and holds the help
// text for them. The parser's return value only says whether the flag is one of its own. A bad
// value also returns true, with the reason left in error, so a caller has to look at both. On
// true, consumed tells how far to step through the arguments.
std::string network_usage() {
    return "network (UDP 9296 and 9297):\n"
           "  --impair SPEC           impair both directions, e.g. loss=0.02,burst=0.01:0.5,reorder=0.05:20,\n"
           "                          dup=0.01,delay=5,jitter=3 (probabilities; burst enter:exit; reorder ms)\n"
           "  --impair-to-client SPEC impair only what the console sends\n"
           "  --impair-to-console SPEC impair only what the console receives\n"
           "  --impair-seed N         seed of the impairment (default 1)\n"
           "  --no-network-test       do not serve the network test\n"
           "  --silent-network-test   serve the network test port but never answer\n"
           "  --mtu-in-limit N        send no MTU response larger than N bytes\n"
           "  --mtu-out-limit N       answer no ping larger than N bytes\n"
           "  --late-messages N       send N messages right after the client's DISCONNECT\n";
}

// The index i must be inside args, since args[i] is read without a check. A false return leaves
// consumed at 1 and error empty, so another parser can try the same argument.
bool parse_network_option(const std::vector<std::string> &args, size_t i, NetworkOptions *options, size_t *consumed,
                          std::string *error) {
    const std::string &opt = args[i];
    *consumed = 1;
    // Error is the only sign of a bad value, so text left from an earlier call would look like a
    // failure of this one.
    error->clear();
    const bool takes_value = opt == "--impair" || opt == "--impair-to-client" || opt == "--impair-to-console" ||
                             opt == "--impair-seed" || opt == "--mtu-in-limit" || opt == "--mtu-out-limit" ||
                             opt == "--late-messages";
    if (takes_value) {
        // A flag at the very end keeps consumed at 1, as there is no second argument to skip.
        if (i + 1 >= args.size()) {
            *error = opt + " needs a value";
            return true;
        }
        *consumed = 2;
        const std::string &v = args[i + 1];
        if (opt == "--impair") {
            // One SPEC is parsed twice, once into each direction. The second parse waits for the
            // first to succeed.
            if (parse_impairment(v, &options->impairment.to_client, error))
                parse_impairment(v, &options->impairment.to_console, error);
        } else if (opt == "--impair-to-client") {
            parse_impairment(v, &options->impairment.to_client, error);
        } else if (opt == "--impair-to-console") {
            parse_impairment(v, &options->impairment.to_console, error);
        } else {
            char *end = nullptr;
            // strtoull sets errno on overflow but never clears it, so an old error would reject a
            // good number.
            errno = 0;
            const unsigned long long n = strtoull(v.c_str(), &end, 10);
            // strtoull takes "-1" as the largest number: only digits are a number here.
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || errno || *end) {
                *error = opt + " needs a number";
                return true;
            }
            // The seed keeps its full range, a message count is capped (5000 becomes 1000) before
            // it is narrowed to int, and a size above 65535 is an error that leaves both limits as
            // they were.
            if (opt == "--impair-seed")
                options->impairment.seed = n;
            else if (opt == "--late-messages")
                options->late_messages = int(n > 1000 ? 1000 : n);
            else if (n > 65535)
                *error = opt + " needs a size up to 65535";
            else
                (opt == "--mtu-in-limit" ? options->mtu_in_limit : options->mtu_out_limit) = uint32_t(n);
        }
        return true;
    }
    if (opt == "--no-network-test") {
        options->network_test = false;
        return true;
    }
    if (opt == "--silent-network-test") {
        options->network_test_silent = true;
        return true;
    }
    return false;
}

}  // namespace kxsim
