// coturn in STUN-only mode on one loopback address and port, for as long as the object lives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace kxtest {

class Coturn {
public:
    Coturn(const std::string &address, uint16_t port) : address_(address), port_(port) {
        // The process id keeps apart the files of labs that use the same address in namespaces
        // of their own at the same time.
        const std::string tag = address + "-" + std::to_string(port) + "-" + std::to_string(getpid());
        db_ = "/tmp/kx-coturn-" + tag + ".db";
        pidfile_ = "/tmp/kx-coturn-" + tag + ".pid";
        const std::string p = std::to_string(port);
        pid_ = fork();
        if (pid_ == 0) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            execlp("turnserver", "turnserver", "--stun-only", "-n", "--no-cli", "--no-tls", "--no-dtls", "-L",
                   address.c_str(), "--listening-port", p.c_str(), "--db", db_.c_str(), "--pidfile", pidfile_.c_str(),
                   "--no-stdout-log", "--log-file", "/dev/null", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Coturn() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        unlink(db_.c_str());
        unlink(pidfile_.c_str());
    }
    Coturn(const Coturn &) = delete;
    Coturn &operator=(const Coturn &) = delete;

    // Sends binding requests until one is answered (true) or 5 s passed.
    bool wait_ready() const {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        inet_pton(AF_INET, address_.c_str(), &to.sin_addr);
        const uint8_t req[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        bool ok = false;
        for (int i = 0; i < 50 && !ok; i++) {
            sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            pollfd p = {fd, POLLIN, 0};
            ok = poll(&p, 1, 100) > 0;
        }
        close(fd);
        return ok;
    }

private:
    std::string address_, db_, pidfile_;
    uint16_t port_;
    pid_t pid_ = -1;
};

}  // namespace kxtest
