// Offer and punch times through the lab's NATs, per row of the NAT matrix (root only).
//
//   bench_engine_remote_lab [runs]     (default 10 runs per row; the rows that cannot punch run 2)
//
// Each run is one client process (kx-punch-client) in the client site: a first offer (STUN
// list over HTTPS and the allocation test), then the timed offer once the list is known (goal:
// 100 ms or less), then the probing against the simulated console. Punch time is from the timed
// offer's start to the chosen socket (offer plus probing up to the choice; the signalling between
// them does not exist yet and is not counted, nor is the final answering after the choice, which
// waits up to a second for the console's requests). Prints one JSON line per row with p50 and p95.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "nat_matrix.h"

namespace {
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}
std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}
}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    if (!kxtest::lab_is_root()) {
        fprintf(stderr, "bench_engine_remote_lab: needs root (network namespaces)\n");
        return 2;
    }
    kxtest::NetLab lab({"--owner", std::to_string(getpid())});
    if (!lab.ok()) {
        fprintf(stderr, "bench_engine_remote_lab: the lab did not come up\n");
        return 1;
    }
    const std::string constants = kxtest::matrix_constants(lab);
    // The client-first rows check an order of the probing, not its time.
    const auto &rows = kxtest::matrix_rows();
    for (size_t at = 0; at < rows.size(); at++) {
        const kxtest::MatrixRow &row = rows[at];
        if (row.client_first) continue;
        const uint16_t console_port = kxtest::row_console_port(at);
        const bool punches = row.expected == VELNOR_ERR_SUCCESS;
        if (!kxtest::switch_nats(lab, row, console_port)) {
            fprintf(stderr, "bench_engine_remote_lab: switching NATs failed\n");
            return 1;
        }
        std::vector<double> offer, punch, probe;
        int outcomes_as_expected = 0, n = punches ? runs : std::min(runs, 2);
        size_t candidates = 0;
        for (int i = 0; i < n; i++) {
            kxtest::PunchOptions opt;
            opt.upnp = row.upnp;
            opt.console_port = console_port;
            opt.offers = 2;
            const kxtest::PunchOutcome r = kxtest::punch_once(lab, constants, opt);
            if (!r.ran || r.offer != VELNOR_ERR_SUCCESS || r.offer_ms.size() != 2) {
                fprintf(stderr, "run %d of %s/%s: %s\n", i, row.client_nat, row.console_nat, r.failure.c_str());
                continue;
            }
            candidates = r.candidates.size();
            offer.push_back(r.offer_ms[1]);
            probe.push_back(r.probe_ms);
            const bool ok = (r.punched == VELNOR_ERR_SUCCESS) == punches;
            if (ok) outcomes_as_expected++;
            else
                fprintf(stderr, "run %d of %s/%s ended with code %d%s%s\n", i, row.client_nat, row.console_nat, r.punched,
                        getenv("KX_BENCH_ECHO_LOG") ? ":\n" : "", getenv("KX_BENCH_ECHO_LOG") ? r.client_log.c_str() : "");
            if (ok && punches && r.selected_ms >= 0) punch.push_back(r.offer_ms[1] + r.selected_ms);
        }
        printf("{\"bench\":\"engine_remote_lab\",\"client_nat\":\"%s\",\"console_nat\":\"%s\",\"upnp\":%s,"
               "\"runs\":%d,\"as_expected\":%d,\"candidates\":%zu,\"offer_p50_ms\":%.1f,\"offer_p95_ms\":%.1f,"
               "\"goal_offer_ms\":100,",
               row.client_nat, row.console_nat, row.upnp ? "true" : "false", n, outcomes_as_expected, candidates,
               pct(offer, 0.5), pct(offer, 0.95));
        if (punches)
            printf("\"punch_p50_ms\":%.1f,\"punch_p95_ms\":%.1f,\"goal_punch\":\"p50 and p95 per row\",", pct(punch, 0.5),
                   pct(punch, 0.95));
        else
            printf("\"no_route_after_ms\":%.0f,\"goal\":\"NO_ROUTE after the 20th resend (about 10.5 s)\",",
                   pct(probe, 0.5));
        printf("\"load\":\"%s\"}\n", loadavg().c_str());
        fflush(stdout);
    }
    return 0;
}
