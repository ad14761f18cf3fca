// A console that dies under a running kx-stream: killed (its sockets close), or frozen (it
// just goes silent, as after a power cut). At each stage the player ends on its own with an
// error, exit status 1 and a reason, never "Stopped" with exit 0 at the end of its time.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "run_program.h"
#include "velnor/constants.h"

namespace {

const std::string kStream = std::string(KX_BINARY_DIR) + "/bin/kx-stream";
const std::string kSim = std::string(KX_BINARY_DIR) + "/bin/kx-console-sim";
constexpr int kStageTimeoutMs = 30000;
// Far past the detection bound: only a hang takes this long.
constexpr int kEndTimeoutMs = 60000;

std::string constants_file() {
    static const std::string path = [] {
        const std::string p = "/tmp/kx-hostile-death-" + std::to_string(getpid()) + ".json";
        if (velnor_constants_write_generated(p, 5) != VELNOR_ERR_SUCCESS) abort();
        atexit([] { unlink(("/tmp/kx-hostile-death-" + std::to_string(getpid()) + ".json").c_str()); });
        return p;
    }();
    return path;
}

struct DeathCase {
    const char *address;
    const char *stage;  // a line of the console's log at which it dies
    int signal;         // SIGKILL: sockets close; SIGSTOP: silence
    const char *reason;  // in kx-stream's last line
    const char *why;
};

TEST(ConsoleDeath, ThePlayerEndsWithAnErrorAtEveryStage) {
    const DeathCase cases[] = {
        {"127.0.12.91", "stream: media started", SIGKILL, "the stream failed", "killed mid-stream"},
        {"127.0.12.92", "stream: media started", SIGSTOP, "stopped answering", "frozen mid-stream (power cut)"},
        {"127.0.12.93", "stream: BIG", SIGKILL, "kx-stream:", "killed at the stream handshake"},
        {"127.0.12.94", "network test: protocol request", SIGKILL, "kx-stream:", "killed at the network test"},
    };
    for (const DeathCase &c : cases) {
        SCOPED_TRACE(c.why);
        kxtest::Child console(kSim, {"--address", c.address, "--constants", constants_file()});
        ASSERT_TRUE(console.wait_for_err("listening", 10000)) << console.err;
        kxtest::Child player(kStream, {"--host", c.address, "--constants", constants_file(), "--size", "640x360",
                                       "--fps", "30", "--bitrate", "2000", "--seconds", "60", "--no-generation",
                                       "--no-input", "--quiet"});
        ASSERT_TRUE(console.wait_for_err(c.stage, kStageTimeoutMs)) << console.err;
        if (std::string(c.stage) == "stream: media started") usleep(1000 * 1000);  // a second of stream first
        console.signal(c.signal);
        const auto killed = std::chrono::steady_clock::now();
        const int status = player.wait_exit(kEndTimeoutMs);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
        printf("  %-34s ended after %.2f s: %s", c.why, seconds, player.err.c_str());
        EXPECT_EQ(status, 1) << player.err;
        EXPECT_NE(player.err.find(c.reason), std::string::npos) << player.err;
        if (std::string(c.stage) == "stream: media started") {
            EXPECT_NE(player.out.find("\"quitError\":true"), std::string::npos) << player.out;
            EXPECT_EQ(player.out.find("\"quit\":\"Stopped\""), std::string::npos) << player.out;
        }
        if (c.signal == SIGSTOP) {
            // The picture froze when the console did: the stall runs to the end, though no
            // later frame closed it.
            const size_t at = player.out.find("\"maxStallMs\":");
            ASSERT_NE(at, std::string::npos) << player.out;
            EXPECT_GE(atof(player.out.c_str() + at + 13), 1500.0) << player.out;
        }
        if (c.signal == SIGSTOP) console.signal(SIGKILL);
    }
}

}  // namespace
