// The player model against the console simulator on loopback. Prints one JSON line with each
// figure beside its goal:
//   status_idle_*       "status" round trip over the socket with nothing streaming (p50 <= 0.3 ms, p99 <= 2 ms)
//   status_load_p99     the same while streaming 1080p60 with generation on and 8 clients polling
//                       "stats" at 20 Hz (p99 <= 10 ms), with main_lag_p99 (<= 5 ms)
//   disconnect_stall    how long disconnect() holds the GUI thread while streaming (<= 5 ms)
//   connect_p95         connect() to streaming (p95 <= 3 s)
//   press_p95           "press" sent to the console holding the button (p95 <= 25 ms)
//   threads/rss         after 50 connect/disconnect cycles against the baseline after the first
//   idle_cpu            share of one core used by an idle model over 5 s (<= 1 %)
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../../tests/engine_session/e2e_support.h"
#include "KxCore/PixelUtil.h"
#include "KxRemote/ConsoleNetwork.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "model_support.h"

using json = nlohmann::json;
using Phase = lumra::AppModel::Phase;

namespace {

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

int threadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

double rssMB() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, rss = 0;
    in >> pages >> rss;
    return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// CPU seconds of each thread of this process (from schedstat, in nanoseconds), by thread id,
// with its name.
std::map<std::string, std::pair<std::string, double>> threadCpu() {
    std::map<std::string, std::pair<std::string, double>> out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = std::string("/proc/self/task/") + e->d_name;
            std::string name;
            std::getline(std::ifstream(dir + "/comm"), name);
            double ns = 0;
            std::ifstream(dir + "/schedstat") >> ns;
            out[e->d_name] = {name, ns / 1e9};
        }
        closedir(d);
    }
    return out;
}

// Bytes the allocator has handed out and not taken back: what a leak would raise.
double heapInUseMB() { return double(mallinfo2().uordblks + mallinfo2().hblkhd) / 1e6; }

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Bench {
    kxsim::Config cfg;
    std::unique_ptr<kxsim::Console> console;
    kxtest::ModelRig rig;

    // withConsole false: no simulator in this process (the idle figures are the model's alone).
    explicit Bench(bool full, bool withConsole = true) {
        cfg = kxtest::sim_config(kxtest::process_loopback(0), true);
        memcpy(cfg.regist_key.data(), "0a1b2c3d4e5f6789", 16);
        cfg.heartbeat_interval_ms = 0;
        cfg.stream.enabled = true;
        console = std::make_unique<kxsim::Console>(cfg);
        std::string error;
        if (withConsole && !console->start(&error)) {
            fprintf(stderr, "simulator: %s\n", error.c_str());
            exit(1);
        }
        kx::RegisteredConsole r;
        r.nickname = cfg.nickname;
        r.address = cfg.address;
        r.isPS5 = true;
        r.mac = kx::RegisteredConsole::macText(cfg.mac.data());
        r.registKey.assign(cfg.regist_key.begin(), cfg.regist_key.end());
        r.morning.assign(cfg.morning.begin(), cfg.morning.end());
        rig.creds->value.accountID = "AQIDBAUGBwg=";
        rig.creds->value.console = r;
        rig.creds->value.psn = kx::PSNTokens{"a", "r", kx::Instant::now() + 3600};
        const std::string address = cfg.address;
        rig.services.discover = [address](const std::optional<std::string> &host, int64_t ms) {
            return kx::ConsoleNetwork::discover(host ? *host : address, ms);
        };
        std::filesystem::create_directories(std::filesystem::path(rig.services.settingsPath).parent_path());
        std::ofstream(rig.services.settingsPath)
            << (full ? R"({"profile": {"width": 1920, "height": 1080, "fps": 60, "bitrateKbps": 15000, "codec": "h264"}})"
                     : R"({"profile": {"width": 640, "height": 360, "fps": 30, "bitrateKbps": 2000, "codec": "h264"}})");
        rig.make();
    }
    lumra::AppModel &m() { return *rig.model; }
    bool waitStreaming(int ms = 20000) {
        return kxtest::spinUntil([&] { return m().phase().is(Phase::Kind::streaming); }, ms);
    }
};

// Round trips of "status" from a client thread while the loop runs here.
// With a pace, one trip starts every paceMs, so the trips span n * paceMs of the stream.
std::vector<double> statusTrips(Bench &b, int n, int paceMs = 0) {
    std::vector<double> ms;
    kxtest::whileLooping([&] {
        kx::ControlClient client(b.rig.services.socketPath);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            if (paceMs > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i * paceMs));
            const double t0 = kx::Clock::now();
            client.send({{"cmd", "status"}});
            ms.push_back((kx::Clock::now() - t0) * 1000);
        }
    });
    return ms;
}

}  // namespace

// With an argument, only that part runs: "idle", "cycles" (for heaptrack) or "load".
int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    auto runs = [&](const char *part) { return only.empty() || only == part; };
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    json out;

    // Idle: status round trips and the CPU an idle model uses, with the GUI thread asleep in
    // its event loop as in the player (not polling), so the figures are the player's own. No
    // simulator runs in the process meanwhile.
    if (runs("idle")) {
        Bench b(false, false);
        kxtest::runLoopFor(1000);  // construction's own work settles
        statusTrips(b, 200);       // warm-up
        const auto idle = statusTrips(b, 3000);
        out["status_idle_p50_ms"] = pct(idle, 0.5);
        out["status_idle_p99_ms"] = pct(idle, 0.99);
        const auto before = threadCpu();
        const double cpu0 = cpuSeconds(), t0 = kx::Clock::now();
        kxtest::runLoopFor(5000);
        const double seconds = kx::Clock::now() - t0;
        out["idle_cpu_share"] = (cpuSeconds() - cpu0) / seconds;
        // Where it goes: each thread's share of a core, the busiest first.
        std::map<std::string, double> byName;
        for (const auto &[tid, entry] : threadCpu()) {
            auto it = before.find(tid);
            const double used = entry.second - (it == before.end() ? 0 : it->second.second);
            if (used > 0) byName[entry.first] += used / seconds;
        }
        out["idle_cpu_by_thread"] = byName;
    }

    // Connect, press and disconnect figures over small streams, then 50 cycles for leaks.
    if (runs("cycles")) {
        Bench b(false);
        std::vector<double> connects, presses, stalls;
        int baseThreads = 0;
        double baseRss = 0, baseHeap = 0;
        for (int cycle = 0; cycle < 50; ++cycle) {
            const double t0 = kx::Clock::now();
            b.m().connect();
            if (!b.waitStreaming()) {
                fprintf(stderr, "cycle %d: %s\n", cycle, b.m().phase().text.c_str());
                return 1;
            }
            connects.push_back(kx::Clock::now() - t0);
            if (cycle < 10) {
                kxtest::whileLooping([&] {
                    kx::ControlClient client(b.rig.services.socketPath);
                    for (int i = 0; i < 5; ++i) {
                        const auto before = b.console->stream()->input_arrivals().size();
                        const double s = kx::Clock::now();
                        client.send({{"cmd", "press"}, {"buttons", {i % 2 ? "circle" : "cross"}}, {"ms", 60}});
                        kxtest::wait_until([&] { return b.console->stream()->input_arrivals().size() > before; }, 2000);
                        presses.push_back((kx::Clock::now() - s) * 1000);
                        std::this_thread::sleep_for(std::chrono::milliseconds(120));
                    }
                });
            }
            const double d0 = kx::Clock::now();
            b.m().disconnect();
            stalls.push_back((kx::Clock::now() - d0) * 1000);
            kxtest::runLoopFor(200);
            if (cycle == 0) {
                kxtest::runLoopFor(1000);
                baseThreads = threadCount();
                baseRss = rssMB();
                baseHeap = heapInUseMB();
            }
        }
        kxtest::runLoopFor(1500);
        out["connect_p95_s"] = pct(connects, 0.95);
        out["press_p95_ms"] = pct(presses, 0.95);
        out["disconnect_stall_max_ms"] = pct(stalls, 1.0);
        out["disconnect_stall_p50_ms"] = pct(stalls, 0.5);
        out["threads_baseline"] = baseThreads;
        out["threads_after_50"] = threadCount();
        out["rss_baseline_mb"] = baseRss;
        out["rss_after_50_mb"] = rssMB();
        // Live heap against RSS: a leak raises both; memory the allocator keeps in its arenas
        // after frees raises only RSS, and malloc_trim hands it back.
        out["heap_in_use_baseline_mb"] = baseHeap;
        out["heap_in_use_after_50_mb"] = heapInUseMB();
        malloc_trim(0);
        out["rss_after_50_trimmed_mb"] = rssMB();
    }

    // Under load: 1080p60 with generation on, 8 clients polling "stats" at 20 Hz.
    if (runs("load")) {
        setenv("KX_MEASURE_MAIN", "1", 1);  // the GUI thread's lag sampler, for this part only
        Bench b(true);
        b.m().connect();
        if (!b.waitStreaming()) return 1;
        // Generation on, and an output rate above the stream's, so that frames are generated.
        const json set = b.rig.ask({{"cmd", "set"}, {"generation", true}, {"output_fps", 120}});
        kxtest::runLoopFor(2000);
        b.m().pipeline().stats().reset();
        const double loadStart = kx::Clock::now();
        std::atomic<bool> stop{false};
        std::vector<std::thread> pollers;
        for (int i = 0; i < 8; ++i)
            pollers.emplace_back([&] {
                kx::ControlClient client(b.rig.services.socketPath);
                while (!stop) {
                    client.send({{"cmd", "stats"}});
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
        const auto loaded = statusTrips(b, 1000, 10);  // 10 s of the stream
        stop = true;
        kxtest::whileLooping([&] {
            for (auto &t : pollers) t.join();
        });
        out["status_load_p99_ms"] = pct(loaded, 0.99);
        out["main_lag_p99_ms"] = b.m().pipeline().stats().snapshot().mainThreadLagMs.p99;
        const auto snap = b.m().pipeline().stats().snapshot();
        const double loadSeconds = kx::Clock::now() - loadStart;
        out["load_seconds"] = loadSeconds;
        out["load_received_fps"] = double(snap.framesReceived) / loadSeconds;
        out["load_generated_fps"] = double(snap.framesGenerated) / loadSeconds;
        out["load_generation_set"] = set["ok"];
        b.m().disconnect();
        kxtest::runLoopFor(500);
    }
    out["goals"] = "status idle p50<=0.3 p99<=2 ms; load p99<=10 ms, main lag p99<=5 ms; disconnect stall<=5 ms; "
                   "connect p95<=3 s; press p95<=25 ms; threads and RSS back to baseline; idle cpu<=0.01";
    printf("%s\n", out.dump().c_str());
    return 0;
}
