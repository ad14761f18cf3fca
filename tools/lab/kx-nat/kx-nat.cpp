// kx-nat: a small userspace NAT for UDP over IPv4, for the network lab.
//
//   kx-nat --tun NAME --outside ADDR --step K [--first-port P] [--idle SEC] [--max-mappings N]
//
// The gateway routes the inside network's UDP into the TUN device NAME. Each new destination
// (address and port) of an inside endpoint gets a mapping with its own outside port, the
// previous mapping's port plus K (K may be negative; ports wrap within 1024..65535), i.e. a
// symmetric NAT whose port allocation steps by K. Datagrams leave from a UDP socket bound to
// ADDR and that port; answers are accepted only from that destination and written back into
// the TUN device toward the inside endpoint. Mappings idle for SEC seconds (default 60) are
// dropped; at most N exist (default 1024, the oldest goes first). Everything that is not UDP
// over IPv4 is dropped here; the gateway leaves such traffic to nftables.
// One line per new mapping goes to stderr. SIGTERM or SIGINT ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
    std::string tun;
    in_addr outside{};
    int step = 1;
    int first_port = -1;
    int idle_sec = 60;
    size_t max_mappings = 1024;
};

struct Key {
    uint32_t in_addr, dst_addr;  // network order
    uint16_t in_port, dst_port;  // network order
    bool operator<(const Key &o) const {
        return std::tie(in_addr, in_port, dst_addr, dst_port) < std::tie(o.in_addr, o.in_port, o.dst_addr, o.dst_port);
    }
};

struct Mapping {
    Key key{};
    int fd = -1;
    uint16_t out_port = 0;  // host order
    int ttl = -1;           // last TTL set on the socket
    int64_t last_used = 0;
    uint64_t id = 0;
};

int64_t now_sec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t acc = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) acc += uint32_t(p[n - 1]) << 8;
    return acc;
}

uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    return uint16_t(~acc);
}

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

int next_port(int port, int step) {
    // Within 1024..65535, wrapping around in either direction.
    const int span = 65536 - 1024;
    int off = (port - 1024 + step) % span;
    if (off < 0) off += span;
    return 1024 + off;
}

std::string endpoint(uint32_t addr_be, uint16_t port_be) {
    char buf[INET_ADDRSTRLEN] = "?";
    in_addr a{addr_be};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(port_be));
}

class Nat {
public:
    explicit Nat(Options o) : opt_(std::move(o)) {
        if (opt_.first_port >= 1024 && opt_.first_port <= 65535) {
            port_ = next_port(opt_.first_port, -opt_.step);  // the first mapping gets first_port
        } else {
            std::random_device rd;
            port_ = 20000 + int(rd() % 20000);
        }
    }

    bool open_tun() {
        tun_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (tun_ < 0) {
            perror("kx-nat: /dev/net/tun");
            return false;
        }
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", opt_.tun.c_str());
        if (ioctl(tun_, TUNSETIFF, &ifr) < 0) {
            perror("kx-nat: TUNSETIFF");
            return false;
        }
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0;  // 0 is the TUN device; mappings use their id
        return epoll_ctl(ep_, EPOLL_CTL_ADD, tun_, &ev) == 0;
    }

    int run() {
        std::vector<epoll_event> events(64);
        int64_t last_sweep = now_sec();
        while (!g_stop) {
            const int n = epoll_wait(ep_, events.data(), int(events.size()), 1000);
            if (n < 0) {
                if (errno == EINTR) continue;
                perror("kx-nat: epoll_wait");
                return 1;
            }
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) {
                    if (!drain_tun()) return 1;
                } else {
                    drain_mapping(events[i].data.u64);
                }
            }
            const int64_t now = now_sec();
            if (now != last_sweep) {
                last_sweep = now;
                sweep(now);
            }
        }
        return 0;
    }

private:
    // At most 64 datagrams per wake-up, so answers keep flowing under a flood.
    bool drain_tun() {
        for (int i = 0; i < 64; ++i) {
            const ssize_t got = read(tun_, buf_, sizeof buf_);
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) return true;
                if (i > 0) return true;
                perror("kx-nat: read tun");
                return false;
            }
            outbound(buf_, size_t(got));
        }
        return true;
    }

    void outbound(const uint8_t *p, size_t n) {
        if (n < 20 || (p[0] >> 4) != 4) return;
        const size_t ihl = size_t(p[0] & 0x0f) * 4;
        const size_t total = size_t(p[2]) << 8 | p[3];
        if (ihl < 20 || total < ihl + 8 || total > n) return;
        if (p[9] != IPPROTO_UDP) return;
        if ((p[6] & 0x3f) != 0 || p[7] != 0) return;  // fragments are not ours to reassemble
        const uint8_t *udp = p + ihl;
        const size_t ulen = size_t(udp[4]) << 8 | udp[5];
        if (ulen < 8 || ulen > total - ihl) return;
        Key key{};
        std::memcpy(&key.in_addr, p + 12, 4);
        std::memcpy(&key.dst_addr, p + 16, 4);
        std::memcpy(&key.in_port, udp, 2);
        std::memcpy(&key.dst_port, udp + 2, 2);
        Mapping *m = find_or_add(key);
        if (!m) return;
        m->last_used = now_sec();
        const int ttl = p[8];
        if (ttl != m->ttl && setsockopt(m->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0) m->ttl = ttl;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = key.dst_addr;
        to.sin_port = key.dst_port;
        if (sendto(m->fd, udp + 8, ulen - 8, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
            // A full queue or an unreachable peer drops the datagram, as a router would.
        }
    }

    Mapping *find_or_add(const Key &key) {
        auto it = by_key_.find(key);
        if (it != by_key_.end()) return &mappings_.at(it->second);
        if (mappings_.size() >= opt_.max_mappings) evict_oldest();
        for (int attempt = 0; attempt < 64; ++attempt) {
            port_ = next_port(port_, opt_.step == 0 ? 1 : opt_.step);
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return nullptr;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr = opt_.outside;
            a.sin_port = htons(uint16_t(port_));
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                continue;  // taken: step on, as a NAT skips ports in use
            }
            Mapping m;
            m.key = key;
            m.fd = fd;
            m.out_port = uint16_t(port_);
            m.id = ++next_id_;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = m.id;
            if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                return nullptr;
            }
            std::fprintf(stderr, "kx-nat: map %s -> %s via port %d\n", endpoint(key.in_addr, key.in_port).c_str(),
                         endpoint(key.dst_addr, key.dst_port).c_str(), port_);
            by_key_[key] = m.id;
            return &(mappings_[m.id] = m);
        }
        std::fprintf(stderr, "kx-nat: no free outside port near %d\n", port_);
        return nullptr;
    }

    void drop(uint64_t id) {
        auto it = mappings_.find(id);
        if (it == mappings_.end()) return;
        epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        close(it->second.fd);
        by_key_.erase(it->second.key);
        mappings_.erase(it);
    }

    void evict_oldest() {
        uint64_t oldest = 0;
        int64_t when = INT64_MAX;
        for (const auto &[id, m] : mappings_)
            if (m.last_used < when) {
                when = m.last_used;
                oldest = id;
            }
        if (oldest) drop(oldest);
    }

    void sweep(int64_t now) {
        std::vector<uint64_t> idle;
        for (const auto &[id, m] : mappings_)
            if (now - m.last_used > opt_.idle_sec) idle.push_back(id);
        for (uint64_t id : idle) drop(id);
    }

    void drain_mapping(uint64_t id) {
        for (int i = 0; i < 64; ++i) {
            auto it = mappings_.find(id);
            if (it == mappings_.end()) return;
            Mapping &m = it->second;
            uint8_t *pkt = buf_;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t got = recvfrom(m.fd, pkt + 28, sizeof buf_ - 28, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr *>(&from), &flen);
            if (got < 0) return;
            if (size_t(got) > sizeof buf_ - 28) continue;  // longer than any packet we could write back
            // Address- and port-dependent filtering: only the mapping's own destination gets in.
            if (from.sin_addr.s_addr != m.key.dst_addr || from.sin_port != m.key.dst_port) continue;
            m.last_used = now_sec();
            const size_t total = 28 + size_t(got);
            std::memset(pkt, 0, 28);
            pkt[0] = 0x45;
            put16(pkt + 2, uint16_t(total));
            put16(pkt + 4, uint16_t(++ip_id_));
            pkt[6] = 0x40;  // DF
            pkt[8] = 64;
            pkt[9] = IPPROTO_UDP;
            std::memcpy(pkt + 12, &m.key.dst_addr, 4);
            std::memcpy(pkt + 16, &m.key.in_addr, 4);
            put16(pkt + 10, fold(sum16(pkt, 20)));
            uint8_t *udp = pkt + 20;
            std::memcpy(udp, &m.key.dst_port, 2);
            std::memcpy(udp + 2, &m.key.in_port, 2);
            put16(udp + 4, uint16_t(8 + got));
            // Checksum over the pseudo-header, header and payload.
            uint32_t acc = sum16(pkt + 12, 8);
            acc += IPPROTO_UDP + uint32_t(8 + got);
            acc = sum16(udp, 8 + size_t(got), acc);
            uint16_t c = fold(acc);
            put16(udp + 6, c == 0 ? 0xffff : c);
            if (write(tun_, pkt, total) < 0) {
                // The inside is gone or busy: the answer is lost, as on a wire.
            }
        }
    }

    Options opt_;
    int tun_ = -1;
    int ep_ = -1;
    int port_ = 0;
    uint16_t ip_id_ = 0;
    uint64_t next_id_ = 0;
    std::map<uint64_t, Mapping> mappings_;
    std::map<Key, uint64_t> by_key_;
    uint8_t buf_[65536];
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kx-nat --tun NAME --outside ADDR --step K [--first-port P] [--idle SEC] [--max-mappings N]\n");
    std::exit(2);
}

long number(const char *s, long lo, long hi) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || !end || *end || v < lo || v > hi) usage();
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    bool have_outside = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char *v = argv[++i];
        if (a == "--tun") {
            opt.tun = v;
            if (opt.tun.empty() || opt.tun.size() >= IFNAMSIZ) usage();
        } else if (a == "--outside") {
            have_outside = inet_pton(AF_INET, v, &opt.outside) == 1;
            if (!have_outside) usage();
        } else if (a == "--step") {
            opt.step = int(number(v, -1000, 1000));
        } else if (a == "--first-port") {
            opt.first_port = int(number(v, 1024, 65535));
        } else if (a == "--idle") {
            opt.idle_sec = int(number(v, 1, 86400));
        } else if (a == "--max-mappings") {
            opt.max_mappings = size_t(number(v, 1, 65536));
        } else {
            usage();
        }
    }
    if (opt.tun.empty() || !have_outside) usage();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    static Nat nat(opt);  // static: its 64 KiB buffer stays off the stack
    if (!nat.open_tun()) return 1;
    std::fprintf(stderr, "kx-nat: ready on %s, step %d\n", opt.tun.c_str(), opt.step);
    return nat.run();
}
