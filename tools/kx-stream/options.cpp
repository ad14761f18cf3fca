/*
 * Turns the environment and the command line into a filled Options, or refuses them with one line
 * on stderr. parse_args looks up each option's row in a table, has check validate the value and
 * then has apply store it. Sizes, keys and the console id are the exception: check writes those
 * into Options itself. Keys come in layers, the simulator's defaults first, then the environment,
 * then the options, so a later source replaces an earlier one. Rules that depend on several
 * options, or on the key that finally won, run after the loop. Reading the token and loading the
 * protocol constants are separate entry points.
 */
#include "options.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxsim/config.h"
#include "kxsim/impairment.h"
#include "velnor/constants.h"
#include "velnor/file.h"

namespace kxstream {
namespace {

// 64 hex digits, either case.
bool parse_console_id(const std::string &text, std::array<uint8_t, 32> *out) {
    // The exact length keeps i / 2 inside the 32 bytes and rules out a last byte made from a
    // single digit. *out is written only after the whole text has passed.
    if (text.size() != 64) return false;
    std::array<uint8_t, 32> id{};
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) return false;
        // The first digit of a pair lands in the low half and the second one shifts it up: "a7"
        // gives 0x0a, then 0x0a << 4 | 7 = 0xa7.
        id[i / 2] = uint8_t(id[i / 2] << 4 | v);
    }
    *out = id;
    return true;
}

// Whole decimal numbers only: no sign, no blanks, no trailing text, within [min, max].
bool parse_whole(const std::string &text, uint64_t min, uint64_t max, uint64_t *out) {
    // strtoull would skip blanks, accept a sign and stop quietly at trailing text, so the
    // characters are checked first. The largest 64-bit value, 18446744073709551615, has 20 digits;
    // a larger number of the same length passes here and is caught through errno below.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (errno || v < min || v > max) return false;
    *out = v;
    return true;
}

// A finite decimal within [min, max] (NaN and infinities are refused).
bool parse_real(const std::string &text, double min, double max, double *out) {
    // With empty text strtod converts nothing and leaves end at the terminating zero, which the
    // test below would take for a valid 0.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    // *end refuses trailing text such as "30fps". NaN compares false with both bounds, so the
    // range test alone would let it through. Exponents are allowed: "1e2" reads as 100.
    if (errno || *end || !std::isfinite(v) || v < min || v > max) return false;
    *out = v;
    return true;
}

// A console's address: an IPv4 or IPv6 literal, or a host name of dot-separated labels of
// letters, digits and hyphens whose last label is not all digits (999.1.1.1 is no name).
bool valid_host(const std::string &text) {
    in_addr v4;
    in6_addr v6;
    // Literals have to be tried first: the last label of an IPv4 address is all digits and the
    // colons of an IPv6 address are not allowed in a label, so the name rules below would refuse
    // both.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) return true;
    // The usual DNS limits for a whole name and for one label.
    constexpr size_t kMaxName = 253, kMaxLabel = 63;
    if (text.empty() || text.size() > kMaxName) return false;
    bool numeric = false;
    // Takes one label per turn. Two dots in a row, or a dot at the start or end, give an empty
    // label and refuse the name.
    for (size_t start = 0;;) {
        const size_t dot = text.find('.', start);
        const std::string label = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                std::string::npos)
            return false;
        // Overwritten for each label, so after the loop it describes the last one: "10.lab" passes
        // and "lab.10" does not.
        numeric = label.find_first_not_of("0123456789") == std::string::npos;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return !numeric;
}

// Stricter than valid_host, which also lets names through; parse_args uses it for the host of the
// embedded console.
bool numeric_address(const std::string &text) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// What is wrong with a path the program will write, or "": nothing at the path or a regular
// file, in a folder that exists, is fine.
bool writable_place(const std::string &path, std::string *why) {
    struct stat st = {};
    // stat follows symbolic links, so a link to a regular file counts as one. A link whose target
    // is missing gives ENOENT and is judged by the folder that holds the link.
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            *why = velnor_file_problem({S_ISDIR(st.st_mode) ? VELNOR_FILE_DIRECTORY : VELNOR_FILE_NOT_REGULAR, 0}, 0);
        // *why doubles as the verdict here and at the end, so the caller must pass it empty;
        // leftover text would turn a good path into a refusal.
        return why->empty();
    }
    // ENOENT is the one error that leaves room for creating the file. It also covers a missing
    // folder, which is told apart below.
    if (errno != ENOENT) {
        *why = std::string("cannot be looked at (") + strerror(errno) + ")";
        return false;
    }
    const size_t slash = path.rfind('/');
    // "out.json" gives ".", "/out.json" gives "/" and "logs/out.json" gives "logs". The root needs
    // its own case because cutting at position 0 would leave an empty path.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) *why = "is in a folder that does not exist";
    return why->empty();
}

// A file the program will write: nothing at the path or a regular file, in a folder that
// exists. Anything else is refused now rather than after the stream (a FIFO would block);
// *why says what is wrong, after the path.
bool writable_path(const std::string &path, std::string *why) {
    // The inner check reports the bare problem, and the path is then put in front of it, so
    // messages built from *why need not repeat the path.
    if (!writable_place(path, why)) {
        *why = kxsim::shown_value(path) + " " + *why;
        return false;
    }
    return true;
}

// The kind picks the branch in check. Flag takes no argument after it. Key has its digits on the
// command line and is kept out of error messages, while KeyFile names a file that holds them.
enum class Arg { Flag, Text, Whole, Real, Size, Key, KeyFile, Outage, Impair };

// One row per option: its name, what its value is, its range and the message when it is bad.
struct OptionRow {
    // Compared with the whole argument, so a value must be a separate argument: "--fps=30" matches
    // no row.
    const char *name;
    Arg arg;
    // Inclusive bounds for Whole and Real. Outage uses max for both of its numbers; the other
    // kinds leave zeros here and have any limits they need in check.
    double min, max;
    // Completes the message "<option> needs ...".
    const char *needs;
};
// A new option needs a row here, a line in usage and, unless check stores its value, a branch in
// apply. A row without that branch would be accepted and then have no effect.
constexpr OptionRow kOptions[] = {
    {"--host", Arg::Text, 0, 0, "an IPv4 or IPv6 address or a host name, without a port"},
    {"--ps4", Arg::Flag, 0, 0, ""},
    {"--codec", Arg::Text, 0, 0, "h264 or hevc"},
    {"--size", Arg::Size, 0, 0, "WxH with even sides from 64x64 to 7680x4320"},
    {"--fps", Arg::Whole, 30, 60, "30 or 60"},
    {"--bitrate", Arg::Whole, 100, 100000, "a bitrate from 100 to 100000 kbit/s"},
    {"--seconds", Arg::Whole, 0, 86400, "a whole number of seconds from 0 to 86400"},
    {"--no-generation", Arg::Flag, 0, 0, ""},
    {"--output-fps", Arg::Real, 1, 240, "a rate from 1 to 240"},
    {"--no-input", Arg::Flag, 0, 0, ""},
    {"--input-period", Arg::Whole, 1, 60000, "a whole number of milliseconds from 1 to 60000"},
    {"--regist-key", Arg::Key, 0, 0, "32 hex digits"},
    {"--morning", Arg::Key, 0, 0, "32 hex digits"},
    {"--regist-key-file", Arg::KeyFile, 0, 0, "a file of 32 hex digits"},
    {"--morning-file", Arg::KeyFile, 0, 0, "a file of 32 hex digits"},
    {"--constants", Arg::Text, 0, 0, "a path"},
    {"--json", Arg::Text, 0, 0, "a path to a regular file"},
    {"--quiet", Arg::Flag, 0, 0, ""},
    {"--embedded-console", Arg::Flag, 0, 0, ""},
    {"--impair", Arg::Impair, 0, 0, "an impairment such as loss=0.02"},
    {"--impair-seed", Arg::Whole, 0, 1.8e19, "a whole number"},
    {"--outage", Arg::Outage, 0, 86400000, "AT_MS:MS, two whole numbers of milliseconds"},
    {"--fec-ratio", Arg::Real, 0, 4, "a ratio from 0 to 4"},
    {"--console-log", Arg::Flag, 0, 0, ""},
    {"--console-id", Arg::Text, 0, 0, "64 hex digits"},
    {"--psn-token-file", Arg::Text, 0, 0, "a file whose first line is the token"},
    {"--port-guessing", Arg::Flag, 0, 0, ""},
    {"--psn-wait-ms", Arg::Whole, 100, 30000, "a whole number of milliseconds from 100 to 30000"},
};

// Applies one checked option to o.
void apply(const std::string &name, const std::string &v, uint64_t whole, double real, Options *o) {
    // --size and the key options have no branch because check has stored them already, and for
    // --console-id only the route is switched on here. The narrowing casts rely on the row's range
    // having been checked: --seconds, for example, is at most 86400 and fits an int.
    if (name == "--host") o->client.host = v;
    else if (name == "--ps4") o->client.ps5 = false;
    else if (name == "--codec") o->client.profile.codec = v == "hevc" ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264;
    else if (name == "--fps") o->client.profile.max_fps = unsigned(whole);
    else if (name == "--bitrate") o->client.profile.bitrate = unsigned(whole);
    else if (name == "--seconds") o->seconds = int(whole);
    else if (name == "--no-generation") o->generation = false;
    else if (name == "--output-fps") o->output_fps = real;
    else if (name == "--no-input") o->input = false;
    else if (name == "--input-period") o->input_period_ms = int(whole);
    else if (name == "--constants") o->constants = v;
    else if (name == "--json") o->json_path = v;
    else if (name == "--quiet") o->status = false;
    else if (name == "--embedded-console") o->embedded = true;
    else if (name == "--impair") o->impair = v;
    else if (name == "--impair-seed") o->impair_seed = whole;
    else if (name == "--outage") o->outage = v;
    else if (name == "--fec-ratio") o->fec_ratio = real;
    else if (name == "--console-log") o->console_log = true;
    else if (name == "--console-id") o->internet = true;
    else if (name == "--psn-token-file") o->psn_token_file = v;
    else if (name == "--port-guessing") o->port_guessing = true;
    else if (name == "--psn-wait-ms") o->psn_wait_ms = whole;
}

// Checks the value of one row; false when it is bad, with *why set when the row's own text
// does not say it (what is wrong with a file).
bool check(const OptionRow &row, const std::string &v, Options *o, uint64_t *whole, double *real, std::string *why) {
    // A std::string makes the == tests below compare text instead of pointers.
    const std::string name = row.name;
    switch (row.arg) {
        case Arg::Flag:
            return true;
        case Arg::Text:
            if (name == "--codec") return v == "h264" || v == "hevc";
            // The bytes go straight into the options; apply gets the text but uses just the
            // option's name.
            if (name == "--console-id") return parse_console_id(v, &o->console_id);
            if (name == "--host") return valid_host(v);
            if (name == "--json") return !v.empty() && writable_path(v, why);
            if (name == "--psn-token-file") {
                // The token is read to find out now whether the file is usable, then wiped with
                // explicit_bzero, which the compiler may not drop as a dead store. The options
                // keep the path alone.
                std::string token;
                const bool ok = read_token_file(v, &token, why);
                explicit_bzero(token.data(), token.size());
                return ok;
            }
            return !v.empty();
        case Arg::Whole:
            // A double cannot hold UINT64_MAX: it rounds to 2^64, which does not fit back into
            // uint64_t. The seed's row therefore carries 1.8e19, and this line turns that into the
            // full 64-bit range.
            if (!parse_whole(v, uint64_t(row.min), row.max >= 1.8e19 ? UINT64_MAX : uint64_t(row.max), whole))
                return false;
            // The row's range also lets 31 to 59 through, so --fps is narrowed to its two values
            // here.
            return std::string(row.name) != "--fps" || *whole == 30 || *whole == 60;
        case Arg::Real:
            return parse_real(v, row.min, row.max, real);
        case Arg::Size: {
            // "1920x1080" splits at the first x into 1920 and 1080. A second x stays in the right
            // part and fails the digit test, and 1921x1080 fails as odd. Width and height are
            // stored after both have passed, so a bad size changes neither.
            const size_t x = v.find('x');
            uint64_t w = 0, h = 0;
            if (x == std::string::npos || !parse_whole(v.substr(0, x), 64, 7680, &w) ||
                !parse_whole(v.substr(x + 1), 64, 4320, &h) || w % 2 || h % 2)
                return false;
            o->client.profile.width = unsigned(w);
            o->client.profile.height = unsigned(h);
            return true;
        }
        case Arg::Key: {
            std::array<uint8_t, 16> key{};
            if (!kxsim::parse_key_hex(v, &key)) return false;
            // Anything but --morning goes to the registration key, so a further option of this
            // kind would end up there unless it gets its own case.
            std::copy(key.begin(), key.end(), std::string(row.name) == "--morning" ? o->client.morning
                                                                                   : o->client.regist_key);
            return true;
        }
        case Arg::KeyFile: {
            std::array<uint8_t, 16> key{};
            // why is handed on so that a problem with the file is printed in place of the row's
            // general text.
            if (!kxsim::read_key_file(v, &key, why)) return false;
            std::copy(key.begin(), key.end(), std::string(row.name) == "--morning-file" ? o->client.morning
                                                                                        : o->client.regist_key);
            return true;
        }
        // Checks the form and drops the numbers, as apply keeps the text. "5000:200" passes with
        // at = 5000 and ms = 200; "5000" has no colon and fails.
        case Arg::Outage: {
            const size_t colon = v.find(':');
            uint64_t at = 0, ms = 0;
            return colon != std::string::npos && parse_whole(v.substr(0, colon), 0, uint64_t(row.max), &at) &&
                   parse_whole(v.substr(colon + 1), 0, uint64_t(row.max), &ms);
        }
        case Arg::Impair: {
            // The parse into a throwaway config shows whether the text is valid; apply stores the
            // text itself. error is not passed on, so a bad value gets the row's message.
            kxsim::ImpairmentConfig probe;
            std::string error;
            return kxsim::parse_impairment(v, &probe, &error);
        }
    }
    // Each kind returns inside the switch, so this is reached only by a value outside the enum.
    return false;
}

}  // namespace

// Ranges and defaults are repeated here as plain text, so a change to the option table or to the
// defaults in Options has to be made here as well.
void usage(FILE *out) {
    fputs("Usage: kx-stream [options]\n"
          "  --host ADDR          the console (default 127.0.0.2)\n"
          "  --ps4                the console is a PS4 (default PS5)\n"
          "  --codec h264|hevc    video codec (default h264)\n"
          "  --size WxH           resolution, even sides from 64x64 to 7680x4320 (default 1920x1080)\n"
          "  --fps N              stream frame rate, 30 or 60 (default 60)\n"
          "  --bitrate KBPS       video bitrate, 100 to 100000 (default 15000)\n"
          "  --seconds N          stream for N seconds after it started, up to 86400 (default 20; 0: until\n"
          "                       interrupted)\n"
          "  --no-generation      no generated frames\n"
          "  --output-fps N       frame generation's output rate, 1 to 240 (default 60)\n"
          "  --no-input           send no scripted controller input\n"
          "  --input-period MS    scripted input: one new state every MS, 1 to 60000 (default 100)\n"
          "  --regist-key HEX     32 hex digits (default the simulator's; a command line is readable by\n"
          "                       other users: prefer the file or KX_REGIST_KEY)\n"
          "  --morning HEX        32 hex digits (default the simulator's; or KX_MORNING)\n"
          "  --regist-key-file PATH, --morning-file PATH  the keys from files of 32 hex digits\n"
          "  --constants PATH     protocol-constants file\n"
          "  --json PATH          write the summary there too\n"
          "  --quiet              no status line\n"
          "  --embedded-console   run the console simulator in this process at --host, with the same keys\n"
          "    --impair SPEC        its link impairment (both ways), e.g. loss=0.02\n"
          "    --impair-seed N      a whole number (default 1)\n"
          "    --outage AT_MS:MS    pause its stream AT_MS after streaming began\n"
          "    --fec-ratio R        its FEC units per source unit, 0 to 4 (default 0.25)\n"
          "    --console-log        print its log\n"
          "  --console-id HEX       the internet route to this console (64 hex digits): the account\n"
          "                       service's session, its push channel, the offers and the control punch,\n"
          "                       then the session; the token from KX_PSN_TOKEN or --psn-token-file\n"
          "  --psn-token-file PATH  the account's access token (first line); never on the command line\n"
          "  --port-guessing      guess the NAT's ports even when STUN measured no step\n"
          "  --psn-wait-ms MS     each wait for a notification, 100 to 30000 (default 30000; for tests)\n"
          "Environment: KX_SESSION_LOG names a file for the engine's log (FEC repairs are counted there).\n"
          "Exit status: 0 after a stream that ended normally, 1 when none came up or it failed, 2 for\n"
          "bad options.\n",
          out);
}

// Reads the environment's keys, then the options. On bad input: one line on stderr and false.
bool parse_args(int argc, char **argv, Options *o) {
    // The defaults go in first because the environment and the options overwrite them in place.
    std::copy(kxsim::kDefaultRegistKey.begin(), kxsim::kDefaultRegistKey.end(), o->client.regist_key);
    std::copy(kxsim::kDefaultMorning.begin(), kxsim::kDefaultMorning.end(), o->client.morning);
    // out points at the key inside *o, so the copy at the end of the loop body changes the options
    // directly.
    for (const auto &[variable, out] : {std::pair{"KX_REGIST_KEY", o->client.regist_key},
                                        std::pair{"KX_MORNING", o->client.morning}}) {
        std::array<uint8_t, 16> key{};
        // key starts as the present value, so it stays in force if the call below leaves it
        // untouched.
        std::copy(out, out + 16, key.begin());
        std::string error;
        if (!kxsim::key_from_environment(variable, &key, &error)) {
            fprintf(stderr, "kx-stream: %s\n", error.c_str());
            return false;
        }
        std::copy(key.begin(), key.end(), out);
    }
    // The engine appends its log there from its own threads: anything but a regular file (a
    // FIFO would block them) is refused before the session starts.
    if (const char *log = getenv("KX_SESSION_LOG"); log && *log) {
        std::string why;
        if (!writable_path(log, &why)) {
            fprintf(stderr, "kx-stream: KX_SESSION_LOG %s\n", why.c_str());
            return false;
        }
    }
    // Options take effect in order and the last one wins: --regist-key-file after --regist-key
    // replaces the key. On a failure *o keeps what was applied before it, so it must not be used
    // after false.
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Acts when the loop reaches it: a bad option further left still fails first, and after an
        // option that takes a value, "--help" is read as that value.
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        const OptionRow *row = nullptr;
        for (const OptionRow &r : kOptions)
            if (a == r.name) row = &r;
        if (!row) {
            fprintf(stderr, "kx-stream: unknown option %s (--help lists the options)\n", a.c_str());
            return false;
        }
        std::string v;
        if (row->arg != Arg::Flag) {
            if (i + 1 >= argc) {
                fprintf(stderr, "kx-stream: %s needs %s\n", a.c_str(), row->needs);
                return false;
            }
            // Stepping i past the value keeps the loop from reading it as an option. A value may
            // therefore begin with dashes.
            v = argv[++i];
        }
        uint64_t whole = 0;
        double real = 0;
        std::string why;
        if (!check(*row, v, o, &whole, &real, &why)) {
            if (!why.empty()) {
                fprintf(stderr, "kx-stream: %s %s\n", a.c_str(), why.c_str());
                return false;
            }
            // Key values are never echoed.
            const bool secret = row->arg == Arg::Key;
            // For a secret the last three strings are empty, so a bad --regist-key prints just
            // "needs 32 hex digits". The temporary from shown_value lives until the end of this
            // call, which keeps its c_str() valid.
            fprintf(stderr, "kx-stream: %s needs %s%s%s%s\n", a.c_str(), row->needs, secret ? "" : " (got \"",
                    secret ? "" : kxsim::shown_value(v).c_str(), secret ? "" : "\")");
            return false;
        }
        apply(a, v, whole, real, o);
    }
    // Has to wait for the end of the loop, because --host may follow --embedded-console on the
    // command line.
    if (o->embedded && !numeric_address(o->client.host)) {
        fprintf(stderr, "kx-stream: --embedded-console needs a numeric --host, where the console listens (got \"%s\")\n",
                kxsim::shown_value(o->client.host).c_str());
        return false;
    }
    // The key goes on the wire as text up to its first zero byte.
    if (o->client.regist_key[0] == 0) {
        // The loop is over, so the key tested is the one that won, whether it came from the
        // defaults, the environment, the command line or a file.
        fputs("kx-stream: a registration key that starts with a zero byte (or is all zeros) cannot be used: its "
              "text on the wire would be empty\n",
              stderr);
        return false;
    }
    return true;
}

// Cuts at the first CR or LF, so "abc\r\nnote" gives "abc", and a file with no line end gives all
// its text. *token is left alone when the read fails.
bool read_token_file(const std::string &path, std::string *token, std::string *error) {
    constexpr size_t kMaxTokenFile = 64 * 1024;
    std::string text;
    const VelnorFileResult read = velnor_file_read(path, kMaxTokenFile, &text);
    if (read.status != VELNOR_FILE_OK) {
        *error = kxsim::shown_value(path) + " " + velnor_file_problem(read, kMaxTokenFile);
        return false;
    }
    *token = text.substr(0, text.find_first_of("\r\n"));
    // The buffer held the secret too and is wiped before its memory is released. The copy in
    // *token is the caller's to wipe, as check does.
    explicit_bzero(text.data(), text.size());
    // A blank first line is a failure even when later lines hold text.
    if (token->empty()) *error = kxsim::shown_value(path) + " has no token on its first line";
    return !token->empty();
}

// The path is set before the load so that the load uses it. The required names depend on the
// console type, so the options must be final by then.
bool check_constants(const Options &o) {
    if (!o.constants.empty()) velnor_constants_set_path(o.constants);
    std::string bad;
    // The || stops at the first failure: names are looked for only once the file has loaded, and
    // bad holds the message of the step that failed.
    if (velnor_constants_load(&bad) != VELNOR_ERR_SUCCESS ||
        velnor_constants_require(
            velnor_constants_session_names(o.client.ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0), &bad) !=
            VELNOR_ERR_SUCCESS) {
        fprintf(stderr, "kx-stream: %s\n", bad.c_str());
        return false;
    }
    return true;
}

}  // namespace kxstream
