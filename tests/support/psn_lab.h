// The account-service lab of the internet-route tests: the fake account service over real
// HTTPS (with leaves of the test root) and, when asked, coturn for STUN, inside a namespace that
// has lo only and trusts that root alone (signin_lab.h).
//
// A test runs in two halves (PSN_LAB_TEST): the outer half builds the namespace, writes the
// constants file that points the engine at the lab's hosts and runs the same test again inside
// it; the inner half builds a PsnLab, which serves the account and collects every log line of
// the service and of the engine log it offers. No line may hold a token.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "coturn.h"
#include "kxaccount/HttpsServer.h"
#include "kxaccount/SessionService.h"
#include "leak_scan.h"
#include "signin_lab.h"
#include "velnor/constants.h"
#include "velnor/log.h"

namespace kxtest {

constexpr const char *kPsnApiHost = "api.kx.test";
constexpr const char *kPsnPushHost = "push.kx.test";
constexpr const char *kPsnWsHost = "ws.kx.test";
constexpr const char *kPsnCommunityHost = "community.kx.test";
constexpr const char *kPsnProfileHost = "profile.np.kx.test";
constexpr const char *kPsnStunAddress = "127.0.0.1";
constexpr uint16_t kPsnStunPorts[] = {3478, 19302, 19305};

struct PsnLabOptions {
    std::string token;        // the account's access token
    std::string consoleDuid;  // the account's console, 64 hex characters
    std::string consoleToken;  // the console's own push channel's token ("": no console of its own)
    int constantsSeed = 11;   // of the generated constants
    bool stun = false;        // coturn on kPsnStunPorts, named in the constants as the STUN servers
    std::vector<std::string> untrusted;  // hosts whose leaves come from a root the namespace does not trust
};

inline std::vector<std::string> psnLabHosts() {
    return {kPsnApiHost, kPsnPushHost, kPsnWsHost, kPsnCommunityHost, kPsnProfileHost};
}

inline std::string psnLabConstants(const std::string &dir) { return dir + "/constants.json"; }

// The outer half: the namespace, the constants, the test run inside it. Its output is echoed
// with KX_TEST_ECHO_LOG set, and kept in *innerOutput when given.
inline void runPsnLabOuter(const std::string &test, const PsnLabOptions &o, std::string *innerOutput = nullptr) {
    SignInLab lab(psnLabHosts(), o.untrusted);
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    auto json = nlohmann::json::parse(velnor_constants_generate_json(o.constantsSeed));
    json["psn_api_host"] = kPsnApiHost;
    json["psn_push_host"] = kPsnPushHost;
    json["psn_community_host"] = kPsnCommunityHost;
    json["psn_profile_domain"] = "np.kx.test";
    if (o.stun) {
        json["stun_list_url"] = std::string("https://") + kPsnApiHost + "/stun/list.json";
        for (int i = 1; i <= 9; i++) json["stun_builtin_host_" + std::to_string(i)] = kPsnStunAddress;
    }
    std::ofstream(psnLabConstants(lab.dir())) << json.dump();
    std::string output;
    const int rc = lab.runInside(test, &output);
    if (getenv("KX_TEST_ECHO_LOG")) std::printf("%s", output.c_str());
    if (innerOutput) *innerOutput = output;
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    EXPECT_EQ(findLeak(output, o.token), "") << "the token in the inner output";
    if (!o.consoleToken.empty()) EXPECT_EQ(findLeak(output, o.consoleToken), "") << "the console's token";
}

// The inner half: the fake service in this process (and coturn), an engine log that keeps
// every line.
class PsnLab {
public:
    explicit PsnLab(const PsnLabOptions &o)
        : tokens_{o.token, o.consoleToken}, server_(serverConfig()), service_(serviceConfig(o)) {
        velnor_constants_set_path(psnLabConstants(labDir()));
        service_.install(server_);
        started_ = server_.start();
        if (o.stun) {
            for (uint16_t port : kPsnStunPorts) {
                stun_.push_back(std::make_unique<Coturn>(kPsnStunAddress, port));
                started_ = started_ && stun_.back()->wait_ready();
            }
        }
        velnor_log_init(&log_, VELNOR_LOG_ALL, &PsnLab::logLine, this);
    }
    ~PsnLab() {
        server_.stop();
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_)
            for (const auto &token : tokens_)
                if (!token.empty()) EXPECT_EQ(findLeak(l, token), "") << "a token in: " << l;
    }
    PsnLab(const PsnLab &) = delete;
    PsnLab &operator=(const PsnLab &) = delete;

    bool started() const { return started_; }
    kxaccount::SessionService &service() { return service_; }
    // An engine log whose lines the lab keeps.
    VelnorLog *log() { return &log_; }
    bool logged(const std::string &part) {
        std::lock_guard lock(mutex_);
        for (const auto &l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::string allLines() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto &l : lines_) out += l + "\n";
        return out;
    }

private:
    static void logLine(uint32_t, const char *text, void *user) {
        auto *self = static_cast<PsnLab *>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back(text);
    }
    kxaccount::HttpsServer::Config serverConfig() {
        kxaccount::HttpsServer::Config c;
        const std::string dir = labDir();
        for (const std::string &host : psnLabHosts())
            c.hosts.push_back({host, dir + "/" + host + ".crt", dir + "/" + host + ".key"});
        c.log = [this](const std::string &line) {
            if (getenv("KX_TEST_ECHO_LOG")) fprintf(stderr, "[service] %s\n", line.c_str());
            std::lock_guard lock(mutex_);
            lines_.push_back("fake: " + line);
        };
        return c;
    }
    static kxaccount::SessionService::Config serviceConfig(const PsnLabOptions &o) {
        kxaccount::SessionService::Config c;
        c.apiHost = kPsnApiHost;
        c.pushHost = kPsnPushHost;
        c.wsHost = kPsnWsHost;
        c.communityHost = kPsnCommunityHost;
        c.profileHost = kPsnProfileHost;
        c.token = o.token;
        c.consoleDuid = o.consoleDuid;
        c.consoleToken = o.consoleToken;
        return c;
    }

    std::vector<std::string> tokens_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    VelnorLog log_{};
    kxaccount::HttpsServer server_;
    kxaccount::SessionService service_;
    std::vector<std::unique_ptr<Coturn>> stun_;
    bool started_ = false;
};

}  // namespace kxtest

// A test in the two halves, with the lab's options (a PsnLabOptions expression).
#define PSN_LAB_TEST(options, suite, name)                                          \
    void suite##_##name##_inside();                                                 \
    TEST(suite, name) {                                                             \
        if (!kxtest::inLab()) return kxtest::runPsnLabOuter(#suite "." #name, options); \
        suite##_##name##_inside();                                                  \
    }                                                                               \
    void suite##_##name##_inside()
