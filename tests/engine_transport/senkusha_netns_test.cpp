// The network test across a real link of MTU 1200: two network namespaces made for this run,
// joined by a veth pair, with the simulated console in one and the engine in the other. The
// addresses stay in 127.0.0.0/8 (route_localnet lets them leave the loopback interface).
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "senkusha_support.h"

using namespace kxtest;

namespace {

constexpr int kLinkMtu = 1200;
constexpr const char *kConsoleAddr = "127.0.8.201";
constexpr const char *kClientAddr = "127.0.8.202";

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two fresh namespaces and the veth pair between them, removed again whatever happens.
class VethLink {
public:
    VethLink() {
        const std::string id = std::to_string(getpid()) + "-" + std::to_string(rand() % 100000);
        ns_console_ = "kxt8c-" + id;
        ns_client_ = "kxt8e-" + id;
        const std::string tail = std::to_string(getpid() % 100000);
        dev_console_ = "k8c" + tail;
        dev_client_ = "k8e" + tail;
        ok_ = sh("ip netns add " + ns_console_) && sh("ip netns add " + ns_client_) &&
              sh("ip link add " + dev_console_ + " type veth peer name " + dev_client_) &&
              sh("ip link set " + dev_console_ + " netns " + ns_console_) &&
              sh("ip link set " + dev_client_ + " netns " + ns_client_) &&
              setup(ns_console_, dev_console_, kConsoleAddr) &&
              setup(ns_client_, dev_client_, kClientAddr);
    }
    ~VethLink() {
        sh("ip netns del " + ns_console_);
        sh("ip netns del " + ns_client_);
        sh("ip link del " + dev_console_);  // only if it never moved into a namespace
    }
    bool ok() const { return ok_; }
    const std::string &console_ns() const { return ns_console_; }
    const std::string &client_ns() const { return ns_client_; }

private:
    static bool setup(const std::string &ns, const std::string &dev, const char *addr) {
        return sh("ip -n " + ns + " link set " + dev + " mtu " + std::to_string(kLinkMtu) + " up") &&
               sh("ip netns exec " + ns + " sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf." + dev +
                  ".route_localnet=1") &&
               sh("ip -n " + ns + " addr add " + std::string(addr) + "/30 dev " + dev);
    }

    std::string ns_console_, ns_client_, dev_console_, dev_client_;
    bool ok_ = false;
};

// Moves the calling thread into a namespace and back to where it was when this goes.
class InNamespace {
public:
    explicit InNamespace(const std::string &ns) {
        home_ = open(("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/ns/net").c_str(), O_RDONLY);
        const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
    }
    ~InNamespace() {
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
    }
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

TEST(SenkushaNetns, VethLinkOfMtu1200IsFoundBothWays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!sh("ip netns list")) GTEST_SKIP() << "ip netns is not available";
    VethLink link;
    ASSERT_TRUE(link.ok()) << "could not set up the namespaces and the veth pair";

    kxsim::Config cfg = network_console_config(kConsoleAddr);
    give_round_trip(cfg);  // a size that fits is never taken for one that does not
    kxsim::Console console(cfg);
    {
        // Sockets belong to the namespace they were made in; the console's threads only use them.
        InNamespace ns(link.console_ns());
        ASSERT_TRUE(ns.ok());
        std::string error;
        ASSERT_TRUE(console.start(&error)) << error;
    }

    SenkushaResult r;
    std::vector<std::string> log;
    {
        InNamespace ns(link.client_ns());
        ASSERT_TRUE(ns.ok());
        SenkushaRun run(kConsoleAddr);
        ASSERT_TRUE(run.ok());
        r = run.run();
        log = run.logs.lines();
    }
    console.stop();

    ASSERT_EQ(r.err, VELNOR_ERR_SUCCESS);
    EXPECT_EQ(r.mtu_in, uint32_t(kLinkMtu));
    EXPECT_EQ(r.mtu_out, uint32_t(kLinkMtu));
    EXPECT_GT(r.rtt_us, 0u);
    bool refused_locally = false;
    for (const auto &l : log) refused_locally |= l.find("Senkusha failed to send ping") != std::string::npos;
    EXPECT_TRUE(refused_locally) << "pings above the link's MTU are refused with don't-fragment set";
}

}  // namespace
