// kx-punch-client: the client's side of one punch, for the NAT matrix in the lab. It runs under
// `ip netns exec` in the client site, so the site's hosts file and CA bundle are the ones the
// engine sees (the STUN list comes over HTTPS with verification on). A line protocol on
// stdin/stdout lets the test hand it the console's candidates, since no signalling exists yet:
//
//   kx-punch-client --constants FILE --log FILE [--upnp] [--offers N]
//   out: offer CODE MS                      (one line per offer; N offers, the last one is used)
//   out: ids HASHED_LOCAL SID_LOCAL HASHED_CONSOLE SID_CONSOLE   (hex ids, decimal sids)
//   out: upnp STATE CTRL_PORT
//   out: cand TYPE ADDR PORT                (the last offer's candidates, in order)
//   out: ready
//   in:  console TYPE ADDR PORT             (the console's candidates, at most 8)
//   in:  go                                 probing starts
//   out: punched CODE MS ADDR PORT SEL_MS   (MS from go to the end of the probing, SEL_MS to
//                                            the chosen socket, -1 when none was chosen)
//   in:  fini (or end of input)             the session ends (UPnP mappings deleted)
//   out: done
//
// The engine's log goes to the --log file, one "[LEVEL] text" line each.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "velnor/constants.h"
#include "velnor/holepunch.h"
#include "velnor/common.h"

namespace {

struct FileLog {
    FILE *file = nullptr;
    std::mutex mutex;
    std::chrono::steady_clock::time_point selected_at;  // the first "Selected Candidate"
    bool selected = false;
    static void cb(uint32_t level, const char *message, void *user) {
        auto *self = static_cast<FileLog *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (!self->selected && strcmp(message, "Selected Candidate") == 0) {
            self->selected = true;
            self->selected_at = std::chrono::steady_clock::now();
        }
        if (self->file) {
            fprintf(self->file, "[%u] %s\n", level, message);
            fflush(self->file);
        }
    }
};

std::string hex(const uint8_t *p, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

int usage() {
    fprintf(stderr, "usage: kx-punch-client --constants FILE --log FILE [--upnp] [--offers N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string constants, log_path;
    bool upnp = false;
    int offers = 1;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--constants" && i + 1 < argc)
            constants = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            log_path = argv[++i];
        else if (a == "--upnp")
            upnp = true;
        else if (a == "--offers" && i + 1 < argc)
            offers = atoi(argv[++i]);
        else
            return usage();
    }
    if (constants.empty() || log_path.empty() || offers < 1 || offers > 100) return usage();
    velnor_constants_set_path(constants);
    FileLog flog;
    flog.file = fopen(log_path.c_str(), "we");
    if (!flog.file) {
        perror("kx-punch-client: log file");
        return 1;
    }
    VelnorLog log;
    velnor_log_init(&log, VELNOR_LOG_ALL, &FileLog::cb, &flog);
    VelnorHolepunchSession *s = velnor_holepunch_session_init("t", &log);
    if (!s) return 1;
    // The console's ids, as its OFFER would carry them.
    velnor_random_bytes_crypt(s->hashed_id_console, sizeof(s->hashed_id_console));
    s->sid_console = 0x2222;
    if (upnp) velnor_holepunch_upnp_discover(s);
    VelnorErrorCode offer = VELNOR_ERR_UNKNOWN;
    for (int i = 0; i < offers; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        offer = velnor_holepunch_session_create_offer(s);
        printf("offer %d %.2f\n", int(offer), ms_since(t0));
        fflush(stdout);
        if (offer != VELNOR_ERR_SUCCESS) break;
    }
    if (offer == VELNOR_ERR_SUCCESS) {
        printf("ids %s %u %s %u\n", hex(s->hashed_id_local, 20).c_str(), unsigned(s->sid_local),
               hex(s->hashed_id_console, 20).c_str(), unsigned(s->sid_console));
        printf("upnp %d %u\n", int(s->upnp_state), unsigned(s->upnp_ctrl_port));
        const VelnorHolepunchConnRequest *req = s->offer->conn_request;
        for (uint64_t i = 0; i < req->candidate_count; i++)
            printf("cand %u %s %u\n", unsigned(req->candidates[i].type), req->candidates[i].addr,
                   unsigned(req->candidates[i].port));
        printf("ready\n");
        fflush(stdout);

        VelnorHolepunchCandidate theirs[8] = {};
        size_t count = 0;
        std::string line;
        bool go = false;
        while (!go && std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "go") {
                go = true;
            } else if (word == "console" && count < 8) {
                unsigned type = 0, port = 0;
                std::string addr;
                in >> type >> addr >> port;
                theirs[count].type = VelnorHolepunchCandidateType(type);
                snprintf(theirs[count].addr, sizeof(theirs[count].addr), "%s", addr.c_str());
                snprintf(theirs[count].mapped_addr, sizeof(theirs[count].mapped_addr), "0.0.0.0");
                theirs[count].port = uint16_t(port);
                count++;
            }
        }
        if (go) {
            int sock = -1;
            VelnorHolepunchCandidate chosen = {};
            const auto t0 = std::chrono::steady_clock::now();
            const VelnorErrorCode punched =
                velnor_check_candidates(s, s->local_candidates, theirs, count, &sock, &chosen);
            const double total = ms_since(t0);
            double selected = -1;
            {
                std::lock_guard<std::mutex> lock(flog.mutex);
                if (flog.selected) selected = std::chrono::duration<double, std::milli>(flog.selected_at - t0).count();
            }
            printf("punched %d %.2f %s %u %.2f\n", int(punched), total, chosen.addr[0] ? chosen.addr : "-",
                   unsigned(chosen.port), selected);
            fflush(stdout);
            if (punched == VELNOR_ERR_SUCCESS) s->ctrl_sock = sock;
            while (std::getline(std::cin, line) && line != "fini") {
            }
        }
    }
    velnor_holepunch_session_fini(s);
    printf("done\n");
    fflush(stdout);
    std::lock_guard<std::mutex> lock(flog.mutex);
    fclose(flog.file);
    flog.file = nullptr;
    return 0;
}
