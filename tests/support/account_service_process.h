// The fake account service (kx-account-service) as a process of its own, for tests and benchmarks
// that measure the process under test: its memory, threads and TLS state stay out of the
// figures. Started with the constants file and one certificate per host from a lab folder
// (HOST.crt, HOST.key); its log goes to a file that log() reads. Ended with SIGTERM (SIGKILL
// after 3 s) by its id when the handle goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kxtest {

class AccountServiceProcess {
public:
    struct Options {
        std::string program;    // path of kx-account-service
        std::string labDir;     // HOST.crt and HOST.key for each host, and the log
        std::string constants;  // protocol-constants file
        std::vector<std::string> hosts;
        std::string address = "127.0.0.1";
        int port = 443;
        bool signInForm = false;
    };

    explicit AccountServiceProcess(Options o) : options_(std::move(o)) {
        logPath_ = options_.labDir + "/account-service.log";
        std::vector<std::string> args{options_.program, "--constants", options_.constants, "--address", options_.address,
                                      "--port", std::to_string(options_.port), "--log", logPath_};
        for (const auto &h : options_.hosts) {
            args.push_back("--cert");
            args.push_back(h + "=" + options_.labDir + "/" + h + ".crt," + options_.labDir + "/" + h + ".key");
        }
        if (options_.signInForm) args.push_back("--sign-in-form");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0) ok_ = waitListening(10000);
    }
    ~AccountServiceProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    AccountServiceProcess(const AccountServiceProcess &) = delete;
    AccountServiceProcess &operator=(const AccountServiceProcess &) = delete;

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::ifstream f(logPath_);
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }
    bool logged(const std::string &part) const {
        for (const auto &l : log())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    // Until the listener takes a connection, or the process ended, or the time is up.
    bool waitListening(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(options_.port));
        if (inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1) return false;
        while (std::chrono::steady_clock::now() < until) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            if (s >= 0) close(s);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Options options_;
    std::string logPath_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

}  // namespace kxtest
