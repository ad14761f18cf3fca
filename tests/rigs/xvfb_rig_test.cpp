// The X session rig: Xvfb and openbox end with a test process that dies without running its
// destructors (a sanitizer's halt, a time-out's kill), and Qt gets a runtime folder of the
// test's own instead of the user's shared /tmp/runtime-USER.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QStandardPaths>
#include <array>
#include <filesystem>
#include <string>

#include "scoped_env.h"
#include "xvfb_session.h"

using kxtest::ScopedEnv;
using kxtest::XvfbSession;

namespace {

constexpr int kGoneWaitMs = 10000;

// True when the process (not a child of this one) ends within `ms`: its pidfd turns readable.
bool endsWithin(pid_t pid, int ms) {
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, ms) == 1;
    close(fd);
    return ended;
}

}  // namespace

TEST(XvfbRig, EndsWithATestProcessThatDies) {
    struct Case {
        const char *name;
        bool windowManager;
    };
    const Case cases[] = {
        {"Xvfb alone", false},
        {"Xvfb and openbox", true},
    };
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);  // so the session makes one
    for (const Case &c : cases) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t test = fork();
        ASSERT_GE(test, 0);
        if (test == 0) {
            // The dying test: starts the session, says what it started, and ends without a
            // destructor, as ThreadSanitizer's halt_on_error ends a test.
            XvfbSession session(c.windowManager);
            const std::array<pid_t, 2> pids = {session.ok() ? session.serverPid() : -1, session.windowManagerPid()};
            int display = -1;
            if (session.ok()) display = std::stoi(session.display().substr(1));
            std::array<char, 64> runtime{};
            session.runtimeDir().copy(runtime.data(), runtime.size() - 1);
            const bool sent = write(fds[1], pids.data(), sizeof pids) == ssize_t(sizeof pids) &&
                              write(fds[1], &display, sizeof display) == ssize_t(sizeof display) &&
                              write(fds[1], runtime.data(), runtime.size()) == ssize_t(runtime.size());
            _exit(sent ? 66 : 1);
        }
        close(fds[1]);
        std::array<pid_t, 2> pids = {-1, -1};
        int display = -1;
        std::array<char, 64> runtime{};
        const bool read_all = read(fds[0], pids.data(), sizeof pids) == ssize_t(sizeof pids) &&
                              read(fds[0], &display, sizeof display) == ssize_t(sizeof display) &&
                              read(fds[0], runtime.data(), runtime.size()) == ssize_t(runtime.size());
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(test, &status, 0), test);
        ASSERT_TRUE(read_all && WIFEXITED(status) && WEXITSTATUS(status) == 66) << c.name;
        ASSERT_GT(pids[0], 0) << c.name << ": no X server came up";
        if (c.windowManager) ASSERT_GT(pids[1], 0) << c.name;
        for (const pid_t pid : pids) {
            if (pid <= 0) continue;
            const bool gone = endsWithin(pid, kGoneWaitMs);
            EXPECT_TRUE(gone) << c.name << ": process " << pid << " outlived its test";
            if (!gone) {  // a failed case still ends it, by the signal that lets it clean up
                kill(pid, SIGTERM);
                if (!endsWithin(pid, kGoneWaitMs)) kill(pid, SIGKILL);
            }
        }
        // The test's runtime folder went with it, removed by the shell that waited for its end.
        const std::string runtimeDir(runtime.data());
        ASSERT_FALSE(runtimeDir.empty()) << c.name << ": the test had no runtime folder of its own";
        bool runtimeGone = false;
        for (int waited = 0; waited < kGoneWaitMs && !runtimeGone; waited += 5) {
            runtimeGone = !std::filesystem::exists(runtimeDir);
            if (!runtimeGone) usleep(5000);
        }
        EXPECT_TRUE(runtimeGone) << c.name << ": " << runtimeDir << " left";
        std::error_code ec;
        std::filesystem::remove_all(runtimeDir, ec);
        // Ended by a signal it handles, the server removed its lock file (and its socket).
        const std::string lock = "/tmp/.X" + std::to_string(display) + "-lock";
        EXPECT_FALSE(std::filesystem::exists(lock)) << c.name << ": " << lock << " left";
        EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display))) << c.name;
    }
}

TEST(XvfbRig, QtGetsARuntimeFolderOfTheTestsOwn) {
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    std::string folder;
    {
        XvfbSession session(false);
        ASSERT_TRUE(session.ok());
        const char *dir = getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(dir, nullptr);
        folder = dir;
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "Qt refuses a runtime folder others can enter";
        EXPECT_EQ(st.st_uid, geteuid());
        // A real Qt program on the display takes it, and so makes nothing in /tmp of its own.
        int argc = 1;
        char name[] = "rigs";
        char *argv[] = {name, nullptr};
        ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
        QGuiApplication app(argc, argv);
        EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString(), folder);
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder << " left";
    EXPECT_EQ(getenv("XDG_RUNTIME_DIR"), nullptr);
}

TEST(XvfbRig, ARuntimeFolderTheTestHasIsKept) {
    char pattern[] = "/tmp/kx-rig-run-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string mine = pattern;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", mine);
        XvfbSession session(false);
        ASSERT_TRUE(session.ok());
        EXPECT_STREQ(getenv("XDG_RUNTIME_DIR"), mine.c_str());
    }
    EXPECT_TRUE(std::filesystem::exists(mine));
    std::filesystem::remove_all(mine);
}
