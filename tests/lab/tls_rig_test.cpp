// The TLS-trust rig: a namespace made by kx-trustns.sh trusts the test root of kx-certs.sh and
// nothing else. curl inside it fetches from an `openssl s_server -WWW` on the namespace's own
// loopback: a server whose chain leads to the test root is accepted (with and without an
// intermediate), one from another root or for another name is rejected. Removal leaves no
// namespace, no /etc/netns folder and no process. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <fstream>
#include <string>
#include <vector>

#include "netlab.h"

namespace {

using kxtest::CommandResult;
using kxtest::run_command;
using kxtest::trim;

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int count_certs(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.rfind("-----BEGIN CERTIFICATE-----", 0) == 0) ++n;
    return n;
}

struct Server {
    const char *what;
    const char *pki;      // folder whose leaf the server presents
    const char *chain;    // leaf file name in that folder
    const char *host;     // name the client asks for
    const char *addr;     // where the server listens
    int port;
    bool trusted;
};

// TLS servers inside a namespace, each an `openssl s_server -WWW` ended by pid at the end.
class Servers {
public:
    ~Servers() {
        for (pid_t pid : pids_) {
            kill(pid, SIGTERM);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    void start(const std::string &ns, const std::string &www, const std::string &cert, const std::string &key,
               const std::string &accept, const std::string &chain = "") {
        const std::string cmd = "cd '" + www + "' && exec ip netns exec " + ns +
                                " openssl s_server -quiet -WWW -accept " + accept + " -cert '" + cert + "' -key '" + key + "'" +
                                (chain.empty() ? std::string() : " -cert_chain '" + chain + "'") + " >/dev/null 2>&1";
        std::vector<char *> argv{const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
    }

private:
    std::vector<pid_t> pids_;
};

TEST(LabTlsRig, CurlTrustsTheTestRootAlone) {
    if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
    kxtest::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string good = tmp.path() + "/good", chained = tmp.path() + "/chained", other = tmp.path() + "/other";
    ASSERT_TRUE(kxtest::make_test_pki(good, {"svc.lab.test", "alt.lab.test,127.0.0.3"}));
    ASSERT_TRUE(kxtest::make_test_pki(chained, {"svc.lab.test"}, 2));
    ASSERT_TRUE(kxtest::make_test_pki(other, {"svc.lab.test"}));
    const std::string www = tmp.path() + "/www";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    std::ofstream(www + "/list.txt") << "stun.lab.test:3478\n";

    std::string name;
    {
        kxtest::TrustNamespace ns(good + "/ca.crt", {"svc.lab.test=127.0.0.2", "alt.lab.test=127.0.0.3"});
        ASSERT_TRUE(ns.ok());
        name = ns.name();
        const std::string overlay = "/etc/netns/" + name;
        EXPECT_EQ(count_certs(overlay + "/ssl/certs/ca-certificates.crt"), 1);

        // Only lo, and it is up.
        const auto links = run_command({"ip", "-n", name, "-o", "link"});
        EXPECT_NE(links.out.find(": lo:"), std::string::npos);
        EXPECT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;

        Servers servers;
        const Server table[] = {
            {"leaf of the test root", "good", "svc.lab.test", "svc.lab.test", "127.0.0.2", 8441, true},
            {"leaf of another root", "other", "svc.lab.test", "svc.lab.test", "127.0.0.2", 8442, false},
            {"name not in the certificate", "good", "alt.lab.test", "svc.lab.test", "127.0.0.2", 8443, false},
            {"address in the certificate", "good", "alt.lab.test", "127.0.0.3", "127.0.0.3", 8444, true},
            {"second name of the certificate", "good", "alt.lab.test", "alt.lab.test", "127.0.0.3", 8444, true},
        };
        for (const auto &s : table) {
            const std::string dir = tmp.path() + "/" + s.pki + "/";
            if (s.port == 8444 && std::string(s.host) == "alt.lab.test") continue;  // shares the server above
            servers.start(name, www, dir + s.chain + ".crt", dir + s.chain + ".key", std::string(s.addr) + ":" + std::to_string(s.port));
        }
        for (const auto &s : table) {
            const std::string url = std::string("https://") + s.host + ":" + std::to_string(s.port) + "/list.txt";
            CommandResult r;
            for (int attempt = 0; attempt < 20; ++attempt) {  // the server may still be starting
                std::vector<std::string> args{"ip", "netns", "exec", name, "env", "-u", "SSL_CERT_FILE", "-u", "SSL_CERT_DIR",
                                              "-u", "CURL_CA_BUNDLE", "curl", "-sS", "--max-time", "5"};
                args.push_back(url);
                r = run_command(args, 10000, true);
                if (r.status != 7) break;  // 7: not listening yet
                usleep(100 * 1000);
            }
            if (s.trusted) {
                EXPECT_EQ(r.status, 0) << s.what;
                EXPECT_EQ(r.out, "stun.lab.test:3478\n") << s.what;
            } else {
                EXPECT_TRUE(r.status == 60 || r.status == 51) << s.what << ": curl exit " << r.status;
            }
        }
        EXPECT_TRUE(ns.remove());
        EXPECT_FALSE(exists("/run/netns/" + name));
        EXPECT_FALSE(exists(overlay));
    }

    // A root with two intermediates: the server sends the leaf and both intermediates.
    {
        kxtest::TrustNamespace ns(chained + "/ca.crt", {"svc.lab.test=127.0.0.2"});
        ASSERT_TRUE(ns.ok());
        EXPECT_NE(ns.name(), name);
        Servers servers;
        servers.start(ns.name(), www, chained + "/svc.lab.test.crt", chained + "/svc.lab.test.key", "127.0.0.2:8441",
                      chained + "/intermediates.crt");
        CommandResult r;
        for (int attempt = 0; attempt < 20; ++attempt) {
            r = run_command({"ip", "netns", "exec", ns.name(), "curl", "-sS", "--max-time", "5", "https://svc.lab.test:8441/list.txt"},
                            10000, true);
            if (r.status != 7) break;
            usleep(100 * 1000);
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "stun.lab.test:3478\n");
    }
}

TEST(LabTlsRig, RemoveIsSafeTwiceAndRefusesForeignNames) {
    if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
    kxtest::TempDir tmp;
    ASSERT_TRUE(kxtest::make_test_pki(tmp.path() + "/pki", {}));
    kxtest::TrustNamespace ns(tmp.path() + "/pki/ca.crt", {});
    ASSERT_TRUE(ns.ok());
    const std::string name = ns.name();
    // A process left running inside is ended by the removal.
    std::vector<char *> argv{const_cast<char *>("ip"), const_cast<char *>("netns"), const_cast<char *>("exec"),
                             const_cast<char *>(name.c_str()), const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 50 && trim(run_command({"ip", "netns", "pids", name}).out).empty(); ++i) usleep(20 * 1000);
    EXPECT_TRUE(ns.remove());
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    const std::string tool = kxtest::lab_tool("kx-trustns.sh");
    EXPECT_EQ(run_command({"bash", tool, "remove", name}).status, 0);
    EXPECT_NE(run_command({"bash", tool, "remove", "default"}, 10000, true).status, 0);
    EXPECT_NE(run_command({"bash", tool, "remove", "kxtls-../x"}, 10000, true).status, 0);
    EXPECT_NE(run_command({"bash", tool, "create", "--ca", tmp.path() + "/missing.crt"}, 10000, true).status, 0);
}

}  // namespace
