// Helpers of the internet-route tests: a UDP socket pair on one process's loopback address,
// so that a test plays the console's side of a reliable-UDP state byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "coturn.h"
#include "loopback.h"

namespace kxtest {

inline sockaddr_in v4(const std::string &address, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

inline int udp_bound(const std::string &address, uint16_t port = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = v4(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t local_port(int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A client socket connected to a peer socket, both on `address`.
struct UdpPair {
    int client = -1, peer = -1;
    explicit UdpPair(const std::string &address) {
        peer = udp_bound(address);
        client = udp_bound(address);
        sockaddr_in to = v4(address, local_port(peer));
        connect(client, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        sockaddr_in back = v4(address, local_port(client));
        connect(peer, reinterpret_cast<sockaddr *>(&back), sizeof(back));
    }
    ~UdpPair() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
    // One datagram on the peer side, empty after timeout_ms.
    std::vector<uint8_t> recv_peer(int timeout_ms = 2000) const {
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        std::vector<uint8_t> buf(4096);
        const ssize_t n = recv(peer, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? size_t(n) : 0);
        return buf;
    }
    void send_peer(const std::vector<uint8_t> &d) const { send(peer, d.data(), d.size(), 0); }
};

}  // namespace kxtest
