// bench_credentials: CredentialStore save and load, as the GUI thread calls them, with a real
// Secret Service (gnome-keyring on a private bus). Prints one JSON line with p50 and p95 in
// milliseconds and the goals (save p95 <= 100 ms, load p95 <= 10 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "KxRemote/CredentialStore.h"
#include "secret_rig.h"

namespace {

constexpr int kRounds = 200;
constexpr double kSaveGoalMs = 100;
constexpr double kLoadGoalMs = 10;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

kx::StoredCredentials record(int i) {
    kx::StoredCredentials r;
    r.accountID = "OTAAAAAAAAA=";
    r.console = kx::RegisteredConsole{"PS5-123", "192.168.1.20", true, "a0:b1:c2:d3:e4:f5",
                                      std::vector<uint8_t>(16, uint8_t(i)), std::vector<uint8_t>(16, 7)};
    r.psn = kx::PSNTokens{"access-" + std::to_string(i), "refresh-" + std::to_string(i), kx::Instant{8e8 + i}};
    r.consoleDUID = std::string(64, 'a');
    return r;
}

}  // namespace

int main() {
    kxtest::TempHome home;
    kxtest::SecretRig rig(home);
    if (!rig.ok()) {
        std::fprintf(stderr, "bench_credentials: the Secret Service rig did not start\n");
        return 1;
    }
    kx::CredentialStore::save(record(0));  // warm: folder, bus connection, keyring
    kx::CredentialStore::load();
    std::vector<double> saves, loads;
    bool roundTrip = true;
    for (int i = 1; i <= kRounds; i++) {
        const auto r = record(i);
        auto t0 = std::chrono::steady_clock::now();
        kx::CredentialStore::save(r);
        auto t1 = std::chrono::steady_clock::now();
        const auto loaded = kx::CredentialStore::load();
        auto t2 = std::chrono::steady_clock::now();
        roundTrip = roundTrip && loaded == r;
        saves.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        loads.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::printf("{\"bench\":\"credentials\",\"rounds\":%d,\"save_p50_ms\":%.2f,\"save_p95_ms\":%.2f,"
                "\"load_p50_ms\":%.2f,\"load_p95_ms\":%.2f,\"save_goal_p95_ms\":%.0f,\"load_goal_p95_ms\":%.0f,"
                "\"round_trip\":%s}\n",
                kRounds, percentile(saves, 0.5), percentile(saves, 0.95), percentile(loads, 0.5),
                percentile(loads, 0.95), kSaveGoalMs, kLoadGoalMs, roundTrip ? "true" : "false");
    return roundTrip ? 0 : 1;
}
