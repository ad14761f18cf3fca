// The simulated console's discovery side: SRCH answers with its state, and wake-up.
#include "kxsim/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "velnor/discovery.h"

namespace kxsim {
namespace {
// Makes the simulated console findable over UDP and lets a client wake it from rest mode. start()
// binds a socket on the console's address and, if configured, one for broadcasts, then a single
// thread polls both together with the console's stop pipe. handle() drops datagrams that are not
// meant for this console, answers SRCH with the current state and lets WAKEUP clear standby_,
// which later answers then reflect. stop() joins that thread, so the console's stop pipe must have
// been written first.
constexpr size_t kPacketMax = 1024;
// Sixteen hex digits fill the 64-bit credential exactly; one more would push the first digit out.
constexpr size_t kCredentialChars = 16;
constexpr char kRequestPort[] = "9295";
constexpr char kSystemVersionPs5[] = "04030000";
constexpr char kSystemVersionPs4[] = "11000000";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string peer_text(const struct sockaddr *addr, socklen_t len) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    // The numeric flags avoid a name lookup, which could hold up the discovery thread.
    if (getnameinfo(addr, len, host, sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + port;
}

// One request datagram: the command of its first line and its key:value lines.
struct Request {
    std::string command;
    std::map<std::string, std::string> values;
};

bool parse_request(const char *data, size_t size, Request *out) {
    // Text ends at the first zero byte or at size, whichever comes first.
    const std::string text(data, strnlen(data, size));
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline. pos then moves past the end of the text and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Accepts both line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            first = false;
            const size_t sp = line.find(' ');
            // The part from the first space on must match exactly: "SRCH * HTTP/1.1" gives the
            // command SRCH, while another version or extra spacing rejects the datagram.
            if (sp == std::string::npos || line.substr(sp) != " * HTTP/1.1") return false;
            out->command = line.substr(0, sp);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Splits at the first colon and trims nothing, so a space after the colon becomes part of
        // the value. A repeated key keeps its last value.
        out->values[line.substr(0, colon)] = line.substr(colon + 1);
    }
    // False only when there was no line at all, as with an empty text.
    return !first;
}

std::string mac_hex_upper(const std::array<uint8_t, 6> &mac) {
    char out[13];
    // Each call writes two digits and a terminator that the next call overwrites; six bytes end
    // with the terminator in out[12].
    for (size_t i = 0; i < mac.size(); i++) snprintf(out + 2 * i, 3, "%02X", mac[i]);
    return out;
}
}  // namespace

// Reads the registration key as hex text and stops at the first byte that is no hex digit, so a
// shorter key padded with zero bytes works too. The characters 1a2b followed by a zero byte give
// 0x1a2b, which a client sends in decimal as 6699.
uint64_t wakeup_credential(const Config &config) {
    uint64_t value = 0;
    for (size_t i = 0; i < kCredentialChars && i < config.regist_key.size(); i++) {
        const int digit = hex_value(char(config.regist_key[i]));
        if (digit < 0) break;
        value = value << 4 | uint64_t(digit);
    }
    return value;
}

// Returns a descriptor that the caller must close, or -1 with error filled in. Only numeric
// addresses are accepted, tried as IPv4 and then as IPv6.
int bind_udp(const std::string &address, uint16_t port, std::string *error) {
    sockaddr_storage addr = {};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(*v6);
    } else {
        *error = "not a numeric address: " + address;
        return -1;
    }
    const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // On Linux the any-address listener can share its port with the socket bound to the console's
    // own address only if both set SO_REUSEADDR before bind.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

bool DiscoveryService::start(Console &console, std::string *) {
    console_ = &console;
    const Config &config = console.config();
    // The configuration gives only the starting state. A wake-up changes standby_ and leaves the
    // configuration as it was.
    standby_ = config.standby;
    const bool ps5 = config.kind == Kind::PS5;
    const uint16_t port = ps5 ? VELNOR_DISCOVERY_PORT_PS5 : VELNOR_DISCOVERY_PORT_PS4;

    // Without discovery the console still serves sessions (port 987 needs root, for one).
    std::string why;
    unicast_fd_ = bind_udp(config.address, port, &why);
    if (unicast_fd_ < 0) {
        console.log().note("discovery unavailable: " + why);
        return true;
    }
    // A colon marks an IPv6 address, and IPv6 has no broadcast.
    if (config.discovery_broadcast && config.address.find(':') == std::string::npos) {
        broadcast_fd_ = bind_udp("0.0.0.0", port, &why);
        const int one = 1;
        // IP_PKTINFO makes the kernel report each datagram's destination, which handle() needs to
        // pick out broadcasts. If an option fails, only this listener is given up and unicast
        // discovery goes on.
        if (broadcast_fd_ >= 0 && (setsockopt(broadcast_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
                                   setsockopt(broadcast_fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0)) {
            why = std::string("cannot set socket options: ") + strerror(errno);
            close(broadcast_fd_);
            broadcast_fd_ = -1;
        }
        if (broadcast_fd_ < 0) console.log().note("discovery broadcast listener unavailable: " + why);
    }
    console.log().note(std::string("discovery on UDP ") + std::to_string(port) +
                       (broadcast_fd_ >= 0 ? " (and broadcasts)" : "") + ", " +
                       (standby_ ? "in rest mode" : "ready"));
    // Started last, because run() reads both descriptors without a lock.
    thread_ = std::thread([this] { run(); });
    return true;
}

void DiscoveryService::stop() {
    // The console's stop pipe was written before services stop: the thread is leaving.
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, so the thread cannot poll or answer on a closed descriptor.
    if (unicast_fd_ >= 0) close(unicast_fd_);
    if (broadcast_fd_ >= 0) close(broadcast_fd_);
    unicast_fd_ = broadcast_fd_ = -1;
}

void DiscoveryService::run() {
    for (;;) {
        struct pollfd fds[3] = {{console_->stop_pipe()->fds[0], POLLIN, 0}, {unicast_fd_, POLLIN, 0},
                                {broadcast_fd_, POLLIN, 0}};
        // Without a broadcast socket the third entry is left out of the poll.
        const nfds_t n = broadcast_fd_ >= 0 ? 3 : 2;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop pipe is looked at first, so a stop wins over datagrams that are still waiting.
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) handle(unicast_fd_, false);
        if (n == 3 && (fds[2].revents & POLLIN)) handle(broadcast_fd_, true);
    }
}

void DiscoveryService::handle(int fd, bool from_broadcast_socket) {
    // The extra byte leaves room for the terminator after a full 1024-byte datagram; recvmsg cuts
    // off longer ones.
    char buf[kPacketMax + 1];
    sockaddr_storage from;
    iovec iov = {buf, kPacketMax};
    // The kernel writes cmsghdr structures into this buffer, so it needs their alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t r = recvmsg(fd, &msg, 0);
    if (r <= 0) return;
    buf[r] = '\0';
    // recvmsg has replaced the buffer size with the real length of the sender's address, which the
    // reply has to use.
    const socklen_t from_len = msg.msg_namelen;
    const std::string peer = peer_text(reinterpret_cast<sockaddr *>(&from), from_len);

    if (from_broadcast_socket) {
        // The any-address listener also sees unicast datagrams for local addresses that no
        // console bound on this port: only broadcasts are this console's business.
        bool broadcast = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                // For a unicast datagram the destination in the header equals the local address.
                // They differ for a subnet broadcast, and the all-ones address is tested on its
                // own.
                broadcast = info.ipi_addr.s_addr == htonl(INADDR_BROADCAST) ||
                            info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
            }
        }
        if (!broadcast) return;
    }

    Request request;
    if (!parse_request(buf, size_t(r), &request)) {
        console_->log().note("discovery: ignored a datagram that is no request from " + peer);
        return;
    }
    const Config &config = console_->config();
    const char *ours =
        config.kind == Kind::PS5 ? VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5 : VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4;
    // Looking up a missing key inserts an empty value, so a request without this line goes through
    // the same comparison as the others.
    const std::string &version = request.values["device-discovery-protocol-version"];
    if (version != ours) {
        console_->log().note("discovery: ignored " + request.command + " for protocol version \"" + version +
                             "\" from " + peer);
        return;
    }

    if (request.command == "SRCH") {
        answer(ours, reinterpret_cast<sockaddr *>(&from), from_len);
        console_->log().note(std::string("discovery: SRCH from ") + peer + (from_broadcast_socket ? " (broadcast)" : "") +
                             " answered " + (standby_ ? "620 standby" : "200 ready"));
    } else if (request.command == "WAKEUP") {
        // The credential is derived from the registration key: it is compared, never printed.
        const std::string &text = request.values["user-credential"];
        char *end = nullptr;
        // strtoull reports overflow only through errno and does not reset it, so it is cleared
        // first. The end check turns down trailing text such as 12x, and the empty check is needed
        // because an empty text would parse as 0.
        errno = 0;
        const unsigned long long credential = strtoull(text.c_str(), &end, 10);
        const bool valid = !text.empty() && errno == 0 && *end == '\0';
        if (valid && credential == wakeup_credential(config)) {
            // The exchange sets the state and returns the old one in a single step. Waking a
            // console that is already awake is accepted and changes nothing.
            const bool was_standby = standby_.exchange(false);
            console_->log().note(std::string("discovery: WAKEUP from ") + peer + " accepted" +
                                 (was_standby ? ", leaving rest mode" : " (already awake)"));
        } else {
            console_->log().note("discovery: WAKEUP from " + peer + " refused: wrong credential");
        }
    } else {
        console_->log().note("discovery: ignored unknown command " + request.command + " from " + peer);
    }
}

void DiscoveryService::answer(const char *version, const struct sockaddr *to, socklen_t to_len) {
    const Config &config = console_->config();
    const bool ps5 = config.kind == Kind::PS5;
    // The state is read for each answer, so a search that follows an accepted WAKEUP gets the 200
    // line. Lines end in a bare newline.
    std::string text = standby_ ? "HTTP/1.1 620 Server Standby\n" : "HTTP/1.1 200 Ok\n";
    text += "host-id:" + mac_hex_upper(config.mac) + "\n";
    text += std::string("host-type:") + (ps5 ? "PS5" : "PS4") + "\n";
    text += "host-name:" + config.nickname + "\n";
    text += std::string("host-request-port:") + kRequestPort + "\n";
    text += std::string("device-discovery-protocol-version:") + version + "\n";
    text += std::string("system-version:") + (ps5 ? kSystemVersionPs5 : kSystemVersionPs4) + "\n";
    // Always from the console's own address and port, also for broadcast searches.
    sendto(unicast_fd_, text.data(), text.size(), 0, to, to_len);
}

// The console owns the service and starts and stops it with its others.
void register_discovery_service(Console &console) { console.add_service(std::make_unique<DiscoveryService>()); }

}  // namespace kxsim
