// The network lab itself (tools/lab/kx-lab.sh): each client NAT as a STUN binding to two real
// coturn servers shows it, the console NATs, a UPnP mapping through miniupnpd, the STUN list
// over HTTPS with verification from the client site, the isolation check, and that removal
// leaves no namespace, /etc/netns folder or process. All traffic stays inside the lab's own
// namespaces. Needs root (skipped otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlab.h"

namespace {

using kxtest::NetLab;
using kxtest::run_command;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string bin(const std::string &name) { return std::string(KX_BINARY_DIR) + "/bin/" + name; }

struct Mapped {
    std::string addr;
    int port = -1;
};

struct Probe {
    int local = -1;
    std::vector<Mapped> mapped;
};

// kx-stun-probe in NS: one socket, one binding per server, in order.
Probe stun_probe(const std::string &ns, const std::vector<std::string> &servers) {
    std::vector<std::string> args{"ip", "netns", "exec", ns, bin("kx-stun-probe"), "--timeout-ms", "3000"};
    args.insert(args.end(), servers.begin(), servers.end());
    const auto r = run_command(args, 30000);
    Probe p;
    std::istringstream in(r.out);
    std::string a, b;
    while (in >> a >> b) {
        if (a == "local") {
            p.local = std::stoi(b);
            continue;
        }
        Mapped m;
        const auto colon = b.rfind(':');
        if (colon != std::string::npos) {
            m.addr = b.substr(0, colon);
            m.port = std::stoi(b.substr(colon + 1));
        }
        p.mapped.push_back(m);
    }
    return p;
}

// A UDP socket created inside namespace NS (a thread joins it; the socket keeps it).
int udp_socket_in(const std::string &ns, const std::string &addr, int port) {
    int fd = -1;
    std::thread t([&] {
        const int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        if (setns(nsfd, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(fd);
                fd = -1;
            }
        }
        close(nsfd);
    });
    t.join();
    return fd;
}

bool send_to(int fd, const std::string &addr, int port, const std::string &text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == ssize_t(text.size());
}

// One datagram within timeout_ms, with its source; empty text when none came.
std::string receive(int fd, int timeout_ms, Mapped *from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char buf[512];
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
    if (got <= 0) return {};
    if (from) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &src.sin_addr, text, sizeof text);
        from->addr = text;
        from->port = ntohs(src.sin_port);
    }
    return std::string(buf, size_t(got));
}

// A process that has ended but whose parent has not collected it yet.
bool zombie(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] == 'Z';
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

class LabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
        if (run_command({"sh", "-c", "command -v turnserver && command -v nft && command -v miniupnpd"}, 10000, true).status != 0)
            GTEST_SKIP() << "coturn, nftables and miniupnpd are needed (make deps)";
    }
};

enum class Expect { kKept, kRandom, kAddressPerDestination, kStepped };

struct ClientNatCase {
    const char *mode;
    Expect expect;
    int step;
};

// Each client NAT as two bindings from one socket show it (two servers, two ports).
TEST_F(LabTest, ClientNatsShowInStunBindings) {
    NetLab lab({"--client-nat", "masq"});
    ASSERT_TRUE(lab.ok());
    const auto stun = split(lab.get("KX_STUN_ADDRS"), ',');
    ASSERT_EQ(stun.size(), 4u);
    const std::string wan = lab.get("KX_CLIENT_GW_WAN");
    const ClientNatCase table[] = {
        {"masq", Expect::kKept, 0},
        {"random", Expect::kRandom, 0},
        {"bydest", Expect::kAddressPerDestination, 0},
        {"kxnat:+4", Expect::kStepped, 4},
        {"kxnat:-3", Expect::kStepped, -3},
        {"kxnat:+1", Expect::kStepped, 1},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(lab.lab({"nat", "--client-nat", c.mode}).status, 0);
        const Probe p = stun_probe(lab.get("KX_NS_CLIENT"), {stun[0] + ":3478", stun[1] + ":19302"});
        ASSERT_EQ(p.mapped.size(), 2u);
        ASSERT_GT(p.mapped[0].port, 0) << "no STUN answer";
        ASSERT_GT(p.mapped[1].port, 0) << "no STUN answer";
        switch (c.expect) {
            case Expect::kKept:
                EXPECT_EQ(p.mapped[0].addr, wan);
                EXPECT_EQ(p.mapped[1].addr, wan);
                EXPECT_EQ(p.mapped[0].port, p.local);
                EXPECT_EQ(p.mapped[1].port, p.local);
                break;
            case Expect::kRandom:
                EXPECT_EQ(p.mapped[0].addr, wan);
                EXPECT_EQ(p.mapped[1].addr, wan);
                EXPECT_NE(p.mapped[0].port, p.mapped[1].port);
                break;
            case Expect::kAddressPerDestination:
                EXPECT_NE(p.mapped[0].addr, p.mapped[1].addr);
                EXPECT_EQ(p.mapped[0].port, p.local);
                EXPECT_EQ(p.mapped[1].port, p.local);
                break;
            case Expect::kStepped:
                EXPECT_EQ(p.mapped[0].addr, wan);
                EXPECT_EQ(p.mapped[1].addr, wan);
                EXPECT_EQ(p.mapped[1].port - p.mapped[0].port, c.step);
                break;
        }
    }
    // Four servers on three ports: the stepping NAT keeps its step over all of them.
    ASSERT_EQ(lab.lab({"nat", "--client-nat", "kxnat:+4"}).status, 0);
    const Probe p = stun_probe(lab.get("KX_NS_CLIENT"),
                               {stun[0] + ":3478", stun[1] + ":19302", stun[2] + ":19305", stun[3] + ":3478"});
    ASSERT_EQ(p.mapped.size(), 4u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(p.mapped[i].port - p.mapped[i - 1].port, 4) << i;
}

// Console NATs: masquerade keeps the port; a port forward lets the internet reach the console;
// a short time-to-live from the client site ends inside the internet.
TEST_F(LabTest, ConsoleNatsMasqueradeAndForward) {
    NetLab lab({"--console-nat", "forward:9303"});
    ASSERT_TRUE(lab.ok());
    const std::string gw = lab.get("KX_CONSOLE_GW_WAN");
    const int console = udp_socket_in(lab.get("KX_NS_CONSOLE"), "0.0.0.0", 9303);
    const int outside = udp_socket_in(lab.get("KX_NS_INTERNET"), "0.0.0.0", 0);
    ASSERT_GE(console, 0);
    ASSERT_GE(outside, 0);
    ASSERT_TRUE(send_to(outside, gw, 9303, "in"));
    Mapped from;
    EXPECT_EQ(receive(console, 3000, &from), "in");
    ASSERT_GT(from.port, 0);
    ASSERT_TRUE(send_to(console, from.addr, from.port, "out"));
    Mapped back;
    EXPECT_EQ(receive(outside, 3000, &back), "out");
    EXPECT_EQ(back.addr, gw);
    EXPECT_EQ(back.port, 9303);

    // A client datagram with time-to-live 2 opens its gateway's mapping but dies in the
    // internet; the same socket at 64 gets through (through nftables and through kx-nat).
    for (const char *nat : {"masq", "kxnat:+4"}) {
        SCOPED_TRACE(nat);
        ASSERT_EQ(lab.lab({"nat", "--client-nat", nat}).status, 0);
        const int client = udp_socket_in(lab.get("KX_NS_CLIENT"), "0.0.0.0", 0);
        ASSERT_GE(client, 0);
        int ttl = 2;
        ASSERT_EQ(setsockopt(client, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
        ASSERT_TRUE(send_to(client, gw, 9303, "short"));
        EXPECT_EQ(receive(console, 500), "");
        ttl = 64;
        ASSERT_EQ(setsockopt(client, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
        ASSERT_TRUE(send_to(client, gw, 9303, "long"));
        Mapped src;
        EXPECT_EQ(receive(console, 3000, &src), "long");
        EXPECT_EQ(src.addr, lab.get("KX_CLIENT_GW_WAN"));
        close(client);
    }
    close(console);
    close(outside);

    const auto stun = split(lab.get("KX_STUN_ADDRS"), ',');
    ASSERT_EQ(lab.lab({"nat", "--console-nat", "masq"}).status, 0);
    Probe p = stun_probe(lab.get("KX_NS_CONSOLE"), {stun[0] + ":3478", stun[1] + ":19305"});
    ASSERT_EQ(p.mapped.size(), 2u);
    EXPECT_EQ(p.mapped[0].addr, gw);
    EXPECT_EQ(p.mapped[0].port, p.local);
    EXPECT_EQ(p.mapped[1].port, p.local);
    ASSERT_EQ(lab.lab({"nat", "--console-nat", "random"}).status, 0);
    p = stun_probe(lab.get("KX_NS_CONSOLE"), {stun[0] + ":3478", stun[1] + ":19305"});
    ASSERT_EQ(p.mapped.size(), 2u);
    EXPECT_GT(p.mapped[0].port, 0);
    EXPECT_NE(p.mapped[0].port, p.mapped[1].port);
}

// Waits (bounded) until cond holds.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 200; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Packets the home router's input rule has dropped.
long guard_drops(const std::string &gw_ns) {
    const auto r = run_command({"ip", "netns", "exec", gw_ns, "nft", "list", "table", "inet", "kxguard"}, 10000, true);
    const auto at = r.out.find("counter packets ");
    return at == std::string::npos ? -1 : atol(r.out.c_str() + at + 16);
}

bool conntrack_has(const std::string &gw_ns, const std::string &needle) {
    const auto r = run_command({"ip", "netns", "exec", gw_ns, "cat", "/proc/net/nf_conntrack"}, 10000, true);
    return r.out.find(needle) != std::string::npos;
}

// A datagram from the internet to a gateway's own address, before the site behind it has sent
// anything from that port: a home router drops it and keeps nothing, so the site's flow to the
// sender keeps its port; a bare router keeps a conntrack entry for it, and the masquerade moves
// the site's flow to another port.
TEST_F(LabTest, HomeRoutersDropUnaskedPackets) {
    NetLab lab({"--owner", std::to_string(getpid())});
    ASSERT_TRUE(lab.ok());
    const struct Side {
        const char *name, *ns, *gw_ns, *wan, *option;
    } sides[] = {
        {"client", "KX_NS_CLIENT", "KX_NS_CLIENT_GW", "KX_CLIENT_GW_WAN", "--client-nat"},
        {"console", "KX_NS_CONSOLE", "KX_NS_CONSOLE_GW", "KX_CONSOLE_GW_WAN", "--console-nat"},
    };
    int port = 43000;
    for (const Side &side : sides) {
        for (const bool bare : {false, true}) {
            SCOPED_TRACE(std::string(side.name) + (bare ? " bare" : " home"));
            ASSERT_EQ(lab.lab({"nat", side.option, bare ? "bare" : "masq"}).status, 0);
            const std::string gw_ns = lab.get(side.gw_ns), wan = lab.get(side.wan);
            port++;
            const int inside = udp_socket_in(lab.get(side.ns), "0.0.0.0", port);
            // A peer on the internet: the first STUN server's address.
            const std::string peer = split(lab.get("KX_STUN_ADDRS"), ',')[0];
            const int outside = udp_socket_in(lab.get("KX_NS_INTERNET"), peer, 0);
            ASSERT_GE(inside, 0);
            ASSERT_GE(outside, 0);
            sockaddr_in own{};
            socklen_t own_len = sizeof own;
            ASSERT_EQ(getsockname(outside, reinterpret_cast<sockaddr *>(&own), &own_len), 0);
            const std::string entry = "dst=" + wan + " sport=" + std::to_string(ntohs(own.sin_port)) +
                                      " dport=" + std::to_string(port) + " ";
            const long drops = guard_drops(gw_ns);
            EXPECT_EQ(drops < 0, bare) << "the input rule is there on a home router only";
            ASSERT_TRUE(send_to(outside, wan, port, "unasked"));
            if (bare) {
                ASSERT_TRUE(eventually([&] { return conntrack_has(gw_ns, entry); })) << "no entry for " << entry;
            } else {
                ASSERT_TRUE(eventually([&] { return guard_drops(gw_ns) > drops; })) << "not dropped";
                EXPECT_FALSE(conntrack_has(gw_ns, entry));
            }
            EXPECT_EQ(receive(inside, 0), "");

            // The site's flow to that sender.
            ASSERT_TRUE(send_to(inside, peer, ntohs(own.sin_port), "out"));
            Mapped from;
            ASSERT_EQ(receive(outside, 3000, &from), "out");
            EXPECT_EQ(from.addr, wan);
            if (bare)
                EXPECT_NE(from.port, port) << "the bare router's entry holds the port";
            else
                EXPECT_EQ(from.port, port) << "the home router kept the port";
            // The answer to it gets in either way.
            ASSERT_TRUE(send_to(outside, wan, from.port, "back"));
            EXPECT_EQ(receive(inside, 3000), "back");
            close(inside);
            close(outside);
        }
    }
}

bool upnp_lists(const std::string &ns, const std::string &url, int port) {
    const auto r = run_command({"ip", "netns", "exec", ns, "upnpc", "-u", url, "-l"}, 30000, true);
    return r.out.find("UDP " + std::to_string(port) + "->") != std::string::npos;
}

// A mapping added with miniupnpc's tool lets the internet in; removed, it does not.
TEST_F(LabTest, UpnpMappingAddedAndRemoved) {
    if (run_command({"sh", "-c", "command -v upnpc"}, 10000, true).status != 0) GTEST_SKIP() << "upnpc (miniupnpc) is needed";
    NetLab lab({"--upnp"});
    ASSERT_TRUE(lab.ok());
    const std::string cs = lab.get("KX_NS_CLIENT"), client = lab.get("KX_CLIENT_ADDR"), wan = lab.get("KX_CLIENT_GW_WAN");
    const std::string internet = lab.get("KX_NS_INTERNET");
    const int inside = udp_socket_in(cs, "0.0.0.0", 40000);
    ASSERT_GE(inside, 0);
    // Each phase sends from a new socket: conntrack keeps a flow's first NAT decision.
    const int early = udp_socket_in(internet, "0.0.0.0", 0), outside = udp_socket_in(internet, "0.0.0.0", 0),
              late = udp_socket_in(internet, "0.0.0.0", 0);
    ASSERT_GE(early, 0);
    ASSERT_GE(outside, 0);
    ASSERT_GE(late, 0);
    // Without a mapping nothing gets in.
    ASSERT_TRUE(send_to(early, wan, 41000, "early"));
    EXPECT_EQ(receive(inside, 300), "");

    // The first call discovers the gateway over SSDP; the later ones go to its description.
    const auto add = run_command({"ip", "netns", "exec", cs, "upnpc", "-e", "kx lab", "-a", client, "40000", "41000", "UDP", "86400"}, 30000);
    const std::string url = lab.get("KX_UPNP_ROOTDESC_URL");
    EXPECT_NE(add.out.find(url), std::string::npos) << add.out;
    ASSERT_EQ(add.status, 0) << add.out;
    EXPECT_NE(add.out.find("is redirected to internal " + client + ":40000 (duration=86400)"), std::string::npos) << add.out;
    EXPECT_TRUE(upnp_lists(cs, url, 41000));
    const auto ext = run_command({"ip", "netns", "exec", cs, "upnpc", "-u", url, "-s"}, 30000, true);
    EXPECT_NE(ext.out.find("ExternalIPAddress = " + wan), std::string::npos) << ext.out;
    ASSERT_TRUE(send_to(outside, wan, 41000, "mapped"));
    EXPECT_EQ(receive(inside, 3000), "mapped");

    ASSERT_EQ(run_command({"ip", "netns", "exec", cs, "upnpc", "-u", url, "-d", "41000", "UDP"}, 30000, true).status, 0);
    EXPECT_FALSE(upnp_lists(cs, url, 41000));
    ASSERT_TRUE(send_to(late, wan, 41000, "late"));
    EXPECT_EQ(receive(inside, 300), "");
    for (int fd : {inside, early, outside, late}) close(fd);
}

// The STUN list over verified HTTPS from the client site, the isolation check (a link out of
// the lab is refused), and a removal that leaves nothing behind.
TEST_F(LabTest, HttpsListIsolationAndRemoval) {
    NetLab lab({"--client-nat", "kxnat:+2", "--upnp", "--host", "extra.kx-lab.test=11.5.0.1"});
    ASSERT_TRUE(lab.ok());
    const std::string name = lab.name();
    const std::string cs = lab.get("KX_NS_CLIENT");

    std::ifstream list_file(lab.get("KX_WWW") + "/stun.txt");
    const std::string list((std::istreambuf_iterator<char>(list_file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(list.empty());
    const auto r = run_command({"ip", "netns", "exec", cs, "env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR", "-u", "CURL_CA_BUNDLE",
                                "curl", "-sS", "--max-time", "10", lab.get("KX_STUN_LIST_URL")},
                               30000);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, list);
    // The extra name resolves to the same server, whose certificate does not name it.
    const auto wrong = run_command({"ip", "netns", "exec", cs, "curl", "-sS", "--max-time", "10", "https://extra.kx-lab.test/stun.txt"},
                                   30000, true);
    EXPECT_EQ(wrong.status, 60);

    EXPECT_EQ(lab.lab({"check"}).status, 0);
    {
        // A veth from the console site to a namespace that is not the lab's: refused.
        kxtest::TempDir tmp;
        ASSERT_TRUE(kxtest::make_test_pki(tmp.path() + "/pki", {}));
        kxtest::TrustNamespace stranger(tmp.path() + "/pki/ca.crt", {});
        ASSERT_TRUE(stranger.ok());
        const std::string vs = lab.get("KX_NS_CONSOLE");
        ASSERT_EQ(run_command({"ip", "-n", vs, "link", "add", "leak", "type", "veth", "peer", "name", "leak", "netns", stranger.name()}).status, 0);
        const auto refused = lab.lab({"check"});
        EXPECT_NE(refused.status, 0);
        run_command({"ip", "-n", vs, "link", "del", "leak"});
        EXPECT_EQ(lab.lab({"check"}).status, 0);
    }

    // Every process of the lab, then removal.
    std::vector<int> pids;
    for (const char *site : {"KX_NS_CLIENT", "KX_NS_CLIENT_GW", "KX_NS_INTERNET", "KX_NS_CONSOLE_GW", "KX_NS_CONSOLE"}) {
        std::istringstream in(run_command({"ip", "netns", "pids", lab.get(site)}).out);
        int pid;
        while (in >> pid) pids.push_back(pid);
    }
    EXPECT_GE(pids.size(), 6u);  // three coturn, the HTTPS server, kx-nat, miniupnpd
    const std::string state = lab.get("KX_LAB_STATE");
    EXPECT_TRUE(lab.remove());
    for (const char *suffix : {"-cs", "-cg", "-in", "-vg", "-vs"}) {
        EXPECT_FALSE(exists("/run/netns/" + name + suffix)) << suffix;
        EXPECT_FALSE(exists("/etc/netns/" + name + suffix)) << suffix;
    }
    EXPECT_FALSE(exists(state));
    for (int pid : pids) {
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = (kill(pid, 0) != 0 && errno == ESRCH) || zombie(pid);
            if (!gone) usleep(20 * 1000);
        }
        EXPECT_TRUE(gone) << "process " << pid << " outlived the lab";
    }
    EXPECT_EQ(run_command({"bash", kxtest::lab_tool("kx-lab.sh"), "down", name}).status, 0);
}

}  // namespace
