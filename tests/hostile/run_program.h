// Runs a program with arguments and an environment, with a hard deadline: its exit status,
// standard error and the time it took. A program still running at the deadline is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace kxtest {

// Both ways of running a program fork, put the write ends of two pipes on the child's standard
// output and error, and exec it, while the parent polls the read ends so that a talkative program
// cannot stall on a full pipe. run_program blocks until the end and hands back a ProgramResult.
// Child returns at once and has no reader thread: its output moves only while the test is inside
// pump, wait_for_err or wait_exit, and wait_exit or the destructor reaps the process.
struct ProgramResult {
    int status = -1;  // exit status, or -1 when it was killed or did not exit
    bool timed_out = false;
    std::string err, out;
    double ms = 0;
    // Counts newlines, so an unterminated last line is left out: "a\nb" gives 1.
    int err_lines() const {
        int n = 0;
        for (char c : err) n += c == '\n';
        return n;
    }
};

inline ProgramResult run_program(const std::string &path, const std::vector<std::string> &args,
                                 const std::vector<std::string> &env = {}, int deadline_ms = 10000) {
    ProgramResult r;
    int out_pipe[2], err_pipe[2];
    // The close-on-exec flag drops the original pipe ends at exec, while the dup2 copies on 1 and
    // 2 do not carry it and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // putenv keeps the pointer instead of copying, which holds here because env outlives the
        // exec. Entries are NAME=value and add to the inherited environment.
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv failed; _exit skips the exit handlers and stdio buffers
        // inherited from the test process.
        _exit(127);
    }
    // While the parent held a write end, the reads below would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        // One budget covers the whole run: with a 10000 ms deadline and 2500 ms gone, poll may
        // wait 7500 ms.
        const int left = deadline_ms - int(std::chrono::duration<double, std::milli>(
                                               std::chrono::steady_clock::now() - begun)
                                               .count());
        if (left <= 0) {
            r.timed_out = true;
            break;
        }
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // A hangup without data must be read too, since the resulting 0 is what closes the
            // pipe and lowers open_fds.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
    }
    // Must come before the blocking waitpid, which would otherwise last as long as the program
    // does.
    if (r.timed_out) kill(pid, SIGKILL);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

// A program running beside the test: its output is collected as it comes, it can be
// signalled, and its end is awaited with a deadline (then it is killed).
class Child {
public:
    Child(const std::string &path, const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        int out_pipe[2], err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        fds_[0] = out_pipe[0];
        fds_[1] = err_pipe[0];
    }
    ~Child() {
        // After wait_exit has reaped the process its number may be reused, so it is not signalled
        // again.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    pid_t pid() const { return pid_; }
    void signal(int sig) {
        if (pid_ > 0 && !exited_) kill(pid_, sig);
    }
    // Reads what is there for up to wait_ms; false once both pipes closed.
    bool pump(int wait_ms) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        // A timeout also returns true: the result says that the pipes may still deliver, not that
        // something arrived.
        if (poll(p, 2, wait_ms) <= 0) return true;
        for (int i = 0; i < 2; i++) {
            if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[8192];
            const ssize_t n = read(fds_[i], buf, sizeof(buf));
            if (n <= 0) {
                close(fds_[i]);
                fds_[i] = -1;
            } else {
                (i == 0 ? out : err).append(buf, size_t(n));
            }
        }
        return true;
    }
    // Waits until standard error holds `needle`.
    bool wait_for_err(const std::string &needle, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Searches everything collected so far, so text that came earlier or was split between two
        // reads is found.
        while (err.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline || !pump(50)) return err.find(needle) != std::string::npos;
        }
        return true;
    }
    // The exit status, or -1 when it had to be killed at the deadline (or died of a signal).
    int wait_exit(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline && pump(50)) {
        }
        int status = 0;
        // Pipes can close before the process ends, so a result of 0 (still running) leads to
        // checks every 10 ms until the deadline.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            while (std::chrono::steady_clock::now() < deadline && waitpid(pid_, &status, WNOHANG) == 0)
                usleep(10000);
            // If the loop above already reaped the process, this call returns -1, not 0, and the
            // stored status is used.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                exited_ = true;
                return -1;
            }
        }
        exited_ = true;
        // Collects output still sitting in the pipes after the exit.
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string out, err;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    // Read ends, standard output first; -1 marks one that is closed or was never opened, and poll
    // ignores it.
    int fds_[2] = {-1, -1};
};

}  // namespace kxtest
