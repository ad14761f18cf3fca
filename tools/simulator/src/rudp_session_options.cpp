// The simulator's options for its reliable-UDP session, apart from the session itself so that a
// command line can be checked without the session's code.
#include <cerrno>
#include <cstdlib>

#include "kxsim/internet_session.h"

namespace kxsim {

bool parse_rudp_session_option(const std::vector<std::string> &args, size_t i, RudpSessionOptions *options,
                               size_t *consumed, std::string *error) {
    const std::string &opt = args[i];
    if (opt != "--internet-data-port" && opt != "--internet-finish-after") return false;
    *consumed = 2;
    if (i + 1 >= args.size()) {
        *error = opt + " needs a value";
        return true;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(args[i + 1].c_str(), &end, 10);
    const unsigned long max = opt == "--internet-data-port" ? 65535 : 3600000;
    if (args[i + 1].empty() || args[i + 1][0] == '-' || *end || errno || v > max) {
        *error = "bad value for " + opt + ": " + args[i + 1];
        return true;
    }
    if (opt == "--internet-data-port")
        options->data_port = uint16_t(v);
    else
        options->finish_after_ms = int(v);
    return true;
}

std::string rudp_session_usage() {
    return "  --internet-data-port PORT    UDP port of the punched data socket: the network test, then the stream\n"
           "  --internet-finish-after MS   end the control channel over reliable UDP with a finish after MS\n";
}

}  // namespace kxsim
