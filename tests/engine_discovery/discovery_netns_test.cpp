// A broadcast search between two network namespaces joined by a veth pair: simulated
// consoles run in one (as kx-console-sim processes), the search runs in the other on a
// thread that joined it. Nothing leaves the two namespaces; both are removed at the end,
// also when the test fails. Needs root and `ip netns`.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "discovery_support.h"
#include "namespace_pair.h"

namespace {

using kxtest::HostList;

constexpr const char kClientAddr[] = "169.254.211.1/24";
constexpr const char kPs5Addr[] = "169.254.211.2";
constexpr const char kPs4Addr[] = "169.254.211.3";
constexpr int kSearchRounds = 40;  // of 250 ms each, as the console link searches
constexpr useconds_t kRoundUs = 250 * 1000;
constexpr int kExtraRounds = 3;
const char kPs4KeyHex[] = "31613262336334643565366637303831";  // the text "1a2b3c4d5e6f7081"
constexpr uint64_t kPs4Credential = 0x1a2b3c4d5e6f7081ull;

TEST(DiscoveryNetns, BroadcastSearchFindsConsolesInAnotherNamespace) {
    if (!kxtest::NamespacePair::available()) GTEST_SKIP() << "needs root and `ip netns` for network namespaces";

    kxtest::NamespacePair ns("kx11", kClientAddr, {kPs5Addr, kPs4Addr});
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
    ASSERT_TRUE(ns.startInServer(ps5));
    ASSERT_TRUE(ns.startInServer(ps4));

    HostList hosts;
    kxtest::LogCapture logs;
    std::string failure;
    bool woke = false;
    // Only this thread joins the client namespace; it never sends before it is there.
    std::thread searcher([&] {
        const std::string path = ns.clientPath();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            failure = "cannot join " + path;
            if (fd >= 0) close(fd);
            return;
        }
        close(fd);
        if (if_nametoindex(ns.vethClient().c_str()) == 0) {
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
