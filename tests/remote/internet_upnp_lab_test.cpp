// The remote session's internet route with a real UPnP gateway (miniupnpd on the client's
// masquerading NAT of the lab, tools/lab): the session reaches its first frames, the connect
// finds the gateway and maps a UDP port through it for the control and for the data
// connection, both mappings stand while the stream runs, and close() deletes them; a connect
// that the silent-console switch ends leaves no mapping after close() either. The fake
// account service serves from the lab's internet segment, kx-console-sim with its own push
// channel from the console site, and this test binary runs again in the client site (`ip netns
// exec`, so the site's hosts file and trust apply) for the session itself. Root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxRemote/RemoteSession.h"
#include "internet_lab.h"
#include "kxsim/config.h"
#include "leak_scan.h"
#include "remote_support.h"
#include "velnor/constants.h"

namespace {

using kx::SessionEvent;

// Set for the inner run: the lab's constants, its gateway's description URL, the client's
// address and the session log's path.
constexpr const char *kInnerConstants = "KX_UPNP_LAB_CONSTANTS";
constexpr const char *kInnerRootDesc = "KX_UPNP_LAB_ROOTDESC";
constexpr const char *kInnerClient = "KX_UPNP_LAB_CLIENT";
constexpr const char *kInnerLog = "KX_UPNP_LAB_LOG";

std::string env(const char *name) { return getenv(name) ? getenv(name) : ""; }

bool labTools() {
    return kxtest::run_command({"sh", "-c",
                                "command -v turnserver && command -v nft && command -v openssl && command -v miniupnpd "
                                "&& command -v upnpc"},
                               10000, true)
               .status == 0;
}

// The gateway's UDP mappings made by the engine ("Velnor Streaming") to `client`, by external
// port, as upnpc lists them.
std::set<unsigned> mappings(const std::string &rootDesc, const std::string &client) {
    const auto list = kxtest::run_command({"upnpc", "-u", rootDesc, "-l"}, 30000, true);
    std::set<unsigned> ports;
    std::istringstream in(list.out);
    std::string line;
    while (std::getline(in, line)) {
        // " 0 UDP 40321->11.1.0.2:40321 'Velnor Streaming' '' 0"
        const size_t udp = line.find(" UDP "), arrow = line.find("->");
        if (udp == std::string::npos || arrow == std::string::npos || arrow < udp) continue;
        if (line.find("->" + client + ":") == std::string::npos || line.find("'Velnor Streaming'") == std::string::npos)
            continue;
        ports.insert(unsigned(std::stoul(line.substr(udp + 5, arrow - udp - 5))));
    }
    return ports;
}

// The ports of the engine's log lines "... Added local UPNP port mapping to port N".
std::set<unsigned> loggedMappings(const std::string &log) {
    static const std::string marker = "Added local UPNP port mapping to port ";
    std::set<unsigned> ports;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        ports.insert(unsigned(std::stoul(log.substr(at + marker.size()))));
    return ports;
}

// Inner half, in the client site. Each row is one session: the whole session to its first
// frames, then one that the silent-console switch ends after the control offer mapped its
// port. The gateway's list is read before close() (while streaming, or after the failure)
// and after it.
void sessionsInTheClientSite() {
    velnor_constants_set_path(env(kInnerConstants).c_str());
    const std::string rootDesc = env(kInnerRootDesc), client = env(kInnerClient), logPath = env(kInnerLog);
    ASSERT_EQ(mappings(rootDesc, client), std::set<unsigned>{}) << "a mapping before the session";

    kx::RegisteredConsole paired;
    paired.nickname = "Lab console";
    paired.isPS5 = true;
    paired.registKey.assign(kxsim::kDefaultRegistKey.begin(), kxsim::kDefaultRegistKey.end());
    paired.morning.assign(kxsim::kDefaultMorning.begin(), kxsim::kDefaultMorning.end());
    kx::StreamProfile profile;
    profile.width = 640;
    profile.height = 360;
    profile.fps = 30;
    profile.bitrateKbps = 2000;

    const struct Row {
        const char *name;
        const char *switchVariable;  // set for this row, or null
        bool streams;                // else it ends with consoleSilent
        std::vector<const char *> deleted;  // the mappings close() deletes, as logged
    } rows[] = {
        {"whole session", nullptr, true,
         {"Deleted UPNP local port ctrl mapping", "Deleted UPNP local port data mapping"}},
        {"silent console after the control offer", "KX_TEST_CONSOLE_SILENT", false,
         {"Deleted UPNP local port ctrl mapping"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(logPath.c_str());
        setenv("KX_SESSION_LOG", logPath.c_str(), 1);
        if (row.switchVariable) setenv(row.switchVariable, "1", 1);
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        kxtest::SessionEvents seen;
        std::set<unsigned> beforeClose;
        {
            kx::RemoteSession session(paired, "AQIDBAUGBwg=", profile, pipeline, nullptr,
                                      kx::InternetRoute(kxtest::kLabClientToken, kxtest::kLabDuid, false));
            session.onEvent = seen.handler();
            session.onLog = seen.log_handler();
            const auto t0 = std::chrono::steady_clock::now();
            session.start();
            if (row.streams) {
                ASSERT_TRUE(seen.wait_for(SessionEvent::Kind::progress, 60000)) << "the connect did not end";
                EXPECT_EQ(seen.count(SessionEvent::Kind::internetFailed), 0u);
                ASSERT_TRUE(seen.wait_for(SessionEvent::Kind::connected, 30000)) << "never streamed";
                ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 5; }, 20000)) << "no pictures";
                std::printf("start() to 5 pictures through the UPnP gateway: %.3f s\n",
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            } else {
                ASSERT_TRUE(seen.wait_for(SessionEvent::Kind::internetFailed, 60000)) << "the connect did not end";
                EXPECT_EQ(seen.first(SessionEvent::Kind::internetFailed)->failure.kind,
                          kx::InternetFailure::Kind::consoleSilent);
            }
            beforeClose = mappings(rootDesc, client);
            kxtest::within(15000, "close()", [&] { session.close(); });
            seen.mark_closed();
        }
        if (row.switchVariable) unsetenv(row.switchVariable);
        unsetenv("KX_SESSION_LOG");
        std::ifstream in(logPath);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

        EXPECT_EQ(seen.late(), 0) << "a callback ran after close() returned";
        if (row.streams) EXPECT_EQ(seen.first(SessionEvent::Kind::quit), SessionEvent::quit("Stopped", false));
        // Each offer mapped its port through the gateway, found within the discovery's wait.
        const std::set<unsigned> logged = loggedMappings(log);
        for (unsigned port : beforeClose) std::printf("%s: the gateway maps UDP port %u\n", row.name, port);
        EXPECT_EQ(logged.size(), row.deleted.size()) << "one mapping per connection offered\n" << log;
        EXPECT_EQ(log.find("UPnP discovery timed out"), std::string::npos);
        EXPECT_EQ(log.find("Failed to discover internet gateway via UPnP"), std::string::npos);
        EXPECT_EQ(beforeClose, logged) << "the gateway's list before close() is the logged mappings";
        // close() deletes them.
        for (const char *line : row.deleted) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find("Couldn't delete UPNP"), std::string::npos) << log;
        EXPECT_EQ(mappings(rootDesc, client), std::set<unsigned>{}) << "a mapping left after close()";
    }
}

TEST(InternetUpnpLab, SessionThroughTheGatewayMapsAndUnmaps) {
    if (getenv(kInnerConstants)) return sessionsInTheClientSite();
    if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
    if (!labTools()) GTEST_SKIP() << "coturn, nftables, openssl, miniupnpd and miniupnpc are needed";

    kxtest::InternetLab lab("masq", true);
    ASSERT_TRUE(lab.ok()) << lab.why();
    kxtest::NetLab &net = lab.lab();
    const std::string state = net.get("KX_LAB_STATE");
    const std::string constants = state + "/internet-constants.json";
    const std::string bin = std::string(KX_BINARY_DIR) + "/bin/";

    // The console, with its push channel to the service, reading its log all along so that its
    // pipe never fills.
    kxtest::LineChild console({"ip", "netns", "exec", net.get("KX_NS_CONSOLE"), bin + "kx-console-sim", "--address",
                               net.get("KX_CONSOLE_ADDR"), "--constants", constants, "--rudp-port",
                               std::to_string(kxtest::kLabConsolePort), "--psn-token-file", state + "/console-token",
                               "--psn-duid", kxtest::kLabDuid, "--psn-public", net.get("KX_CONSOLE_GW_WAN")},
                              true);
    ASSERT_TRUE(console.ok());
    std::mutex mutex;
    std::string consoleOutput;
    std::atomic<bool> pushUp{false};
    std::thread reader([&] {
        std::string line;
        while (console.read_line(&line, 120000)) {
            if (line.find("push: connected") != std::string::npos) pushUp = true;
            std::lock_guard lock(mutex);
            consoleOutput += line + "\n";
        }
    });
    const bool up = kxtest::wait_until([&] { return pushUp.load(); }, 15000);

    std::string inner;
    if (up) {
        setenv(kInnerConstants, constants.c_str(), 1);
        setenv(kInnerRootDesc, net.get("KX_UPNP_ROOTDESC_URL").c_str(), 1);
        setenv(kInnerClient, net.get("KX_CLIENT_ADDR").c_str(), 1);
        setenv(kInnerLog, (state + "/upnp-session.log").c_str(), 1);
        kxtest::LineChild self({"ip", "netns", "exec", net.get("KX_NS_CLIENT"),
                                std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=InternetUpnpLab.SessionThroughTheGatewayMapsAndUnmaps"},
                               true);
        for (const char *name : {kInnerConstants, kInnerRootDesc, kInnerClient, kInnerLog}) unsetenv(name);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (std::chrono::steady_clock::now() < deadline && self.read_line(&line, 150000)) inner += line + "\n";
        self.finish(10000);
    }
    console.end(10000, true);  // the reader sees the end of the output before the pipe closes
    reader.join();
    console.finish(0);
    ASSERT_TRUE(up) << "the console's push channel did not connect\n" << consoleOutput;
    if (getenv("KX_TEST_ECHO_LOG")) std::printf("%s", inner.c_str());
    EXPECT_NE(inner.find("[  PASSED  ] 1 test."), std::string::npos) << inner << "\n" << consoleOutput;
    EXPECT_EQ(kxtest::findLeak(inner, kxtest::kLabClientToken), "") << "the token in the session's output";
}

}  // namespace
