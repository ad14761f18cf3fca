// A namespace in which HTTPS clients trust one test root alone: `ip netns exec` bind-mounts an
// /etc/netns overlay whose CA bundle holds only that root and whose hosts file points the test
// host names at the namespace's own loopback. The namespace has lo and nothing else, so no
// traffic leaves it. Certificates are made here by the openssl command line.
//
// A test that needs it runs in two halves: the outer half (in the machine's namespace) builds
// the lab and runs the same test binary again inside it, filtered to the same test; the inner
// half finds KX_LAB_DIR set and does the work.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kxtest {

constexpr const char *kLabDirEnv = "KX_LAB_DIR";

inline bool inLab() { return getenv(kLabDirEnv) != nullptr; }
inline std::string labDir() { return getenv(kLabDirEnv) ? getenv(kLabDirEnv) : ""; }

// Runs a shell command; its exit status (or -1).
inline int shell(const std::string &command) {
    const int rc = system(command.c_str());
    return rc == -1 ? -1 : WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class SignInLab {
public:
    // hosts: names the root signs; untrusted: names with a certificate from another root.
    SignInLab(const std::vector<std::string> &hosts, const std::vector<std::string> &untrusted) {
        name_ = "kxsignin-" + std::to_string(getpid());
        char pattern[] = "/tmp/kx-signin-lab-XXXXXX";
        dir_ = mkdtemp(pattern);
        overlay_ = "/etc/netns/" + name_;
        const std::string d = dir_.string();
        std::string script = "set -e; cd '" + d + "'\n";
        auto root = [&](const std::string &n) {
            script += "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + n +
                      ".key -out " + n + ".crt -subj '/CN=kx test " + n + "' -days 2 -addext "
                      "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null\n";
        };
        auto leaf = [&](const std::string &host, const std::string &ca) {
            script += "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + host + ".key -out " +
                      host + ".csr -subj '/CN=" + host + "' 2>/dev/null\n";
            script += "printf 'subjectAltName=DNS:" + host +
                      "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + host + ".ext\n";
            script += "openssl x509 -req -in " + host + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -out " +
                      host + ".crt -days 2 -extfile " + host + ".ext 2>/dev/null\n";
        };
        root("root");
        root("other-root");
        for (const auto &h : hosts) leaf(h, "root");
        for (const auto &h : untrusted) leaf(h, "other-root");
        script += "mkdir -p '" + overlay_ + "/ssl/certs'\n";
        script += "cp root.crt '" + overlay_ + "/ssl/certs/ca-certificates.crt'\n";
        script += "{ echo '127.0.0.1 localhost'; for h in";
        for (const auto &h : hosts) script += " " + h;
        for (const auto &h : untrusted) script += " " + h;
        script += "; do echo \"127.0.0.1 $h\"; done; } > '" + overlay_ + "/hosts'\n";
        script += "ip netns add " + name_ + "\n";
        script += "ip netns exec " + name_ + " ip link set lo up\n";
        std::ofstream(d + "/make.sh") << script;
        ok_ = shell("sh '" + d + "/make.sh'") == 0;
    }
    ~SignInLab() {
        shell("ip netns del " + name_ + " 2>/dev/null");
        std::error_code ec;
        std::filesystem::remove_all(overlay_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    SignInLab(const SignInLab &) = delete;
    SignInLab &operator=(const SignInLab &) = delete;

    bool ok() const { return ok_; }
    const std::filesystem::path &dir() const { return dir_; }

    // Runs this test binary inside the namespace, filtered to one test; its exit status, with
    // stdout and stderr together in *output.
    int runInside(const std::string &testFilter, std::string *output) const {
        const std::string out = (dir_ / "inner-output.txt").string();
        const std::string command = "KX_LAB_DIR='" + dir_.string() + "' ip netns exec " + name_ +
                                    " '" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" + testFilter +
                                    "' > '" + out + "' 2>&1";
        const int rc = shell(command);
        std::ifstream f(out);
        output->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return rc;
    }

private:
    std::string name_;
    std::filesystem::path dir_;
    std::string overlay_;
    bool ok_ = false;
};

}  // namespace kxtest
