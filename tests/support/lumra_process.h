// The Lumra program as a test or a benchmark starts, ends and reads it, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_home.h"

extern char **environ;

namespace kxtest {

struct LumraOptions {
    std::string program;  // this build's bin/Lumra when empty
    std::vector<std::string> args;
    // VANTO_SOCKET and KX_PROTOCOL_CONSTANTS; what this process has when not given.
    std::optional<std::string> socket, constants;
    std::string log;     // standard output and error go here (created 0600); "" keeps this process's
    bool window = false;  // a real window on DISPLAY with software GL, else Qt's offscreen platform
    std::string netns;   // run inside this namespace of `ip netns`, which execs the player in place
};

// One player, from the test's thread. Killed when dropped, so a failed check never leaves it
// running (and holding the test's output open).
class LumraProcess {
public:
    LumraProcess() = default;
    explicit LumraProcess(const LumraOptions &o) { start(o); }
    ~LumraProcess() { kill(); }
    LumraProcess(const LumraProcess &) = delete;
    LumraProcess &operator=(const LumraProcess &) = delete;

    bool start(const LumraOptions &o) {
        log_ = o.log;
        socket_ = o.socket.value_or("");
        const std::string program = o.program.empty() ? std::string(KX_BINARY_DIR) + "/bin/Lumra" : o.program;
        std::vector<std::string> args;
        if (!o.netns.empty()) args = {"ip", "netns", "exec", o.netns};
        args.push_back(program);
        args.insert(args.end(), o.args.begin(), o.args.end());
        // The settings go to the child alone: nothing of one player leaks into the next test.
        std::vector<std::pair<std::string, std::string>> set = {{"SDL_AUDIODRIVER", "dummy"}};
        if (o.window) {
            set.push_back({"LIBGL_ALWAYS_SOFTWARE", "1"});
            // Chromium refuses root without it; the sign-in page is the only user.
            if (getuid() == 0) set.push_back({"QTWEBENGINE_DISABLE_SANDBOX", "1"});
        } else {
            set.push_back({"QT_QPA_PLATFORM", "offscreen"});
        }
        if (o.socket) set.push_back({"VANTO_SOCKET", *o.socket});
        if (o.constants) set.push_back({"KX_PROTOCOL_CONSTANTS", *o.constants});
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            bool replaced = false;
            for (const auto &[name, value] : set)
                replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
            if (!replaced) env.emplace_back(*e);
        }
        for (const auto &[name, value] : set) env.push_back(name + "=" + value);

        std::vector<char *> argv, envp;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!log_.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 2, 1);
        }
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    // False once it ended (reaped here, its status kept) or when it never started.
    bool running() {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) reaped();
        return pid_ > 0;
    }
    void signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the control socket to appear; false when the program ended first or the limit passed.
    bool waitSocket(std::chrono::milliseconds limit) {
        struct stat st {};
        const auto until = std::chrono::steady_clock::now() + limit;
        while (lstat(socket_.c_str(), &st) != 0) {
            if (!running() || std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Waits for the end, its status then in status(); false when the limit passed first. Its
    // process descriptor wakes the wait at the end itself, so a benchmark times the quit closely.
    bool waitEnd(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pidfd_ < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p{pidfd_, POLLIN, 0};
            poll(&p, 1, int(left.count()));
        }
        return true;
    }
    bool endedCleanly() const { return pid_ <= 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    int status() const { return status_; }

    // `sig`, then its end within the limit, killed when the end did not come; true when it
    // ended by itself with status 0.
    bool quit(int sig, std::chrono::milliseconds limit) {
        if (pid_ <= 0) return true;
        signal(sig);
        if (waitEnd(limit)) return endedCleanly();
        kill();
        return false;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            reaped();
        }
    }

    // What it wrote to its log so far.
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    void reaped() {
        pid_ = -1;
        if (pidfd_ >= 0) close(pidfd_);
        pidfd_ = -1;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    std::string log_, socket_;
};

// The player's settings file in the test's folders, and one written there as the player keeps it.
inline std::filesystem::path settingsFile(const TempHome &home) { return home.root() / "config/Lumra/settings.json"; }
inline void writeSettings(const TempHome &home, const nlohmann::json &settings) {
    const std::filesystem::path path = settingsFile(home);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << settings.dump();
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

}  // namespace kxtest
