// Spoofed datagrams for the hostile-network tests and benchmarks: UDP from the console's own
// address and port, written on a raw socket (root only), to the client sockets that
// /proc/net/udp shows connected to the console. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {

struct UdpFlow {
    sockaddr_in client{};   // the client's socket
    sockaddr_in console{};  // what it is connected to
};

// Every UDP socket on this machine connected to `console_ip` (network byte order).
inline std::vector<UdpFlow> udp_flows_to(in_addr_t console_ip) {
    std::vector<UdpFlow> flows;
    std::ifstream f("/proc/net/udp");
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string sl, local, remote;
        s >> sl >> local >> remote;
        unsigned lip = 0, lport = 0, rip = 0, rport = 0;
        if (sscanf(local.c_str(), "%X:%X", &lip, &lport) != 2 || sscanf(remote.c_str(), "%X:%X", &rip, &rport) != 2)
            continue;
        // The kernel prints the address as the u32 it holds (network order read on this host).
        if (rip != console_ip || rport == 0) continue;
        UdpFlow flow;
        flow.client.sin_family = AF_INET;
        flow.client.sin_addr.s_addr = lip;
        flow.client.sin_port = htons(uint16_t(lport));
        flow.console.sin_family = AF_INET;
        flow.console.sin_addr.s_addr = rip;
        flow.console.sin_port = htons(uint16_t(rport));
        flows.push_back(flow);
    }
    return flows;
}

class Spoofer {
public:
    Spoofer() : sock_(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)), rng_(11) {}
    ~Spoofer() {
        if (sock_ >= 0) close(sock_);
    }
    bool ready() const { return sock_ >= 0; }
    // One datagram as if from flow.console to flow.client: junk shaped like a stream packet
    // (media or control type byte, random rest), which no MAC check accepts.
    bool send(const UdpFlow &flow, size_t payload = 0) {
        if (!payload) payload = 20 + rng_() % 1200;
        uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + 1500] = {};
        payload = std::min<size_t>(payload, 1500);
        auto *ip = reinterpret_cast<iphdr *>(packet);
        auto *udp = reinterpret_cast<udphdr *>(packet + sizeof(iphdr));
        uint8_t *data = packet + sizeof(iphdr) + sizeof(udphdr);
        for (size_t i = 0; i < payload; i++) data[i] = uint8_t(rng_());
        static const uint8_t kTypes[] = {0, 2, 3};
        data[0] = kTypes[rng_() % 3];
        const size_t total = sizeof(iphdr) + sizeof(udphdr) + payload;
        ip->version = 4;
        ip->ihl = 5;
        ip->ttl = 64;
        ip->protocol = IPPROTO_UDP;
        ip->tot_len = htons(uint16_t(total));
        ip->saddr = flow.console.sin_addr.s_addr;
        ip->daddr = flow.client.sin_addr.s_addr;
        udp->source = flow.console.sin_port;
        udp->dest = flow.client.sin_port;
        udp->len = htons(uint16_t(sizeof(udphdr) + payload));
        udp->check = 0;  // none: allowed for IPv4
        return sendto(sock_, packet, total, 0, reinterpret_cast<const sockaddr *>(&flow.client), sizeof(flow.client)) ==
               ssize_t(total);
    }

private:
    int sock_;
    std::mt19937 rng_;
};

}  // namespace kxtest
