/*
 * Turns the words of one command line into a JSON request, a call for the help text or an error
 * message, and later works out from the player's reply how long to wait. buildRequest branches on
 * the first word and reads the rest by position, with small helpers that supply defaults for
 * optional arguments and a table that maps settings to request members. Nothing is kept between
 * calls, and files, home and working directory are reached only through the Environment passed in.
 */
#include "Request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "KxCore/BoundedJson.h"
#include "KxCore/ControllerState.h"

namespace kxctl {
namespace {

using nlohmann::json;

// Synopses are padded to this width so that the descriptions line up.
constexpr size_t synopsisWidth = 45;

// One entry of the help text; usage decides the layout from the length of the synopsis and from
// whether the description is empty.
struct HelpLine {
    const char *synopsis;
    const char *description;  // empty: none
};

constexpr HelpLine helpLines[] = {
    {"kxctl status", "connection, controller, audio state"},
    {"kxctl stats", "performance measurements"},
    {"kxctl reset-stats", ""},
    {"kxctl trace [N]", "the last N received frames: arrival time, verdict, encoded size"},
    {"kxctl connect | disconnect", ""},
    {"kxctl discover [ADDRESS]", "look for consoles on the network"},
    {"kxctl enhance on|off", "frame generation"},
    {"kxctl press BUTTON[,BUTTON...] [MS]", "press and release (default 100 ms, max 10000)"},
    {"kxctl stick left|right X Y [MS]", "deflect a stick, -1...1, y positive is down (default 200 ms)"},
    {"kxctl trigger l2|r2 [VALUE] [MS]", "pull a trigger, 0...1"},
    {"kxctl sequence FILE|-",
     "timed steps as JSON: [{\"at_ms\":0,\"ms\":300,\"stick\":\"right\",\"x\":0.6,\"y\":0}, ...]"},
    {"kxctl release", "release all synthetic input now"},
    {"kxctl estop | resume", "latch synthetic input off / allow it again"},
    {"kxctl capture [PATH] [source|presented|generated]",
     "save the current frame as PNG; \"generated\" saves previous | generated | next"},
    {"kxctl set inference-scale S | set muted true|false | set pacing smooth|responsive", ""},
    {"kxctl raw '{\"cmd\":\"status\"}'", "send one JSON request"},
};

// buildRequest returns these texts inside UsageError, and main prints them to stderr and exits
// with 2. U6 ends in a space because the file name is appended to it.
const char *const U1 = "usage: kxctl enhance on|off";
const char *const U2 = "usage: kxctl press BUTTON[,BUTTON...] [MS]";
const char *const U3 = "usage: kxctl stick left|right X Y [MS]";
const char *const U4 = "usage: kxctl trigger l2|r2 [VALUE] [MS]";
const char *const U5 = "usage: kxctl sequence FILE|-";
const char *const U6 = "could not read a JSON array of steps from ";
const char *const U7 = "usage: kxctl set inference-scale S | set muted true|false";
const char *const U8 = "usage: kxctl raw '{\"cmd\":...}'";
// A request the player would refuse unread, and that this tool could not even write out.
const std::string tooDeep =
    "the request nests deeper than " + std::to_string(kx::kMaxJsonNesting) + " levels, more than the player reads";

// Null stands for a missing argument. The pointer leads into the vector itself, so it must not
// outlive it.
const std::string *arg(const std::vector<std::string> &a, size_t i) { return i < a.size() ? &a[i] : nullptr; }

// A missing argument and an unreadable one both give the fallback, so "trace abc" asks for 240
// frames just as "trace" does.
int64_t integerOr(const std::string *text, int64_t fallback) {
    if (!text) return fallback;
    return parseInteger(*text).value_or(fallback);
}

double numberOr(const std::string *text, double fallback) {
    if (!text) return fallback;
    return parseNumber(*text).value_or(fallback);
}

// Maps one key of "kxctl set" to the request member it fills and the way its value is read. Keys
// are spelled with dashes, members with underscores.
struct SetRow {
    const char *key;
    const char *member;
    // The two flag kinds differ in what counts as true: MutedFlag takes only "true", OnOrTrue
    // takes "on" as well. Other texts become false, not an error.
    enum Kind { Number, Text, MutedFlag, OnOrTrue } kind;
    // Sent when a Number value does not parse; the other kinds do not read it.
    double fallback;
};

constexpr SetRow setTable[] = {
    {"inference-scale", "inference_scale", SetRow::Number, 1.0},
    {"muted", "muted", SetRow::MutedFlag, 0},
    {"pacing", "pacing", SetRow::Text, 0},
    {"scaling", "scaling", SetRow::Text, 0},
    {"output-fps", "output_fps", SetRow::Number, 60.0},
    {"generation-speed", "generation_speed", SetRow::Text, 0},
    {"present-ahead", "present_ahead", SetRow::Number, 2.0},
    {"present-handover", "present_handover", SetRow::Number, 1.3},
    {"present-choose-after", "present_choose_after", SetRow::Number, 0},
    {"generation", "generation", SetRow::OnOrTrue, 0},
};

}  // namespace

// Builds the text anew on each call from the help table, the button list and the socket path;
// buildRequest also appends it to the message for an unknown command.
std::string usage(const std::string &socketPath) {
    std::string text = "kxctl: control the running Lumra player\n\n";
    for (const HelpLine &line : helpLines) {
        std::string synopsis = std::string("  ") + line.synopsis;
        if (!*line.description) {
            text += synopsis + "\n";
        } else if (synopsis.size() < synopsisWidth) {
            // The width includes the two leading spaces. The press line has 36 characters and is
            // padded to 45, while the capture line has 51 and so puts its description on the next
            // line, indented by the same 45.
            synopsis.resize(synopsisWidth, ' ');
            text += synopsis + line.description + "\n";
        } else {
            text += synopsis + "\n" + std::string(synopsisWidth, ' ') + line.description + "\n";
        }
    }
    text += "\nButtons: ";
    bool first = true;
    for (const kx::PadButton &button : kx::PadButton::allCases()) {
        if (!first) text += " ";
        text += button.rawValue();
        first = false;
    }
    text += "\nSocket: " + socketPath + "  (override with VANTO_SOCKET)";
    return text;
}

std::optional<int64_t> parseInteger(const std::string &text) {
    const char *begin = text.data();
    const char *end = begin + text.size();
    bool negative = false;
    // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
    // an unsigned type.
    if (begin != end && (*begin == '+' || *begin == '-')) {
        negative = *begin == '-';
        ++begin;
    }
    // Refuses an empty text, a lone sign and a second sign, as in "+-5".
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    // Read the magnitude unsigned so that INT64_MIN parses and anything wider is refused.
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(begin, end, magnitude);
    // Stopping before the end means trailing characters, so "10ms" is refused rather than read as
    // 10.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    if (negative) {
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly;
        // smaller magnitudes are converted first and then negated.
        return magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(magnitude);
}

std::optional<double> parseNumber(const std::string &text) {
    const char *begin = text.data();
    const char *end = begin + text.size();
    // from_chars takes a leading minus but no plus, so one plus is skipped here. A second sign
    // after it is refused, or "+-1" would be read as -1.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && (*begin == '-' || *begin == '+')) return std::nullopt;
    }
    if (begin == end) return std::nullopt;
    double value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    // from_chars also reads "inf" and "nan", which JSON cannot express as numbers; the finite
    // check turns them away. "0.5x" fails because the reading stops before the end.
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Only the caller's own home is expanded: "~/a.png" with home "/home/u" gives "/home/u/a.png", but
// "~other/a.png" counts as a relative name and is put under cwd.
std::string expandPath(const std::string &path, const std::string &home, const std::string &cwd) {
    std::string expanded = path;
    if (path == "~") {
        expanded = home;
    } else if (path.rfind("~/", 0) == 0) {
        // substr(1) drops the tilde and keeps the slash, which separates home from the rest.
        expanded = home + path.substr(1);
    }
    if (!expanded.empty() && expanded[0] == '/') return expanded;
    // Without a known working directory the path stays relative.
    if (cwd.empty()) return expanded;
    return cwd.back() == '/' ? cwd + expanded : cwd + "/" + expanded;
}

// Checks just enough to form a request: button names, stick sides and capture kinds pass through
// as typed. Arguments beyond those a command reads are ignored.
Built buildRequest(const std::vector<std::string> &all, const Environment &env, const std::string &socketPath) {
    if (all.empty()) return ShowUsage{};
    const std::string &word = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());

    if (word == "help" || word == "-h" || word == "--help") return ShowUsage{};
    if (word == "status" || word == "stats" || word == "connect" || word == "disconnect" || word == "estop" ||
        word == "resume")
        return json{{"cmd", word}};
    if (word == "discover") {
        json request{{"cmd", "discover"}};
        // The member is left out when no address is given, so the request itself shows whether one
        // was named.
        if (auto *host = arg(args, 0)) request["host"] = *host;
        return request;
    }
    if (word == "reset-stats") return json{{"cmd", "reset_stats"}};
    if (word == "trace") return json{{"cmd", "trace"}, {"count", integerOr(arg(args, 0), 240)}};
    if (word == "release") return json{{"cmd", "release_all"}};
    if (word == "enhance") {
        const std::string *value = arg(args, 0);
        if (!value || (*value != "on" && *value != "off")) return UsageError{U1};
        return json{{"cmd", "enhance"}, {"on", *value == "on"}};
    }
    if (word == "press") {
        const std::string *list = arg(args, 0);
        if (!list) return UsageError{U2};
        json buttons = json::array();
        size_t start = 0;
        // Empty pieces are skipped, so "a,,b" gives two buttons. The bound includes size() because
        // the last piece ends there; start then becomes size() + 1, which ends the loop. For "a,b"
        // start runs 0, 2, 4.
        while (start <= list->size()) {
            size_t comma = list->find(',', start);
            if (comma == std::string::npos) comma = list->size();
            if (comma > start) buttons.push_back(list->substr(start, comma - start));
            start = comma + 1;
        }
        return json{{"cmd", "press"}, {"buttons", buttons}, {"ms", integerOr(arg(args, 1), 100)}};
    }
    if (word == "stick") {
        if (args.size() < 3) return UsageError{U3};
        auto x = parseNumber(args[1]);
        auto y = parseNumber(args[2]);
        // Unlike the duration, the coordinates have no default: an unreadable one stops the
        // command instead of moving the stick somewhere unintended.
        if (!x || !y) return UsageError{U3};
        return json{{"cmd", "stick"}, {"side", args[0]}, {"x", *x}, {"y", *y}, {"ms", integerOr(arg(args, 3), 200)}};
    }
    if (word == "trigger") {
        if (args.empty()) return UsageError{U4};
        return json{{"cmd", "trigger"},
                    {"side", args[0]},
                    {"value", numberOr(arg(args, 1), 1.0)},
                    {"ms", integerOr(arg(args, 2), 200)}};
    }
    if (word == "sequence") {
        const std::string *file = arg(args, 0);
        if (!file) return UsageError{U5};
        // An empty readFile function would throw when called, so it is treated like a file that
        // cannot be read.
        std::optional<std::string> text = env.readFile ? env.readFile(*file) : std::nullopt;
        if (!text) return UsageError{U6 + *file};
        // One level less than the player takes: the steps go inside the request.
        json steps = kx::parseJson(*text, kx::kMaxJsonNesting - 1).value;
        // A single JSON object is let through as well as an array; numbers, strings and other
        // plain values are refused here.
        if (steps.is_discarded() || !(steps.is_array() || steps.is_object())) return UsageError{U6 + *file};
        return json{{"cmd", "sequence"}, {"steps", steps}};
    }
    if (word == "capture") {
        // The kind of frame is the second argument, so choosing one requires a path before it.
        json request{{"cmd", "capture"}, {"which", args.size() >= 2 ? args[1] : std::string("source")}};
        // The path is made absolute here, since a relative one would be resolved against the
        // working directory of whichever process opens it.
        if (auto *path = arg(args, 0))
            request["path"] = expandPath(*path, env.home ? env.home() : std::string(), env.cwd ? env.cwd() : std::string());
        return request;
    }
    if (word == "fullscreen") {
        json request{{"cmd", "fullscreen"}};
        if (auto *on = arg(args, 0)) request["on"] = *on == "on";
        return request;
    }
    if (word == "set") {
        if (args.size() < 2) return UsageError{U7};
        json request{{"cmd", "set"}};
        const std::string &key = args[0];
        const std::string &value = args[1];
        // A key that matches no row leaves the request with "cmd" alone, and it is still returned
        // for sending.
        for (const SetRow &row : setTable) {
            if (key != row.key) continue;
            switch (row.kind) {
            case SetRow::Number: request[row.member] = parseNumber(value).value_or(row.fallback); break;
            case SetRow::Text: request[row.member] = value; break;
            case SetRow::MutedFlag: request[row.member] = value == "true"; break;
            case SetRow::OnOrTrue: request[row.member] = value == "on" || value == "true"; break;
            }
            // The breaks inside the switch leave only the switch; this one ends the search after
            // the matching row.
            break;
        }
        return request;
    }
    if (word == "raw") {
        const std::string *text = arg(args, 0);
        if (!text) return UsageError{U8};
        kx::ParsedJson parsed = kx::parseJson(*text);
        // Tested before the general check so that excessive nesting gets its own message instead
        // of the usage line.
        if (parsed.tooDeep) return UsageError{tooDeep};
        json request = std::move(parsed.value);
        if (request.is_discarded() || !request.is_object()) return UsageError{U8};
        return request;
    }
    return UsageError{"unknown command " + word + "\n\n" + usage(socketPath)};
}

std::optional<int64_t> waitMilliseconds(const nlohmann::json &reply) {
    if (!reply.is_object()) return std::nullopt;
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    auto duration = reply.find("duration_ms");
    if (duration == reply.end() || !duration->is_number_integer()) return std::nullopt;
    // Capping comes before the conversion to signed: a huge unsigned value such as 2^64 - 1 would
    // otherwise turn into -1 and be clamped to 0 instead of 30000.
    int64_t ms = duration->is_number_unsigned() ? int64_t(std::min<uint64_t>(duration->get<uint64_t>(), maxWaitMs))
                                                : duration->get<int64_t>();
    // A negative duration becomes 0, which still counts as a wait, whereas nullopt means none.
    return std::clamp<int64_t>(ms, 0, maxWaitMs);
}

}  // namespace kxctl
