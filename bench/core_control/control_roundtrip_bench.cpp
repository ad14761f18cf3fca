// Round trip of one request over the control channel's Unix socket against a stub handler.
// Prints one JSON line: p50, p90, p99 in microseconds (goal: p50 <= 100).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "KxCore/ControlServer.h"

int main() {
    // The first 2000 trips are checked like the rest but their times are dropped, so start-up
    // costs stay out of the percentiles.
    constexpr int kWarmup = 2000;
    constexpr int kSamples = 50000;
    char tmpl[] = "/tmp/kxbench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    kx::ControlServer server(dir + "/bench.sock",
                             [](const nlohmann::json &req, int64_t) {
                                 // The number is echoed so that the client can match each reply to
                                 // its request.
                                 return nlohmann::json{{"ok", true}, {"n", req.value("n", 0)}};
                             },
                             nullptr);
    server.start();
    kx::ControlClient client(server.path());
    std::vector<double> us;
    us.reserve(kSamples);
    for (int i = 0; i < kWarmup + kSamples; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client.send({{"cmd", "status"}, {"n", i}});
        const auto t1 = std::chrono::steady_clock::now();
        // The default of -1 equals no i, so a reply without "n" also ends the run.
        if (r.value("n", -1) != i) {
            std::fprintf(stderr, "wrong reply at %d\n", i);
            return 1;
        }
        if (i >= kWarmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Takes the sample at the truncated rank without interpolating: with 50000 samples, p99 is
    // 0.99 * 49999 = 49499.01, so us[49499]. The samples must be sorted first.
    auto pct = [&](double p) { return us[size_t(p * double(us.size() - 1))]; };
    std::printf("{\"bench\":\"control_roundtrip\",\"samples\":%d,\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,"
                "\"goal_p50_us\":100}\n",
                kSamples, pct(0.5), pct(0.9), pct(0.99));
    server.stop();
    rmdir(dir.c_str());
    return 0;
}
