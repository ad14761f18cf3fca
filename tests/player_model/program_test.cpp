// The windowless Lumra program as a person or a script runs it: private HOME and XDG folders,
// a private session bus with a real Secret Service, the control socket named by VANTO_SOCKET.
// It answers on its socket, keeps settings in its settings file, and each of SIGINT, SIGTERM
// and SIGHUP runs the quit sequence once: exit status 0 and no socket file left.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "KxCore/ControlServer.h"
#include "Lumra/Settings.h"
#include "loopback.h"
#include "secret_rig.h"
#include "velnor/discovery.h"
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

// Starts the program with the test's folders (its standard error into `log`) and waits for its
// socket; -1 when it never came.
pid_t startProgram(const std::string &socket, const std::string &log, Child &child) {
    const std::string program = std::string(KX_BINARY_DIR) + "/bin/Lumra";
    setenv("VANTO_SOCKET", socket.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("KX_PROTOCOL_CONSTANTS", kxtest::generated_constants().c_str(), 1);
    const char *argv[] = {program.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    for (int i = 0; i < 2000 && !exists(socket); ++i) {
        if (waitpid(child.pid, nullptr, WNOHANG) != 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exists(socket) ? child.pid : -1;
}

// Waits for the program to end after a quit signal; true with status 0. The limit only catches
// a program that never quits.
bool quitsCleanly(Child &child, int *status) {
    for (int i = 0; i < 2000 && waitpid(child.pid, status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (kill(child.pid, 0) == 0 && waitpid(child.pid, status, WNOHANG) == 0) return false;
    child.pid = -1;
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A quit never waits for a command in progress: a search with a ten-minute time is cut short.
// The search is seen under way by its first request arriving at a loopback address this test
// listens on, where no console answers.
TEST(LumraProgram, QuitCutsShortARunningSearch) {
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    const std::string address = kxtest::process_loopback(1);
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(VELNOR_DISCOVERY_PORT_PS5);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
    const timeval patience{20, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    const std::string socket = (home.root() / "lumra.sock").string();
    Child child;
    ASSERT_GT(startProgram(socket, (home.root() / "lumra.log").string(), child), 0) << "no control socket";
    nlohmann::json reply;
    std::string closed;
    std::thread searcher([&] {
        try {
            kx::ControlClient client(socket);
            reply = client.send({{"cmd", "discover"}, {"host", address}, {"timeout_ms", 600000}});
        } catch (const std::exception &e) {
            closed = e.what();
        }
    });
    char packet[512];
    const ssize_t got = recv(listener, packet, sizeof packet, 0);
    close(listener);
    EXPECT_GT(got, 0) << "the search never reached " << address;
    kill(child.pid, SIGTERM);
    int status = 0;
    const bool quit = quitsCleanly(child, &status);
    searcher.join();
    ASSERT_TRUE(quit) << "Lumra did not quit while a search ran (status " << status << ")";
    EXPECT_FALSE(exists(socket)) << "the socket file is left behind";
    // The client hears that the player is going, or finds the connection closed.
    if (closed.empty()) EXPECT_EQ(reply.value("error", ""), "shutting down") << reply.dump();
    unsetenv("VANTO_SOCKET");
}

// A settings file that is a link to /dev/zero or a FIFO nobody writes: the player starts on
// its defaults, answers on its socket, sets the file aside with a line that says why, and quits.
TEST(LumraProgram, StartsDespiteASettingsFileThatIsNoRegularFile) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const Case cases[] = {
        {"link to /dev/zero", [](const std::string &p) { std::filesystem::create_symlink("/dev/zero", p); }},
        {"FIFO nobody writes", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::TempHome home;
        kxtest::SecretRig secrets(home);
        ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
        const std::string settings = (home.root() / "config/Lumra/settings.json").string();
        std::filesystem::create_directories(home.root() / "config/Lumra");
        c.make(settings);
        const std::string socket = (home.root() / "lumra.sock").string();
        Child child;
        const std::string log = (home.root() / "lumra.log").string();
        ASSERT_GT(startProgram(socket, log, child), 0) << "no control socket: the launch is stuck on the settings file";
        {
            kx::ControlClient client(socket);
            EXPECT_EQ(client.send({{"cmd", "status"}})["phase"], "needs_setup");
            EXPECT_EQ(client.send({{"cmd", "set"}, {"pacing", "responsive"}})["ok"], true);
        }
        EXPECT_EQ(lumra::Settings(settings).string("pacing"), "responsive") << "a fresh file was written";
        kill(child.pid, SIGTERM);
        int status = 0;
        EXPECT_TRUE(quitsCleanly(child, &status)) << "status " << status;
        std::ifstream in(log);
        const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_NE(said.find("The settings file could not be read: it is not a regular file"), std::string::npos)
            << said;
        unsetenv("VANTO_SOCKET");
    }
}

}  // namespace
