// kx-stun-probe: asks STUN servers for this socket's mapped address, all from one UDP socket,
// so a NAT's mapping behaviour shows in the answers. For the network lab.
//
//   kx-stun-probe [--bind ADDR:PORT] [--timeout-ms N] SERVER:PORT...
//
// Prints "local PORT", then one line per server: "SERVER:PORT MAPPED_ADDR:MAPPED_PORT" or
// "SERVER:PORT none". Exit 0 when every server answered, 1 otherwise, 2 on bad usage.
// Servers are numeric IPv4 addresses; each gets up to three requests within the time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Sits in bytes 4 to 7 of a STUN message and doubles as the XOR key in parse_answer. The request
// bytes in main spell out the same value, so the two must change together.
constexpr uint32_t kCookie = 0x2112A442;

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: kx-stun-probe [--bind ADDR:PORT] [--timeout-ms N] SERVER:PORT...\n");
    std::exit(2);
}

// Splits at the last colon and lets strtol run to the end of the text, so trailing characters
// fail. Port 0 passes, which lets --bind leave the port choice to the kernel.
bool parse_endpoint(const std::string &s, sockaddr_in &out) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    out = {};
    out.sin_family = AF_INET;
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
    char *end = nullptr;
    const long port = std::strtol(s.c_str() + colon + 1, &end, 10);
    if (!end || *end || port < 0 || port > 65535) return false;
    out.sin_port = htons(uint16_t(port));
    return true;
}

int64_t now_ms() {
    timespec ts;
    // Monotonic, so setting the system clock cannot stretch or cut the waits in main.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The mapped address of a Binding Success answer to txid, or an empty text.
std::string parse_answer(const uint8_t *p, size_t n, const uint8_t *txid) {
    if (n < 20) return {};
    const unsigned type = unsigned(p[0]) << 8 | p[1];
    const size_t len = size_t(p[2]) << 8 | p[3];
    // The length field leaves out the 20-byte header: an answer with one 12-byte attribute says 12
    // and must be exactly 32 bytes long.
    if (type != 0x0101 || len + 20 != n) return {};
    if ((uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]) != kCookie) return {};
    // All servers share one socket, so a late answer to an earlier server's request can arrive
    // here; its different ID rejects it.
    if (std::memcmp(p + 8, txid, 12) != 0) return {};
    size_t off = 20;
    std::string mapped;
    while (off + 4 <= n) {
        const unsigned at = unsigned(p[off]) << 8 | p[off + 1];
        const size_t alen = size_t(p[off + 2]) << 8 | p[off + 3];
        if (off + 4 + alen > n) return {};
        const uint8_t *v = p + off + 4;
        // Byte 1 of the value is the family (1 is IPv4), bytes 2 and 3 the port, bytes 4 to 7 the
        // address, hence the minimum of 8.
        if ((at == 0x0020 || at == 0x0001) && alen >= 8 && v[1] == 1) {
            uint16_t port = uint16_t(v[2] << 8 | v[3]);
            uint8_t addr[4];
            std::memcpy(addr, v + 4, 4);
            if (at == 0x0020) {
                // The port is XORed with the cookie's upper half: 0xA147 on the wire becomes
                // 0x8055, port 32853. Address byte i uses cookie byte i, highest first.
                port ^= uint16_t(kCookie >> 16);
                for (int i = 0; i < 4; ++i) addr[i] ^= uint8_t(kCookie >> (24 - 8 * i));
            }
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, addr, text, sizeof text);
            const std::string found = std::string(text) + ":" + std::to_string(port);
            if (at == 0x0020) return found;  // the XOR form wins
            // Kept only as a fallback; the scan goes on because an XOR form may still follow.
            if (mapped.empty()) mapped = found;
        }
        // Values are padded to 4 bytes: a length of 5 advances by 4 + 8 = 12.
        off += 4 + ((alen + 3) & ~size_t(3));
    }
    return mapped;
}

}  // namespace

int main(int argc, char **argv) {
    sockaddr_in bind_to{};
    bind_to.sin_family = AF_INET;
    int timeout_ms = 2000;
    std::vector<std::string> servers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--bind" && i + 1 < argc) {
            if (!parse_endpoint(argv[++i], bind_to)) usage();
        } else if (a == "--timeout-ms" && i + 1 < argc) {
            timeout_ms = std::atoi(argv[++i]);
            if (timeout_ms < 1 || timeout_ms > 60000) usage();
        } else if (!a.empty() && a[0] != '-') {
            servers.push_back(a);
        } else {
            usage();
        }
    }
    if (servers.empty() || servers.size() > 64) usage();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&bind_to), sizeof bind_to) != 0) {
        perror("kx-stun-probe: socket");
        return 1;
    }
    sockaddr_in local{};
    socklen_t llen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &llen);
    std::printf("local %d\n", ntohs(local.sin_port));
    std::random_device rd;
    bool all = true;
    for (const auto &server : servers) {
        sockaddr_in to{};
        if (!parse_endpoint(server, to)) usage();
        // A Binding request with no attributes: type 1, length 0, the cookie, then 12 bytes filled
        // with a fresh random ID below.
        uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
        for (int i = 8; i < 20; ++i) req[i] = uint8_t(rd());
        std::string mapped;
        const int64_t deadline = now_ms() + timeout_ms;
        for (int attempt = 0; attempt < 3 && mapped.empty(); ++attempt) {
            sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            // With 2000 ms each attempt waits up to 667 ms, and the deadline trims the last.
            // Retries resend the same ID, so a slow answer to an earlier attempt still counts.
            const int64_t until = std::min(deadline, now_ms() + timeout_ms / 3 + 1);
            for (int reads = 0; reads < 16 && mapped.empty(); ++reads) {
                // Recomputed for each read, so stray datagrams use up the attempt's time instead
                // of extending it.
                const int64_t left = until - now_ms();
                if (left <= 0) break;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, int(left)) <= 0) break;
                uint8_t buf[512];
                const ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got > 0) mapped = parse_answer(buf, size_t(got), req + 8);
            }
        }
        std::printf("%s %s\n", server.c_str(), mapped.empty() ? "none" : mapped.c_str());
        // A silent server only changes the exit status; the remaining ones are still asked.
        if (mapped.empty()) all = false;
    }
    close(fd);
    return all ? 0 : 1;
}
