// A broadcast search between two network namespaces joined by a veth pair: simulated
// consoles run in one (as kx-console-sim processes), the search runs in the other on a
// thread that joined it. Nothing leaves the two namespaces; both are removed at the end,
// also when the test fails. Needs root and `ip netns`.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "discovery_support.h"

extern char **environ;

namespace {

using kxtest::HostList;

constexpr const char kClientAddr[] = "169.254.211.1/24";
constexpr const char kPs5Addr[] = "169.254.211.2";
constexpr const char kPs4Addr[] = "169.254.211.3";
constexpr int kSearchRounds = 40;  // of 250 ms each, as the console link searches
constexpr useconds_t kRoundUs = 250 * 1000;
constexpr int kExtraRounds = 3;
constexpr int kStopWaitMs = 5000;
const char kPs4KeyHex[] = "31613262336334643565366637303831";  // the text "1a2b3c4d5e6f7081"
constexpr uint64_t kPs4Credential = 0x1a2b3c4d5e6f7081ull;

pid_t spawn(const std::vector<std::string> &args, bool quiet) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool run(const std::vector<std::string> &args) {
    const pid_t pid = spawn(args, getenv("KX_TEST_ECHO_LOG") == nullptr);
    if (pid < 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two namespaces, the veth pair between them, and the processes started in the server one.
class NamespacePair {
public:
    NamespacePair() {
        const std::string tag = std::to_string(getpid() % 1000000);
        client_ = "kx11-client-" + tag;
        server_ = "kx11-server-" + tag;
        veth_client_ = "kx11c" + tag;
        veth_server_ = "kx11s" + tag;
    }
    ~NamespacePair() {
        for (pid_t pid : processes_) stop_process(pid);
        if (client_made_) run({"ip", "netns", "del", client_});
        if (server_made_) run({"ip", "netns", "del", server_});
        // The pair goes with its namespaces; this only matters when moving it failed.
        if (link_made_) run({"ip", "link", "del", veth_client_});
    }

    // Empty on success, else why the set-up failed.
    std::string make() {
        if (!(client_made_ = run({"ip", "netns", "add", client_}))) return "ip netns add failed";
        if (!(server_made_ = run({"ip", "netns", "add", server_}))) return "ip netns add failed";
        if (!(link_made_ = run({"ip", "link", "add", veth_client_, "type", "veth", "peer", "name", veth_server_})))
            return "ip link add (veth) failed";
        if (!run({"ip", "link", "set", veth_client_, "netns", client_}) ||
            !run({"ip", "link", "set", veth_server_, "netns", server_}))
            return "moving the veth pair failed";
        link_made_ = false;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", client_, "addr", "add", kClientAddr, "dev", veth_client_},
            {"ip", "-n", client_, "link", "set", "lo", "up"},
            {"ip", "-n", client_, "link", "set", veth_client_, "up"},
            // The limited broadcast needs a route; the only one leads through the pair.
            {"ip", "-n", client_, "route", "add", "default", "dev", veth_client_},
            {"ip", "-n", server_, "addr", "add", std::string(kPs5Addr) + "/24", "dev", veth_server_},
            {"ip", "-n", server_, "addr", "add", std::string(kPs4Addr) + "/24", "dev", veth_server_},
            {"ip", "-n", server_, "link", "set", "lo", "up"},
            {"ip", "-n", server_, "link", "set", veth_server_, "up"},
        };
        for (const auto &s : steps)
            if (!run(s)) return "set-up step failed: " + s[3] + " " + s[4];
        return "";
    }

    bool start_in_server(std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", server_});
        const pid_t pid = spawn(args, false);
        if (pid > 0) processes_.push_back(pid);
        return pid > 0;
    }

    const std::string &client() const { return client_; }
    const std::string &veth_client() const { return veth_client_; }

private:
    static void stop_process(pid_t pid) {
        kill(pid, SIGTERM);
        for (int waited = 0; waited < kStopWaitMs; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            usleep(10 * 1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    std::string client_, server_, veth_client_, veth_server_;
    bool client_made_ = false, server_made_ = false, link_made_ = false;
    std::vector<pid_t> processes_;
};

TEST(DiscoveryNetns, BroadcastSearchFindsConsolesInAnotherNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (!run({"ip", "netns", "list"})) GTEST_SKIP() << "`ip netns` is not available";

    NamespacePair ns;
    const std::string why = ns.make();
    if (!why.empty()) GTEST_SKIP() << "network namespaces cannot be set up here: " << why;

    const std::string sim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
    const std::string constants = kxtest::generated_constants();
    std::vector<std::string> quiet;
    if (!getenv("KX_TEST_ECHO_LOG")) quiet.push_back("--quiet");
    std::vector<std::string> ps5 = {sim, "--address", kPs5Addr, "--kind", "ps5", "--nickname", "NS PS5",
                                    "--discovery-broadcast", "--constants", constants};
    std::vector<std::string> ps4 = {sim, "--address", kPs4Addr, "--kind", "ps4", "--nickname", "NS PS4", "--standby",
                                    "--regist-key", kPs4KeyHex, "--discovery-broadcast", "--constants", constants};
    ps5.insert(ps5.end(), quiet.begin(), quiet.end());
    ps4.insert(ps4.end(), quiet.begin(), quiet.end());
    ASSERT_TRUE(ns.start_in_server(ps5));
    ASSERT_TRUE(ns.start_in_server(ps4));

    HostList hosts;
    kxtest::LogCapture logs;
    std::string failure;
    bool woke = false;
    // Only this thread joins the client namespace; it never sends before it is there.
    std::thread searcher([&] {
        const std::string path = "/var/run/netns/" + ns.client();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            failure = "cannot join " + path;
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        if (if_nametoindex(ns.veth_client().c_str()) == 0) {
            failure = "the thread is not in the client namespace";
            return;
        }
        VelnorDiscovery d;
        if (velnor_discovery_init(&d, logs.log(), AF_INET) != VELNOR_ERR_SUCCESS) {
            failure = "discovery init failed";
            return;
        }
        VelnorDiscoveryThread thread;
        if (velnor_discovery_thread_start(&thread, &d, &HostList::cb, &hosts) != VELNOR_ERR_SUCCESS) {
            failure = "discovery thread failed";
            velnor_discovery_fini(&d);
            return;
        }
        auto search = [&](int rounds, auto done) {
            for (int i = 0; i < rounds && !done(); i++) {
                if (!kxtest::search_round(&d, "255.255.255.255")) failure = "a broadcast search could not be sent";
                usleep(kRoundUs);
            }
        };
        search(kSearchRounds, [&] { return hosts.find(kPs5Addr) && hosts.find(kPs4Addr); });
        search(kExtraRounds, [] { return false; });
        // Wake the PS4 by its address, then search again until it is ready.
        if (hosts.find(kPs4Addr) &&
            velnor_discovery_wakeup(logs.log(), &d, kPs4Addr, kPs4Credential, false) == VELNOR_ERR_SUCCESS) {
            search(kSearchRounds, [&] {
                auto h = hosts.find(kPs4Addr);
                return h && h->state == VELNOR_DISCOVERY_HOST_STATE_READY;
            });
            auto h = hosts.find(kPs4Addr);
            woke = h && h->state == VELNOR_DISCOVERY_HOST_STATE_READY;
        }
        velnor_discovery_thread_stop(&thread);
        velnor_discovery_fini(&d);
    });
    searcher.join();
    ASSERT_EQ(failure, "");

    const auto found = hosts.hosts();
    ASSERT_EQ(found.size(), 2u) << "each console once, however often it answered";
    EXPECT_GT(hosts.answers(), found.size());
    const auto p5 = hosts.find(kPs5Addr);
    const auto p4 = hosts.find(kPs4Addr);
    ASSERT_TRUE(p5 && p4);
    EXPECT_TRUE(p5->ps5);
    EXPECT_EQ(p5->name, "NS PS5");
    EXPECT_EQ(p5->state, VELNOR_DISCOVERY_HOST_STATE_READY);
    EXPECT_FALSE(p4->ps5);
    EXPECT_EQ(p4->name, "NS PS4");
    EXPECT_TRUE(woke) << "the PS4 left rest mode after the WAKEUP";
}

}  // namespace
