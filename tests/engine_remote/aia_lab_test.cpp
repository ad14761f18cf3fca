// Chain repair in a namespace: push servers that present their leaf alone (libwebsockets, TLS
// by SNI) at 11.1.2.4 and an issuer server over plain HTTP at 11.1.2.5, both addresses of the
// namespace's own loopback (the repair downloads only from public addresses). The CA bundle
// trusts the test root alone. Each PKI names its issuers under its own path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kxaccount/HttpsServer.h"
#include "netlab.h"
#include "signin_lab.h"
#include "velnor/aia.h"
#include "velnor/holepunch.h"

namespace {

// Both addresses are put on the namespace's loopback before a server binds them. The issuer
// address is also written out in the URLs of kPkis, so the two change together.
constexpr const char *kServerAddr = "11.1.2.4";
constexpr const char *kIssuerAddr = "11.1.2.5";
// Looked for besides the exit code: gtest also exits with 0 when its filter matches no test, so
// only this line shows that the inner run really ran one.
constexpr const char *kPassed = "[  PASSED  ] 1 test.";

struct Pki {
    const char *dir, *host, *aia;
    int intermediates;
    bool trusted;
};
// The path of each http URL equals "/" plus dir, because ChainRepair serves the files under that
// key: int1.der of "b" is found at /b/int1.der.
const Pki kPkis[] = {
    {"a", "wsa.kx.test", "http://11.1.2.5/a", 1, true},     // one missing intermediate
    {"b", "wsb.kx.test", "http://11.1.2.5/b", 2, true},     // two missing
    {"c", "wsc.kx.test", "http://11.1.2.5/c", 1, true},     // served whole
    {"d", "wsd.kx.test", "http://11.1.2.5/d", 1, true},     // a 70000-byte issuer
    {"l", "wsl.kx.test", "ldap://11.1.2.5/l", 1, true},     // an ldap link
    {"p", "wsp.kx.test", "http://192.168.77.1/p", 1, true}, // an issuer on a private address
    {"r", "wsr.kx.test", "http://11.1.2.5/r", 1, false},    // a root the store does not hold
};

// Makes the certificates, then runs this same binary again inside the namespace with a filter for
// the one test. The inner run finds the folder through KX_LAB_DIR. The assertions return early,
// which gtest allows only in a void function.
void runOuter(const std::string &test) {
    kxtest::TempDir dir;
    const std::string d = dir.path();
    ASSERT_FALSE(d.empty());
    // One trusted root for all PKIs but "r": its files are copied into each PKI folder first.
    ASSERT_EQ(kxtest::run_command({"bash", kxtest::lab_tool("kx-certs.sh"), d + "/root"}).status, 0);
    std::vector<std::string> hosts;
    for (const auto &p : kPkis) {
        const std::string pd = d + "/" + p.dir;
        std::filesystem::create_directories(pd);
        if (p.trusted)
            for (const char *f : {"ca.crt", "ca.key"}) std::filesystem::copy_file(d + "/root/" + f, pd + "/" + f);
        ASSERT_EQ(kxtest::run_command({"bash", kxtest::lab_tool("kx-certs.sh"), pd, "--intermediates",
                                       std::to_string(p.intermediates), "--aia-base", p.aia, p.host})
                      .status,
                  0)
            << p.host;
        hosts.push_back(std::string(p.host) + "=" + kServerAddr);
    }
    // Only the shared root goes into the bundle, so the chain of "r", whose folder got no copy of
    // it, ends at a root unknown there.
    kxtest::TrustNamespace ns(d + "/root/ca.crt", hosts);
    ASSERT_TRUE(ns.ok());
    const std::string out = d + "/inner.txt";
    // The link is resolved here, in the test's process: passed on as /proc/self/exe, it would name
    // the program of whichever process opened it. The paths stand in single quotes, so none may
    // contain one.
    const std::string command = "KX_LAB_DIR='" + d + "' ip netns exec " + ns.name() + " '" +
                                std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" + test +
                                "' > '" + out + "' 2>&1";
    const int rc = system(command.c_str());
    std::ifstream f(out);
    const std::string output((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find(kPassed), std::string::npos) << output;
}

// A file that can't be opened reads as an empty string; the caller checks that it exists first.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Plain HTTP on kIssuerAddr:80: GET path -> the file's bytes; counts every request.
class IssuerServer {
public:
    // The address must already be on the loopback, or bind fails and ok() returns false. The
    // thread reads files_ without a lock, which holds as long as nothing changes the map after
    // construction.
    explicit IssuerServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        inet_pton(AF_INET, kIssuerAddr, &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
        // On Linux this timeout also ends accept, so the loop looks at stop_ about every 200 ms.
        // Without it the destructor's join would wait for a connection that may not come.
        timeval tv{0, 200000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            while (!stop_) {
                const int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                // Connections are served one at a time, so a silent client may hold the thread for
                // 2 s per read, not for good.
                timeval ctv{2, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof ctv);
                std::string req;
                char buf[1024];
                ssize_t n;
                while (req.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
                    req.append(buf, size_t(n));
                // For "GET /b/int1.der HTTP/1.1" the spaces are at 3 and 15, which gives the 11
                // characters from 4 on. A request without a space gives an empty path and so a
                // 404.
                const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
                const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
                // Counted before the answer leaves, so a client that has its response is already
                // in the count; a 404 counts too.
                requests_++;
                auto it = files_.find(path);
                const std::string body = it == files_.end() ? "" : it->second;
                const std::string head = std::string(it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                         "\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n";
                // A client may hang up in the middle of a body, as with the oversized issuer;
                // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into a plain
                // error.
                send(c, head.data(), head.size(), MSG_NOSIGNAL);
                send(c, body.data(), body.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~IssuerServer() {
        // The socket is closed only after the join, since the thread uses it until then.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    int requests() const { return requests_; }

private:
    std::map<std::string, std::string> files_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Collects an engine log. The lock is needed because session threads may log while the test reads,
// and the callback keeps a pointer to this object, so it has to outlive the session that logs to
// it.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    VelnorLog log{};
    Lines() {
        velnor_log_init(&log, VELNOR_LOG_ALL, [](uint32_t, const char *m, void *u) {
            auto *self = static_cast<Lines *>(u);
            std::lock_guard lock(self->mutex);
            self->lines.push_back(m);
        }, this);
    }
    bool has(const std::string &part) {
        std::lock_guard lock(mutex);
        for (const auto &l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto &l : lines) out += l + "\n";
        return out;
    }
};

// Starts the WebSocket thread alone against the host; true when it opened.
bool opens(const char *host, Lines &lines) {
    VelnorHolepunchSession *s = velnor_holepunch_session_init("token", &lines.log);
    s->ws_fqdn = strdup(host);
    bool open = false;
    if (velnor_holepunch_ws_start(s) == VELNOR_ERR_SUCCESS) {
        velnor_mutex_lock(&s->state_mutex);
        // At most 200 waits of 100 ms, about 20 s, fewer if the condition is signalled often.
        // Running out of waits returns false just like a failure, so the cases also check a log
        // line that tells them apart.
        for (int i = 0; i < 200 && !(s->state & (VELNOR_HOLEPUNCH_STATE_WS_OPEN | VELNOR_HOLEPUNCH_STATE_WS_FAILED)); i++)
            velnor_cond_timedwait(&s->state_cond, &s->state_mutex, 100);
        open = s->state & VELNOR_HOLEPUNCH_STATE_WS_OPEN;
        velnor_mutex_unlock(&s->state_mutex);
    }
    // Ended before returning, while the caller's Lines still exists.
    velnor_holepunch_session_fini(s);
    return open;
}

TEST(AiaLab, ChainRepair) {
    // The outer run stops here, so the addresses below are added only inside the namespace.
    if (!kxtest::inLab()) return runOuter("AiaLab.ChainRepair");
    const std::string d = kxtest::labDir();
    for (const char *addr : {kServerAddr, kIssuerAddr})
        ASSERT_EQ(kxtest::run_command({"ip", "addr", "add", std::string(addr) + "/32", "dev", "lo"}).status, 0);

    std::map<std::string, std::string> files;
    for (const auto &p : kPkis)
        for (const char *f : {"ca.der", "int1.der", "int2.der"})
            if (std::filesystem::exists(d + "/" + p.dir + "/" + f))
                files["/" + std::string(p.dir) + "/" + f] = readFile(d + "/" + p.dir + "/" + f);
    // Padded with zero bytes beyond the limit of 65536, so the size alone has to end the download.
    files["/d/int1.der"].resize(70000, '\0');
    IssuerServer issuers(files);
    ASSERT_TRUE(issuers.ok());

    kxaccount::HttpsServer::Config config;
    config.address = kServerAddr;
    for (const auto &p : kPkis) {
        const std::string pd = d + "/" + p.dir + "/";
        // The whole chain for "c"; every other server presents its leaf alone.
        const std::string cert = pd + p.host + (std::string(p.dir) == "c" ? ".chain.crt" : ".crt");
        config.hosts.push_back({p.host, cert, pd + p.host + ".key"});
    }
    kxaccount::HttpsServer server(config);
    server.addWebSocket("np-pushpacket", {[](uint64_t, const kxaccount::HttpRequest &) { return true; }, {}, {}});
    ASSERT_TRUE(server.start());

    // A failed repair must leave nothing behind: "wsr" does fetch its issuers, yet is expected to
    // add 0 certificates.
    struct Case {
        const char *host;
        bool opens;
        size_t blobCerts;  // certificates added to the bundle
        bool contacted;    // the issuer server saw a request
        const char *line;
    } cases[] = {
        {"wsc.kx.test", true, 0, false, "Connected to push notification WebSocket"},
        {"wsa.kx.test", true, 1, true, "aia: path complete after 1 hop(s)"},
        {"wsb.kx.test", true, 2, true, "aia: path complete after 2 hop(s)"},
        {"wsl.kx.test", false, 0, false, "aia: refusing non-http issuer URL"},
        {"wsp.kx.test", false, 0, false, "aia: issuer fetch failed"},
        {"wsd.kx.test", false, 0, true, "aia: issuer larger than 65536 bytes, aborted"},
        {"wsr.kx.test", false, 0, true, "chain recovery failed for wsr.kx.test, failing closed"},
    };
    for (const auto &c : cases) {
        // The added certificates outlive a session; left in place, they would raise the next
        // case's count.
        velnor_aia_blob_clear();
        Lines lines;
        const int before = issuers.requests();
        EXPECT_EQ(opens(c.host, lines), c.opens) << c.host << "\n" << lines.all();
        EXPECT_TRUE(lines.has(c.line)) << c.host << "\n" << lines.all();
        EXPECT_EQ(issuers.requests() > before, c.contacted) << c.host;
        size_t len = 0;
        char *blob = velnor_aia_blob_with_ca(nullptr, &len);
        size_t certs = 0;
        // Counts PEM headers; p++ steps off the current match so that strstr finds the next one. A
        // null blob counts as 0.
        for (const char *p = blob; p && (p = strstr(p, "-----BEGIN CERTIFICATE-----")); p++) certs++;
        free(blob);
        EXPECT_EQ(certs, c.blobCerts) << c.host;
    }
    // A repaired chain serves later connections from the start: no second walk.
    velnor_aia_blob_clear();
    // Separate logs, so the walk of the first connection can't be mistaken for one by the second.
    Lines first, second;
    ASSERT_TRUE(opens("wsb.kx.test", first));
    const int before = issuers.requests();
    ASSERT_TRUE(opens("wsb.kx.test", second));
    EXPECT_EQ(issuers.requests(), before);
    EXPECT_FALSE(second.has("aia: walking from"));
    server.stop();
}

TEST(AiaGuard, RefusesReservedAddresses) {
    struct Case {
        const char *addr;
        bool allowed;
    } cases[] = {
        {"11.1.2.5", true},     {"8.8.4.4", true},      {"198.20.0.1", true},  {"127.0.0.1", false},
        {"10.1.1.1", false},    {"192.168.1.1", false}, {"198.18.0.1", false}, {"198.19.255.1", false},
        {"100.64.0.1", false},  {"169.254.1.1", false}, {"172.16.0.1", false}, {"224.0.0.1", false},
        {"255.255.255.255", false}, {"0.1.2.3", false}, {"203.0.113.7", false}, {"192.0.2.1", false},
    };
    for (const auto &c : cases) {
        in_addr a{};
        inet_pton(AF_INET, c.addr, &a);
        EXPECT_EQ(velnor_aia_address_allowed(ntohl(a.s_addr)), c.allowed) << c.addr;
    }
}

}  // namespace
