// Offer and punch times on loopback (no NAT): coturn answers STUN on 127.0.0.61 (3478, 19302,
// 19305) and the simulated console probes from 127.0.0.62. Offer time: one create_offer once
// the allocation is known (goal: 100 ms or less), for a port-keeping, a stepping and a random
// NAT's list. Punch time: from the start of the probing to the chosen socket, p50 and p95.
// Prints one JSON line.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kxsim/console.h"
#include "remote_support.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

namespace {
// Shared by the offer and the punch loops. With 20 samples pct picks index 10 for p50 and index 19
// for p95, so the printed p95 is the slowest run.
constexpr int kRuns = 20;
const char *kStunAddress = "127.0.0.61";
const char *kConsoleAddress = "127.0.0.62";

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
// Works on its own copy, so the caller's samples keep their order. The index is clamped to the
// last sample, and an empty list gives 0 instead of reading past the end.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A stopwatch hung on the session's log: it notes when the choice is logged, since
// velnor_check_candidates returns only after the final answering as well. The text must match
// exactly, and only the first match counts.
struct SelectedAt {
    std::chrono::steady_clock::time_point at;
    bool seen = false;
    static void cb(uint32_t, const char *msg, void *user) {
        auto *self = static_cast<SelectedAt *>(user);
        if (!self->seen && strcmp(msg, "Selected Candidate") == 0) {
            self->at = std::chrono::steady_clock::now();
            self->seen = true;
        }
    }
};
}  // namespace

int main() {
    const std::string path = "/tmp/kx-bench-remote-" + std::to_string(getpid()) + ".json";
    std::string json = velnor_constants_generate_json(7);
    for (int i = 1; i <= 11; i++) {
        const std::string key = "\"stun_builtin_host_" + std::to_string(i) + "\": \"127.0.0.1\"";
        // The search text includes the closing quote of the name, so host 1 cannot match host 10
        // or 11. An entry written in another form is left as it is.
        const size_t at = json.find(key);
        if (at != std::string::npos)
            json.replace(at, key.size(), "\"stun_builtin_host_" + std::to_string(i) + "\": \"" + kStunAddress + "\"");
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is handed on.
    std::ofstream(path) << json;
    velnor_constants_set_path(path);
    kxtest::Coturn a(kStunAddress, 3478), b(kStunAddress, 19302), c(kStunAddress, 19305);
    if (!a.wait_ready() || !b.wait_ready() || !c.wait_ready()) {
        fprintf(stderr, "coturn did not start\n");
        return 1;
    }
    VelnorLog quiet = {VELNOR_LOG_ERROR, nullptr, nullptr};
    VelnorHolepunchSession *s = velnor_holepunch_session_init("bench", &quiet);
    velnor_holepunch_session_create_offer(s);  // measures the allocation once

    struct Kind {
        const char *name;
        int32_t increment;
        bool random;
    };
    const Kind kinds[] = {{"kept", 0, false}, {"step", 3, false}, {"random", 1, true}};
    // The object stays open here: each later fragment starts with a comma, and the punch fragment
    // brings the closing brace.
    std::string out = "{\"bench\":\"engine_remote\",\"goal_offer_ms\":100";
    for (const Kind &k : kinds) {
        std::vector<double> t;
        for (int i = 0; i < kRuns; i++) {
            // Set before each call, so the list is built for the wanted kind of NAT and not for
            // what the loopback test measured.
            s->stun_allocation_increment = k.increment;
            s->stun_random_allocation = k.random;
            const auto t0 = std::chrono::steady_clock::now();
            if (velnor_holepunch_session_create_offer(s) != VELNOR_ERR_SUCCESS) return 1;
            t.push_back(ms_since(t0));
        }
        char buf[160];
        snprintf(buf, sizeof(buf), ",\"offer_%s_p50_ms\":%.2f,\"offer_%s_p95_ms\":%.2f", k.name, pct(t, 0.5), k.name,
                 pct(t, 0.95));
        out += buf;
    }
    velnor_holepunch_session_fini(s);

    std::vector<double> punch;
    for (int i = 0; i < kRuns; i++) {
        // The log holds a bare pointer to sel, so sel must outlive the session, which is finished
        // at the end of the same pass.
        SelectedAt sel;
        VelnorLog log = {VELNOR_LOG_ALL, SelectedAt::cb, &sel};
        VelnorHolepunchSession *p = velnor_holepunch_session_init("bench", &log);
        velnor_random_bytes_crypt(p->hashed_id_console, sizeof(p->hashed_id_console));
        // Bound before the console is configured, because the port the system picked goes into the
        // console's peer candidates below.
        p->offer_sock_ipv4 = kxtest::udp_bound(kConsoleAddress);
        fcntl(p->offer_sock_ipv4, F_SETFL, O_NONBLOCK);
        kxsim::Config cfg;
        cfg.address = kConsoleAddress;
        cfg.constants_path = path;
        // Ports 45000 to 45019, one per run, so late packets of one run do not reach the next
        // console.
        cfg.internet.port = uint16_t(45000 + i);
        // The two ids are crossed over: what the session calls the console's id is the console's
        // own, and the session's local id is the peer's.
        memcpy(cfg.internet.hashed_id.data(), p->hashed_id_console, 20);
        memcpy(cfg.internet.peer_hashed_id.data(), p->hashed_id_local, 20);
        cfg.internet.peer_candidates = {{kConsoleAddress, kxtest::local_port(p->offer_sock_ipv4)}};
        kxsim::Console console(cfg);
        std::string error;
        if (!console.start(&error)) {
            fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        VelnorHolepunchCandidate cand = {VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, "", "0.0.0.0", cfg.internet.port, 0};
        snprintf(cand.addr, sizeof(cand.addr), "%s", kConsoleAddress);
        // Copied only now, after the address has been filled in; an earlier copy would lack it.
        VelnorHolepunchCandidate locals[2] = {cand, cand}, chosen;
        int sock = -1;
        const auto t0 = std::chrono::steady_clock::now();
        const VelnorErrorCode err = velnor_check_candidates(p, locals, &cand, 1, &sock, &chosen);
        // A failed run adds no sample, so punch_runs tells how many of the 20 the percentiles rest
        // on.
        if (err == VELNOR_ERR_SUCCESS && sel.seen)
            punch.push_back(std::chrono::duration<double, std::milli>(sel.at - t0).count());
        if (sock >= 0) close(sock);
        console.stop();
        velnor_holepunch_session_fini(p);
    }
    char buf[200];
    snprintf(buf, sizeof(buf), ",\"punch_loopback_p50_ms\":%.2f,\"punch_loopback_p95_ms\":%.2f,\"punch_runs\":%zu}",
             pct(punch, 0.5), pct(punch, 0.95), punch.size());
    out += buf;
    puts(out.c_str());
    // Each console is given this path, so the file has to stay until the last run is over.
    unlink(path.c_str());
    return 0;
}
