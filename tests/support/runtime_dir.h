// A runtime folder (XDG_RUNTIME_DIR) of the test's own while it has none: Qt's programs want
// one and, without it, make /tmp/runtime-USER, which every program of the user shares and
// nobody removes. Made 0700 (as Qt checks) and removed, with the variable, when it goes.
//
// A test process that dies runs no destructor (a sanitizer's halt, a time-out's kill), so the
// removal is a small shell's, which waits for the end of a pipe that only this process holds:
// it sees that end when the folder goes or the process dies, whichever comes first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace kxtest {

class OwnRuntimeDir {
public:
    static constexpr auto kRemoveWait = std::chrono::seconds(10);

    OwnRuntimeDir() {
        if (getenv("XDG_RUNTIME_DIR")) return;  // a TempHome's, or the caller's
        char pattern[] = "/tmp/kx-run-XXXXXX";  // mkdtemp makes it 0700
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        setenv("XDG_RUNTIME_DIR", pattern, 1);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        remover_ = fork();
        if (remover_ == 0) {
            // Only async-signal-safe calls between fork and exec: the test may have threads. The
            // shell keeps no other descriptor of the test's open.
            if (dup2(fds[0], 0) != 0 || close_range(3, ~0U, 0) != 0) _exit(127);
            execl("/bin/sh", "sh", "-c", "read _; rm -rf -- \"$0\"", pattern, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        if (remover_ < 0) close(fds[1]);
        else keep_ = fds[1];
    }
    ~OwnRuntimeDir() {
        if (dir_.empty()) return;
        const char *now = getenv("XDG_RUNTIME_DIR");
        if (now && dir_ == now) unsetenv("XDG_RUNTIME_DIR");
        if (keep_ >= 0) close(keep_);  // the shell removes the folder and ends
        if (remover_ > 0) {
            const auto until = std::chrono::steady_clock::now() + kRemoveWait;
            int status = 0;
            while (waitpid(remover_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= until) {
                    kill(remover_, SIGKILL);
                    waitpid(remover_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);  // when the shell could not
    }
    OwnRuntimeDir(const OwnRuntimeDir &) = delete;
    OwnRuntimeDir &operator=(const OwnRuntimeDir &) = delete;

    // The folder made here, or empty when the test had one already.
    const std::string &path() const { return dir_; }

private:
    std::string dir_;
    pid_t remover_ = -1;
    int keep_ = -1;  // the pipe's write end; its close wakes the shell
};

}  // namespace kxtest
