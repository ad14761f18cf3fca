// An account-service host that takes connections and never says a word, on a port of the
// loopback of this thread's network namespace or of the named one: every request to it hangs
// until its client gives up. Beside it, a console that never answers a search.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "velnor/discovery.h"

namespace kxtest {

class SilentHost {
public:
    // `netns`: a namespace of `ip netns`, whose loopback a thread that enters it listens on.
    // `backlog`: connections the kernel completes unaccepted; past it a client hangs in its
    // connect instead of its TLS handshake.
    explicit SilentHost(const std::string &netns = "", int backlog = 16) : backlog_(backlog) {
        if (netns.empty()) {
            listenHere();
            return;
        }
        std::thread([&] {
            const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) listenHere();
            if (ns >= 0) close(ns);
        }).join();
    }
    ~SilentHost() {
        for (int fd : taken_) close(fd);
        if (listener_ >= 0) close(listener_);
    }
    SilentHost(const SilentHost &) = delete;
    SilentHost &operator=(const SilentHost &) = delete;

    bool ok() const { return port_ != 0; }
    // As a host constant names it: the address and the port.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Waits for a client's connection, which is kept open unanswered; false when none came.
    bool waitRequest(int ms) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        taken_.push_back(fd);
        return true;
    }
    // Waits for the client to close the last connection taken (what it sent is read and dropped);
    // false when it stayed open.
    bool waitClosed(int ms) {
        if (taken_.empty()) return false;
        char buf[4096];
        for (int i = 0; i < ms / 10; ++i) {
            pollfd p{taken_.back(), POLLIN, 0};
            if (poll(&p, 1, 10) == 1 && recv(taken_.back(), buf, sizeof buf, 0) <= 0) return true;
        }
        return false;
    }

private:
    void listenHere() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            listen(listener_, backlog_) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &size) != 0)
            return;
        port_ = ntohs(at.sin_port);
    }

    int backlog_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<int> taken_;
};

// A UDP socket at the console's search port on a loopback address, where nothing answers: the
// first search request arriving there shows a search under way.
class SilentConsole {
public:
    explicit SilentConsole(const std::string &address) : address_(address) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(VELNOR_DISCOVERY_PORT_PS5);
        inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~SilentConsole() {
        if (fd_ >= 0) close(fd_);
    }
    SilentConsole(const SilentConsole &) = delete;
    SilentConsole &operator=(const SilentConsole &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string &address() const { return address_; }
    // Waits for a search request; false when none came within `ms`.
    bool searched(int ms) {
        pollfd p{fd_, POLLIN, 0};
        char packet[512];
        return fd_ >= 0 && poll(&p, 1, ms) == 1 && recv(fd_, packet, sizeof packet, 0) > 0;
    }

private:
    std::string address_;
    int fd_ = -1;
};

}  // namespace kxtest
