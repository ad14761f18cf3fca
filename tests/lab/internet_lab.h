// The whole internet session in the lab (tools/lab), shared by its test and its benchmark:
// kx-stream in the client site (its NAT as asked), kx-console-sim with its own push channel in
// the console site behind a masquerade, and the fake account service in the internet segment,
// in this process, over real TLS with leaves of the lab's root (both sites trust that root
// alone). Each run is one kx-stream process and one console process.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxaccount/HttpsServer.h"
#include "kxaccount/SessionService.h"
#include "nat_matrix.h"

namespace kxtest {

constexpr const char *kLabServiceAddr = "11.6.0.1";  // on the internet segment's loopback
constexpr const char *kLabApiHost = "api.kx-lab.test";
constexpr const char *kLabPushHost = "push.kx-lab.test";
constexpr const char *kLabCommunityHost = "community.kx-lab.test";
constexpr const char *kLabProfileHost = "profile.np.kx-lab.test";
constexpr const char *kLabClientToken = "LabSessionToken-3f8a61c2e7";
constexpr const char *kLabConsoleToken = "LabConsoleToken-91b7e4d05a";
constexpr uint16_t kLabConsolePort = 9400;
inline const std::string kLabDuid = "d1" + std::string(62, '7');

class InternetLab {
public:
    struct RunOptions {
        std::vector<std::string> console_args;  // extra kx-console-sim options
        std::vector<std::string> stream_args;   // extra kx-stream options
        std::string cancel_after;  // SIGINT to kx-stream this long after it printed a line holding this
        std::string cancel_after_console;  // ... or after the console logged a line holding this
        int cancel_delay_ms = 500;
        int wait_ms = 3000;    // kx-stream --psn-wait-ms
        bool verbose = false;  // the engine's log at verbose level into a file (KX_SESSION_LOG)
    };
    struct Run {
        bool ran = false;
        std::string failure;
        nlohmann::json summary;
        std::string output;          // kx-stream's standard output and error
        std::string console_output;  // the console's log
        // Each console line logged after kx-stream started, with the milliseconds since then.
        std::vector<std::pair<double, std::string>> console_timeline;
        std::string engine_log;      // with verbose
        // After the run: kx-nat's mappings in their order and both gateways' UDP conntrack
        // entries, which tell why a punch found no path.
        std::string routers;
    };

    // upnp: a UPnP gateway in the client site (with masq, random or bydest), which spares the
    // connect the 7 s that discovery waits for a gateway that is not there.
    explicit InternetLab(const std::string &client_nat, bool upnp = false, const std::string &console_nat = "masq") {
        std::vector<std::string> opts{"--owner", std::to_string(getpid()), "--client-nat", client_nat,
                                      "--console-nat", console_nat};
        if (upnp) opts.push_back("--upnp");
        for (const char *h : {kLabApiHost, kLabPushHost, kLabCommunityHost, kLabProfileHost}) {
            opts.insert(opts.end(), {"--host", std::string(h) + "=" + kLabServiceAddr, "--cert-host", h});
        }
        lab_ = std::make_unique<NetLab>(opts);
        why_ = "the lab did not come up";
        if (!lab_->ok()) return;
        state_ = lab_->get("KX_LAB_STATE");
        if (run_command({"ip", "-n", lab_->get("KX_NS_INTERNET"), "addr", "add", std::string(kLabServiceAddr) + "/32",
                         "dev", "lo"})
                .status != 0) {
            why_ = "no service address in the internet segment";
            return;
        }
        std::ifstream in(matrix_constants(*lab_));
        nlohmann::json c = nlohmann::json::parse(in, nullptr, false);
        why_ = "no constants";
        if (!c.is_object()) return;
        c["psn_api_host"] = kLabApiHost;
        c["psn_push_host"] = kLabPushHost;
        c["psn_community_host"] = kLabCommunityHost;
        c["psn_profile_domain"] = "np.kx-lab.test";
        constants_ = state_ + "/internet-constants.json";
        std::ofstream(constants_) << c.dump();
        for (const auto &[name, token] : {std::pair{"client-token", kLabClientToken},
                                          std::pair{"console-token", kLabConsoleToken}}) {
            const std::string path = state_ + "/" + name;
            std::ofstream(path) << token << "\n";
            chmod(path.c_str(), 0600);
        }

        kxaccount::HttpsServer::Config sc;
        sc.address = kLabServiceAddr;
        sc.port = 443;
        const std::string pki = lab_->get("KX_PKI");
        for (const char *h : {kLabApiHost, kLabPushHost, kLabCommunityHost, kLabProfileHost})
            sc.hosts.push_back({h, pki + "/" + h + ".crt", pki + "/" + h + ".key"});
        sc.log = [](const std::string &line) {
            if (getenv("KX_TEST_ECHO_LOG")) fprintf(stderr, "[service] %s\n", line.c_str());
        };
        server_ = std::make_unique<kxaccount::HttpsServer>(sc);
        kxaccount::SessionService::Config svc;
        svc.apiHost = kLabApiHost;
        svc.pushHost = svc.wsHost = kLabPushHost;
        svc.communityHost = kLabCommunityHost;
        svc.profileHost = kLabProfileHost;
        svc.token = kLabClientToken;
        svc.consoleToken = kLabConsoleToken;
        svc.consoleDuid = kLabDuid;
        service_ = std::make_unique<kxaccount::SessionService>(svc);
        service_->install(*server_);
        // Its sockets are made in the internet segment and stay there.
        bool started = false;
        ok_ = in_netns(lab_->get("KX_NS_INTERNET"), [&] { started = server_->start(); }) && started;
        why_ = ok_ ? "" : "the account service did not start";
    }
    ~InternetLab() {
        if (server_) server_->stop();
    }

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    NetLab &lab() { return *lab_; }
    kxaccount::SessionService &service() { return *service_; }

    Run run(const RunOptions &o) {
        Run r;
        const std::string bin = std::string(KX_BINARY_DIR) + "/bin/";
        const std::string json_path = state_ + "/summary.json", log_path = state_ + "/engine.log";
        unlink(json_path.c_str());
        unlink(log_path.c_str());
        std::vector<std::string> cargs{"ip", "netns", "exec", lab_->get("KX_NS_CONSOLE"), bin + "kx-console-sim",
                                       "--address", lab_->get("KX_CONSOLE_ADDR"), "--constants", constants_,
                                       "--rudp-port", std::to_string(kLabConsolePort), "--psn-token-file",
                                       state_ + "/console-token", "--psn-duid", kLabDuid, "--psn-public",
                                       lab_->get("KX_CONSOLE_GW_WAN")};
        cargs.insert(cargs.end(), o.console_args.begin(), o.console_args.end());
        LineChild console(cargs, true);
        if (!console.ok()) {
            r.failure = "kx-console-sim did not start";
            return r;
        }
        // The console's log is read all along, so that its pipe never fills.
        std::mutex mutex;
        bool push_up = false;
        std::atomic<pid_t> stream_pid{0};
        std::atomic<bool> canceled{false};
        std::atomic<int64_t> stream_started_ns{0};
        std::thread reader([&] {
            std::string line;
            while (console.read_line(&line, 120000)) {
                {
                    std::lock_guard lock(mutex);
                    r.console_output += line + "\n";
                    if (line.find("push: connected") != std::string::npos) push_up = true;
                    if (const int64_t t0 = stream_started_ns; t0 > 0)
                        r.console_timeline.push_back(
                            {double(std::chrono::steady_clock::now().time_since_epoch().count() - t0) / 1e6, line});
                }
                if (!o.cancel_after_console.empty() && !canceled && stream_pid > 0 &&
                    line.find(o.cancel_after_console) != std::string::npos) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.cancel_delay_ms));
                    canceled = true;
                    if (const pid_t pid = stream_pid; pid > 0) kill(pid, SIGINT);
                }
            }
        });
        for (int i = 0; i < 150; i++) {
            {
                std::lock_guard lock(mutex);
                if (push_up) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        setenv("KX_PSN_TOKEN", kLabClientToken, 1);
        if (o.verbose) setenv("KX_SESSION_LOG", log_path.c_str(), 1);
        std::vector<std::string> sargs{"ip", "netns", "exec", lab_->get("KX_NS_CLIENT"), bin + "kx-stream",
                                       "--console-id", kLabDuid, "--constants", constants_, "--size", "640x360",
                                       "--fps", "30", "--bitrate", "2000", "--seconds", "1", "--no-input", "--json",
                                       json_path, "--psn-wait-ms", std::to_string(o.wait_ms)};
        sargs.insert(sargs.end(), o.stream_args.begin(), o.stream_args.end());
        stream_started_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        LineChild stream(sargs, true);
        stream_pid = stream.pid();
        unsetenv("KX_PSN_TOKEN");
        unsetenv("KX_SESSION_LOG");
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline && stream.read_line(&line, 120000)) {
            r.output += line + "\n";
            if (!canceled && !o.cancel_after.empty() && line.find(o.cancel_after) != std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(o.cancel_delay_ms));
                kill(stream.pid(), SIGINT);
                canceled = true;
            }
        }
        stream_pid = 0;  // not reaped yet, so its number is still its own until here
        stream.finish(20000);
        // The reader sees the end of the console's output; only then is that pipe closed.
        console.end(10000, true);
        reader.join();
        console.finish(0);
        std::ifstream summary(json_path);
        r.summary = nlohmann::json::parse(summary, nullptr, false);
        if (o.verbose) {
            std::ifstream log(log_path);
            r.engine_log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }
        r.routers = routers();
        r.ran = r.summary.is_object() && r.summary.contains("internet");
        if (!r.ran) r.failure = "kx-stream wrote no summary";
        return r;
    }

    std::string routers() const {
        std::string out;
        std::ifstream nat(state_ + "/kx-nat.log");
        if (nat) out += std::string(std::istreambuf_iterator<char>(nat), std::istreambuf_iterator<char>());
        for (const char *gw : {"KX_NS_CLIENT_GW", "KX_NS_CONSOLE_GW"}) {
            out += std::string(gw) + " conntrack (UDP):\n";
            const auto ct = run_command({"ip", "netns", "exec", lab_->get(gw), "cat", "/proc/net/nf_conntrack"}, 10000, true);
            std::istringstream lines(ct.out);
            std::string line;
            while (std::getline(lines, line))
                if (line.find(" udp ") != std::string::npos) out += "  " + line + "\n";
        }
        return out;
    }

private:
    std::unique_ptr<NetLab> lab_;
    std::string state_, constants_;
    std::unique_ptr<kxaccount::HttpsServer> server_;
    std::unique_ptr<kxaccount::SessionService> service_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace kxtest
