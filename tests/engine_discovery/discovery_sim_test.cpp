// Discovery and wake-up against simulated consoles, each on its own loopback address
// (127.0.11.N). PS4 consoles listen on UDP 987, which needs root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "discovery_support.h"
#include "kxsim/console.h"
#include "kxsim/discovery.h"

namespace {

using kxtest::HostList;
using kxtest::LogCapture;

// Runs consoles inside the test process and searches for them through the real discovery socket,
// while a receive thread fills a HostList that the tests poll. The order is fixed: start the
// console, init discovery, start the thread, search, stop the thread, fini. Searches are repeated
// because a UDP request or answer may be lost. What a console decided about a wake-up is read from
// its own log, since the sender gets no reply to it. Without root, the PS4 cases are left out.
constexpr int kAnswerTimeoutMs = 5000;
constexpr int kRounds = 40;
// Over 40 rounds these pauses alone add up to 2 s, on top of the time spent waiting for answers.
constexpr useconds_t kRoundPauseUs = 50 * 1000;

// Builds a console from the same default parameters the client side uses for that address, so the
// 16-byte key and morning values agree on both ends.
kxsim::Config console_config(const std::string &address, bool ps5) {
    const VelnorConnectParams p = kxtest::default_params(address.c_str(), ps5);
    kxsim::Config c;
    c.address = address;
    c.kind = ps5 ? kxsim::Kind::PS5 : kxsim::Kind::PS4;
    c.target = ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    c.nickname = ps5 ? "Sim PS5" : "Sim PS4";
    for (size_t i = 0; i < 16; i++) {
        c.regist_key[i] = p.regist_key[i];
        c.morning[i] = p.morning[i];
    }
    c.constants_path = kxtest::generated_constants();
    // The variable's presence is what counts; even an empty value turns the echo on.
    c.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    return c;
}

// Waits until a console log record contains the given text, and returns false on timeout.
bool note_seen(const kxsim::Console &console, const std::string &needle, int timeout_ms) {
    return console.log().wait_for(
        [&](const kxsim::Record &r) { return r.text.find(needle) != std::string::npos; }, timeout_ms);
}

// Searches `address` until it answered with `state` or the rounds ran out.
bool search_until(VelnorDiscovery *d, HostList &hosts, const std::string &address, VelnorDiscoveryHostState state) {
    for (int i = 0; i < kRounds; i++) {
        // A request that cannot be sent ends the search at once; more rounds are meant for lost or
        // late answers.
        if (!kxtest::search_round(d, address)) return false;
        // An answer in another state does not count. After a wake-up the console may still report
        // standby for a while, and the search goes on.
        if (hosts.wait_for(address, state, 50)) return true;
        usleep(kRoundPauseUs);
    }
    return false;
}

// A console to start, together with the type and version its answer must carry.
struct Discovered {
    const char *address;
    bool ps5;
    bool standby;
    const char *type;
    const char *version;
};

TEST(DiscoverySim, FindsConsolesWithTheirStateAndMergesRepeatedAnswers) {
    const bool root = geteuid() == 0;
    std::vector<Discovered> consoles = {{"127.0.11.1", true, false, "PS5", "00030010"}};
    if (root) consoles.push_back({"127.0.11.2", false, true, "PS4", "00020020"});

    // Held by pointer so that the consoles stay in place as the vector grows, and keep running
    // until the test ends.
    std::vector<std::unique_ptr<kxsim::Console>> running;
    for (const Discovered &c : consoles) {
        kxsim::Config cfg = console_config(c.address, c.ps5);
        cfg.standby = c.standby;
        running.push_back(std::make_unique<kxsim::Console>(cfg));
        std::string error;
        ASSERT_TRUE(running.back()->start(&error)) << error;
    }

    LogCapture logs;
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    HostList hosts;
    VelnorDiscoveryThread thread;
    ASSERT_EQ(velnor_discovery_thread_start(&thread, &d, &HostList::cb, &hosts), VELNOR_ERR_SUCCESS);
    for (const Discovered &c : consoles) {
        const auto state = c.standby ? VELNOR_DISCOVERY_HOST_STATE_STANDBY : VELNOR_DISCOVERY_HOST_STATE_READY;
        EXPECT_TRUE(search_until(&d, hosts, c.address, state)) << c.address;
        // More rounds: each console answers again, the list keeps one entry for it.
        for (int i = 0; i < 3; i++) kxtest::search_round(&d, c.address);
    }
    // Lets answers to the last rounds arrive before the thread stops, so the merge check sees
    // them.
    usleep(100 * 1000);
    velnor_discovery_thread_stop(&thread);
    velnor_discovery_fini(&d);

    EXPECT_EQ(hosts.hosts().size(), consoles.size());
    // With two consoles the list must hold 2 entries while more than 2 answers came in; one search
    // and three more rounds allow about 8.
    EXPECT_GT(hosts.answers(), consoles.size()) << "repeated answers were merged";
    for (const Discovered &c : consoles) {
        SCOPED_TRACE(c.address);
        const auto h = hosts.find(c.address);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->state, c.standby ? VELNOR_DISCOVERY_HOST_STATE_STANDBY : VELNOR_DISCOVERY_HOST_STATE_READY);
        EXPECT_EQ(h->ps5, c.ps5);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->name, c.ps5 ? "Sim PS5" : "Sim PS4");
        EXPECT_EQ(h->id, "0A1B2C3D4E5F");
        EXPECT_EQ(h->request_port, 9295);
    }
    // The skip comes last, so the PS5 checks have already run and their failures still count.
    if (!root) GTEST_SKIP() << "the PS4 console needs UDP port 987, which needs root";
}

struct WakeCase {
    const char *address;
    bool ps5;
    bool own_socket;  // send through the caller's discovery socket, else a temporary one
};

// Sends a wrong credential first, then the right one, and checks after each what the console
// logged and which state it reports.
TEST(DiscoverySim, WakeupNeedsTheConsolesCredential) {
    const WakeCase cases[] = {{"127.0.11.3", true, false}, {"127.0.11.4", false, true}};
    for (const WakeCase &c : cases) {
        SCOPED_TRACE(c.address);
        if (!c.ps5 && geteuid() != 0) continue;  // port 987
        kxsim::Config cfg = console_config(c.address, c.ps5);
        cfg.standby = true;
        const char key_text[] = "1a2b3c4d5e6f7081";  // registration keys are hex text
        // Copies the 16 characters without the NUL. Read as hex digits they form the number
        // 0x1a2b3c4d5e6f7081, which is the credential. This has to happen before the console is
        // built from cfg.
        memcpy(cfg.regist_key.data(), key_text, 16);
        const uint64_t credential = 0x1a2b3c4d5e6f7081ull;
        ASSERT_EQ(kxsim::wakeup_credential(cfg), credential);
        kxsim::Console console(cfg);
        std::string error;
        ASSERT_TRUE(console.start(&error)) << error;

        LogCapture logs;
        VelnorDiscovery d;
        ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
        HostList hosts;
        VelnorDiscoveryThread thread;
        ASSERT_EQ(velnor_discovery_thread_start(&thread, &d, &HostList::cb, &hosts), VELNOR_ERR_SUCCESS);
        EXPECT_TRUE(search_until(&d, hosts, c.address, VELNOR_DISCOVERY_HOST_STATE_STANDBY));

        VelnorDiscovery *via = c.own_socket ? &d : nullptr;
        // One off the right value. Success only means that the packet was sent; the refusal shows
        // up in the console's log.
        ASSERT_EQ(velnor_discovery_wakeup(logs.log(), via, c.address, credential + 1, c.ps5), VELNOR_ERR_SUCCESS);
        EXPECT_TRUE(note_seen(console, "refused: wrong credential", kAnswerTimeoutMs));
        // Drops the standby entry found earlier. Otherwise the next search could be satisfied by
        // it and would not prove that the console is still asleep.
        hosts.clear();
        EXPECT_TRUE(search_until(&d, hosts, c.address, VELNOR_DISCOVERY_HOST_STATE_STANDBY));

        ASSERT_EQ(velnor_discovery_wakeup(logs.log(), via, c.address, credential, c.ps5), VELNOR_ERR_SUCCESS);
        EXPECT_TRUE(note_seen(console, "accepted, leaving rest mode", kAnswerTimeoutMs));
        // No clear is needed here, as the old entry says standby and cannot match ready.
        EXPECT_TRUE(search_until(&d, hosts, c.address, VELNOR_DISCOVERY_HOST_STATE_READY));

        velnor_discovery_thread_stop(&thread);
        velnor_discovery_fini(&d);
        // The credential is compared, never printed.
        for (const auto &r : console.log().records()) EXPECT_EQ(r.text.find("1885667171979194497"), std::string::npos);
    }
}

TEST(DiscoverySim, WakeupThroughASocketOfTheOtherFamilyIsRefused) {
    LogCapture logs;
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    // "::1" is an IPv6 address and d is an IPv4 socket. The mismatch must come back as an error,
    // with no silent switch to a temporary socket.
    EXPECT_EQ(velnor_discovery_wakeup(logs.log(), &d, "::1", 1, true), VELNOR_ERR_INVALID_DATA);
    velnor_discovery_fini(&d);
}

}  // namespace
