// Command-line options of the console's internet side.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

#include "kxsim/address.h"
#include "kxsim/config.h"
#include "kxsim/internet.h"
#include "velnor/file.h"

namespace kxsim {
namespace {
// Turns one command-line option at a time, with its value, into fields of InternetOptions, and
// holds the usage text for the same options. parse_internet_option picks the branch by name and
// leaves the checking to small parsers for hex, decimal numbers, addresses and files. A refused
// value is reported through *error while the function still returns true, so a caller has to look
// at both. Fields can already be changed by then, so they count only while *error stays empty.
struct FaultName {
    ProbeFault fault;
    const char *name;
};
struct PsnFaultName {
    PsnFault fault;
    const char *name;
};
// The same names stand by hand in internet_usage() and in the --psn-fault error text, so a new
// fault has to be added in all three places.
constexpr PsnFaultName kPsnFaults[] = {
    {PsnFault::None, "none"},          {PsnFault::NoOffer, "no-offer"},   {PsnFault::Terminate, "terminate"},
    {PsnFault::NoResult, "no-result"}, {PsnFault::NoAccept, "no-accept"}, {PsnFault::NoDataOffer, "no-data-offer"}};

constexpr FaultName kFaults[] = {
    {ProbeFault::None, "none"},       {ProbeFault::Silent, "silent"}, {ProbeFault::WrongId, "wrong-id"},
    {ProbeFault::Short, "short"},     {ProbeFault::Long, "long"},     {ProbeFault::UnknownSender, "unknown-sender"},
};

// Gives 0 to 15, with both letter cases accepted, or -1; parse_hex relies on the negative sign to
// spot a bad digit.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The array's size sets the length: 16 bytes take exactly 32 digits, with no prefix or separators.
// The high digit comes first, so "a3" gives 10 << 4 | 3 = 163. Bytes before a bad digit are
// already written when it returns false.
template <size_t N>
bool parse_hex(const std::string &text, std::array<uint8_t, N> *out) {
    if (text.size() != 2 * N) return false;
    for (size_t i = 0; i < N; i++) {
        const int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Leaves *out alone on failure. A leading minus is refused up front because strtoull accepts "-1"
// and wraps it round to the largest value.
bool parse_number(const std::string &text, unsigned long long max, unsigned long long *out) {
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    // strtoull reports overflow through errno but does not reset it on success, so an older error
    // would otherwise look like a new one.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    // *end is not the terminator after trailing characters, as in "80x"; the last test turns away
    // 65536 when max is 65535.
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

bool numeric(const std::string &address) {
    sockaddr_storage at;
    socklen_t length = 0;
    return make_address(address, 0, &at, &length);
}

// Files named on the command line: regular files of bounded size, opened without blocking.
constexpr size_t kMaxTokenFile = 64 * 1024;
constexpr size_t kMaxCaFile = 8 * 1024 * 1024;

// The first line of the token file, or why there is none.
bool read_token_file(const std::string &path, std::string *token, std::string *error) {
    std::string text;
    const VelnorFileResult read = velnor_file_read(path, kMaxTokenFile, &text);
    if (read.status != VELNOR_FILE_OK) {
        *error = "--psn-token-file " + shown_value(path) + " " + velnor_file_problem(read, kMaxTokenFile);
        return false;
    }
    *token = text.substr(0, text.find_first_of("\r\n"));
    // The buffer still holds the token after the first line is copied out, so it is wiped. Either
    // line-end character ends the token: "abc\r\n" gives "abc", and a file without one is taken
    // whole.
    OPENSSL_cleanse(text.data(), text.size());
    if (token->empty()) *error = "--psn-token-file " + shown_value(path) + " has no token on its first line";
    return !token->empty();
}

// "ADDR:PORT,ADDR:PORT" (IPv6 in brackets), numeric addresses.
bool parse_candidates(const std::string &text, std::vector<ProbeCandidate> *out) {
    // Clearing first makes a repeated --peer-candidates replace the earlier list rather than add
    // to it.
    out->clear();
    size_t start = 0;
    // With <=, the text after a trailing comma still counts as one item: it is empty, has no colon
    // and is refused, and so is an empty list.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // The last colon is the one before the port, as IPv6 addresses hold colons too: "[::1]:80"
        // splits into "[::1]" and "80".
        const size_t colon = item.rfind(':');
        unsigned long long port = 0;
        if (colon == std::string::npos || colon == 0 || !parse_number(item.substr(colon + 1), 65535, &port) ||
            port == 0)
            return false;
        std::string addr = item.substr(0, colon);
        if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
        if (!numeric(addr)) return false;
        out->push_back({addr, uint16_t(port)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !out->empty();
}
}  // namespace

// Kept by hand next to kOptions and the branches of parse_internet_option: a new option needs a
// place in all three.
std::string internet_usage() {
    return "internet route (one UDP socket for probes and reliable UDP):\n"
           "  --rudp-port N           serve the punched socket on this UDP port of --address\n"
           "  --psn-data1 HEX         the account service's data1 (32 hex digits) ...\n"
           "  --psn-data2 HEX         ... data2 ...\n"
           "  --psn-custom-data1 HEX  ... and customData1: they key the registration over reliable UDP\n"
           "  --rudp-drop P           lose each reliable-UDP datagram with probability P (0 to 1)\n"
           "  --rudp-seed N           seed of those losses (default 1)\n"
           "  --hashed-id HEX         the console's hashed id (40 hex digits); --sid N its session id\n"
           "  --peer-hashed-id HEX    the client's hashed id; --peer-sid N its session id\n"
           "  --peer-candidates LIST  the client's candidates ADDR:PORT,... probed every 500 ms\n"
           "  --probe-fault F         none, silent, wrong-id, short (87 bytes), long (100 bytes), unknown-sender\n"
           "  --data-port N           the data connection's UDP port (default: --rudp-port + 1)\n"
           "  --psn-token-file PATH   the console's account-service token (first line): with it the console\n"
           "                          keeps a push channel, joins on the start command and offers its sockets\n"
           "  --psn-duid HEX          the console's device id (64 hex digits)\n"
           "  --psn-public ADDR       the address of its STATIC candidates (default --address)\n"
           "  --psn-ca PATH           CA file for the account service (default the system's)\n"
           "  --psn-fault F           none, no-offer, terminate (instead of the control OFFER), no-result\n"
           "                          (to the client's control OFFER), no-accept (of the control punch),\n"
           "                          no-data-offer\n";
}

// False means the option is not one of these, with *error and *consumed untouched, so the caller
// can try it elsewhere. True means it was recognised, even when its value was missing or refused.
bool parse_internet_option(const std::vector<std::string> &args, size_t i, InternetOptions *options,
                           size_t *consumed, std::string *error) {
    // This list is what makes the last else below mean --probe-fault. A name added here without a
    // branch of its own would be read as a probe fault.
    static const char *const kOptions[] = {"--rudp-port", "--psn-data1", "--psn-data2", "--psn-custom-data1",
                                           "--rudp-drop", "--rudp-seed", "--hashed-id", "--sid",
                                           "--peer-hashed-id", "--peer-sid", "--peer-candidates", "--probe-fault",
                                           "--data-port", "--psn-token-file", "--psn-duid", "--psn-public",
                                           "--psn-ca", "--psn-fault"};
    const std::string &opt = args[i];
    bool known = false;
    for (const char *o : kOptions) known = known || opt == o;
    if (!known) return false;
    error->clear();
    *consumed = 2;
    if (i + 1 >= args.size()) {
        *error = opt + " needs a value";
        return true;
    }
    const std::string &v = args[i + 1];
    unsigned long long n = 0;
    if (opt == "--rudp-port") {
        // On a failed parse n is still 0, so the store below writes 0 and the error text carries
        // the refusal.
        if (!parse_number(v, 65535, &n) || n == 0) *error = "--rudp-port needs a port from 1 to 65535";
        options->port = uint16_t(n);
    } else if (opt == "--psn-data1" || opt == "--psn-data2" || opt == "--psn-custom-data1") {
        auto *out = opt == "--psn-data1" ? &options->data1 : opt == "--psn-data2" ? &options->data2
                                                                                 : &options->custom_data1;
        if (!parse_hex(v, out)) *error = opt + " needs 32 hex digits";
        options->psn_keys = true;
    } else if (opt == "--rudp-drop") {
        char *end = nullptr;
        const double p = strtod(v.c_str(), &end);
        // Written as a negated range so that "nan", which strtod accepts, is refused too: both
        // comparisons with it are false.
        if (v.empty() || *end || !(p >= 0 && p <= 1)) *error = "--rudp-drop needs a probability from 0 to 1";
        options->rudp_drop = p;
    } else if (opt == "--rudp-seed") {
        if (!parse_number(v, ~0ull, &n)) *error = "--rudp-seed needs a number";
        options->rudp_seed = n;
    } else if (opt == "--hashed-id" || opt == "--peer-hashed-id") {
        if (!parse_hex(v, opt == "--hashed-id" ? &options->hashed_id : &options->peer_hashed_id))
            *error = opt + " needs 40 hex digits";
    } else if (opt == "--sid" || opt == "--peer-sid") {
        if (!parse_number(v, 65535, &n)) *error = opt + " needs a number from 0 to 65535";
        (opt == "--sid" ? options->sid : options->peer_sid) = uint16_t(n);
    } else if (opt == "--data-port") {
        if (!parse_number(v, 65535, &n) || n == 0) *error = "--data-port needs a port from 1 to 65535";
        options->data_port = uint16_t(n);
    } else if (opt == "--psn-token-file") {
        read_token_file(v, &options->psn_token, error);
    } else if (opt == "--psn-duid") {
        if (!parse_hex(v, &options->psn_duid)) *error = "--psn-duid needs 64 hex digits";
    } else if (opt == "--psn-public") {
        if (!numeric(v)) *error = "--psn-public needs a numeric address (got \"" + shown_value(v) + "\")";
        options->psn_public = v;
    } else if (opt == "--psn-ca") {
        // Read by the account-service client later: looked at now, so that it cannot block there.
        std::string text;
        // The text read here is dropped and only the path is kept; libcurl opens the file again
        // for its own use.
        const VelnorFileResult read = velnor_file_read(v, kMaxCaFile, &text);
        if (read.status != VELNOR_FILE_OK)
            *error = "--psn-ca " + shown_value(v) + " " + velnor_file_problem(read, kMaxCaFile);
        options->psn_ca = v;
    } else if (opt == "--psn-fault") {
        bool found = false;
        for (const PsnFaultName &f : kPsnFaults) {
            if (v == f.name) {
                options->psn_fault = f.fault;
                found = true;
            }
        }
        if (!found) *error = "--psn-fault needs none, no-offer, terminate, no-result, no-accept or no-data-offer";
    } else if (opt == "--peer-candidates") {
        if (!parse_candidates(v, &options->peer_candidates))
            *error = "--peer-candidates needs ADDR:PORT,... with numeric addresses";
    } else {
        bool found = false;
        for (const FaultName &f : kFaults) {
            if (v == f.name) {
                options->probe_fault = f.fault;
                found = true;
            }
        }
        if (!found) *error = "--probe-fault needs none, silent, wrong-id, short, long or unknown-sender";
    }
    return true;
}

}  // namespace kxsim
