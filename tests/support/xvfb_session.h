// A private X display for window tests: Xvfb on a free display number, optionally with the
// openbox window manager, and DISPLAY pointing at it for this process and its children.
// Everything started here is ended by its process id when the session goes, and by the kernel
// when the test process dies first (a sanitizer's halt, a time-out's kill): each child asks for
// SIGTERM at its parent's death (Xvfb then still removes its lock file and socket). The death
// signal follows the thread that started the child, so a session lives on the thread that made it.
// Qt's programs want a runtime folder (XDG_RUNTIME_DIR) and make /tmp/runtime-USER, shared by
// every program of the user, where none is set: the session gives the test one of its own
// (runtime_dir.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "runtime_dir.h"

namespace kxtest {

class XvfbSession {
public:
    static constexpr auto startTimeout = std::chrono::seconds(10);

    // `moreScreens`: further X screens (":N.1" on), each a display of its own to clients.
    explicit XvfbSession(bool windowManager = true, const std::string &screen = "1280x800x24",
                         const std::vector<std::string> &moreScreens = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        // The write end must survive exec in Xvfb only.
        fcntl(fds[1], F_SETFD, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen};
        for (size_t i = 0; i < moreScreens.size(); i++)
            args.insert(args.end(), {"-screen", std::to_string(i + 1), moreScreens[i]});
        args.insert(args.end(), {"-nolisten", "tcp", "-noreset"});
        xvfb_ = spawn(args);
        close(fds[1]);
        std::string number;
        const auto until = std::chrono::steady_clock::now() + startTimeout;
        while (xvfb_ > 0 && std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        if (windowManager) {
            wm_ = spawn({"openbox", "--sm-disable"});
            if (!waitForWindowManager()) return;
        }
        ok_ = true;
    }

    ~XvfbSession() {
        for (pid_t pid : {wm_, xvfb_}) {
            if (pid <= 0) continue;
            kill(pid, SIGTERM);
            int status;
            waitpid(pid, &status, 0);
        }
    }

    XvfbSession(const XvfbSession &) = delete;
    XvfbSession &operator=(const XvfbSession &) = delete;

    bool ok() const { return ok_; }
    const std::string &display() const { return display_; }
    pid_t serverPid() const { return xvfb_; }
    pid_t windowManagerPid() const { return wm_; }
    // The runtime folder made for this session, or empty when the test had one.
    const std::string &runtimeDir() const { return runtimeDir_.path(); }

    // Starts a program on this display; the caller ends it with stop(). It is killed when the
    // calling thread ends first.
    static pid_t spawn(const std::vector<std::string> &argv) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec: the test has threads.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
            execvp(args[0], args.data());
            _exit(127);
        }
        return pid;
    }
    static void stop(pid_t pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
    // Runs a program to its end; true when it exits with 0.
    static bool run(const std::vector<std::string> &argv) {
        const pid_t pid = spawn(argv);
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // The window manager announces itself on the root window.
    bool waitForWindowManager() {
        xcb_connection_t *c = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return false;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
        bool found = false;
        const auto until = std::chrono::steady_clock::now() + startTimeout;
        while (atom && !found && std::chrono::steady_clock::now() < until) {
            xcb_get_property_reply_t *p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            found = p && xcb_get_property_value_length(p) == 4;
            std::free(p);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::free(atom);
        xcb_disconnect(c);
        return found;
    }

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    OwnRuntimeDir runtimeDir_;
    std::string display_;
    bool ok_ = false;
};

}  // namespace kxtest
