// bench_remote_internet_close: close() of an internet remote session at each connect step and
// mid-stream, in the namespace lab (the fake account service over TLS, coturn, and for the
// stream the simulated console with its own push channel). Root only. Each step is held by the
// service (a fault) or by the console's absence, and close() comes once the service saw the
// step begin. Prints one JSON line: p50 and max of close() per step, the goal (max <= 2 s) and
// the machine's load.
//
// With --random N: N connects instead, each against a fresh simulated console and closed at a
// seeded random moment of its connect or stream (0 to --span-ms after start()). The JSON line
// then holds p50, p95 and max of close() over all of them and per step reached, and every
// cycle whose close() took more than the goal, with its step and moment.
//
//   bench_remote_internet_close [--closes N]   (default 5 per step)
//   bench_remote_internet_close --random N [--seed S] [--span-ms MS] [--slow-posts]
//     (defaults 1, 12000; --slow-posts: the service answers every session-message post after 6 s,
//     so that many closes land while a post is under way)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "KxRemote/RemoteSession.h"
#include "kxsim/console.h"
#include "psn_lab.h"
#include "velnor/holepunch.h"

namespace {

using Fault = kxaccount::SessionService::Fault;
using Clock = std::chrono::steady_clock;

constexpr double kGoalS = 2.0;
constexpr const char *kToken = "LabAccessToken-c10s3b3nch";
constexpr const char *kConsoleToken = "LabConsoleToken-c10s3b3nch";
constexpr const char *kAccountID = "AQIDBAUGBwg=";
constexpr const char *kConsoleAddress = "127.0.0.2";
constexpr uint16_t kConsolePort = 9402;
constexpr const char *kCreate = "/api/sessionManager/v1/remotePlaySessions";
constexpr const char *kCommand = "/api/cloudAssistedNavigation/v2/users/me/commands";
constexpr const char *kStunList = "/stun/list.json";
const std::string kDuid = "89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";
int g_closes = 5;
int g_random = 0;  // connects of the random mode; 0: the per-step mode
unsigned g_seed = 1;
int g_spanMs = 12000;
bool g_slowPosts = false;

kxtest::PsnLabOptions labOptions() {
    kxtest::PsnLabOptions o;
    o.token = kToken;
    o.consoleDuid = kDuid;
    o.consoleToken = kConsoleToken;
    o.constantsSeed = 14;
    o.stun = true;
    return o;
}

kx::RegisteredConsole console() {
    kx::RegisteredConsole c;
    c.isPS5 = true;
    c.registKey.assign(16, uint8_t('c'));
    c.morning.assign(16, 0x3c);
    return c;
}

kx::StreamProfile smallProfile() {
    kx::StreamProfile p;
    p.width = 640;
    p.height = 360;
    p.fps = 30;
    p.bitrateKbps = 2000;
    return p;
}

bool waitFor(const std::function<bool()> &f, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct Step {
    const char *name;
    Fault fault;
    const char *marker;  // the request that shows the step began ("" none: right after start())
    int delayMs;         // after the marker
};

nlohmann::ordered_json figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {{"count", 0}};
    return {{"count", v.size()}, {"p50", v[v.size() / 2]}, {"max", v.back()}};
}

nlohmann::ordered_json figures95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {{"count", 0}};
    return {{"count", v.size()},
            {"p50", v[v.size() / 2]},
            {"p95", v[std::min(v.size() - 1, v.size() * 95 / 100)]},
            {"max", v.back()}};
}

kxsim::Config streamingConsole() {
    kxsim::Config cfg;
    cfg.address = kConsoleAddress;
    cfg.constants_path = kxtest::psnLabConstants(kxtest::labDir());
    const kx::RegisteredConsole paired = console();
    std::copy(paired.registKey.begin(), paired.registKey.end(), cfg.regist_key.begin());
    std::copy(paired.morning.begin(), paired.morning.end(), cfg.morning.begin());
    cfg.stream.enabled = true;
    cfg.internet.port = kConsolePort;
    cfg.internet.psn_token = kConsoleToken;
    velnor_holepunch_hex_to_bytes(kDuid.c_str(), cfg.internet.psn_duid.data(), nullptr);
    return cfg;
}

// How far one connect got, from what the service and the pipeline saw since `base`.
struct Progress {
    int lookups = 0, stunLists = 0, commands = 0;
    size_t messages = 0;
    static Progress of(kxaccount::SessionService &service) {
        return {service.requests("/np/serveraddr"), service.requests(kStunList), service.requests(kCommand),
                service.clientMessages().size()};
    }
};

std::string stepReached(kxaccount::SessionService &service, const Progress &base, bool picture) {
    if (picture) return "stream";
    const Progress now = Progress::of(service);
    int offers = 0, accepts = 0;
    const std::vector<std::string> messages = service.clientMessages();
    for (size_t i = base.messages; i < messages.size(); i++) {
        offers += messages[i].find("\"action\":\"OFFER\"") != std::string::npos;
        accepts += messages[i].find("\"action\":\"ACCEPT\"") != std::string::npos;
    }
    if (accepts >= 2) return "stream start";
    if (offers >= 2) return "data punch";
    if (accepts >= 1) return "session request";  // over the punched control connection
    if (messages.size() > base.messages) return "control punch";
    if (now.commands > base.commands) return "console join";
    if (now.stunLists > base.stunLists) return "offer";
    if (now.lookups > base.lookups) return "session create";
    return "upnp";
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

PSN_LAB_TEST(labOptions(), RemoteInternetClose, EachStep) {
    kxtest::PsnLab lab(labOptions());
    ASSERT_TRUE(lab.started());
    const Step steps[] = {
        {"upnp", Fault::None, "", 500},
        {"session create", Fault::NoCreated, kCreate, 300},
        {"offer", Fault::None, kStunList, 0},
        {"console join", Fault::NoJoin, kCommand, 300},
        {"control punch", Fault::None, kCommand, 1000},  // no console: its OFFER never comes
    };
    nlohmann::ordered_json out;
    double worst = 0;
    for (const Step &step : steps) {
        lab.service().setFault(step.fault);
        std::vector<double> closes;
        std::atomic<int> events{0};
        for (int i = 0; i < g_closes; i++) {
            const int before = *step.marker ? lab.service().requests(step.marker) : 0;
            kx::RemoteSession s(console(), kAccountID, smallProfile(), nullptr, nullptr,
                                kx::InternetRoute(kToken, kDuid, false));
            s.onEvent = [&](const kx::SessionEvent &) { events++; };
            s.start();
            if (*step.marker)
                EXPECT_TRUE(waitFor([&] { return lab.service().requests(step.marker) > before; }, 30000)) << step.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            const auto t0 = Clock::now();
            s.close();
            closes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
        EXPECT_EQ(events, 0) << step.name << ": a report after close()";
        for (double c : closes) worst = std::max(worst, c);
        out[step.name] = figures(closes);
        lab.service().setFault(Fault::None);
    }

    // Mid-stream: the simulated console (a fresh one each run) joins, punches and streams;
    // close() after 10 pictures.
    const kxsim::Config cfg = streamingConsole();
    const kx::RegisteredConsole paired = console();
    std::vector<double> streamCloses;
    for (int i = 0; i < g_closes; i++) {
        kxsim::Console sim(cfg);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        ASSERT_TRUE(sim.log().wait_for(
            [](const kxsim::Record &r) { return r.text.rfind("push: connected", 0) == 0; }, 10000));
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        kx::RemoteSession s(paired, kAccountID, smallProfile(), pipeline, nullptr,
                            kx::InternetRoute(kToken, kDuid, false));
        s.start();
        if (!waitFor([&] { return pipeline->trace().size() >= 10; }, 60000)) {
            ADD_FAILURE() << "no stream in run " << i;
            continue;
        }
        const auto t0 = Clock::now();
        s.close();
        streamCloses.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        sim.stop();
    }
    for (double c : streamCloses) worst = std::max(worst, c);
    out["mid-stream"] = figures(streamCloses);

    nlohmann::ordered_json line;
    line["bench"] = "remote_internet_close";
    line["closeSeconds"] = out;
    line["maxSeconds"] = worst;
    line["goalMaxSeconds"] = kGoalS;
    line["met"] = worst <= kGoalS;
    line["loadavg"] = loadavg();
    printf("BENCH %s\n", line.dump().c_str());
}

// N connects, each closed at a seeded random moment of its connect or stream.
PSN_LAB_TEST(labOptions(), RemoteInternetClose, RandomMoments) {
    kxtest::PsnLab lab(labOptions());
    ASSERT_TRUE(lab.started());
    if (g_slowPosts) lab.service().setFault(Fault::SlowPost);
    const kx::RegisteredConsole paired = console();
    const kxsim::Config cfg = streamingConsole();
    std::mt19937 random(g_seed);
    std::uniform_int_distribution<int> moment(0, g_spanMs);
    std::vector<double> all;
    std::map<std::string, std::vector<double>> byStep;
    nlohmann::ordered_json slow = nlohmann::ordered_json::array();
    for (int i = 0; i < g_random; i++) {
        const int delayMs = moment(random);
        kxsim::Console sim(cfg);
        std::string error;
        ASSERT_TRUE(sim.start(&error)) << error;
        ASSERT_TRUE(sim.log().wait_for(
            [](const kxsim::Record &r) { return r.text.rfind("push: connected", 0) == 0; }, 10000));
        const Progress base = Progress::of(lab.service());
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        std::string step;
        double closeS = 0;
        {
            kx::RemoteSession s(paired, kAccountID, smallProfile(), pipeline, nullptr,
                                kx::InternetRoute(kToken, kDuid, false));
            s.onLog = [](const std::string &) {};
            s.start();
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            step = stepReached(lab.service(), base, !pipeline->trace().empty());
            const auto t0 = Clock::now();
            s.close();
            closeS = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        sim.stop();
        all.push_back(closeS);
        byStep[step].push_back(closeS);
        printf("CYCLE %d moment %d ms step %s close %.3f s\n", i, delayMs, step.c_str(), closeS);
        fflush(stdout);
        if (closeS > kGoalS) slow.push_back({{"cycle", i}, {"momentMs", delayMs}, {"step", step}, {"closeSeconds", closeS}});
    }
    nlohmann::ordered_json steps;
    for (const char *name : {"upnp", "session create", "offer", "console join", "control punch", "session request",
                             "data punch", "stream start", "stream"})
        if (byStep.count(name)) steps[name] = figures95(byStep[name]);
    nlohmann::ordered_json line;
    line["bench"] = "remote_internet_close_random";
    line["connects"] = g_random;
    line["seed"] = g_seed;
    line["spanMs"] = g_spanMs;
    line["slowPosts"] = g_slowPosts;
    line["closeSeconds"] = figures95(all);
    line["byStep"] = steps;
    line["overGoal"] = slow;
    line["goalMaxSeconds"] = kGoalS;
    line["met"] = slow.empty();
    line["loadavg"] = loadavg();
    printf("BENCH %s\n", line.dump().c_str());
}

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--closes") g_closes = std::max(1, atoi(argv[i + 1]));
        if (arg == "--random") g_random = std::max(1, atoi(argv[i + 1]));
        if (arg == "--seed") g_seed = unsigned(strtoul(argv[i + 1], nullptr, 10));
        if (arg == "--span-ms") g_spanMs = std::max(0, atoi(argv[i + 1]));
    }
    for (int i = 1; i < argc; i++) g_slowPosts = g_slowPosts || std::string(argv[i]) == "--slow-posts";
    if (geteuid() != 0) {
        fprintf(stderr, "bench_remote_internet_close: needs root (network namespaces)\n");
        return 2;
    }
    // The inner half runs with --gtest_filter only, so the count travels in the environment.
    if (const char *n = getenv("KX_BENCH_CLOSES")) g_closes = std::max(1, atoi(n));
    else setenv("KX_BENCH_CLOSES", std::to_string(g_closes).c_str(), 1);
    if (const char *n = getenv("KX_BENCH_RANDOM")) {
        g_random = atoi(n);
        g_seed = unsigned(strtoul(getenv("KX_BENCH_SEED"), nullptr, 10));
        g_spanMs = atoi(getenv("KX_BENCH_SPAN_MS"));
        g_slowPosts = getenv("KX_BENCH_SLOW_POSTS") != nullptr;
    } else {
        if (g_slowPosts) setenv("KX_BENCH_SLOW_POSTS", "1", 1);
        setenv("KX_BENCH_RANDOM", std::to_string(g_random).c_str(), 1);
        setenv("KX_BENCH_SEED", std::to_string(g_seed).c_str(), 1);
        setenv("KX_BENCH_SPAN_MS", std::to_string(g_spanMs).c_str(), 1);
    }
    if (kxtest::inLab()) return RUN_ALL_TESTS();
    const char *test = g_random ? "RemoteInternetClose.RandomMoments" : "RemoteInternetClose.EachStep";
    std::string output;
    kxtest::runPsnLabOuter(test, labOptions(), &output);
    // The random mode's cycles, one line each, ahead of its figures.
    for (size_t at = output.find("CYCLE "); g_random && at != std::string::npos; at = output.find("CYCLE ", at + 1))
        fprintf(stderr, "%s\n", output.substr(at, output.find('\n', at) - at).c_str());
    const size_t at = output.find("BENCH ");
    if (at == std::string::npos) {
        fprintf(stderr, "%s\n", output.c_str());
        return 1;
    }
    printf("%s\n", output.substr(at + 6, output.find('\n', at) - at - 6).c_str());
    if (output.find("[  PASSED  ] 1 test.") == std::string::npos) {
        fprintf(stderr, "%s\n", output.c_str());
        return 1;
    }
    return 0;
}
