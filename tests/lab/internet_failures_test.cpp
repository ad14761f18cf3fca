// The internet route's failures in the lab that the connect steps alone do not show: a cancel
// at each wait of session creation and of the control punch, reported as (step, CANCELED); and,
// through both NATs (a stepping client NAT, a masquerading console), the failures after the
// punch, which end the engine session: a refused registration and a data punch that fails.
// Root and the lab's tools, else skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string>

#include "internet_lab.h"
#include "leak_scan.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
using kxtest::InternetLab;

bool labTools() {
    return kxtest::run_command({"sh", "-c", "command -v turnserver && command -v nft && command -v openssl && command -v miniupnpd"},
                               10000, true)
               .status == 0;
}

#define NEED_LAB()                                                                                  \
    do {                                                                                            \
        if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";                \
        if (!labTools()) GTEST_SKIP() << "coturn, nftables, miniupnpd and openssl are needed";       \
    } while (0)

// A TCP listener in the internet segment that completes handshakes and never says a word: the
// push server of a SilentPush address.
int silentListener(InternetLab &lab) {
    int fd = -1;
    kxtest::in_netns(lab.lab().get("KX_NS_INTERNET"), [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kxaccount::SessionService::kSilentPushPort);
        inet_pton(AF_INET, kxtest::kLabServiceAddr, &a.sin_addr);
        if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

TEST(InternetLabFailures, CancelAtEachWait) {
    NEED_LAB();
    // The client's UPnP gateway keeps each run short; its NAT plays no part before the probing.
    InternetLab lab("masq", true);
    ASSERT_TRUE(lab.ok()) << lab.why();
    const int silent = silentListener(lab);
    ASSERT_GE(silent, 0);
    struct Row {
        const char *name;
        Fault fault;
        std::vector<std::string> console;
        const char *after_stream;   // the cancel follows kx-stream's line holding this ...
        const char *after_console;  // ... or the console's
        int delay_ms;
        int step;
    } rows[] = {
        {"WebSocket-open wait", Fault::SilentPush, {}, "internet step 0 (upnp)", "", 1000, 1},
        {"session-created wait", Fault::NoCreated, {}, "internet step 0 (upnp)", "", 1500, 1},
        {"RESULT wait", Fault::None, {"--psn-fault", "no-result"}, "", "fault: no RESULT", 300, 4},
        {"ACCEPT wait", Fault::None, {"--psn-fault", "no-accept"}, "", "fault: no ACCEPT", 300, 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab.service().setFault(row.fault);
        InternetLab::RunOptions o;
        o.console_args = row.console;
        o.cancel_after = row.after_stream;
        o.cancel_after_console = row.after_console;
        o.cancel_delay_ms = row.delay_ms;
        o.wait_ms = 30000;  // no wait ends by itself within the test
        const InternetLab::Run r = lab.run(o);
        lab.service().setFault(Fault::None);
        ASSERT_TRUE(r.ran) << r.failure << "\n" << r.output << "\n" << r.console_output;
        const auto &in = r.summary["internet"];
        EXPECT_EQ(in.value("step", -1), row.step) << r.output;
        EXPECT_EQ(in.value("codeNumber", -1), int(VELNOR_ERR_CANCELED)) << in.value("code", "") << "\n" << r.output;
        EXPECT_FALSE(r.summary.value("connected", true));
        if (*row.after_console)
            EXPECT_NE(r.console_output.find(row.after_console), std::string::npos) << r.console_output;
    }
    close(silent);
}

// The engine session's own ends after a complete connect: the quit text the session gives
// only with its reason (PSN_REGISTRATION_FAILED and STREAM_ERROR; the loopback session tests
// hold the codes to these texts) and the engine's own line for the step.
TEST(InternetLabFailures, AfterThePunchThroughBothNats) {
    NEED_LAB();
    InternetLab lab("kxnat:4");
    ASSERT_TRUE(lab.ok()) << lab.why();
    struct Row {
        const char *name;
        std::vector<std::string> console;
        int wait_ms;
        const char *quit;        // the start of the quit text
        const char *engine_line;
    } rows[] = {
        {"registration refused", {"--regist-refuse", "403:80108b02"}, 3000,
         "The console refused the registration through the account service", "PSN regist failed, exiting..."},
        {"data punch fails", {"--psn-fault", "no-data-offer"}, 2000, "Failed to punch hole for data connection: ",
         "!! Failed to punch hole for data connection."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        InternetLab::RunOptions o;
        o.console_args = row.console;
        o.wait_ms = row.wait_ms;
        o.verbose = true;
        const InternetLab::Run r = lab.run(o);
        ASSERT_TRUE(r.ran) << r.failure << "\n" << r.output << "\n" << r.console_output;
        const auto &in = r.summary["internet"];
        EXPECT_EQ(in.value("step", -1), 5) << in.value("code", "") << "\n" << r.output;
        EXPECT_FALSE(r.summary.value("connected", true));
        EXPECT_TRUE(r.summary.value("quitError", false));
        EXPECT_EQ(r.summary.value("quit", "").rfind(row.quit, 0), 0u) << r.summary.value("quit", "");
        EXPECT_NE(r.engine_log.find(row.engine_line), std::string::npos) << r.engine_log;
        // No gateway in this client site: the lookup ends by itself, well inside the step's wait.
        EXPECT_NE(r.engine_log.find("Failed to find UPnP-capable devices on network"), std::string::npos);
        EXPECT_EQ(r.engine_log.find("UPnP discovery timed out"), std::string::npos);
        EXPECT_EQ(kxtest::findLeak(r.output + r.engine_log, kxtest::kLabClientToken), "");
    }
}

}  // namespace
