// kxctl's own cost: "kxctl status" from process start to exit against a control server that
// answers at once, and the tool's peak resident memory. Prints one JSON line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KxCore/ControlServer.h"

extern char **environ;

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 10000) : 200;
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
    long maxRssKb = 0;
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
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        maxRssKb = std::max(maxRssKb, usage.ru_maxrss);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    server.stop();
    rmdir(dir);
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
    std::printf("{\"bench\":\"kxctl_status\",\"runs\":%d,\"failures\":%d,\"ms_p50\":%.2f,\"ms_p95\":%.2f,"
                "\"ms_max\":%.2f,\"max_rss_mb\":%.2f,\"goal\":\"p95 <= 15 ms, max RSS <= 10 MB\"}\n",
                runs, failures, pct(0.5), pct(0.95), ms.back(), double(maxRssKb) / 1024.0);
    return failures == 0 ? 0 : 1;
}
