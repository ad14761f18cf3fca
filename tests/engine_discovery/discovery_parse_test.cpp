// Discovery requests and the parse of the consoles' answers, plus the discovery socket's
// binding and sending on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "session_harness.h"
#include "velnor/discovery.h"

namespace {

using kxtest::LogCapture;

// Checks three layers of discovery from the bottom up: parsing an answer held in memory,
// formatting a request into a caller's buffer, and the socket with its receive thread on loopback.
// The parser tests compare nullable C strings as optionals, so a missing key (null) stays distinct
// from an empty value. The socket tests share one order: init, optionally start the thread, send,
// stop the thread, then fini. Results that never reach a caller, such as a port retry or a
// rejected answer, are observed through the captured log.
std::optional<std::string> opt(const char *text) { return text ? std::optional<std::string>(text) : std::nullopt; }

// One datagram and what the parse must make of it. An empty optional stands for a null pointer in
// the parsed host, and port 0 means no usable port was given. For rows whose result is an error,
// the remaining expectations are placeholders that the loop never compares.
struct ParseCase {
    std::string datagram;
    VelnorErrorCode result;
    VelnorDiscoveryHostState state;
    uint16_t port;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> app;
    const char *why;
};

TEST(DiscoveryParse, SrchResponseTable) {
    const std::string ps5_keys =
        "host-id:0A1B2C3D4E5F\r\nhost-type:PS5\r\nhost-name:Living Room\r\nhost-request-port:9295\r\n"
        "device-discovery-protocol-version:00030010\r\nsystem-version:04030000\r\n";
    // The port rows pin down number parsing: 0x2457 is 2*4096 + 4*256 + 5*16 + 7 = 9303, and the
    // leading zero in 011 makes it octal, 9. 70000 must give 0, where plain truncation to 16 bits
    // would give 4464. A bad port does not reject the answer; the parse still succeeds.
    const std::vector<ParseCase> cases = {
        {"HTTP/1.1 200 Ok\r\n" + ps5_keys, VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 9295, "Living Room",
         "00030010", std::nullopt, "200 is ready, CR LF lines"},
        {"HTTP/1.1 620 Server Standby\nhost-name:Den\nhost-request-port:997\ndevice-discovery-protocol-version:"
         "00020020\n",
         VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_STANDBY, 997, "Den", "00020020", std::nullopt,
         "620 is standby, LF-only lines"},
        {"HTTP/1.1 503 Busy\nhost-name:X\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_UNKNOWN, 0, "X",
         std::nullopt, std::nullopt, "any other status is unknown, still reported"},
        {"HTTP/1.0 200 Ok\nhost-name:X\n", VELNOR_ERR_INVALID_DATA, VELNOR_DISCOVERY_HOST_STATE_UNKNOWN, 0,
         std::nullopt, std::nullopt, std::nullopt, "wrong protocol version in the status line"},
        {"SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n", VELNOR_ERR_INVALID_DATA,
         VELNOR_DISCOVERY_HOST_STATE_UNKNOWN, 0, std::nullopt, std::nullopt, std::nullopt,
         "a request, not an answer"},
        {"HTTP/1.1 abc\nhost-name:X\n", VELNOR_ERR_INVALID_DATA, VELNOR_DISCOVERY_HOST_STATE_UNKNOWN, 0, std::nullopt,
         std::nullopt, std::nullopt, "status without a number"},
        {"HTTP/1.1 200 Ok", VELNOR_ERR_INVALID_DATA, VELNOR_DISCOVERY_HOST_STATE_UNKNOWN, 0, std::nullopt,
         std::nullopt, std::nullopt, "status line without its end"},
        {"HTTP/1.1 200 Ok\nhost-request-port:0x2457\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 9303,
         std::nullopt, std::nullopt, std::nullopt, "port as hex literal"},
        {"HTTP/1.1 200 Ok\nhost-request-port:011\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 9,
         std::nullopt, std::nullopt, std::nullopt, "port as octal literal"},
        {"HTTP/1.1 200 Ok\nhost-request-port:70000\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 0,
         std::nullopt, std::nullopt, std::nullopt, "port out of range is no port, not a wrapped one"},
        {"HTTP/1.1 200 Ok\nhost-request-port:12ab\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 0,
         std::nullopt, std::nullopt, std::nullopt, "port with trailing garbage"},
        {"HTTP/1.1 200 Ok\nhost-request-port:-1\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY, 0,
         std::nullopt, std::nullopt, std::nullopt, "negative port"},
        {"HTTP/1.1 200 Ok\nHost-Name:Upper\nrunning-app-name:Game\n", VELNOR_ERR_SUCCESS,
         VELNOR_DISCOVERY_HOST_STATE_READY, 0, std::nullopt, std::nullopt, "Game",
         "keys match exactly: Host-Name is not host-name; missing keys are null"},
        {"HTTP/1.1 200 Ok\nhost-name:First\nhost-name:Last\n", VELNOR_ERR_SUCCESS, VELNOR_DISCOVERY_HOST_STATE_READY,
         0, "Last", std::nullopt, std::nullopt, "a repeated key: the last one counts"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.why);
        // Each row gets its own writable copy, so nothing a parse does to the bytes can reach
        // another row. The NUL added below lies outside the size passed to the parser, which is
        // the datagram's own length.
        std::vector<char> buf(c.datagram.begin(), c.datagram.end());
        buf.push_back('\0');
        // Left uninitialised, so the null and zero expectations hold only if the parse itself sets
        // the fields for keys that are absent.
        VelnorDiscoveryHost host;
        ASSERT_EQ(velnor_discovery_srch_response_parse(&host, nullptr, nullptr, 0, buf.data(), c.datagram.size()),
                  c.result);
        // After an error the host's fields carry no promise, so they must not be read.
        if (c.result != VELNOR_ERR_SUCCESS) continue;
        EXPECT_EQ(host.state, c.state);
        EXPECT_EQ(host.host_request_port, c.port);
        EXPECT_EQ(opt(host.host_name), c.name);
        EXPECT_EQ(opt(host.device_discovery_protocol_version), c.version);
        EXPECT_EQ(opt(host.running_app_name), c.app);
        // No sender address and no text buffer were passed in, so there is nothing to report here.
        EXPECT_EQ(host.host_addr, nullptr);
        // The console kind is expected to follow the protocol version: 00030010 means PS5. A host
        // without a version, such as the 503 row, must count as not a PS5 rather than fail.
        EXPECT_EQ(velnor_discovery_host_is_ps5(&host), c.version == std::optional<std::string>("00030010"));
    }
}

// Complements the table with the keys it does not compare, and with the sender's address written
// as text into a buffer the caller supplies.
TEST(DiscoveryParse, AllKeysAndSenderAddress) {
    std::string datagram =
        "HTTP/1.1 200 Ok\nhost-id:0A1B2C3D4E5F\nhost-type:PS4\nhost-name:Den\nhost-request-port:997\n"
        "device-discovery-protocol-version:00020020\nsystem-version:11000000\nrunning-app-titleid:CUSA00001\n"
        "running-app-name:Some Game\n";
    struct Sender {
        sa_family_t family;
        const char *address;
        std::optional<std::string> expected;
    };
    // The AF_UNIX row is a family with no IP address to print: the answer still parses, and only
    // host_addr stays null.
    const Sender senders[] = {{AF_INET, "127.0.11.9", "127.0.11.9"}, {AF_INET6, "::1", "::1"}, {AF_UNIX, "", {}}};
    for (const Sender &s : senders) {
        SCOPED_TRACE(s.address);
        // Zeroed first, because the steps below fill in just the family and, for the two IP
        // families, the address.
        sockaddr_storage addr = {};
        addr.ss_family = s.family;
        if (s.family == AF_INET) inet_pton(AF_INET, s.address, &reinterpret_cast<sockaddr_in *>(&addr)->sin_addr);
        if (s.family == AF_INET6) inet_pton(AF_INET6, s.address, &reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr);
        // No NUL is appended here, unlike in the table test, so the parser has to stop at the
        // given size.
        std::vector<char> buf(datagram.begin(), datagram.end());
        char addr_buf[VELNOR_DISCOVERY_ADDRESS_MAX];
        VelnorDiscoveryHost host;
        ASSERT_EQ(velnor_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&addr), addr_buf,
                                                       sizeof(addr_buf), buf.data(), buf.size()),
                  VELNOR_ERR_SUCCESS);
        EXPECT_EQ(opt(host.host_addr), s.expected);
        EXPECT_EQ(opt(host.host_id), "0A1B2C3D4E5F");
        EXPECT_EQ(opt(host.host_type), "PS4");
        EXPECT_EQ(opt(host.system_version), "11000000");
        EXPECT_EQ(opt(host.running_app_titleid), "CUSA00001");
        EXPECT_EQ(opt(host.running_app_name), "Some Game");
        EXPECT_EQ(host.host_request_port, 997);
        EXPECT_FALSE(velnor_discovery_host_is_ps5(&host));
    }
}

// Compares whole requests byte for byte, since the order of the header lines and the bare LF
// endings are part of what goes on the wire.
TEST(DiscoveryRequest, WireTexts) {
    char buf[VELNOR_DISCOVERY_PACKET_MAX + 1];
    size_t size = 0;
    VelnorDiscoveryRequest srch = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5, 0};
    ASSERT_EQ(velnor_discovery_request_format(&srch, buf, sizeof(buf), &size), VELNOR_ERR_SUCCESS);
    const char kSrch[] = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:00030010\n";
    ASSERT_EQ(size, 60u);  // with the NUL
    EXPECT_EQ(memcmp(buf, kSrch, sizeof(kSrch)), 0);

    // The credential goes in as a 64-bit number and comes out in decimal: 0x1a2b3c4d5e6f7081 must
    // appear as 1885667171979194497.
    VelnorDiscoveryRequest wake = {VELNOR_DISCOVERY_CMD_WAKEUP, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4,
                                   0x1a2b3c4d5e6f7081ull};
    ASSERT_EQ(velnor_discovery_request_format(&wake, buf, sizeof(buf), &size), VELNOR_ERR_SUCCESS);
    const char kWake[] =
        "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:1885667171979194497\n"
        "device-discovery-protocol-version:00020020\n";
    // sizeof counts the literal's NUL, matching a reported size that includes the terminator.
    ASSERT_EQ(size, sizeof(kWake));
    EXPECT_EQ(memcmp(buf, kWake, sizeof(kWake)), 0);

    // A request without a version and one with an undefined command are both refused instead of
    // being sent half filled.
    VelnorDiscoveryRequest no_version = {VELNOR_DISCOVERY_CMD_SRCH, nullptr, 0};
    EXPECT_EQ(velnor_discovery_request_format(&no_version, buf, sizeof(buf), &size), VELNOR_ERR_UNKNOWN);
    VelnorDiscoveryRequest bad_cmd = {VelnorDiscoveryCmd(7), "00030010", 0};
    EXPECT_EQ(velnor_discovery_request_format(&bad_cmd, buf, sizeof(buf), &size), VELNOR_ERR_UNKNOWN);
    // 500 digits do not fit into buf, and the formatter must say so rather than return a shortened
    // request.
    const std::string long_version(500, '9');
    VelnorDiscoveryRequest too_long = {VELNOR_DISCOVERY_CMD_SRCH, long_version.c_str(), 0};
    EXPECT_EQ(velnor_discovery_request_format(&too_long, buf, sizeof(buf), &size), VELNOR_ERR_BUFFER_TOO_SMALL);
}

// Returns the local port in host byte order. It reads the address as sockaddr_in; the callers here
// pass sockets opened with AF_INET.
uint16_t bound_port(const VelnorDiscovery &d) {
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    getsockname(d.sock, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// Occupies the first three local ports, so that init has to walk upwards, then checks both the
// port it ended on and the retries it logged.
TEST(DiscoverySocket, BindsOneHigherWhileLowerPortsAreTaken) {
    // Other test processes may hold some of these ports too; either way they are in use.
    std::vector<int> holders;
    for (uint16_t port = 9303; port <= 9305; port++) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed address means INADDR_ANY, so each port is taken on every local IPv4 address.
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // A failed bind is fine: someone else holds the port, which serves the test equally well.
        // Only sockets that did bind are kept open.
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
            holders.push_back(fd);
        else
            close(fd);
    }
    LogCapture logs;
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    const uint16_t port = bound_port(d);
    size_t higher = 0;
    for (const auto &l : logs.lines()) higher += l.find("trying one higher") != std::string::npos;
    EXPECT_GE(port, 9306);
    // The retry message names the next port, not the one that failed. Ending on 9306 therefore
    // means 9306 - 9303 = 3 messages, for 9304, 9305 and 9306; if 9306 was busy too, there is one
    // more. A port above the maximum did not come from this range, so the count says nothing then.
    if (port <= VELNOR_DISCOVERY_PORT_LOCAL_MAX) {
        EXPECT_EQ(higher, size_t(port - 9303));
        for (const char *next : {"9304", "9305", "9306"})
            EXPECT_TRUE(logs.contains(std::string("Discovery failed to bind port ") + next + ", trying one higher"));
    }
    velnor_discovery_fini(&d);
    // The holders must stay open until init has chosen its port, or the lower ports would be free
    // again.
    for (int fd : holders) close(fd);

    VelnorDiscovery bad;
    EXPECT_EQ(velnor_discovery_init(&bad, logs.log(), AF_UNIX), VELNOR_ERR_INVALID_DATA);
}

// Provokes one kernel-refused send per family and one send that is rejected for its address
// family, then counts the log lines.
TEST(DiscoverySocket, FailedSendsAreReportedForBothFamilies) {
    LogCapture logs;
    const VelnorDiscoveryRequest srch = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5, 0};

    VelnorDiscovery v4;
    ASSERT_EQ(velnor_discovery_init(&v4, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    sockaddr_in to4 = {};
    to4.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.11.99", &to4.sin_addr);  // port 0: the kernel refuses the send
    EXPECT_EQ(velnor_discovery_send(&v4, &srch, reinterpret_cast<sockaddr *>(&to4), sizeof(to4)), VELNOR_ERR_NETWORK);
    // An IPv6 destination on an IPv4 socket gives a different error from a failed send, and it
    // adds no line to the count at the end.
    sockaddr_in6 wrong_family = {};
    wrong_family.sin6_family = AF_INET6;
    EXPECT_EQ(velnor_discovery_send(&v4, &srch, reinterpret_cast<sockaddr *>(&wrong_family), sizeof(wrong_family)),
              VELNOR_ERR_INVALID_DATA);
    velnor_discovery_fini(&v4);

    VelnorDiscovery v6;
    // The skip leaves the test here, so without IPv6 the log count below is not checked.
    if (velnor_discovery_init(&v6, logs.log(), AF_INET6) != VELNOR_ERR_SUCCESS) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 to6 = {};
    to6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &to6.sin6_addr);  // port 0: the kernel refuses the send
    EXPECT_EQ(velnor_discovery_send(&v6, &srch, reinterpret_cast<sockaddr *>(&to6), sizeof(to6)), VELNOR_ERR_NETWORK);
    velnor_discovery_fini(&v6);

    size_t failures = 0;
    // rfind with position 0 is a prefix test. Two lines are expected, one for each port 0 send.
    for (const auto &l : logs.lines()) failures += l.rfind("Discovery failed to send: ", 0) == 0;
    EXPECT_EQ(failures, 2u);
}

TEST(DiscoverySocket, StoppingAnIdleThreadIsPromptAndQuiet) {
    LogCapture logs;
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    // Init may log lines of its own, so the baseline is taken after it and before the thread
    // starts.
    const size_t before = logs.lines().size();
    VelnorDiscoveryThread thread;
    ASSERT_EQ(velnor_discovery_thread_start(&thread, &d, nullptr, nullptr), VELNOR_ERR_SUCCESS);
    // Gives the thread time to settle into waiting, so that the stop has to interrupt an idle
    // wait.
    usleep(20 * 1000);
    EXPECT_EQ(velnor_discovery_thread_stop(&thread), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(logs.lines().size(), before);
    velnor_discovery_fini(&d);
}

TEST(DiscoverySocket, InvalidAnswersAreLoggedAndNotReported) {
    LogCapture logs;
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    // A plain int that the callback increments through the user pointer; it is read only after the
    // thread has been stopped.
    int calls = 0;
    VelnorDiscoveryThread thread;
    ASSERT_EQ(velnor_discovery_thread_start(
                  &thread, &d, [](VelnorDiscoveryHost *, void *user) { ++*static_cast<int *>(user); }, &calls),
              VELNOR_ERR_SUCCESS);
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(bound_port(d));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const char junk[] = "NOT HTTP AT ALL";
    // The size leaves out the NUL, so just the visible text is sent.
    sendto(peer, junk, sizeof(junk) - 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    sendto(peer, junk, 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));  // empty: ignored
    // Waiting for the log line shows that the junk was received and rejected. Stopping earlier
    // could leave calls at 0 simply because nothing had been read yet.
    EXPECT_TRUE(logs.wait_for("Discovery Response invalid", 5000));
    velnor_discovery_thread_stop(&thread);
    close(peer);
    velnor_discovery_fini(&d);
    EXPECT_EQ(calls, 0);
}

}  // namespace
