// kxctl's figures. Prints one JSON line per part, each beside its goal:
//   status  "kxctl status" from process start to exit against a control server that answers at
//           once, over 200 runs, and the tool's peak resident memory (p95 <= 15 ms, <= 10 MB)
//   press   against the real Lumra streaming from the simulator (Xvfb, private folders): how long
//           the console holds cross for "kxctl press cross 500" (500 +- 20 ms), and how soon a
//           refused press (estop latched) is printed, from process start to exit (<= 50 ms)
//   quit    the same player quit (SIGINT) while each long command runs: from the signal to the
//           process's end (<= 1 s whatever runs), also during an internet connect whose account
//           service keeps silent (the token refresh, the console list), the player then in a
//           network namespace of its own. KX_BENCH_LUMRA names another Lumra program to measure
//           (an older build, for a before and after).
// With an argument, only that part runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KxCore/ControlServer.h"
#include "KxRemote/PSNTokens.h"
#include "netlab.h"
#include "player_rig.h"
#include "silent_host.h"
#include "stored_credentials.h"
#include "tool_run.h"

extern char **environ;

namespace {

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// kxctl's own peak resident memory: read from /proc as it exits, stopped there by ptrace. The
// rusage of a spawned child would also count the memory of this process, which the child
// shared before its exec.
double peakRssMB(const std::string &exe, const char *arg) {
    const pid_t pid = fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(exe.c_str(), exe.c_str(), arg, nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);  // stopped at the exec
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    double mb = -1;
    while (waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0) mb = std::stod(line.substr(6)) / 1024.0;
        }
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    return mb;
}

int statusPart(int runs) {
    char dir[] = "/tmp/kxctl-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string socketPath = std::string(dir) + "/control.sock";
    kx::ControlServer server(
        socketPath, [](const nlohmann::json &, int64_t) { return nlohmann::json{{"ok", true}, {"phase", "idle"}}; },
        [](int64_t) {});
    server.start();
    setenv("VANTO_SOCKET", socketPath.c_str(), 1);

    const std::string exe = std::string(KX_BINARY_DIR) + "/bin/kxctl";
    std::vector<double> ms;
    int failures = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (int i = 0; i < runs; ++i) {
        char *args[] = {const_cast<char *>(exe.c_str()), const_cast<char *>("status"), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t pid;
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ) != 0) return 1;
        int status = 0;
        waitpid(pid, &status, 0);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    posix_spawn_file_actions_destroy(&actions);
    const double peakMB = peakRssMB(exe, "status");
    server.stop();
    unsetenv("VANTO_SOCKET");
    rmdir(dir);
    std::printf("{\"bench\":\"kxctl_status\",\"runs\":%d,\"failures\":%d,\"ms_p50\":%.2f,\"ms_p95\":%.2f,"
                "\"ms_max\":%.2f,\"max_rss_mb\":%.2f,\"goal\":\"p95 <= 15 ms, max RSS <= 10 MB\"}\n",
                runs, failures, pct(ms, 0.5), pct(ms, 0.95), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()),
                peakMB);
    return failures == 0 ? 0 : 1;
}

int pressPart(int presses, int refusals) {
    kxtest::PlayerRig rig({.width = 1280, .height = 720, .fps = 60, .bitrateKbps = 8000, .windowManager = false});
    if (!rig.ok()) {
        std::fprintf(stderr, "%s\n", rig.error().c_str());
        return 1;
    }
    std::vector<double> held, toolSeconds, refusedMs;
    int failures = 0;
    for (int i = 0; i < presses; ++i) {
        const size_t before = rig.console().stream()->input_arrivals().size();
        const kxtest::ToolRun run = kxtest::runTool({"press", "cross", "500"}, rig.toolEnv());
        // The release reaches the console before the tool exits; a short settle covers a slow one.
        std::optional<double> h;
        for (int k = 0; k < 50 && !(h = kxtest::heldAtConsole(rig.console(), before, 1u)); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (run.status != 0 || !h) {
            ++failures;
            continue;
        }
        held.push_back(*h);
        toolSeconds.push_back(run.seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (kxtest::runTool({"estop"}, rig.toolEnv()).status != 0) ++failures;
    for (int i = 0; i < refusals; ++i) {
        const kxtest::ToolRun run = kxtest::runTool({"press", "cross", "500"}, rig.toolEnv());
        if (run.status != 1) ++failures;
        refusedMs.push_back(run.seconds * 1000);
    }
    kxtest::runTool({"resume"}, rig.toolEnv());
    double worst = 0;
    for (double h : held) worst = std::max(worst, std::abs(h - 500));
    std::printf("{\"bench\":\"kxctl_press\",\"presses\":%d,\"failures\":%d,\"held_ms_min\":%.1f,\"held_ms_p50\":%.1f,"
                "\"held_ms_max\":%.1f,\"held_worst_error_ms\":%.1f,\"tool_s_p50\":%.3f,\"refused_ms_p50\":%.1f,"
                "\"refused_ms_p95\":%.1f,\"refused_ms_max\":%.1f,"
                "\"goal\":\"cross held 500 +- 20 ms; a refusal printed within 50 ms\"}\n",
                presses, failures, pct(held, 0), pct(held, 0.5), pct(held, 1), worst, pct(toolSeconds, 0.5),
                pct(refusedMs, 0.5), pct(refusedMs, 0.95), pct(refusedMs, 1));
    return failures == 0 ? 0 : 1;
}

// One command kept running on a connection of its own while the player quits.
struct Running {
    std::thread thread;
    std::atomic<bool> answered{false};  // a first reply arrived
    std::atomic<bool> done{false};
    void repeat(const std::string &socket, const nlohmann::json &request, bool again) {
        thread = std::thread([this, socket, request, again] {
            try {
                kx::ControlClient client(socket);
                do {
                    client.send(request);
                    answered = true;
                } while (again);
            } catch (const std::exception &) {
                // the player went away
            }
            done = true;
        });
    }
    ~Running() {
        if (thread.joinable()) thread.join();
    }
};

bool waitUntil(const std::function<bool()> &ready, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The real Lumra in a network namespace of its own with lo only (its search by broadcast reaches
// nothing there), paired with a console that is nowhere and signed in, one host of the account
// service named as a silent host in that namespace: its --connect goes to the internet route and
// waits there for an answer that never comes. X display, session bus and folders as the other rows.
class InternetRig {
public:
    InternetRig(const std::string &program, const char *silentConstant, bool expiredTokens)
        : secrets_(home_), x_(false) {
        if (!secrets_.ok() || !x_.ok()) {
            error_ = "no private Secret Service or X display";
            return;
        }
        if (!kxtest::lab_is_root() || !kxtest::make_test_pki(dir_.path(), {})) {
            error_ = "a network namespace needs root (and openssl for its trust)";
            return;
        }
        ns_ = std::make_unique<kxtest::TrustNamespace>(dir_.path() + "/ca.crt", std::vector<std::string>{});
        if (!ns_->ok()) {
            error_ = "the namespace could not be made";
            return;
        }
        silent_ = std::make_unique<kxtest::SilentHost>(ns_->name());
        if (!silent_->ok()) {
            error_ = "no silent host in the namespace";
            return;
        }
        auto constants = nlohmann::json::parse(std::ifstream(kxtest::generated_constants()));
        constants[silentConstant] = silent_->host();
        const std::string constantsPath = (home_.root() / "constants.json").string();
        std::ofstream(constantsPath) << constants.dump();
        const kx::PSNTokens tokens{"benchAccess", "benchRefresh", kx::Instant::now() + (expiredTokens ? -5 : 3600)};
        kxtest::writeCredentialsFile(home_, kxtest::unreachableCredentials("Den PS5", tokens, "ZGVtby1hY2M="));
        const std::string lumra = program.empty() ? std::string(KX_BINARY_DIR) + "/bin/Lumra" : program;
        if (!lumra_.start({.program = lumra,
                           .args = {"--connect"},
                           .socket = (home_.root() / "control.sock").string(),
                           .constants = constantsPath,
                           .log = (home_.root() / "lumra.log").string(),
                           .window = true,
                           .netns = ns_->name()}))
            error_ = "could not start " + lumra;
    }
    InternetRig(const InternetRig &) = delete;
    InternetRig &operator=(const InternetRig &) = delete;

    bool ok() const { return lumra_.pid() > 0 && error_.empty(); }
    const std::string &error() const { return error_; }
    // The request reached the silent host: the connect waits for the account service.
    bool waiting() { return lumra_.running() && silent_->waitRequest(60000); }
    // SIGINT; true when the player ended with status 0 within the limit.
    bool quit(std::chrono::seconds limit) { return lumra_.quit(SIGINT, limit); }

private:
    kxtest::TempHome home_;
    kxtest::SecretRig secrets_;
    kxtest::XvfbSession x_;
    kxtest::TempDir dir_;
    std::unique_ptr<kxtest::TrustNamespace> ns_;
    std::unique_ptr<kxtest::SilentHost> silent_;
    kxtest::LumraProcess lumra_;
    std::string error_;
};

int quitPart() {
    const char *other = std::getenv("KX_BENCH_LUMRA");
    const std::string program = other ? other : "";
    struct Case {
        const char *name;
        kxtest::PlayerRigOptions options;
        // Starts the command and returns once it is under way; false when it never got there.
        std::function<bool(kxtest::PlayerRig &, Running &)> start;
    };
    const kxtest::PlayerRigOptions streaming{.windowManager = false, .program = program};
    kxtest::PlayerRigOptions still = streaming;
    still.stillPicture = true;
    kxtest::PlayerRigOptions connecting = streaming;
    connecting.silent = kxsim::Stage::Session;
    const std::vector<Case> cases = {
        {"idle", streaming, [](kxtest::PlayerRig &, Running &) { return true; }},
        {"discover, timeout_ms 600000", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             kxtest::SilentConsole silent(kxtest::process_loopback(1));
             run.repeat(rig.socket(), {{"cmd", "discover"}, {"host", silent.address()}, {"timeout_ms", 600000}}, false);
             return silent.searched(10000);
         }},
        {"press cross 10000 ms", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             // The input plays on after the reply while the connection stays open.
             run.repeat(rig.socket(), {{"cmd", "press"}, {"buttons", {"cross"}}, {"ms", 10000}}, false);
             return waitUntil([&] { return run.answered.load(); }, std::chrono::seconds(10));
         }},
        {"sequence of 30000 ms", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             nlohmann::json steps = nlohmann::json::array();
             for (int i = 0; i < 30; ++i)
                 steps.push_back({{"at_ms", i * 1000}, {"ms", 1000}, {"stick", "left"}, {"x", i % 2 ? 1 : -1}, {"y", 0}});
             run.repeat(rig.socket(), {{"cmd", "sequence"}, {"steps", steps}}, false);
             return waitUntil([&] { return run.answered.load(); }, std::chrono::seconds(10));
         }},
        {"trace 600, repeated", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             run.repeat(rig.socket(), {{"cmd", "trace"}, {"count", 600}}, true);
             return waitUntil([&] { return run.answered.load(); }, std::chrono::seconds(10));
         }},
        {"capture source, repeated", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             const std::string path = (rig.home().root() / "shot.png").string();
             run.repeat(rig.socket(), {{"cmd", "capture"}, {"which", "source"}, {"path", path}}, true);
             return waitUntil([&] { return run.answered.load(); }, std::chrono::seconds(10));
         }},
        {"capture generated, repeated", streaming,
         [](kxtest::PlayerRig &rig, Running &run) {
             const std::string path = (rig.home().root() / "generated.png").string();
             run.repeat(rig.socket(), {{"cmd", "capture"}, {"which", "generated"}, {"path", path}}, true);
             return waitUntil([&] { return run.answered.load(); }, std::chrono::seconds(10));
         }},
        {"latency, picture unchanged (1.5 s wait)", still,
         [](kxtest::PlayerRig &rig, Running &run) {
             // A stick at rest changes nothing in the picture: the probe waits its whole time. A
             // refusal comes at once, so no reply a while after the request means the wait is on.
             std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the picture still for 0.5 s
             run.repeat(rig.socket(), {{"cmd", "latency"}, {"x", 0}, {"y", 0}, {"ms", 1000}}, false);
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             return !run.done.load();
         }},
        {"connect in progress (console silent after the session request)", connecting,
         [](kxtest::PlayerRig &rig, Running &) {
             // Past the search: the session is being set up with a console that stopped answering.
             return waitUntil(
                 [&] {
                     try {
                         return rig.ask({{"cmd", "status"}}).value("detail", "").rfind("Connecting to", 0) == 0;
                     } catch (const std::exception &) {
                         return false;
                     }
                 },
                 std::chrono::seconds(10));
         }},
    };
    int failures = 0;
    std::vector<double> all;
    const auto report = [&](const char *name, bool underway, double ms, bool clean) {
        if (!underway || !clean || ms > 1000) ++failures;
        all.push_back(ms);
        std::printf("{\"bench\":\"kxctl_quit\",\"while\":\"%s\",\"under_way\":%s,\"quit_ms\":%.0f,\"clean_exit\":%s,"
                    "\"goal\":\"quit within 1000 ms\"}\n",
                    name, underway ? "true" : "false", ms, clean ? "true" : "false");
        std::fflush(stdout);
    };
    for (const Case &c : cases) {
        kxtest::PlayerRig rig(c.options);
        if (!rig.ok()) {
            std::fprintf(stderr, "%s: %s\n", c.name, rig.error().c_str());
            ++failures;
            continue;
        }
        Running run;
        const bool underway = c.start(rig, run);
        const auto signalled = std::chrono::steady_clock::now();
        const bool clean = rig.quit(std::chrono::seconds(20));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
        report(c.name, underway, ms, clean);
    }
    // An internet connect waiting for the account service; the limit lets a request's own time-out
    // (60 s for the refresh, 5 s for the list) show in the figure.
    struct Silent {
        const char *name;
        const char *host;  // the constant that names the silent host
        bool expired;      // the tokens need a refresh
    };
    const Silent silentCases[] = {
        {"internet connect, the token refresh unanswered", "psn_auth_host", true},
        {"internet connect, the console list unanswered", "psn_api_host", false},
    };
    for (const Silent &c : silentCases) {
        InternetRig rig(program, c.host, c.expired);
        if (!rig.ok()) {
            std::fprintf(stderr, "%s: %s\n", c.name, rig.error().c_str());
            ++failures;
            continue;
        }
        const bool underway = rig.waiting();
        const auto signalled = std::chrono::steady_clock::now();
        const bool clean = rig.quit(std::chrono::seconds(90));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
        report(c.name, underway, ms, clean);
    }
    std::printf("{\"bench\":\"kxctl_quit\",\"cases\":%zu,\"failures\":%d,\"quit_ms_max\":%.0f,"
                "\"goal\":\"every quit within 1000 ms\"}\n",
                cases.size() + std::size(silentCases), failures, pct(all, 1));
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    int rc = 0;
    if (only.empty() || only == "status") rc |= statusPart(200);
    if (only.empty() || only == "press") rc |= pressPart(20, 30);
    if (only.empty() || only == "quit") rc |= quitPart();
    return rc;
}
