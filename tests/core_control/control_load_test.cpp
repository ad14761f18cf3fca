// Many clients at once against a stub handler, with misbehaving clients beside them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "KxCore/ControlServer.h"
#include "control_helpers.h"

using namespace kx;
using nlohmann::json;

namespace {
#ifdef KX_TSAN
// With KX_TSAN the load is 20 x 100 = 2000 requests; without it, 100 x 1000 = 100000.
constexpr int kClients = 20;
constexpr int kRequests = 100;
#else
constexpr int kClients = 100;
constexpr int kRequests = 1000;
#endif
constexpr int kNoisyClients = 4;

// Reads the file word by word and drops the rest of a line whose first word is not the wanted key.
// Gives 0 when the file cannot be read or has no such line.
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}
}  // namespace

TEST(ControlLoad, ManyClientsAnsweredCorrectlyBesideBadOnes) {
    kxtest::TempDir dir;
    std::atomic<int64_t> handled{0};
    std::atomic<int> disconnects{0};
    // Declared after the folder and the counters, so it is destroyed before them; its callbacks
    // hold references to the counters.
    ControlServer server(
        dir / "load.sock",
        [&](const json &req, int64_t client) {
            handled++;
            // Echoing n, who and the id lets a client notice a reply that belongs to another
            // request or connection.
            return json{{"ok", true}, {"n", req.value("n", -1)}, {"who", req.value("who", -1)}, {"client", client}};
        },
        [&](int64_t) { disconnects++; });
    server.start();

    const long rssBefore = residentKiB();
    std::atomic<long> rssPeak{rssBefore};
    std::atomic<bool> done{false};
    std::atomic<int> noisyRefusals{0}, noisyErrors{0};

    std::vector<std::thread> noisy;
    for (int k = 0; k < kNoisyClients; k++) {
        noisy.emplace_back([&, k] {
            while (!done.load()) {
                kxtest::RawSocket raw(server.path());
                if (!raw.ok()) continue;
                // Threads 0 and 2 send garbage, threads 1 and 3 send over-long lines.
                if (k % 2 == 0) {
                    // Garbage lines, each answered with the error reply.
                    raw.write("not json\n[1]\n\xff\xfe\n{\"a\":\n");
                    for (int i = 0; i < 3; i++)
                        if (auto l = raw.readLine(); l && l->find("expected one JSON object") != std::string::npos) noisyErrors++;
                } else {
                    // An over-long line, refused and closed.
                    raw.write(std::string(ControlConnection::maxLineBytes + 10, 'z'));
                    // No line feed was sent, so the refusal has to come from the length alone.
                    if (auto l = raw.readLine(); l && l->find("longer than 1 MiB") != std::string::npos) noisyRefusals++;
                }
            }
        });
    }
    std::thread monitor([&] {
        while (!done.load()) {
            long r = residentKiB();
            // Only this thread writes the peak once it runs, so a separate load and store cannot
            // lose a larger value.
            if (r > rssPeak.load()) rssPeak.store(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> clients;
    for (int who = 0; who < kClients; who++) {
        clients.emplace_back([&, who] {
            try {
                ControlClient c(server.path());
                int64_t myId = -1;
                for (int n = 0; n < kRequests; n++) {
                    json r = c.send({{"cmd", "ping"}, {"n", n}, {"who", who}});
                    if (myId < 0) myId = r.value("client", int64_t(-1));
                    // The defaults differ so that a missing id is caught: myId would stay -1 and
                    // be compared with -2, which counts as wrong.
                    if (r.value("ok", false) != true || r.value("n", -1) != n || r.value("who", -1) != who ||
                        r.value("client", int64_t(-2)) != myId)
                        wrong++;
                }
            } catch (const std::exception &) {
                // Caught here because an exception that leaves a thread's function ends the
                // process. The client's remaining requests are not sent.
                failed++;
            }
        });
    }
    for (auto &t : clients) t.join();
    // Set after the clients are joined, so that the noise and the sampling last for the whole
    // load.
    done = true;
    for (auto &t : noisy) t.join();
    monitor.join();

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(handled.load(), int64_t(kClients) * kRequests);
    EXPECT_GT(noisyErrors.load(), 0);
    EXPECT_GT(noisyRefusals.load(), 0);
    // The server notices closed clients a little later, so this polls for up to 500 x 10 ms = 5 s
    // before the check.
    for (int i = 0; i < 500 && server.activeConnections() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.activeConnections(), 0) << "every connection thread ended";
    const long growthMiB = (rssPeak.load() - rssBefore) / 1024;
    std::printf("clients %d x %d requests, noisy refusals %d, errors %d, resident growth %ld MiB\n", kClients, kRequests,
                noisyRefusals.load(), noisyErrors.load(), growthMiB);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The tests are nested because a compiler without __has_feature could not parse a call to it in
// the same condition.
#define KX_RSS_UNRELIABLE 1
#endif
#endif
#ifndef KX_RSS_UNRELIABLE
    // (Under AddressSanitizer freed blocks sit in quarantine, so resident size says nothing.)
    EXPECT_LT(growthMiB, 256) << "server memory stays bounded";
#endif
}
