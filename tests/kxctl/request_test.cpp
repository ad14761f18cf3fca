// The request builder: every command word, its defaults and its usage errors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "Request.h"

using nlohmann::json;

namespace {

// The tests use this path as text alone: it is handed to buildRequest and usage, and what matters
// is where it shows up in their messages. No test here opens a socket on it.
const std::string socketPath = "/tmp/kx/control.sock";

// Stands in for the outside world with three callables, given by position: a file reader, the home
// folder and the working folder. Each path in the table follows from them: "~/a.png" becomes
// "/home/player/a.png" and "shot.png" becomes "/work/here/shot.png", so the results don't depend
// on the machine or on the folder the test runs in.
kxctl::Environment testEnvironment() {
    // Static, because the reader below uses the map without capturing it and is called after this
    // function has returned. The key "-" is an ordinary entry here; the "sequence -" row reads its
    // steps through it.
    static const std::map<std::string, std::string> files = {
        {"steps.json", R"([{"at_ms":0,"ms":300,"buttons":["cross"]}])"},
        {"number.json", "42"},
        {"broken.json", "[{"},
        {"object.json", R"({"at_ms":0})"},
        {"-", R"([{"at_ms":5,"ms":10,"trigger":"r2","value":1}])"},
        // Inside the request the steps are one level deeper: 127 levels fit, 128 do not.
        {"deep127.json", std::string(127, '[') + std::string(127, ']')},
        {"deep128.json", std::string(128, '[') + std::string(128, ']')},
    };
    return {
        [](const std::string &path) -> std::optional<std::string> {
            auto it = files.find(path);
            // A name outside the map reads as a file that can't be read; the missing.json row
            // depends on this. The broken.json entry, by contrast, is read but doesn't parse, and
            // both must end in the same message.
            if (it == files.end()) return std::nullopt;
            return it->second;
        },
        [] { return std::string("/home/player"); },
        [] { return std::string("/work/here"); },
    };
}

struct Case {
    std::vector<std::string> args;
    // Held as a bare pointer, so a text that isn't a literal must outlive the table; the rows
    // built from c_str() point into strings at namespace scope for this reason.
    const char *expected;  // the request as JSON text, or "usage: ..." / "!message" for a usage error
};

// Drops one trailing newline, since the text from usage() is compared exactly and ends without it.
// A file that can't be opened gives an empty string here, not an error.
std::string golden() {
    std::ifstream in(std::string(KX_SOURCE_DIR) + "/tests/kxctl/usage.golden");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The 8 is the length of "@SOCKET@", and the first occurrence alone is replaced. The marker has to
// be there: without it find returns npos and replace throws std::out_of_range, which is also how
// an empty golden text shows itself.
std::string withSocket(std::string text, const std::string &path) {
    auto at = text.find("@SOCKET@");
    return text.replace(at, 8, path);
}

}  // namespace

// The strings below are built from this one, so it must stay defined before them: objects at
// namespace scope in one source file are initialized in order of definition.
const std::string deep127 = std::string(127, '[') + std::string(127, ']');
// The object is one level and the arrays are 127, which makes exactly 128, the deepest request
// that is accepted.
const std::string rawAtTheBound = R"({"cmd":"status","a":)" + deep127 + "}";
// One more array around the same value makes 1 + 1 + 127 = 129 levels, the first depth to be
// refused.
const std::string rawPastTheBound = R"({"cmd":"status","a":[)" + deep127 + "]}";
const std::string sequenceAtTheBound = R"({"cmd":"sequence","steps":)" + deep127 + "}";

TEST(KxctlRequest, CommandTable) {
    // Two rules run through the rows. An optional number that doesn't parse falls back to its
    // default, so "press ps soon" gets 100 ms and "trigger r2 half" gets 1.0, while a required
    // one, such as a stick's X, is a usage error. And a lone word after capture is a path, even
    // "generated"; the picture kind is read from the second word.
    const Case cases[] = {
        {{"raw", rawAtTheBound}, rawAtTheBound.c_str()},
        {{"raw", rawPastTheBound}, "!the request nests deeper than 128 levels, more than the player reads"},
        {{"sequence", "deep127.json"}, sequenceAtTheBound.c_str()},
        {{"sequence", "deep128.json"}, "!could not read a JSON array of steps from deep128.json"},
        {{"status"}, R"({"cmd":"status"})"},
        {{"stats", "ignored"}, R"({"cmd":"stats"})"},
        {{"connect"}, R"({"cmd":"connect"})"},
        {{"disconnect"}, R"({"cmd":"disconnect"})"},
        {{"estop"}, R"({"cmd":"estop"})"},
        {{"resume"}, R"({"cmd":"resume"})"},
        {{"discover"}, R"({"cmd":"discover"})"},
        {{"discover", "192.0.2.7"}, R"({"cmd":"discover","host":"192.0.2.7"})"},
        {{"reset-stats"}, R"({"cmd":"reset_stats"})"},
        {{"release"}, R"({"cmd":"release_all"})"},
        // trace: a count that is not an integer falls back to 240; negative counts are the player's call.
        {{"trace"}, R"({"cmd":"trace","count":240})"},
        {{"trace", "abc"}, R"({"cmd":"trace","count":240})"},
        {{"trace", "-5"}, R"({"cmd":"trace","count":-5})"},
        {{"trace", "+7"}, R"({"cmd":"trace","count":7})"},
        {{"trace", "99999999999999999999"}, R"({"cmd":"trace","count":240})"},
        {{"trace", " 5"}, R"({"cmd":"trace","count":240})"},
        {{"enhance", "on"}, R"({"cmd":"enhance","on":true})"},
        {{"enhance", "off"}, R"({"cmd":"enhance","on":false})"},
        {{"enhance", "yes"}, "usage: kxctl enhance on|off"},
        {{"enhance"}, "usage: kxctl enhance on|off"},
        {{"press", "cross,,circle", "500"}, R"({"cmd":"press","buttons":["cross","circle"],"ms":500})"},
        {{"press", ","}, R"({"cmd":"press","buttons":[],"ms":100})"},
        {{"press", "ps", "soon"}, R"({"cmd":"press","buttons":["ps"],"ms":100})"},
        {{"press"}, "usage: kxctl press BUTTON[,BUTTON...] [MS]"},
        {{"stick", "left", "0.5"}, "usage: kxctl stick left|right X Y [MS]"},
        {{"stick", "left", "a", "0"}, "usage: kxctl stick left|right X Y [MS]"},
        {{"stick", "left", "nan", "0"}, "usage: kxctl stick left|right X Y [MS]"},
        {{"stick", "left", "inf", "0"}, "usage: kxctl stick left|right X Y [MS]"},
        {{"stick", "left", " 1", "0"}, "usage: kxctl stick left|right X Y [MS]"},
        {{"stick", "right", "0.6", "-0.2"}, R"({"cmd":"stick","side":"right","x":0.6,"y":-0.2,"ms":200})"},
        {{"stick", "left", ".5", "1e0", "40"}, R"({"cmd":"stick","side":"left","x":0.5,"y":1.0,"ms":40})"},
        {{"trigger", "r2"}, R"({"cmd":"trigger","side":"r2","value":1.0,"ms":200})"},
        {{"trigger", "r2", "half"}, R"({"cmd":"trigger","side":"r2","value":1.0,"ms":200})"},
        {{"trigger", "l2", "0.25", "60"}, R"({"cmd":"trigger","side":"l2","value":0.25,"ms":60})"},
        {{"trigger"}, "usage: kxctl trigger l2|r2 [VALUE] [MS]"},
        {{"set", "present-ahead", "inf"}, R"({"cmd":"set","present_ahead":2.0})"},
        {{"set", "foo", "1"}, R"({"cmd":"set"})"},
        {{"set", "muted"}, "usage: kxctl set inference-scale S | set muted true|false"},
        {{"set", "muted", "yes"}, R"({"cmd":"set","muted":false})"},
        {{"set", "muted", "true"}, R"({"cmd":"set","muted":true})"},
        {{"set", "generation", "true"}, R"({"cmd":"set","generation":true})"},
        {{"set", "generation", "on"}, R"({"cmd":"set","generation":true})"},
        {{"set", "inference-scale", "x"}, R"({"cmd":"set","inference_scale":1.0})"},
        {{"set", "output-fps", "120"}, R"({"cmd":"set","output_fps":120.0})"},
        {{"set", "present-handover", "nan"}, R"({"cmd":"set","present_handover":1.3})"},
        {{"set", "present-choose-after", "0.5"}, R"({"cmd":"set","present_choose_after":0.5})"},
        {{"set", "pacing", "smooth"}, R"({"cmd":"set","pacing":"smooth"})"},
        {{"set", "scaling", "sharp"}, R"({"cmd":"set","scaling":"sharp"})"},
        {{"set", "generation-speed", "fast"}, R"({"cmd":"set","generation_speed":"fast"})"},
        {{"capture"}, R"({"cmd":"capture","which":"source"})"},
        {{"capture", "shot.png"}, R"({"cmd":"capture","which":"source","path":"/work/here/shot.png"})"},
        {{"capture", "~/a.png", "presented"}, R"({"cmd":"capture","which":"presented","path":"/home/player/a.png"})"},
        {{"capture", "generated"}, R"({"cmd":"capture","which":"source","path":"/work/here/generated"})"},
        {{"capture", "/abs/x.png", "generated"}, R"({"cmd":"capture","which":"generated","path":"/abs/x.png"})"},
        {{"capture", "~other/x.png"}, R"({"cmd":"capture","which":"source","path":"/work/here/~other/x.png"})"},
        {{"fullscreen"}, R"({"cmd":"fullscreen"})"},
        {{"fullscreen", "on"}, R"({"cmd":"fullscreen","on":true})"},
        {{"fullscreen", "yes"}, R"({"cmd":"fullscreen","on":false})"},
        {{"raw", R"({"cmd":"status"})"}, R"({"cmd":"status"})"},
        {{"raw", R"({"cmd":"pixels","x":1})"}, R"({"cmd":"pixels","x":1})"},
        {{"raw", "[1]"}, "usage: kxctl raw '{\"cmd\":...}'"},
        {{"raw", "{"}, "usage: kxctl raw '{\"cmd\":...}'"},
        {{"raw"}, "usage: kxctl raw '{\"cmd\":...}'"},
        {{"sequence", "steps.json"}, R"({"cmd":"sequence","steps":[{"at_ms":0,"ms":300,"buttons":["cross"]}]})"},
        {{"sequence", "-"}, R"({"cmd":"sequence","steps":[{"at_ms":5,"ms":10,"trigger":"r2","value":1}]})"},
        {{"sequence", "object.json"}, R"({"cmd":"sequence","steps":{"at_ms":0}})"},
        {{"sequence", "number.json"}, "!could not read a JSON array of steps from number.json"},
        {{"sequence", "broken.json"}, "!could not read a JSON array of steps from broken.json"},
        {{"sequence", "missing.json"}, "!could not read a JSON array of steps from missing.json"},
        {{"sequence"}, "usage: kxctl sequence FILE|-"},
    };
    const auto env = testEnvironment();
    for (const Case &c : cases) {
        std::string line;
        // Brackets keep the arguments apart in a failure message, so that a leading space stays
        // visible: "trace" with " 5" prints as [trace][ 5].
        for (auto &a : c.args) line += "[" + a + "]";
        SCOPED_TRACE(line);
        kxctl::Built built = kxctl::buildRequest(c.args, env, socketPath);
        std::string expected = c.expected;
        // The first characters choose the branch; a JSON request starts with "{", so it can't be
        // mistaken for an error. "usage: " belongs to the message and stays, while "!" is just a
        // mark and is removed before comparing.
        if (expected.rfind("usage: ", 0) == 0 || expected[0] == '!') {
            if (expected[0] == '!') expected.erase(0, 1);
            auto *error = std::get_if<kxctl::UsageError>(&built);
            // get_if gives null when the result holds another alternative, so this must come
            // before the dereference. A failure here leaves the whole test, and the rows after it
            // don't run.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->message, expected);
        } else {
            auto *request = std::get_if<json>(&built);
            ASSERT_NE(request, nullptr);
            // Compared as parsed values, so key order and spacing don't count, and 1 equals 1.0.
            EXPECT_EQ(*request, json::parse(expected));
        }
    }
}

TEST(KxctlRequest, UsageMatchesTheGoldenTextAndHelpWordsShowIt) {
    EXPECT_EQ(kxctl::usage(socketPath), withSocket(golden(), socketPath));
    // A second path shows that the text follows the argument and isn't tied to one socket.
    EXPECT_EQ(kxctl::usage("/run/other.sock"), withSocket(golden(), "/run/other.sock"));
    const auto env = testEnvironment();
    // No arguments at all counts as asking for help. The first element spells out its type because
    // the list's element type can't be deduced from the bare braces after it.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}})
        EXPECT_TRUE(std::holds_alternative<kxctl::ShowUsage>(kxctl::buildRequest(args, env, socketPath)));
    // Command words are case-sensitive: "Status" is unknown although "status" exists. The error
    // carries the full usage text after a blank line.
    auto built = kxctl::buildRequest({"Status"}, env, socketPath);
    auto *error = std::get_if<kxctl::UsageError>(&built);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "unknown command Status\n\n" + kxctl::usage(socketPath));
}

TEST(KxctlRequest, Conversions) {
    struct IntCase { const char *text; std::optional<int64_t> value; };
    // The whole text must be a decimal integer that fits 64 bits. Both limits are accepted and the
    // value one past each is refused, not clamped. A single leading plus is allowed, so "+12" is
    // 12, but "+-1" is nothing.
    const IntCase ints[] = {
        {"0", 0}, {"-0", 0}, {"+12", 12}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt}, {"1.5", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt}, {"12 ", std::nullopt},
    };
    for (const IntCase &c : ints) EXPECT_EQ(kxctl::parseInteger(c.text), c.value) << c.text;
    struct NumCase { const char *text; std::optional<double> value; };
    // Only finite values count: "inf" and "nan" are refused by name, and "1e999" because it is
    // beyond the range of a double. Spaces on either side are refused too.
    const NumCase nums[] = {
        {"0.6", 0.6}, {"-1", -1.0}, {".5", 0.5}, {"1e3", 1000.0}, {"+2", 2.0}, {"inf", std::nullopt},
        {"-infinity", std::nullopt}, {"nan", std::nullopt}, {"1e999", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt}, {"half", std::nullopt},
    };
    for (const NumCase &c : nums) EXPECT_EQ(kxctl::parseNumber(c.text), c.value) << c.text;
}

TEST(KxctlRequest, WaitRuleTrustsOnlyAnAcceptedIntegerDurationAndClampsIt) {
    struct WaitCase { const char *reply; std::optional<int64_t> wait; };
    // A wait needs "ok" to be the boolean true, so 1 isn't enough, and a duration that is an
    // integer, which leaves out 500.5 and "500". The result is held to 0..30000: -40 gives 0 and
    // 30001 gives 30000. The largest unsigned 64-bit value must also give 30000; converted to a
    // signed number first, it would become -1 and end up as 0.
    const WaitCase cases[] = {
        {R"({"ok":true,"duration_ms":500})", 500},
        {R"({"ok":true,"duration_ms":0})", 0},
        {R"({"ok":true,"duration_ms":-40})", 0},
        {R"({"ok":true,"duration_ms":30001})", 30000},
        {R"({"ok":true,"duration_ms":18446744073709551615})", 30000},
        {R"({"ok":true,"duration_ms":500.5})", std::nullopt},
        {R"({"ok":true,"duration_ms":"500"})", std::nullopt},
        {R"({"ok":false,"duration_ms":500})", std::nullopt},
        {R"({"ok":1,"duration_ms":500})", std::nullopt},
        {R"({"duration_ms":500})", std::nullopt},
        {R"({"ok":true})", std::nullopt},
    };
    // No wait and a wait of 0 are different results: a reply without a duration gives nullopt,
    // while a duration of 0 gives 0.
    for (const WaitCase &c : cases) EXPECT_EQ(kxctl::waitMilliseconds(json::parse(c.reply)), c.wait) << c.reply;
}
