// A flood of datagrams forged with the console's address and port (a raw socket: root only)
// at every UDP port of the client, from before the first handshake to the end of a short
// stream, with the engine's log written at verbose level: the stream comes up and ends
// normally, and the log stays small (counted rejections, a few lines a second).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "run_program.h"
#include "spoof.h"
#include "velnor/constants.h"
#include "velnor/log.h"

namespace {

const std::string kStream = std::string(KX_BINARY_DIR) + "/bin/kx-stream";
const std::string kSim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
constexpr int kRate = 1000;        // datagrams a second at each client port
constexpr int kStreamSeconds = 4;

TEST(SpoofedFlood, TheSessionStartsAndTheLogStaysSmall) {
    if (!kxtest::Spoofer().ready()) GTEST_SKIP() << "forging datagrams needs a raw socket (root)";
    const std::string dir = "/tmp/kx-hostile-flood-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    const std::string constants = dir + "/c.json", log = dir + "/session.log";
    ASSERT_EQ(velnor_constants_write_generated(constants, 4), VELNOR_ERR_SUCCESS);
    const std::string address = "127.0.12.95";
    kxtest::Child console(kSim, {"--address", address, "--constants", constants});
    ASSERT_TRUE(console.wait_for_err("listening", 10000)) << console.err;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> spoofed{0};
    std::thread flood([&] {
        kxtest::Spoofer spoofer;
        in_addr ip{};
        inet_pton(AF_INET, address.c_str(), &ip);
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            for (const kxtest::UdpFlow &flow : kxtest::udp_flows_to(ip.s_addr))
                if (spoofer.send(flow)) spoofed++;
            next += std::chrono::microseconds(1000000 / kRate);
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() - next > std::chrono::milliseconds(50))
                next = std::chrono::steady_clock::now();
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    kxtest::Child player(kStream, {"--host", address, "--constants", constants, "--size", "640x360", "--fps", "30",
                                   "--bitrate", "2000", "--seconds", std::to_string(kStreamSeconds),
                                   "--no-generation", "--no-input", "--quiet"},
                         {"KX_SESSION_LOG=" + log});
    const int status = player.wait_exit(90000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    stop = true;
    flood.join();
    struct stat st {};
    stat(log.c_str(), &st);
    printf("  %llu spoofed datagrams in %.1f s; log %lld bytes\n", (unsigned long long)spoofed.load(), seconds,
           (long long)st.st_size);
    EXPECT_EQ(status, 0) << player.err;
    EXPECT_NE(player.out.find("\"connected\":true"), std::string::npos) << player.out;
    EXPECT_GT(spoofed.load(), uint64_t(kRate) * kStreamSeconds / 2) << "the flood reached the client";
    // Without the limit every datagram wrote a line and a hex dump: hundreds of bytes each.
    EXPECT_LT(st.st_size, 400 * 1024) << "the log of one short session";
    // Lines about rejected datagrams, verbose ones included, stay within the rate limit (a
    // logged MAC mismatch brings two verbose lines; the network test has a limit of its own).
    size_t rejection_lines = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        for (const char *mark : {"MAC mismatch", "GMAC", "tag mismatch", "too short", "unknown type", "while expecting"})
            if (line.find(mark) != std::string::npos) {
                rejection_lines++;
                break;
            }
    printf("  %zu lines about rejected datagrams\n", rejection_lines);
    EXPECT_LE(rejection_lines, size_t(4 * VELNOR_LOG_LIMIT_LINES_PER_SECOND * (seconds + 2)));
    (void)!system(("rm -rf " + dir).c_str());
}

}  // namespace
