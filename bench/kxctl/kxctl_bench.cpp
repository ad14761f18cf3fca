// kxctl's figures. Prints one JSON line per part, each beside its goal:
//   status  "kxctl status" from process start to exit against a control server that answers at
//           once, over 200 runs, and the tool's peak resident memory (p95 <= 15 ms, <= 10 MB)
//   press   against the real Lumra streaming from the simulator (Xvfb, private folders): how long
//           the console holds cross for "kxctl press cross 500" (500 +- 20 ms), and how soon a
//           refused press (estop latched) is printed, from process start to exit (<= 50 ms)
// With an argument, only that part runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KxCore/ControlServer.h"
#include "player_rig.h"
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

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    int rc = 0;
    if (only.empty() || only == "status") rc |= statusPart(200);
    if (only.empty() || only == "press") rc |= pressPart(20, 30);
    return rc;
}
