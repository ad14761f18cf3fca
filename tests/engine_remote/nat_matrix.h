// One punch through the lab's NATs (tools/lab), shared by the NAT-matrix test and its benchmark:
// the client (kx-punch-client) makes its offer in the client site under `ip netns exec` (STUN
// list over HTTPS from the lab, STUN from its coturn servers, UPnP from its miniupnpd), the
// simulated console serves its punched socket in the console site, and, until the session
// messages exist, each side is handed the other's candidates. As in a session, the console
// has the client's OFFER before the client has the answer to it, so the console probes first.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/console.h"
#include "line_child.h"
#include "netlab.h"
#include "velnor/constants.h"
#include "velnor/holepunch.h"

extern char **environ;

namespace kxtest {

constexpr uint16_t kMatrixConsolePort = 9400;

// Runs fn on a thread that joined network namespace ns; sockets made there stay in it.
inline bool in_netns(const std::string &ns, const std::function<void()> &fn) {
    bool joined = false;
    std::thread t([&] {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        joined = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (joined) fn();
    });
    t.join();
    return joined;
}

inline std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> out;
    std::string spaced = text;
    for (char &c : spaced)
        if (c == ',') c = ' ';
    std::istringstream in(spaced);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// The protocol constants for the lab: the STUN list from the lab's HTTPS server (by name, so
// the site's hosts file and CA bundle decide), the built-in hosts the lab's STUN addresses.
inline std::string matrix_constants(const NetLab &lab, bool list_by_address = false) {
    std::string json = velnor_constants_generate_json(7);
    const auto stun = split_list(lab.get("KX_STUN_ADDRS"));
    for (int i = 1; i <= 11 && !stun.empty(); i++) {
        const std::string key = "\"stun_builtin_host_" + std::to_string(i) + "\": \"127.0.0.1\"";
        const size_t at = json.find(key);
        if (at != std::string::npos)
            json.replace(at, key.size(), "\"stun_builtin_host_" + std::to_string(i) + "\": \"" +
                                             stun[size_t(i - 1) % stun.size()] + "\"");
    }
    const std::string url = "\"stun_list_url\": \"127.0.0.1\"";
    const size_t at = json.find(url);
    const std::string list =
        list_by_address ? "https://" + lab.get("KX_STUN_LIST_ADDR") + "/stun.txt" : lab.get("KX_STUN_LIST_URL");
    if (at != std::string::npos) json.replace(at, url.size(), "\"stun_list_url\": \"" + list + "\"");
    const std::string path = lab.get("KX_LAB_STATE") + (list_by_address ? "/constants-by-address.json" : "/constants.json");
    std::ofstream(path) << json;
    return path;
}

struct MatrixCandidate {
    unsigned type = 0;
    std::string addr;
    unsigned port = 0;
};

struct PunchOutcome {
    bool ran = false;             // the client answered every step
    std::string failure;          // what went wrong in the harness, when !ran
    int offer = -1;               // the last offer's code
    std::vector<double> offer_ms; // each offer's time
    int upnp_state = 0;
    unsigned upnp_port = 0;
    std::vector<MatrixCandidate> candidates;
    int punched = -1;
    double probe_ms = 0;          // from the start of the probing to its end (final answering included)
    double selected_ms = -1;      // from the start of the probing to the chosen socket
    std::string chosen_addr;
    unsigned chosen_port = 0;
    std::string console_saw;      // "ADDR:PORT" the console's punch came from, if any
    std::string client_log;       // the client's engine log
    bool log_has(const std::string &needle) const { return client_log.find(needle) != std::string::npos; }
};

struct PunchOptions {
    bool upnp = false;
    int offers = 1;
    // false: the client joins the site's network alone (nsenter), without its hosts file and CA
    // bundle, so the machine's own trust applies.
    bool site_overlay = true;
    bool offer_only = false;  // no console, no probing
    // The client probes first: the console starts once the client's first requests and a
    // resend have left, so they reach the console's router before any flow of the console.
    bool client_first = false;
    // The console's socket (its data socket the next port). A NAT switched between punches
    // keeps the entries of the earlier flows, and a masquerade maps a new flow from the same
    // source as it mapped the earlier ones: a console port of its own per NAT keeps the new
    // NAT's decision its own.
    uint16_t console_port = kMatrixConsolePort;
    // Called after the punch, before the client's session ends.
    std::function<void(const PunchOutcome &)> before_fini;
};

// One row of the matrix: each site's NAT (kForward: to the row's console port), UPnP on the
// client's gateway, and what the punch gives there.
struct MatrixRow {
    const char *client_nat;
    const char *console_nat;
    bool upnp;
    size_t candidates;  // the client's candidates; 0: not checked
    VelnorErrorCode expected;
    const char *client_log;     // a line the client must have logged, or null
    bool client_first = false;  // see PunchOptions
};

constexpr const char *kForward = "forward";

// The rows the test checks and the benchmark times.
inline const std::vector<MatrixRow> &matrix_rows() {
    static const std::vector<MatrixRow> rows = {
        {"masq", kForward, false, 2, VELNOR_ERR_SUCCESS, nullptr},
        {"masq", "masq", true, 2, VELNOR_ERR_SUCCESS, "Added local UPNP port mapping"},
        {"masq", "masq", false, 2, VELNOR_ERR_SUCCESS, nullptr},
        {"kxnat:4", "masq", false, 10, VELNOR_ERR_SUCCESS, "Got 3 idential allocation increment calculations out of 3"},
        {"kxnat:1", "masq", false, 10, VELNOR_ERR_SUCCESS, "Got 3 idential allocation increment calculations out of 3"},
        {"kxnat:-2", "masq", false, 10, VELNOR_ERR_SUCCESS, "Got 3 idential allocation increment calculations out of 3"},
        {"random", kForward, false, 77, VELNOR_ERR_SUCCESS, "Opened 10 NAT probing sockets"},
        {"bydest", kForward, false, 0, VELNOR_ERR_SUCCESS,
         "Got 4 different addresses between 4 responses, using 4th one..."},
        {"random", "random", false, 0, VELNOR_ERR_NO_ROUTE, "TRY 20..."},
        // The client's requests reach the console's router before the console probes: a home
        // router drops them and keeps nothing.
        {"kxnat:4", "masq", false, 10, VELNOR_ERR_SUCCESS, nullptr, true},
        // A bare console router keeps an entry for the client's early request, addressed to it;
        // its masquerade moves the console's flow to that guessed port onto another port, and
        // every later flow of the console's socket with it (it maps by source), and the stepping
        // NAT lets in only the console port it mapped: the punch a loaded machine missed now and
        // then, when the client's request happened to come first.
        {"kxnat:4", "bare", false, 10, VELNOR_ERR_NO_ROUTE, "TRY 20...", true},
        {"bare", "bare", false, 2, VELNOR_ERR_NO_ROUTE, "TRY 20..."},
    };
    return rows;
}

// Row i's console port: one of its own per row (see PunchOptions::console_port).
inline uint16_t row_console_port(size_t i) { return uint16_t(kMatrixConsolePort + 2 * (i + 1)); }

// Switches the lab's NATs to the row's.
inline bool switch_nats(const NetLab &lab, const MatrixRow &row, uint16_t console_port) {
    const std::string console_nat =
        row.console_nat == std::string(kForward) ? "forward:" + std::to_string(console_port) : row.console_nat;
    return lab.lab({"nat", "--client-nat", row.client_nat, "--console-nat", console_nat, "--upnp",
                    row.upnp ? "on" : "off"})
               .status == 0;
}

inline PunchOutcome punch_once(const NetLab &lab, const std::string &constants, const PunchOptions &opt) {
    PunchOutcome r;
    const std::string cs = lab.get("KX_NS_CLIENT"), vs = lab.get("KX_NS_CONSOLE");
    const std::string log_path = lab.get("KX_LAB_STATE") + "/punch-client.log";
    std::vector<std::string> args{"ip", "netns", "exec", cs};
    if (!opt.site_overlay) args = {"nsenter", "--net=/run/netns/" + cs};
    for (const std::string &a : {std::string(KX_BINARY_DIR) + "/bin/kx-punch-client", std::string("--constants"), constants,
                                 std::string("--log"), log_path, std::string("--offers"), std::to_string(opt.offers)})
        args.push_back(a);
    if (opt.upnp) args.push_back("--upnp");
    LineChild client(args);
    if (!client.ok()) {
        r.failure = "kx-punch-client did not start";
        return r;
    }
    auto read_log = [&] {
        std::ifstream f(log_path);
        std::stringstream ss;
        ss << f.rdbuf();
        r.client_log = ss.str();
    };
    std::string line, hashed_local, hashed_console;
    unsigned sid_local = 0, sid_console = 0;
    bool ready = false;
    // An offer's STUN work has a 20 s budget; UPnP discovery takes a few seconds more.
    while (!ready && client.read_line(&line, 40000)) {
        std::istringstream in(line);
        std::string w;
        in >> w;
        if (w == "offer") {
            double ms = 0;
            in >> r.offer >> ms;
            r.offer_ms.push_back(ms);
        } else if (w == "ids") {
            in >> hashed_local >> sid_local >> hashed_console >> sid_console;
        } else if (w == "upnp") {
            in >> r.upnp_state >> r.upnp_port;
        } else if (w == "cand") {
            MatrixCandidate c;
            in >> c.type >> c.addr >> c.port;
            r.candidates.push_back(c);
        } else if (w == "ready") {
            ready = true;
        } else if (w == "done") {
            break;
        }
    }
    if (!ready || opt.offer_only) {
        client.finish(10000);
        read_log();
        r.ran = ready || (r.offer != -1 && r.offer != VELNOR_ERR_SUCCESS);  // a failed offer is an outcome
        if (!r.ran) r.failure = "the client's offer did not finish";
        return r;
    }

    kxsim::Config cfg;
    cfg.address = lab.get("KX_CONSOLE_ADDR");
    cfg.constants_path = constants;
    cfg.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    cfg.internet.port = opt.console_port;
    auto unhex = [](const std::string &h, std::array<uint8_t, 20> *out) {
        for (size_t i = 0; i < out->size() && 2 * i + 1 < h.size(); i++)
            (*out)[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    };
    unhex(hashed_console, &cfg.internet.hashed_id);
    unhex(hashed_local, &cfg.internet.peer_hashed_id);
    cfg.internet.sid = uint16_t(sid_console);
    cfg.internet.peer_sid = uint16_t(sid_local);
    for (const MatrixCandidate &c : r.candidates) cfg.internet.peer_candidates.push_back({c.addr, uint16_t(c.port)});
    kxsim::Console console(cfg);
    auto client_go = [&] {
        // The console's STATIC (its gateway) and LOCAL candidates.
        client.write_line("console " + std::to_string(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC) + " " +
                          lab.get("KX_CONSOLE_GW_WAN") + " " + std::to_string(opt.console_port));
        client.write_line("console " + std::to_string(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL) + " " +
                          lab.get("KX_CONSOLE_ADDR") + " " + std::to_string(opt.console_port));
        client.write_line("go");
    };
    if (opt.client_first) {
        client_go();
        // The client's log is written line by line: its first resend means its first requests left.
        for (int i = 0; i < 200 && !r.log_has("Resending requests to all candidates TRY 1."); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            read_log();
        }
        if (!r.log_has("Resending requests to all candidates TRY 1.")) {
            client.finish(10000);
            r.failure = "the client's probing did not start";
            return r;
        }
    }
    bool started = false;
    std::string error;
    if (!in_netns(vs, [&] { started = console.start(&error); }) || !started) {
        client.finish(10000);
        r.failure = "the console did not start: " + error;
        return r;
    }
    console.log().wait_for([](const kxsim::Record &rec) { return rec.text.rfind("probe: first requests", 0) == 0; },
                           5000);
    if (!opt.client_first) client_go();
    bool punched = false;
    // 21 waits of 500 ms at most, then the final answering (a few seconds).
    while (!punched && client.read_line(&line, 30000)) {
        std::istringstream in(line);
        std::string w;
        in >> w;
        if (w == "punched") {
            in >> r.punched >> r.probe_ms >> r.chosen_addr >> r.chosen_port >> r.selected_ms;
            punched = true;
        }
    }
    if (!punched) {
        console.stop();
        client.finish(10000);
        read_log();
        r.failure = "the client's probing did not end";
        return r;
    }
    if (r.punched == VELNOR_ERR_SUCCESS)
        console.log().wait_for([](const kxsim::Record &rec) { return rec.text.rfind("probe: punched", 0) == 0; }, 2000);
    for (const kxsim::Record &rec : console.log().records()) {
        const std::string prefix = "probe: punched, response from ";
        if (rec.text.rfind(prefix, 0) == 0) r.console_saw = rec.text.substr(prefix.size());
    }
    console.stop();
    if (opt.before_fini) opt.before_fini(r);
    client.write_line("fini");
    while (client.read_line(&line, 20000) && line != "done") {
    }
    client.finish(10000);
    read_log();
    r.ran = line == "done";
    if (!r.ran) r.failure = "the client's session did not end";
    return r;
}

}  // namespace kxtest
