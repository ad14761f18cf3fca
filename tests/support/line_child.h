// A child process spoken to in lines: its stdin and stdout on pipes, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kxtest {

// A child with its stdin and stdout (and, if asked, stderr) on pipes, in its own process group;
// killed when dropped.
class LineChild {
public:
    explicit LineChild(const std::vector<std::string> &args, bool with_stderr = false) {
        signal(SIGPIPE, SIG_IGN);  // a child that ended must not end the test with our next write
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (with_stderr) posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~LineChild() { finish(5000); }
    LineChild(const LineChild &) = delete;
    LineChild &operator=(const LineChild &) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool write_line(const std::string &line) {
        const std::string l = line + "\n";
        return to_ >= 0 && write(to_, l.data(), l.size()) == ssize_t(l.size());
    }
    // The next line, or false at end of output or after timeout_ms.
    bool read_line(std::string *line, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || from_ < 0) return false;
            pollfd p{from_, POLLIN, 0};
            const int n = poll(&p, 1, int(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) continue;
            char b[4096];
            const ssize_t got = read(from_, b, sizeof b);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buf_.append(b, size_t(got));
        }
    }
    // Closes its input (and sends SIGTERM when asked), waits up to timeout_ms for it to end,
    // then kills its group; its output stays open, so a thread still in read_line() sees the
    // end of it. finish() then closes that too.
    void end(int timeout_ms, bool terminate = false) {
        if (to_ >= 0) close(to_);
        to_ = -1;
        if (pid_ > 0) {
            if (terminate) kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(-pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
    }
    // end(), and closes its output: no other thread may be in read_line() then.
    void finish(int timeout_ms, bool terminate = false) {
        end(timeout_ms, terminate);
        if (from_ >= 0) close(from_);
        from_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
};

}  // namespace kxtest
