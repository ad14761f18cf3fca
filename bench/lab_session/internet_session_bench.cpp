// Connect to the first decoded frame over the internet route in the lab (root only): kx-stream
// through a stepping client NAT (kx-nat, +4), the simulated console behind a masquerade, the fake
// account service over TLS. Goal: 10 s or less.
//
//   bench_lab_session [runs] [--upnp]     (default 10 runs)
//
// --upnp: the client behind a masquerade with a UPnP gateway instead (discovery then ends as
// soon as the gateway answers, where without one it waits its full 7 s).
//
// Prints one JSON line: p50 and p95 of connect-to-first-frame and of the connect steps' total
// and of each step, when the console saw each stage of the session after them, the number of
// runs that streamed, the goal and the machine's load.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internet_lab.h"

namespace {
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
nlohmann::ordered_json summary(const std::vector<double> &v) {
    return {{"count", v.size()}, {"p50", pct(v, 0.5)}, {"p95", pct(v, 0.95)}};
}
std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}
}  // namespace

int main(int argc, char **argv) {
    int runs = 10;
    bool upnp = false;
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]) == "--upnp")
            upnp = true;
        else
            runs = std::max(1, atoi(argv[i]));
    }
    if (!kxtest::lab_is_root()) {
        fprintf(stderr, "bench_lab_session: needs root (network namespaces)\n");
        return 2;
    }
    kxtest::InternetLab lab(upnp ? "masq" : "kxnat:4", upnp);
    if (!lab.ok()) {
        fprintf(stderr, "bench_lab_session: the lab did not come up\n");
        return 1;
    }
    std::vector<double> first, connect;
    std::map<std::string, std::vector<double>> steps;
    // The session after the connect steps as the console sees it: the first of its log lines
    // holding each text, in milliseconds since kx-stream started.
    const std::pair<const char *, const char *> marks[] = {
        {"1 registration requested", "regist over rudp: request for"},
        {"2 registered", "regist over rudp: paired"},
        {"3 session requested", "rudp: session request for"},
        {"4 control requested", "rudp: control request for"},
        {"5 data OFFER sent", "(data)"},
        {"6 data punched, network test", "data relay: first datagram to the network test"},
        {"7 switch acknowledged", "rudp: stream connection switch acknowledged"},
        {"8 stream BIG", "stream: BIG version"},
    };
    std::map<std::string, std::vector<double>> seen;
    int streamed = 0, connected = 0;
    std::string last_failure;
    for (int i = 0; i < runs; i++) {
        kxtest::InternetLab::RunOptions o;
        o.wait_ms = 30000;
        const auto r = lab.run(o);
        if (!r.ran) {
            last_failure = r.failure;
            continue;
        }
        const auto &in = r.summary["internet"];
        if (in.value("step", -1) == 5) {
            connected++;
            connect.push_back(in.value("connectMs", 0.0));
            for (const auto &[name, ms] : in["stepMs"].items()) steps[name].push_back(ms.get<double>());
        } else {
            last_failure = "step " + std::to_string(in.value("step", -1)) + ": " + in.value("code", "");
        }
        for (const auto &[name, text] : marks) {
            for (const auto &[ms, line] : r.console_timeline) {
                if (line.find(text) == std::string::npos) continue;
                seen[name].push_back(ms);
                break;
            }
        }
        if (r.summary["firstFrameMs"].is_number()) {
            streamed++;
            first.push_back(r.summary["firstFrameMs"].get<double>());
        } else if (in.value("step", -1) == 5) {
            last_failure = "no frame: " + r.summary.value("quit", "");
        }
    }
    nlohmann::ordered_json out;
    out["bench"] = upnp ? "internet session in the lab (masquerade client with a UPnP gateway, masquerade console)"
                        : "internet session in the lab (kx-nat +4 client, masquerade console)";
    out["runs"] = runs;
    out["connected"] = connected;
    out["streamed"] = streamed;
    out["connectToFirstFrameMs"] = summary(first);
    out["connectStepsMs"] = summary(connect);
    nlohmann::ordered_json each;
    for (const auto &[name, v] : steps) each[name] = summary(v);
    out["stepMs"] = each;
    nlohmann::ordered_json console;
    for (const auto &[name, v] : seen) console[name] = summary(v);
    out["consoleSeesAtMs"] = console;
    out["goalMs"] = 10000;
    if (!last_failure.empty()) out["lastFailure"] = last_failure;
    out["load"] = loadavg();
    printf("%s\n", out.dump().c_str());
    return 0;
}
