// Spoofed datagrams against a whole session: kx-stream streams from a kx-console-sim process
// while datagrams forged with the console's own address and port (a raw socket; root only)
// arrive at every UDP port of the client that is connected to the console (the stream and the
// network test), from before the first handshake to the end.
// Goals: at 1,000 datagrams a second the session starts every time (20 of 20); at 300 a second
// no frame is lost to them; memory and the engine's log (verbose, to a file) stay flat.
// Usage: bench_hostile_flood [sessions (20)] [seconds per measured stream (10)]. One JSON line.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "../../tests/hostile/run_program.h"
#include "../../tests/hostile/spoof.h"
#include "velnor/constants.h"

namespace {
const std::string kStream = std::string(KX_BINARY_DIR) + "/bin/kx-stream";
const std::string kSim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";

long status_kb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

long long json_int(const std::string &json, const std::string &key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : atoll(json.c_str() + at + key.size() + 3);
}

struct Result {
    bool connected = false, clean_end = false;
    long long missing = -1, lost = -1, received = -1;
    long rss_start_kb = 0, rss_end_kb = 0, hwm_kb = 0;
    long long log_bytes = 0;
    uint64_t spoofed = 0;
    double seconds = 0;
};

// One session with `rate` spoofed datagrams a second per connected client port.
Result session(const std::string &address, const std::string &constants, int rate, int seconds) {
    Result r;
    const std::string log = "/tmp/kx-bench-flood-" + std::to_string(getpid()) + ".log";
    unlink(log.c_str());
    kxtest::Child console(kSim, {"--address", address, "--constants", constants, "--quiet"});
    usleep(300 * 1000);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spoofed{0};
    in_addr console_ip{};
    inet_pton(AF_INET, address.c_str(), &console_ip);
    std::thread flood([&] {
        kxtest::Spoofer spoofer;
        if (!spoofer.ready() || rate <= 0) return;
        const auto period = std::chrono::nanoseconds(1000000000LL / rate);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            for (const kxtest::UdpFlow &flow : kxtest::udp_flows_to(console_ip.s_addr))
                if (spoofer.send(flow)) spoofed++;
            next += period;
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(50))
                next = std::chrono::steady_clock::now();  // fell behind: no burst to catch up
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    kxtest::Child player(kStream, {"--host", address, "--constants", constants, "--size", "640x360", "--fps", "30",
                                   "--bitrate", "2000", "--seconds", std::to_string(seconds), "--no-generation",
                                   "--quiet"},
                         {"KX_SESSION_LOG=" + log});
    // Memory once streaming, and at the end.
    bool sampled = false;
    while (player.pump(100)) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const long rss = status_kb(player.pid(), "VmRSS:");
        if (rss > 0) {
            if (!sampled && t > 4.0) r.rss_start_kb = rss, sampled = true;
            r.rss_end_kb = rss;
            r.hwm_kb = std::max(r.hwm_kb, status_kb(player.pid(), "VmHWM:"));
        }
    }
    const int status = player.wait_exit(60000);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    stop = true;
    flood.join();
    r.spoofed = spoofed.load();
    r.connected = json_int(player.out, "connected") != -1 && player.out.find("\"connected\":true") != std::string::npos;
    r.clean_end = status == 0;
    r.missing = json_int(player.out, "framesMissingFromPictures");
    r.lost = json_int(player.out, "framesLost");
    r.received = json_int(player.out, "framesReceived");
    struct stat st {};
    if (stat(log.c_str(), &st) == 0) r.log_bytes = st.st_size;
    unlink(log.c_str());
    return r;
}
}  // namespace

int main(int argc, char **argv) {
    const int sessions = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    const int seconds = argc > 2 ? std::max(4, atoi(argv[2])) : 10;
    if (!kxtest::Spoofer().ready()) {
        fprintf(stderr, "bench_hostile_flood: needs a raw socket (root)\n");
        return 0;
    }
    const std::string constants = "/tmp/kx-bench-flood-" + std::to_string(getpid()) + ".json";
    if (velnor_constants_write_generated(constants, 9) != VELNOR_ERR_SUCCESS) return 1;

    // Starts under a 1,000-a-second flood that begins before the first handshake.
    int started = 0;
    for (int i = 0; i < sessions; i++) {
        const Result r = session("127.0.13." + std::to_string(220 + i % 30), constants, 1000, 4);
        started += r.connected && r.clean_end;
        fprintf(stderr, "start %d: connected %d, exit clean %d, %llu spoofed\n", i + 1, r.connected, r.clean_end,
                (unsigned long long)r.spoofed);
    }
    // Whole streams at 0, 300 and 1,000 a second.
    printf("{\"bench\":\"hostile_flood\",\"goal\":\"20 of 20 start at 1000/s; no frame lost at 300/s; flat memory "
           "and log\",\"started\":%d,\"sessions\":%d",
           started, sessions);
    for (int rate : {0, 300, 1000}) {
        const Result r = session("127.0.13.251", constants, rate, seconds);
        printf(",\"at%d\":{\"connected\":%s,\"spoofed\":%llu,\"framesReceived\":%lld,\"framesLost\":%lld,"
               "\"framesMissing\":%lld,\"rssStartKb\":%ld,\"rssEndKb\":%ld,\"hwmKb\":%ld,\"logBytesPerSecond\":%.0f}",
               rate, r.connected ? "true" : "false", (unsigned long long)r.spoofed, r.received, r.lost, r.missing,
               r.rss_start_kb, r.rss_end_kb, r.hwm_kb, r.seconds > 0 ? double(r.log_bytes) / r.seconds : 0.0);
        fflush(stdout);
    }
    printf("}\n");
    unlink(constants.c_str());
    return 0;
}
