// Options of the simulated console.
#include "kxsim/config.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxsim/address.h"
#include "velnor/constants.h"
#include "velnor/file.h"

namespace kxsim {
namespace {
// One row ties a stage to the word used for it on the command line, so parsing and printing cannot
// drift apart.
struct StageName {
    Stage stage;
    const char *name;
};
// Both parse_stage and stage_name walk this table. A stage without a row here could not be chosen
// by an option and would print as "?".
constexpr StageName kStages[] = {
    {Stage::None, "none"},
    {Stage::SessionConnect, "session-connect"},
    {Stage::Session, "session"},
    {Stage::CtrlConnect, "ctrl-connect"},
    {Stage::CtrlRequest, "ctrl"},
    {Stage::Pin, "pin"},
    {Stage::CtrlRunning, "running"},
    {Stage::AfterPin, "after-pin"},
    {Stage::SessionId, "session-id"},
};

// Accepts a number only if the whole text is one and it lies in min..max, both ends included. With
// 0..255, "255" passes while "256", "12x" and "" fail. *out is written only on success.
bool parse_int(const std::string &text, long min, long max, long *out, int base = 10) {
    // Needed because strtol on an empty text returns 0 with end at the terminator, which the
    // checks below would take for a valid zero.
    if (text.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would otherwise look like a failure here.
    errno = 0;
    const long v = strtol(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

// Returns 0 to 15 for a digit in either case, or -1 for any other character, which callers must
// test before they shift the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Names match exactly, case included. On false *out is left as it was, so a caller must not read
// it then.
bool parse_stage(const std::string &text, Stage *out) {
    for (const StageName &s : kStages) {
        if (text == s.name) {
            *out = s.stage;
            return true;
        }
    }
    return false;
}

// The returned pointer refers to a string literal, so it stays valid for the whole run and is
// never null, even for a stage that has no row.
const char *stage_name(Stage stage) {
    for (const StageName &s : kStages)
        if (s.stage == stage) return s.name;
    return "?";
}

// Gives callers an empty text instead of the null pointer that the lookup may return for a target,
// so the result can be used as a C string without a check.
const char *version_text(const Config &config) {
    const char *text = velnor_rp_version_string(config.target);
    return text ? text : "";
}

// Needs exactly 32 digits with no spaces or prefix. Digits 2i and 2i+1 make byte i, high half
// first: "1f" gives 1 << 4 | 15 = 31. A bad digit ends the loop with the earlier bytes of *out
// already overwritten, so after false the array must not be used.
bool parse_key_hex(const std::string &text, std::array<uint8_t, 16> *out) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Reads a key kept as text, with white space allowed around the digits but not between them. Error
// texts name the path and the problem, not the content, so no key digits reach the terminal or a
// log.
bool read_key_file(const std::string &path, std::array<uint8_t, 16> *out, std::string *error) {
    constexpr size_t kMaxKeyFile = 256;  // 32 digits and some white space
    std::string text;
    // A regular file only, opened without blocking: never a device, a FIFO or a folder.
    const VelnorFileResult read = velnor_file_read(path, kMaxKeyFile, &text);
    if (read.status != VELNOR_FILE_OK) {
        *error = shown_value(path) + " " + velnor_file_problem(read, kMaxKeyFile);
        return false;
    }
    // Both searches give npos when the text is empty or all white space. The test on first then
    // yields an empty string, which parse_key_hex refuses by its length. For 32 digits and a
    // newline, first is 0 and last is 31, so 32 characters are taken.
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    std::string digits = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    // The result is held in ok rather than returned at once, so that both copies of the digits are
    // wiped on failure as well as on success.
    const bool ok = parse_key_hex(digits, out);
    // OPENSSL_cleanse is used since a plain memset on a buffer about to be destroyed may be
    // optimised away. The key bytes in *out remain, as the caller needs them.
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(digits.data(), digits.size());
    if (!ok) *error = shown_value(path) + " does not hold 32 hex digits";
    return ok;
}

// Keeps an error message short when the user passes something huge: a 300-byte value shows its
// first 120 bytes and then "... (300 bytes)". Up to 120 bytes the text is returned unchanged.
std::string shown_value(const std::string &text) {
    constexpr size_t kShownBytes = 120;
    if (text.size() <= kShownBytes) return text;
    return text.substr(0, kShownBytes) + "... (" + std::to_string(text.size()) + " bytes)";
}

// False means only that the variable is set to something unusable. The message names the variable
// and leaves out its value, which may be most of a real key.
bool key_from_environment(const char *variable, std::array<uint8_t, 16> *out, std::string *error) {
    const char *text = getenv(variable);
    // Unset and empty both count as success and leave *out alone, so the key already in the config
    // stays in force.
    if (!text || !*text) return true;
    if (parse_key_hex(text, out)) return true;
    *error = std::string(variable) + " needs 32 hex digits";
    return false;
}

// Same scheme as parse_key_hex for 6 bytes: exactly 12 digits, no colons or dashes, and *out may
// be partly written when it fails.
bool parse_mac_hex(const std::string &text, std::array<uint8_t, 6> *out) {
    if (text.size() != 12) return false;
    for (size_t i = 0; i < 6; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// The option parsers of the other modules bring their own help, appended at the end. An option
// added to the chain in parse_args has to be described here by hand, since nothing links the two.
std::string usage() {
    return "Usage: kx-console-sim [options]\n"
           "  --address ADDR          loopback address to serve on (default 127.0.0.2; one console per address)\n"
           "  --kind ps4|ps5          console kind (default ps5)\n"
           "  --version TEXT          protocol version: 8.0, 9.0 or 10.0 for a PS4, 1.0 for a PS5\n"
           "  --nickname NAME         console nickname\n"
           "  --regist-key HEX        16-byte registration key as 32 hex digits (default 1112..1f20, the demo's)\n"
           "  --morning HEX           16-byte session key material as 32 hex digits (default a0a1..aeaf)\n"
           "  --regist-key-file PATH  the registration key from a file (other users can read a command line)\n"
           "  --morning-file PATH     the session key material from a file\n"
           "                          (or KX_REGIST_KEY and KX_MORNING in the environment)\n"
           "  --constants PATH        protocol-constants file (else KX_PROTOCOL_CONSTANTS or the default)\n"
           "  --server-type N         RP-Server-Type value (default 2; 0 and 1 make the client downgrade)\n"
           "  --prohibit              answer the control request with RP-Prohibit: 1\n"
           "  --heartbeat-ms N        interval of heartbeat requests (default 1000, 0 = none)\n"
           "  --session-id-delay-ms N wait before sending the session id (default 0)\n"
           "  --session-id TEXT       the session id to send (default: 32 random letters and digits)\n"
           "failure injection:\n"
           "  --refuse STATUS:REASON  refuse the session request, e.g. 403:80108b10 (console in use)\n"
           "  --ctrl-answer KIND      plain-ok: a bare 200 to the control request; bad-server-type: an\n"
           "                          RP-Server-Type that is not Base64 (default normal)\n"
           "  --mismatch-first VER    answer the first session request with a version mismatch naming VER\n"
           "  --login-pin PIN         ask for this login PIN before the session id\n"
           "  --drop-ctrl STAGE       close the control connection at: ctrl, pin, running, session-id\n"
           "  --silent STAGE          stop answering at: session-connect, session, ctrl-connect, ctrl,\n"
           "                          running, after-pin\n"
           "  --standby               start in rest mode (searches get 620 until a WAKEUP with the credential)\n"
           "  --discovery-broadcast   also answer searches sent to a broadcast address (network namespaces)\n"
           "  --regist-pin PIN        open the pairing screen with this PIN (up to 8 digits)\n"
           "  --mac HEX               MAC address as 12 hex digits\n"
           "  --regist-refuse STATUS:REASON  refuse the registration request, e.g. 403:80108b02\n"
           "  --quiet                 do not print the log\n" +
           network_usage() + stream_usage() + internet_usage() + rudp_session_usage();
}

// Fills the config from the environment and then from the arguments, left to right, so a later
// option handled here overwrites an earlier one. False with a text in *error is a mistake by the
// user; false with an empty *error is a request for help. On false the config may be half changed
// and should be dropped.
bool parse_args(const std::vector<std::string> &args, Config *config, std::string *error) {
    bool version_given = false;
    std::string version;
    // The environment first, so that an option overrides it.
    if (!key_from_environment("KX_REGIST_KEY", &config->regist_key, error) ||
        !key_from_environment("KX_MORNING", &config->morning, error))
        return false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &opt = args[i];
        // Takes the argument after the option and moves i onto it, so the loop's own i++ then
        // steps to the next option. The value is taken as it is, even if it begins with dashes.
        // opt still refers to the option's name afterwards, which the error texts rely on.
        auto value = [&](std::string *out) {
            if (i + 1 >= args.size()) {
                *error = opt + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string v;
        long n = 0;
        if (opt == "--address") {
            if (!value(&config->address)) return false;
            // The converted address is thrown away. The call only proves that the text is numeric,
            // so that a host name or an address with a port is refused here, before anything tries
            // to bind it.
            sockaddr_storage numeric;
            socklen_t length = 0;
            if (!make_address(config->address, 0, &numeric, &length)) {
                *error = "--address needs a numeric IPv4 or IPv6 address, without a port (got \"" +
                         shown_value(config->address) + "\")";
                return false;
            }
        } else if (opt == "--kind") {
            if (!value(&v)) return false;
            if (v == "ps4" || v == "PS4") {
                config->kind = Kind::PS4;
            } else if (v == "ps5" || v == "PS5") {
                config->kind = Kind::PS5;
            } else {
                *error = "--kind must be ps4 or ps5";
                return false;
            }
        } else if (opt == "--version") {
            // Only stored for now: which versions are valid depends on the console kind, and
            // --kind may still follow.
            if (!value(&version)) return false;
            version_given = true;
        } else if (opt == "--nickname") {
            if (!value(&config->nickname)) return false;
        } else if (opt == "--regist-key") {
            if (!value(&v) || !parse_key_hex(v, &config->regist_key)) {
                *error = "--regist-key needs 32 hex digits";
                return false;
            }
        } else if (opt == "--morning") {
            if (!value(&v) || !parse_key_hex(v, &config->morning)) {
                *error = "--morning needs 32 hex digits";
                return false;
            }
        } else if (opt == "--regist-key-file" || opt == "--morning-file") {
            if (!value(&v)) return false;
            // Both file options share this branch, and the option's name decides which key is
            // filled. read_key_file reports just the path and problem, so the name is put in front
            // afterwards.
            if (!read_key_file(v, opt == "--morning-file" ? &config->morning : &config->regist_key, error)) {
                *error = opt + " " + *error;
                return false;
            }
        } else if (opt == "--constants") {
            if (!value(&config->constants_path)) return false;
        } else if (opt == "--server-type") {
            // The range check makes the later cast to uint8_t lossless.
            if (!value(&v) || !parse_int(v, 0, 255, &n)) {
                *error = "--server-type needs a number from 0 to 255";
                return false;
            }
            config->server_type = uint8_t(n);
        } else if (opt == "--prohibit") {
            config->prohibit = true;
        } else if (opt == "--ctrl-answer") {
            if (!value(&v)) return false;
            if (v == "normal") config->ctrl_answer = Config::CtrlAnswer::Normal;
            else if (v == "plain-ok") config->ctrl_answer = Config::CtrlAnswer::PlainOk;
            else if (v == "bad-server-type") config->ctrl_answer = Config::CtrlAnswer::BadServerType;
            else {
                *error = "--ctrl-answer needs normal, plain-ok or bad-server-type";
                return false;
            }
        } else if (opt == "--heartbeat-ms") {
            // The limit of 3600000 is one hour, which fits an int. 0 is allowed and turns the
            // heartbeat requests off.
            if (!value(&v) || !parse_int(v, 0, 3600000, &n)) {
                *error = "--heartbeat-ms needs a number of milliseconds";
                return false;
            }
            config->heartbeat_interval_ms = int(n);
        } else if (opt == "--session-id-delay-ms") {
            if (!value(&v) || !parse_int(v, 0, 3600000, &n)) {
                *error = "--session-id-delay-ms needs a number of milliseconds";
                return false;
            }
            config->session_id_delay_ms = int(n);
        } else if (opt == "--session-id") {
            if (!value(&config->session_id)) return false;
        } else if (opt == "--refuse") {
            if (!value(&v)) return false;
            // For "403:80108b10" the colon is at 3: "403" is read as decimal and must be 100 to
            // 599, and the rest is read as hexadecimal. The npos test has to come first, because
            // npos + 1 wraps to 0 and the whole text would be taken as the reason.
            const size_t colon = v.find(':');
            long status = 0, reason = 0;
            if (colon == std::string::npos || !parse_int(v.substr(0, colon), 100, 599, &status) ||
                !parse_int(v.substr(colon + 1), 0, 0xffffffffl, &reason, 16)) {
                *error = "--refuse needs STATUS:REASON, e.g. 403:80108b10";
                return false;
            }
            config->refuse_status = int(status);
            config->refuse_reason = uint32_t(reason);
        } else if (opt == "--mismatch-first") {
            if (!value(&config->mismatch_first)) return false;
        } else if (opt == "--login-pin") {
            if (!value(&config->login_pin)) return false;
        } else if (opt == "--drop-ctrl" || opt == "--silent") {
            // Left unset because it is read only after parse_stage succeeded. The conditional
            // expression below yields the config member itself, so the one assignment serves both
            // options.
            Stage stage;
            if (!value(&v) || !parse_stage(v, &stage)) {
                *error = opt + " needs a stage name";
                return false;
            }
            (opt == "--silent" ? config->silent : config->drop_ctrl) = stage;
        } else if (opt == "--standby") {
            config->standby = true;
        } else if (opt == "--discovery-broadcast") {
            config->discovery_broadcast = true;
        } else if (opt == "--regist-pin") {
            // Checked and kept as text, not as a number, so leading zeros survive: "00012345"
            // stays eight digits.
            if (!value(&v) || v.empty() || v.size() > 8 || v.find_first_not_of("0123456789") != std::string::npos) {
                *error = "--regist-pin needs up to 8 digits";
                return false;
            }
            config->regist_pin = v;
        } else if (opt == "--mac") {
            if (!value(&v) || !parse_mac_hex(v, &config->mac)) {
                *error = "--mac needs 12 hex digits";
                return false;
            }
        } else if (opt == "--regist-refuse") {
            if (!value(&v)) return false;
            // Same form and limits as --refuse, but stored separately, so the session request and
            // the registration request can be refused independently.
            const size_t colon = v.find(':');
            long status = 0, reason = 0;
            if (colon == std::string::npos || !parse_int(v.substr(0, colon), 100, 599, &status) ||
                !parse_int(v.substr(colon + 1), 0, 0xffffffffl, &reason, 16)) {
                *error = "--regist-refuse needs STATUS:REASON, e.g. 403:80108b02";
                return false;
            }
            config->regist_refuse_status = int(status);
            config->regist_refuse_reason = uint32_t(reason);
        } else if (opt == "--quiet") {
            config->echo = false;
        } else if (size_t consumed = 0; parse_network_option(args, i, &config->network, &consumed, error)) {
            // True from one of these parsers says the option was theirs, not that its value was
            // good. A bad value shows only in *error, so it must be tested before going on.
            if (!error->empty()) return false;
            // The loop adds one itself. An option with a value at i = 3 consumes 2 arguments, so i
            // becomes 4 here and 5 at the next round.
            i += consumed - 1;
        } else if (size_t taken = 0; parse_stream_option(args, i, &config->stream, &taken, error)) {
            if (!error->empty()) return false;
            i += taken - 1;
        } else if (size_t used = 0; parse_internet_option(args, i, &config->internet, &used, error)) {
            if (!error->empty()) return false;
            i += used - 1;
        } else if (size_t n = 0; parse_rudp_session_option(args, i, &config->rudp_session, &n, error)) {
            if (!error->empty()) return false;
            i += n - 1;
        } else if (opt == "--help" || opt == "-h") {
            *error = "";
            // An empty error marks the help request for read_command_line. Arguments after --help
            // are not looked at, but a mistake before it is reported instead.
            return false;
        } else {
            *error = "unknown option " + opt;
            return false;
        }
    }

    // The key goes on the wire as text up to its first zero byte.
    if (config->regist_key[0] == 0) {
        *error = "a registration key that starts with a zero byte (or is all zeros) cannot be used: its text on "
                 "the wire would be empty";
        // Tested after the loop so that it covers the key in its final form, whether it came from
        // the default, the environment, a file or an option.
        return false;
    }
    const bool ps5 = config->kind == Kind::PS5;
    if (version_given) {
        // Both kind and version are final by now, so "--version 9.0 --kind ps4" works the same as
        // the reverse order.
        const VelnorTarget t = velnor_rp_version_parse(version.c_str(), ps5);
        if (velnor_target_is_unknown(t)) {
            *error = "--version " + version + " is not a version of this console kind";
            return false;
        }
        config->target = t;
    } else {
        // Without --version the target follows the kind, replacing whatever target the caller had
        // put in the config.
        config->target = ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    }
    return true;
}

// The program's whole start-up check: on false main exits with *status, which is 2 for an error
// and 0 after printing the help. On true *status is not touched.
bool read_command_line(int argc, char **argv, Config *config, int *status) {
    // Skips the program name, so argc must be at least 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (!parse_args(args, config, &error)) {
        if (!error.empty()) {
            fprintf(stderr, "kx-console-sim: %s (--help lists the options)\n", error.c_str());
            *status = 2;
        } else {
            // Requested help goes to standard output, where it can be piped, while errors go to
            // standard error.
            fputs(usage().c_str(), stdout);
            *status = 0;
        }
        return false;
    }
    // The constants file is read now, before any thread: a bad file fails at once, in one line.
    if (!config->constants_path.empty()) velnor_constants_set_path(config->constants_path);
    // The order matters: the path must be set before the load, and the names to require depend on
    // config->target, which parse_args has settled by now. Loading alone is not enough, as a
    // readable file may still lack a constant that sessions of this target need.
    if (velnor_constants_load(&error) != VELNOR_ERR_SUCCESS ||
        velnor_constants_require(velnor_constants_session_names(config->target), &error) != VELNOR_ERR_SUCCESS) {
        fprintf(stderr, "kx-console-sim: %s\n", error.c_str());
        *status = 2;
        return false;
    }
    return true;
}

}  // namespace kxsim
