// Runs the kxctl program as a user does: arguments, a minimal environment, standard input,
// and what it prints on each stream, its exit status and how long it took. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace kxtest {

struct ToolRun {
    int status = -1;
    std::string out, err;
    double seconds = 0;
};

// bin/kxctl with `args`; `env` entries are added to an environment that holds only PATH. It runs
// in `cwd` when one is given.
inline ToolRun runTool(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::string &input = "", const std::string &cwd = "") {
    using Clock = std::chrono::steady_clock;
    ToolRun run;
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return run;
    const std::string exe = std::string(KX_BINARY_DIR) + "/bin/kxctl";
    std::vector<char *> argv{const_cast<char *>(exe.c_str())};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText = env;
    if (const char *path = std::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
    std::vector<char *> envp;
    for (auto &e : envText) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // Spawned without copying this process's memory, so a large caller does not slow the start.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        return run;
    }
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
    close(inPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && Clock::now() - start < std::chrono::seconds(20)) {
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wstatus = 0;
    if (open > 0) kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

}  // namespace kxtest
