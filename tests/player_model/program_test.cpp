// The windowless Lumra program as a person or a script runs it: private HOME and XDG folders,
// a private session bus with a real Secret Service, the control socket named by VANTO_SOCKET.
// It answers on its socket, keeps settings in its settings file, and each of SIGINT, SIGTERM
// and SIGHUP runs the quit sequence once: exit status 0 and no socket file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Lumra/Settings.h"
#include "secret_rig.h"
#include "session_harness.h"

extern char **environ;

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Kills a player the test did not see quit, so a failed check never leaves it running (and
// holding the test's output open).
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

TEST(LumraProgram, AnswersAndQuitsOnEachSignal) {
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    const std::string constants = kxtest::generated_constants();
    const std::string program = std::string(KX_BINARY_DIR) + "/bin/Lumra";
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string socket = (home.root() / "lumra.sock").string();
        setenv("VANTO_SOCKET", socket.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("KX_PROTOCOL_CONSTANTS", constants.c_str(), 1);
        const char *argv[] = {program.c_str(), nullptr};
        Child child;
        ASSERT_EQ(posix_spawn(&child.pid, program.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
        const pid_t pid = child.pid;
        for (int i = 0; i < 1000 && !exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(exists(socket)) << "no control socket";
        {
            kx::ControlClient client(socket);
            const auto status = client.send({{"cmd", "status"}});
            EXPECT_EQ(status["phase"], "needs_setup") << status.dump();
            EXPECT_EQ(client.send({{"cmd", "set"}, {"pacing", "responsive"}})["ok"], true);
        }
        const std::string settings = (home.root() / "config/Lumra/settings.json").string();
        EXPECT_EQ(lumra::Settings(settings).string("pacing"), "responsive");
        struct stat st {};
        ASSERT_EQ(stat(settings.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        kill(pid, sig);
        kill(pid, sig);  // a second signal during the quit sequence changes nothing
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid, &status, WNOHANG) == 0) FAIL() << "Lumra did not quit within 10 s";
        child.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_FALSE(exists(socket)) << "the socket file is left behind";
    }
    unsetenv("VANTO_SOCKET");
}

}  // namespace
