// A namespace in which HTTPS clients trust one test root alone, made with the lab's TLS-trust
// rig (tools/lab/kx-certs.sh and kx-trustns.sh): `ip netns exec` bind-mounts an /etc/netns
// overlay whose CA bundle holds only that root and whose hosts file points the test host names
// at the namespace's own loopback. The namespace has lo and nothing else.
//
// A test that needs it runs in two halves: the outer half (in the machine's namespace) builds
// the lab and runs the same test binary again inside it, filtered to the same test; the inner
// half finds KX_LAB_DIR set and does the work. The lab folder holds HOST.crt and HOST.key for
// every host, those of `untrusted` signed by a second root that the namespace does not trust.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "netlab.h"

namespace kxtest {

constexpr const char *kLabDirEnv = "KX_LAB_DIR";

inline bool inLab() { return getenv(kLabDirEnv) != nullptr; }
inline std::string labDir() { return getenv(kLabDirEnv) ? getenv(kLabDirEnv) : ""; }

class SignInLab {
public:
    SignInLab(const std::vector<std::string> &hosts, const std::vector<std::string> &untrusted) {
        const std::string d = dir_.path();
        if (d.empty() || !make_test_pki(d + "/trusted", hosts) || !make_test_pki(d + "/other", untrusted)) return;
        std::vector<std::string> mapped;
        std::error_code ec;
        for (const auto &[sub, names] : {std::pair{"trusted", hosts}, std::pair{"other", untrusted}}) {
            for (const auto &h : names) {
                mapped.push_back(h + "=127.0.0.1");
                for (const char *ext : {".crt", ".key"})
                    std::filesystem::copy_file(d + "/" + sub + "/" + h + ext, d + "/" + h + ext, ec);
            }
        }
        trust_ = std::make_unique<TrustNamespace>(d + "/trusted/ca.crt", mapped);
        ok_ = trust_->ok() && !ec;
    }

    bool ok() const { return ok_; }
    std::filesystem::path dir() const { return dir_.path(); }

    // Runs this test binary inside the namespace, filtered to one test; its exit status, with
    // stdout and stderr together in *output.
    int runInside(const std::string &testFilter, std::string *output) const {
        const std::string out = (dir() / "inner-output.txt").string();
        const std::string command = "KX_LAB_DIR='" + dir_.path() + "' ip netns exec " + trust_->name() + " '" +
                                    std::filesystem::read_symlink("/proc/self/exe").string() + "' --gtest_filter='" +
                                    testFilter + "' > '" + out + "' 2>&1";
        const int rc = system(command.c_str());
        std::ifstream f(out);
        output->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return rc == -1 ? -1 : WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

private:
    TempDir dir_;  // removed last
    std::unique_ptr<TrustNamespace> trust_;
    bool ok_ = false;
};

}  // namespace kxtest
