// Bad arguments and bad protocol-constants files for kx-stream and the console simulator:
// each gives one line on standard error naming what was wrong, and exit status 2, at once.
// Keys from files and the environment reach the session; the embedded console without keys
// uses the same defaults as the player.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "run_program.h"
#include "velnor/constants.h"

namespace {

// Starts the two built programs as child processes and judges them by exit status, captured output
// and the files they leave. The two table tests turn rows into jobs, run them in small batches and
// match results back to rows by index, so the order of jobs and results must stay the same. One
// shared check then applies the same failure rules to every result. The remaining tests run real
// one-second sessions on loopback, with a separate console process or an embedded one. Each test
// keeps its files in a temporary folder that lasts until the test returns.
const std::string kStream = std::string(KX_BINARY_DIR) + "/bin/kx-stream";
const std::string kSim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";

// Owns one folder under /tmp. The destructor removes it with everything in it, so a path it hands
// out is good only while the object lives, and child processes must have finished with the files
// by then.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kx-hostile-cli-XXXXXX";
        // mkdtemp writes the chosen name over the six X's, which is why the template is a local
        // array and not a string literal. A constructor cannot use gtest's ASSERT macros, since
        // they return a value-less return from a void function, so failure aborts.
        if (!mkdtemp(tmpl)) abort();
        path_ = tmpl;
    }
    // The "!" uses the result of system(), which a plain cast to void does not always do well
    // enough to quiet the compiler's unused-result warning. The path needs no shell quoting
    // because it is the fixed template with six characters filled in.
    ~TempDir() { (void)!system(("rm -rf " + path_).c_str()); }
    std::string write(const std::string &name, const std::string &text) const {
        const std::string p = path_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. A child process given the returned path therefore finds the full text.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The generated file with one line changed or dropped (the generator writes one value a line).
std::string edit_generated(const std::string &name, const std::string &replacement, bool drop) {
    const std::string json = velnor_constants_generate_json(3);
    // The quotes are part of the search, so a name that is only a piece of a longer one does not
    // match. An unknown name aborts, because a test on an unedited file would prove nothing.
    const size_t at = json.find("\"" + name + "\"");
    if (at == std::string::npos) abort();
    // Finds the start of the line that holds the name. If no newline comes before it, rfind gives
    // npos and adding 1 wraps to 0, the start of the text. In "{\n  \"a\": 1,\n" the name is at 4,
    // the newline before it at 1 and the one after it at 11, so begin is 2 and end is 12.
    const size_t begin = json.rfind('\n', at) + 1;
    const size_t end = json.find('\n', at) + 1;
    // The text keeps everything outside begin to end, newline included. The name must not be the
    // last value in the object: dropping that one would leave a comma before the closing brace,
    // and the file would fail as bad JSON instead of for the missing value.
    if (drop) return json.substr(0, begin) + json.substr(end);
    // The replacement goes in as raw JSON, so a string has to bring its own quotes, as "\"often\""
    // does. The comma is always added, which is a second reason not to edit the last value.
    return json.substr(0, begin) + "  \"" + name + "\": " + replacement + ",\n" + json.substr(end);
}

// Uses EXPECT throughout, so one bad case does not hide the others in the table. The reason text
// goes with each check because all cases share these same lines.
void expect_one_line_failure(const kxtest::ProgramResult &r, const std::string &needle, const std::string &why) {
    EXPECT_FALSE(r.timed_out) << why;
    EXPECT_EQ(r.status, 2) << why << ": " << r.err;
    EXPECT_EQ(r.err_lines(), 1) << why << ": " << r.err;
    // The 100,000-character host and address put this bound to work: a program that echoed the
    // whole value would still print one line, but one far longer than 1024 bytes.
    EXPECT_LT(r.err.size(), 1024u) << why << ": a long value is cut in the message";
    EXPECT_NE(r.err.find(needle), std::string::npos) << why << ": " << r.err;
    // The format has no newline of its own and relies on the one that ends the program's message.
    printf("  %-44s %6.1f ms  %s", why.c_str(), r.ms, r.err.c_str());
}

// Far past a program's start: only a hang (reading /dev/zero, say) takes this long.
constexpr int kDeadlineMs = 30000;
// Limits how many child processes, and threads waiting on them, exist at once.
constexpr size_t kSideBySide = 4;

// Runs the jobs, kSideBySide at a time; results in the jobs' order.
std::vector<kxtest::ProgramResult> run_side_by_side(const std::vector<std::function<kxtest::ProgramResult()>> &jobs) {
    // Sized before anything runs, so each result can be stored at its job's index whatever order
    // the jobs finish in.
    std::vector<kxtest::ProgramResult> results(jobs.size());
    for (size_t first = 0; first < jobs.size(); first += kSideBySide) {
        std::vector<std::future<kxtest::ProgramResult>> batch;
        // The min keeps a short last batch in range: with 10 jobs the batches are 0 to 3, 4 to 7
        // and 8 to 9, since min(10, 12) is 10. The async policy is needed because the default one
        // may put a job off until get(), which would run them one after another.
        for (size_t i = first; i < std::min(jobs.size(), first + kSideBySide); i++)
            batch.push_back(std::async(std::launch::async, jobs[i]));
        // get() blocks, so a batch ends with its slowest job before the next one starts. Only the
        // calling thread writes to results, so no lock is needed.
        for (size_t i = 0; i < batch.size(); i++) results[first + i] = batch[i].get();
    }
    return results;
}

struct ArgCase {
    // Points at kStream or kSim themselves. The loop below compares this address to tell the
    // simulator's cases apart, so a pointer to an equal string elsewhere would not do.
    const std::string *program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // A std::string and not a literal, because some expected messages contain a path made at run
    // time.
    std::string needle;
    const char *why;
};

TEST(HostileCli, BadArgumentsGiveOneLineAndExitTwo) {
    TempDir dir;
    const std::string ok_constants = dir.write("c.json", velnor_constants_generate_json(3));
    // Four hex digits among whitespace: too few for a key whether or not the whitespace is
    // counted.
    const std::string key_file = dir.write("key", "  0011\n");
    // 300 bytes is over the 256-byte limit that the expected message names.
    const std::string big_key = dir.write("big-key", std::string(300, 'a'));
    const std::string token = dir.write("token", "the-token\n");
    // The first line is empty and the second is not, so a reader that skipped ahead to the first
    // line with text would wrongly find a token here.
    const std::string no_token = dir.write("no-token", "\nsecond line\n");
    const std::string fifo = dir.path() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer comes. A program that opened the
    // path before checking its type would hang, and the case would show up as timed out.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody ever writes or reads it
    const std::string zero = std::string(32, '0');
    // Linux limits a single argument to 128 KiB on common page sizes, so 100,000 characters still
    // reach the program instead of making its start fail.
    const std::string huge(100000, '7');
    // Used only where the token file is expected to be blamed, so the id itself must not draw a
    // complaint.
    const std::string console_id(64, 'a');
    // The third field holds NAME=value strings for the child's environment. A case with no
    // arguments and one such string tests the variable alone, and its needle names the variable
    // instead of an option.
    const ArgCase cases[] = {
        {&kStream, {"--output-fps", "nan"}, {}, "--output-fps needs", "NaN output rate"},
        {&kStream, {"--output-fps", "-5"}, {}, "--output-fps needs", "negative output rate"},
        {&kStream, {"--output-fps", "0"}, {}, "--output-fps needs", "zero output rate"},
        {&kStream, {"--output-fps", "inf"}, {}, "--output-fps needs", "infinite output rate"},
        {&kStream, {"--output-fps", "1e300"}, {}, "--output-fps needs", "absurd output rate"},
        {&kStream, {"--fec-ratio", "nan"}, {}, "--fec-ratio needs", "NaN FEC ratio"},
        {&kStream, {"--fec-ratio", "-0.5"}, {}, "--fec-ratio needs", "negative FEC ratio"},
        {&kStream, {"--seconds", "-1"}, {}, "--seconds needs", "negative seconds"},
        {&kStream, {"--seconds", "nan"}, {}, "--seconds needs", "NaN seconds"},
        {&kStream, {"--seconds", "99999999999999"}, {}, "--seconds needs", "absurd seconds"},
        {&kStream, {"--fps", "0"}, {}, "--fps needs", "zero fps"},
        {&kStream, {"--fps", "45"}, {}, "--fps needs", "fps the console does not send"},
        {&kStream, {"--bitrate", "-1"}, {}, "--bitrate needs", "negative bitrate"},
        {&kStream, {"--bitrate", "0"}, {}, "--bitrate needs", "zero bitrate"},
        {&kStream, {"--bitrate", "1e12"}, {}, "--bitrate needs", "absurd bitrate"},
        {&kStream, {"--size", "0x0"}, {}, "--size needs", "zero size"},
        {&kStream, {"--size", "99999x99999"}, {}, "--size needs", "absurd size"},
        {&kStream, {"--size", "641x360"}, {}, "--size needs", "odd width"},
        {&kStream, {"--size", "-640x360"}, {}, "--size needs", "negative width"},
        {&kStream, {"--impair-seed", "-1"}, {}, "--impair-seed needs", "negative seed"},
        {&kStream, {"--impair-seed", "nan"}, {}, "--impair-seed needs", "NaN seed"},
        {&kStream, {"--impair", "loss=nan"}, {}, "--impair needs", "NaN loss"},
        {&kStream, {"--impair", "delay=inf"}, {}, "--impair needs", "infinite delay"},
        {&kStream, {"--outage", "5:-1"}, {}, "--outage needs", "negative outage"},
        {&kStream, {"--input-period", "0"}, {}, "--input-period needs", "zero input period"},
        {&kStream, {"--regist-key", zero}, {}, "starts with a zero byte", "all-zero key"},
        {&kStream, {"--regist-key", "00" + std::string(30, 'a')}, {}, "starts with a zero byte", "key text empty"},
        {&kStream, {"--regist-key", "xyz"}, {}, "--regist-key needs 32 hex digits", "short key"},
        {&kStream, {"--regist-key-file", "/dev/zero"}, {}, "--regist-key-file /dev/zero is not a regular file",
         "key file is a device"},
        {&kStream, {"--regist-key-file", fifo}, {}, "is not a regular file", "key file is a FIFO"},
        {&kStream, {"--morning-file", key_file}, {}, "--morning-file " + key_file + " does not hold 32 hex digits",
         "key file too short"},
        {&kStream, {"--morning-file", big_key}, {}, "is larger than 256 bytes", "key file too large"},
        {&kStream, {"--host", "127.0.0.81:99"}, {}, "--host needs", "host with a port"},
        {&kStream, {"--host", "999.1.1.1"}, {}, "--host needs", "host of numbers past 255"},
        {&kStream, {"--host", huge}, {}, "--host needs", "100,000-character host"},
        {&kStream, {"--host", "bad_name"}, {}, "--host needs", "host name with an underscore"},
        {&kStream, {"--embedded-console", "--host", "localhost"}, {}, "--embedded-console needs a numeric --host",
         "embedded console at a name"},
        {&kStream, {"--console-id", console_id, "--psn-token-file", fifo}, {}, "is not a regular file",
         "token file is a FIFO"},
        {&kStream, {"--console-id", console_id, "--psn-token-file", "/dev/zero"}, {}, "is not a regular file",
         "token file is a device"},
        {&kStream, {"--console-id", console_id, "--psn-token-file", no_token}, {}, "has no token on its first line",
         "token file without a token"},
        {&kStream, {"--json", fifo}, {}, "--json " + fifo + " is not a regular file", "summary to a FIFO"},
        {&kStream, {"--json", dir.path()}, {}, "is a directory", "summary to a folder"},
        {&kStream, {"--json", dir.path() + "/absent/s.json"}, {}, "is in a folder that does not exist",
         "summary in a folder that does not exist"},
        {&kStream, {}, {"KX_SESSION_LOG=" + fifo}, "KX_SESSION_LOG " + fifo + " is not a regular file",
         "engine log is a FIFO"},
        {&kStream, {}, {"KX_SESSION_LOG=" + dir.path()}, "is a directory", "engine log is a folder"},
        {&kStream, {}, {"KX_REGIST_KEY=nothex"}, "KX_REGIST_KEY needs 32 hex digits", "bad key in environment"},
        {&kStream, {"--fps"}, {}, "--fps needs", "missing value"},
        {&kStream, {"--frobnicate"}, {}, "unknown option --frobnicate", "unknown option"},
        {&kSim, {"--fec-ratio", "nan"}, {}, "--fec-ratio needs", "sim: NaN FEC ratio"},
        {&kSim, {"--fec-ratio", "inf"}, {}, "--fec-ratio needs", "sim: infinite FEC ratio"},
        {&kSim, {"--impair-seed", "-1"}, {}, "--impair-seed needs", "sim: negative seed"},
        {&kSim, {"--impair", "jitter=inf"}, {}, "impairment", "sim: infinite jitter"},
        {&kSim, {"--outage", "5:-1"}, {}, "--outage needs", "sim: negative outage"},
        {&kSim, {"--outage", "5:"}, {}, "--outage needs", "sim: outage without length"},
        {&kSim, {"--outage", "99999999999999:5"}, {}, "--outage needs", "sim: absurd outage start"},
        {&kSim, {"--heartbeat-ms", "-1"}, {}, "--heartbeat-ms needs", "sim: negative heartbeat"},
        {&kSim, {"--regist-key", zero}, {}, "starts with a zero byte", "sim: all-zero key"},
        {&kSim, {"--regist-key", "00" + std::string(30, 'a')}, {}, "starts with a zero byte", "sim: key text empty"},
        {&kSim, {"--regist-key-file", dir.path()}, {}, "is a directory", "sim: key file is a directory"},
        {&kSim, {"--regist-key-file", "/dev/zero"}, {}, "/dev/zero is not a regular file", "sim: key file is a device"},
        {&kSim, {"--morning-file", fifo}, {}, "is not a regular file", "sim: key file is a FIFO"},
        {&kSim, {"--morning-file", big_key}, {}, "is larger than 256 bytes", "sim: key file too large"},
        {&kSim, {"--morning-file", key_file}, {}, "does not hold 32 hex digits", "sim: key file too short"},
        {&kSim, {"--address", "999.1.1.1"}, {}, "--address needs a numeric", "sim: address of numbers past 255"},
        {&kSim, {"--address", "127.0.0.81:5"}, {}, "--address needs a numeric", "sim: address with a port"},
        {&kSim, {"--address", huge}, {}, "--address needs a numeric", "sim: 100,000-character address"},
        {&kSim, {"--address", "localhost"}, {}, "--address needs a numeric", "sim: address by name"},
        {&kSim, {"--psn-token-file", fifo}, {}, "is not a regular file", "sim: token file is a FIFO"},
        {&kSim, {"--psn-token-file", dir.path()}, {}, "is a directory", "sim: token file is a folder"},
        {&kSim, {"--psn-token-file", no_token}, {}, "has no token on its first line", "sim: token file without a token"},
        {&kSim, {"--psn-token-file", token, "--psn-ca", fifo}, {}, "--psn-ca " + fifo + " is not a regular file",
         "sim: CA file is a FIFO"},
        {&kSim, {"--psn-public", "999.1.1.1"}, {}, "--psn-public needs a numeric address", "sim: bad public address"},
        {&kSim, {"--peer-candidates", "999.1.1.1:5"}, {}, "--peer-candidates needs", "sim: bad candidate address"},
        {&kSim, {}, {"KX_MORNING=12"}, "KX_MORNING needs 32 hex digits", "sim: bad key in environment"},
        {&kSim, {"--frobnicate"}, {}, "unknown option --frobnicate", "sim: unknown option"},
    };
    // A few programs run side by side: each case is one process start.
    std::vector<std::function<kxtest::ProgramResult()>> jobs;
    for (const ArgCase &c : cases) {
        // A copy, so the table stays as written. Both inserts go to the front, so the later one
        // ends up first: the simulator sees --address, --quiet, --constants and then the case's
        // own arguments.
        std::vector<std::string> args = c.args;
        // A valid constants file, so only the argument can be at fault.
        args.insert(args.begin(), {"--constants", ok_constants});
        // The console's address first, so that a case's own --address is the one that counts.
        if (c.program == &kSim) args.insert(args.begin(), {"--address", "127.0.12.90", "--quiet"});
        // c is captured by reference, which holds because the table outlives the run. args belongs
        // to this turn of the loop and would be gone when the job starts, so it is copied.
        jobs.push_back([&c, args] { return kxtest::run_program(*c.program, args, c.env, kDeadlineMs); });
    }
    const std::vector<kxtest::ProgramResult> results = run_side_by_side(jobs);
    // One job was added per case in table order, so index i means the same case in both.
    for (size_t i = 0; i < results.size(); i++) expect_one_line_failure(results[i], cases[i].needle, cases[i].why);
}

// The path serves twice: it is passed to the program, and the message must contain it as well as
// the needle.
struct FileCase {
    std::string path;
    const char *needle;
    const char *why;
};

TEST(HostileCli, BadConstantsFilesFailAtOnceNamingTheFile) {
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo.json";
    // Stops the test on failure, since without the FIFO its case would be reported as a missing
    // file and fail for a misleading reason.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string json = velnor_constants_generate_json(3);
    // The cases go from what kind of path it is, through size and JSON form, to single values. 2
    // << 20 is 2,097,152 bytes, twice the limit. The last three files are still valid JSON with
    // one line changed, so the complaint has to be about that value.
    const FileCase cases[] = {
        {"/dev/zero", "is not a regular file", "/dev/zero"},
        {fifo, "is not a regular file", "a FIFO nobody writes"},
        {dir.path(), "is a directory", "a directory"},
        {dir.write("big.json", std::string(2 << 20, ' ')), "is larger than 1 MiB", "2 MiB"},
        {dir.write("empty.json", ""), "is empty", "empty"},
        {dir.path() + "/absent.json", "does not exist", "absent"},
        {dir.write("cut.json", json.substr(0, json.size() / 2)), "is not valid JSON", "truncated"},
        {dir.write("list.json", "[1, 2]"), "is not a JSON object", "not an object"},
        {dir.write("type.json", edit_generated("gmac_refresh_interval", "\"often\"", false)), "gmac_refresh_interval",
         "wrong type"},
        {dir.write("hex.json", edit_generated("hmac_key_ps5", "\"zz\"", false)), "hmac_key_ps5", "wrong form"},
        {dir.write("missing.json", edit_generated("keys_a_ps5", "", true)), "keys_a_ps5", "one value missing"},
    };
    // Each case runs under both programs, so a result's index no longer matches the table. This
    // records the case and label of each job: run 5, for example, is the simulator with case 2,
    // the directory.
    struct Run {
        const FileCase *c;
        std::string why;
    };
    std::vector<Run> runs;
    std::vector<std::function<kxtest::ProgramResult()>> jobs;
    for (const FileCase &c : cases) {
        for (const std::string *program : {&kStream, &kSim}) {
            std::vector<std::string> args{"--constants", c.path};
            if (program == &kSim) args.insert(args.begin(), {"--address", "127.0.12.90", "--quiet"});
            // Must be pushed together with the job below, as the two lists are read by the same
            // index.
            runs.push_back({&c, std::string(program == &kSim ? "sim: " : "") + c.why});
            // The pointer is copied and leads to a constant that lives as long as the process, so
            // it stays good after the loop moves on.
            jobs.push_back([program, args] { return kxtest::run_program(*program, args, {}, kDeadlineMs); });
        }
    }
    const std::vector<kxtest::ProgramResult> results = run_side_by_side(jobs);
    for (size_t i = 0; i < runs.size(); i++) {
        expect_one_line_failure(results[i], runs[i].c->needle, runs[i].why);
        // The needle may name only the fault or the value, so the path is checked separately.
        EXPECT_NE(results[i].err.find(runs[i].c->path), std::string::npos) << runs[i].why << ": " << results[i].err;
    }
}

// Both programs take their keys from a file or the environment, kept off the command line: a
// session comes up only when each side used what it was given (the defaults differ from these).
TEST(HostileCli, KeysFromFilesAndTheEnvironmentReachTheSession) {
    TempDir dir;
    const std::string constants = dir.write("c.json", velnor_constants_generate_json(3));
    // The two keys differ from each other, so a program that swapped them would not get a session
    // either.
    const std::string regist = "a1b2c3d4e5f60718293a4b5c6d7e8f90", morning = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // One file ends in a newline and the other does not, which covers both ways a key file is
    // commonly saved.
    const std::string regist_file = dir.write("regist", regist + "\n"), morning_file = dir.write("morning", morning);
    const std::string address = "127.0.12.96";
    // The console takes the first key from a file and the second from the environment, and the
    // player does the reverse. Between them, both programs use both sources.
    kxtest::Child console(kSim, {"--address", address, "--constants", constants, "--regist-key-file", regist_file},
                          {"KX_MORNING=" + morning});
    // The player starts only once the console is listening, otherwise its first connection could
    // come too early and fail.
    ASSERT_TRUE(console.wait_for_err("listening", 10000)) << console.err;
    kxtest::Child player(kStream,
                         {"--host", address, "--constants", constants, "--morning-file", morning_file, "--size",
                          "640x360", "--fps", "30", "--bitrate", "2000", "--seconds", "1", "--no-generation",
                          "--no-input", "--quiet"},
                         {"KX_REGIST_KEY=" + regist});
    // The console's log is read while the player runs, so that its pipe never fills.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (player.pump(20) && std::chrono::steady_clock::now() < deadline) console.pump(0);
    // The loop above also ends when its 60 seconds are up, so the player may still be running here
    // and gets a bounded time to exit.
    const int status = player.wait_exit(10000);
    // Collects what the console logged after the loop's last turn, so that the searches for keys
    // below cover it.
    console.pump(0);
    EXPECT_EQ(status, 0) << player.err << console.err;
    // An exit status of 0 alone does not show that a session came up, so the printed summary is
    // checked too.
    EXPECT_NE(player.out.find("\"connected\":true"), std::string::npos) << player.out;
    for (const std::string *text : {&player.out, &player.err, &console.err}) {
        EXPECT_EQ(text->find(regist), std::string::npos) << "a key was printed";
        EXPECT_EQ(text->find(morning), std::string::npos) << "a key was printed";
    }
}

// Neither key options nor key variables are passed, so the session depends on the player and its
// embedded console falling back to matching keys.
TEST(HostileCli, TheEmbeddedConsoleWithoutKeysConnects) {
    TempDir dir;
    const std::string constants = dir.write("c.json", velnor_constants_generate_json(3));
    // Allows twice the deadline of the bad-argument cases, because this run has to set up a
    // session and stream for a second.
    const kxtest::ProgramResult r =
        kxtest::run_program(kStream,
                            {"--embedded-console", "--host", "127.0.12.97", "--constants", constants, "--size",
                             "640x360", "--fps", "30", "--bitrate", "2000", "--seconds", "1", "--no-generation",
                             "--no-input", "--quiet"},
                            {}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"connected\":true"), std::string::npos) << r.out;
}

// The summary replaces the file --json names in one piece, keeping its mode, and the engine's
// log in KX_SESSION_LOG is counted back for the FEC figure.
TEST(HostileCli, TheSummaryAndTheEngineLogAreWholeRegularFiles) {
    TempDir dir;
    const std::string constants = dir.write("c.json", velnor_constants_generate_json(3));
    // The old text is there to be replaced: if any of it survived, the comparison with the printed
    // output would fail.
    const std::string summary = dir.write("summary.json", "an older summary\n");
    // 0640 is neither the 0644 that a new file gets under the usual umask nor the 0600 of a
    // mkstemp temporary, so a replacement that did not carry the mode over would be noticed.
    ASSERT_EQ(chmod(summary.c_str(), 0640), 0);
    // Only the path is made here. The file does not exist yet, so the run has to create it, and
    // the count of folder entries at the end relies on that.
    const std::string log = dir.path() + "/engine.log";
    const kxtest::ProgramResult r =
        kxtest::run_program(kStream,
                            {"--embedded-console", "--host", "127.0.12.98", "--constants", constants, "--size",
                             "640x360", "--fps", "30", "--bitrate", "2000", "--seconds", "1", "--no-generation",
                             "--no-input", "--quiet", "--json", summary},
                            {"KX_SESSION_LOG=" + log}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(summary);
    // Braces are used because the same line with parentheses could be parsed as a function
    // declaration.
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, r.out) << "the file holds the summary printed, and nothing else";
    // Needed beside the next check, which would also pass if the field were absent altogether.
    EXPECT_NE(written.find("\"framesRecoveredByFec\":"), std::string::npos) << written;
    EXPECT_EQ(written.find("\"framesRecoveredByFec\":null"), std::string::npos) << "the log was counted";
    struct stat st {};
    ASSERT_EQ(stat(summary.c_str(), &st), 0);
    // The mask removes the file-type bits that st_mode also holds and leaves the permission,
    // set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    size_t entries = 0;
    // directory_iterator leaves out "." and "..", so a temporary file left beside the summary
    // would raise the count to 4.
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path())) entries++;
    EXPECT_EQ(entries, 3u) << "the constants, the summary and the log; no temporary left";
}

}  // namespace
