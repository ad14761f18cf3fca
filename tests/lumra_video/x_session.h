// A private X server for window tests: Xvfb on a free display number (found by Xvfb itself
// through -displayfd), Mesa's llvmpipe for OpenGL, and a QApplication on it. Also reads the
// pixels of a window back with XGetImage.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/runtime_dir.h"

namespace kx::test {

class XvfbServer {
public:
    // Starts Xvfb with one screen of `size` ("WxH") and 24-bit depth; sets DISPLAY.
    explicit XvfbServer(const std::string &size) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Made before the fork: the child of a process with threads only makes safe calls.
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = size + "x24";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            // The server goes with the test, also when the test crashes (SIGTERM: it still removes
            // its lock file and socket), and keeps none of its output pipes open.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0) break;
            got += size_t(n);
            if (memchr(buf, '\n', got)) break;
        }
        close(fds[0]);
        if (got == 0) return;
        display_ = ":" + std::string(buf, strcspn(buf, "\n"));
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return !display_.empty(); }

private:
    kxtest::OwnRuntimeDir runtimeDir_;  // for Qt, which would make /tmp/runtime-USER
    pid_t pid_ = -1;
    std::string display_;
};

// Starts a private X server of the size in KX_TEST_SCREEN (default 1920x1080) with Mesa's
// software OpenGL, for the QApplication made next.
inline std::unique_ptr<XvfbServer> startXSession() {
    const char *size = getenv("KX_TEST_SCREEN");
    auto server = std::make_unique<XvfbServer>(size ? size : "1920x1080");
    if (!server->ok()) return nullptr;
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return server;
}

// Processes events until `done` or `seconds` pass.
inline bool waitFor(const std::function<bool()> &done, double seconds = 10) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

// A window's pixels as 8-bit R, G, B triples, read by an X connection of its own (x_reader.cpp,
// which keeps Xlib's macros away from Qt's headers).
class XReader {
public:
    XReader();
    ~XReader();
    XReader(const XReader &) = delete;
    XReader &operator=(const XReader &) = delete;
    bool ok() const { return display_ != nullptr; }
    // False when the rectangle cannot be read.
    bool read(unsigned long window, int x, int y, int w, int h, std::vector<uint8_t> &rgb);

private:
    void *display_;
};

}  // namespace kx::test
