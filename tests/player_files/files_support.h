// Pieces of the file tests: a thread that cannot override file permissions (as root it could
// read a mode 000 file), file helpers, and the Lumra program started as a user starts it, with
// its standard error in a log and, where a case needs one, a file system of its own.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kxtest {

inline std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeAll(const std::string &path, const std::string &text, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// Text nested `depth` arrays deep.
inline std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The names in a folder that begin with `prefix`.
inline std::vector<std::string> namesStartingWith(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    return out;
}

// The capabilities that let root read and write whatever the modes say.
inline constexpr int kFileOverrideCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// For the life of the object, the calling thread (capabilities are per thread) obeys file
// modes as any user does. Nothing changes for a user who is not root.
class ModesApply {
public:
    ModesApply() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : kFileOverrideCaps) reduced[cap / 32].effective &= ~(1u << (cap % 32));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ModesApply() {
        if (changed_) syscall(SYS_capset, &header_, saved_);
    }
    ModesApply(const ModesApply &) = delete;
    ModesApply &operator=(const ModesApply &) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

// The Lumra program with the test's HOME and XDG folders (set in this process's environment),
// the control socket `socket`, standard error into `log`. `beforeExec` runs in the child just
// before the program replaces it (a mount namespace of its own, say): only async-signal-safe
// calls there. With `modesApply` the program runs without the capabilities to override file
// modes. The destructor kills a program that is still running.
class Program {
public:
    struct Options {
        std::string socket, log;
        std::vector<std::string> env;  // added to this process's environment
        std::function<bool()> beforeExec;
        bool modesApply = false;
    };

    explicit Program(Options options) : options_(std::move(options)) {}
    ~Program() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // Starts it and waits for its socket; false when it ended or never made one (within 20 s).
    bool start() {
        const std::string program = std::string(KX_BINARY_DIR) + "/bin/Lumra";
        std::vector<std::string> envText;
        for (char **e = environ; *e; e++) envText.push_back(*e);
        envText.push_back("VANTO_SOCKET=" + options_.socket);
        envText.push_back("QT_QPA_PLATFORM=offscreen");
        envText.push_back("SDL_AUDIODRIVER=dummy");
        for (const auto &e : options_.env) envText.push_back(e);
        std::vector<char *> envp;
        for (auto &e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
        const int log = open(options_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(log, 2);
            if (options_.modesApply)
                for (int cap : kFileOverrideCaps) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
            if (options_.beforeExec && !options_.beforeExec()) _exit(120);
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        close(log);
        if (pid_ < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st {};
        while (std::chrono::steady_clock::now() < deadline) {
            if (lstat(options_.socket.c_str(), &st) == 0) return true;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                ended_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid() const { return pid_; }
    // The wait status of a program that ended before its socket appeared.
    int endedWith() const { return ended_; }

    // SIGTERM and the wait for the end; true when it ended with status 0. The limit (10 s) only
    // catches a program that does not quit.
    bool quit() {
        if (pid_ <= 0) return false;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::string log() const { return readAll(options_.log); }

private:
    Options options_;
    pid_t pid_ = -1;
    int ended_ = 0;
};

// kxctl with the arguments against `socket`: its exit status and standard output.
struct ToolResult {
    int status = -1;
    std::string out;
};
inline ToolResult kxctl(const std::string &socket, const std::vector<std::string> &args) {
    std::string command = "VANTO_SOCKET='" + socket + "' '" + std::string(KX_BINARY_DIR) + "/bin/kxctl'";
    for (const auto &a : args) command += " '" + a + "'";  // the tests' arguments hold no quote
    ToolResult r;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace kxtest
