// The Lumra program started with VANTO_SOCKET at a path it cannot take: a regular file, a link,
// a FIFO, a folder, a program listening there, a path too long for a socket or none at all. It
// starts without a control channel and its standard error says why, naming the path; it quits on
// SIGTERM with status 0 and leaves what was at the path as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secret_rig.h"
#include "temp_home.h"
#include "velnor/constants.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// Only a player that never says anything (or never quits) waits this long.
constexpr auto kPatience = std::chrono::seconds(30);

std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// What is at a path: its type, its inode and its bytes or link text.
std::string fingerprint(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "nothing";
    std::string print = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) print += " -> " + std::filesystem::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) print += " " + contentOf(path);
    return print;
}

// The player as a child, its standard error in a file; killed if the test ends before it did.
struct Player {
    pid_t pid = -1;
    std::string log;
    ~Player() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool start(const std::string &socket, const std::string &logPath) {
        log = logPath;
        const std::string program = std::string(KX_BINARY_DIR) + "/bin/Lumra";
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "VANTO_SOCKET=", 13) != 0) env.emplace_back(*e);
        env.push_back("VANTO_SOCKET=" + socket);
        env.push_back("QT_QPA_PLATFORM=offscreen");
        env.push_back("SDL_AUDIODRIVER=dummy");
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const char *argv[] = {program.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char **>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid = -1;
        return rc == 0;
    }
    // The player's line about its control socket, once it said it; "" if it never did.
    std::string socketLine() {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            const std::string said = contentOf(log);
            const size_t at = said.find("Lumra: control socket");
            if (at != std::string::npos && said.find('\n', at) != std::string::npos)
                return said.substr(at, said.find('\n', at) - at);
            if (waitpid(pid, nullptr, WNOHANG) != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }
    // Sends SIGTERM and waits for the end; the exit status, -1 when it had to be killed.
    int terminate() {
        kill(pid, SIGTERM);
        const auto deadline = Clock::now() + kPatience;
        int status = 0;
        while (Clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
};

// A listener the test owns, which never accepts.
int listenAt(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool answers(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(LumraSocketPath, ThePlayerSaysWhyItHasNoControlSocket) {
    kxtest::TempHome home;
    kxtest::SecretRig secrets(home);
    ASSERT_TRUE(secrets.ok()) << "the private Secret Service did not start";
    const std::string constants = (home.root() / "constants.json").string();
    ASSERT_EQ(velnor_constants_write_generated(constants, 7), VELNOR_ERR_SUCCESS);
    setenv("KX_PROTOCOL_CONSTANTS", constants.c_str(), 1);
    const std::string dir = (home.root() / "sockets").string();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/target") << "the link's target";
    int listener = -1;

    struct Case {
        const char *name;
        std::function<std::string()> make;  // what is in the way; the socket path
        const char *reason;
    };
    const Case cases[] = {
        {"regular file", [&] { std::ofstream(dir + "/plain") << "the user's bytes"; return dir + "/plain"; },
         "there is a regular file at "},
        {"link", [&] { std::filesystem::create_symlink(dir + "/target", dir + "/link"); return dir + "/link"; },
         "there is a symbolic link at "},
        {"FIFO", [&] { mkfifo((dir + "/fifo").c_str(), 0600); return dir + "/fifo"; }, "there is a FIFO at "},
        {"folder", [&] { std::filesystem::create_directory(dir + "/folder"); return dir + "/folder"; },
         "there is a directory at "},
        {"live listener", [&] { listener = listenAt(dir + "/live"); return dir + "/live"; },
         "another program is listening at "},
        {"too long", [&] { return dir + "/" + std::string(200, 'l'); }, "bytes long, over the 103"},
        {"100,000 characters", [&] { return dir + "/" + std::string(100000, 'l'); }, "bytes long, over the 103"},
        {"empty", [] { return std::string(); }, "the control socket path is empty"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make();
        const std::string before = fingerprint(path);
        Player player;
        const auto started = Clock::now();
        ASSERT_TRUE(player.start(path, (home.root() / "lumra.log").string()));
        const std::string line = player.socketLine();
        const double saidMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        EXPECT_NE(line.find("Lumra: control socket unavailable: "), std::string::npos) << contentOf(player.log);
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_NE(line.find("(set by VANTO_SOCKET)"), std::string::npos) << line;
        if (!path.empty()) EXPECT_NE(line.find(path.substr(0, 120)), std::string::npos) << "names the path: " << line;
        EXPECT_LT(line.size(), 1024u) << "a long path is cut in the message";
        const auto terminated = Clock::now();
        EXPECT_EQ(player.terminate(), 0) << contentOf(player.log);
        const double quitMs = std::chrono::duration<double, std::milli>(Clock::now() - terminated).count();
        EXPECT_EQ(fingerprint(path), before) << "what was at the path is left as it was";
        if (listener >= 0) {
            EXPECT_TRUE(answers(path)) << "the other program's socket still answers";
            close(listener);
            listener = -1;
        }
        printf("  %-20s said in %6.0f ms, quit in %5.0f ms: %.160s\n", c.name, saidMs, quitMs, line.c_str());
    }
    unsetenv("KX_PROTOCOL_CONSTANTS");
}

}  // namespace
