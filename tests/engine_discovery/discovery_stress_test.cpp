// Concurrency of discovery and pairing (built for ThreadSanitizer): sends from several
// threads while the receive thread hands answers to the callback, thread start/stop cycles,
// and registration stops racing the registration thread at every step.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "discovery_support.h"
#include "kxsim/console.h"

namespace {

using kxtest::HostList;

constexpr int kSenders = 3;
constexpr int kRoundsPerSender = 150;
constexpr int kStartStopCycles = 20;
constexpr int kRegistRuns = 24;
constexpr int kResultTimeoutMs = 20000;

// The simulated console gets the same regist_key and morning as default_params gives for this
// address, and its PIN is the text form of the 12345678 that the registration test passes as a
// number. Both sides must change together.
kxsim::Config console_config(const std::string &address) {
    const VelnorConnectParams p = kxtest::default_params(address.c_str(), true);
    kxsim::Config c;
    c.address = address;
    for (size_t i = 0; i < 16; i++) {
        c.regist_key[i] = p.regist_key[i];
        c.morning[i] = p.morning[i];
    }
    c.constants_path = kxtest::generated_constants();
    c.regist_pin = "12345678";
    return c;
}

TEST(DiscoveryStress, SendsFromManyThreadsWhileTheThreadReceives) {
    kxsim::Console console(console_config("127.0.11.20"));
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;

    kxtest::LogCapture logs(VELNOR_LOG_ERROR | VELNOR_LOG_WARNING);
    VelnorDiscovery d;
    ASSERT_EQ(velnor_discovery_init(&d, logs.log(), AF_INET), VELNOR_ERR_SUCCESS);
    HostList hosts;
    for (int cycle = 0; cycle < kStartStopCycles; cycle++) {
        VelnorDiscoveryThread thread;
        ASSERT_EQ(velnor_discovery_thread_start(&thread, &d, &HostList::cb, &hosts), VELNOR_ERR_SUCCESS);
        std::vector<std::thread> senders;
        // The first cycle keeps three senders busy for 150 rounds each; the other 19 cycles use 5
        // rounds, so there the weight lies on starting and stopping the thread.
        const int rounds = cycle == 0 ? kRoundsPerSender : 5;
        for (int s = 0; s < kSenders; s++) {
            // s is captured by value because the loop changes it while earlier senders run;
            // everything else is shared by reference, so the senders must be joined before this
            // cycle's variables go away.
            senders.emplace_back([&, s] {
                for (int i = 0; i < rounds; i++) {
                    // Sender 0 mixes wakeups into the searches: i = 0, 10, ... 140 gives 15 of
                    // them in the first cycle, and i = 0 gives one in each later cycle.
                    if (s == 0 && i % 10 == 0)
                        velnor_discovery_wakeup(logs.log(), &d, "127.0.11.20", uint64_t(i), true);
                    else
                        kxtest::search_round(&d, "127.0.11.20");
                }
            });
        }
        for (auto &t : senders) t.join();
        // Stop with answers still on their way.
        ASSERT_EQ(velnor_discovery_thread_stop(&thread), VELNOR_ERR_SUCCESS);
    }
    velnor_discovery_fini(&d);
    // HostList merges by address, so thousands of answers from the one console still leave a
    // single entry.
    EXPECT_EQ(hosts.hosts().size(), 1u);
    EXPECT_GT(hosts.answers(), 0u);
}

TEST(RegistStress, StopRacesEveryStepOfTheRegistration) {
    kxsim::Console console(console_config("127.0.11.21"));
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;

    std::mt19937 rng(11);
    int successes = 0, cancels = 0;
    for (int i = 0; i < kRegistRuns; i++) {
        kxtest::RegistRun run;
        ASSERT_EQ(run.start(kxtest::regist_info("127.0.11.21", VELNOR_TARGET_PS5_1_0, 12345678)),
                  VELNOR_ERR_SUCCESS);
        // The fixed seed repeats the same delays, 0 to 149999 us, on every run; only the thread
        // scheduling varies.
        const int delay_us = int(rng() % 150000);
        std::thread stopper([&] {
            usleep(useconds_t(delay_us));
            velnor_regist_stop(&run.regist);
        });
        ASSERT_TRUE(run.wait(kResultTimeoutMs));
        // The stopper still uses run.regist, even when the result came before its delay ended, so
        // it has to be joined before finish() calls velnor_regist_fini.
        stopper.join();
        run.finish();
        EXPECT_EQ(run.callbacks, 1);
        // Either outcome of the race is fine, success or cancellation. FAILED is also the initial
        // value of type, which is why the callback count is checked as well.
        EXPECT_NE(run.type, VELNOR_REGIST_RESULT_FAILED) << "stopped at " << delay_us << " us";
        successes += run.type == VELNOR_REGIST_RESULT_SUCCESS;
        cancels += run.type == VELNOR_REGIST_RESULT_CANCELED;
    }
    EXPECT_GT(cancels, 0);
    printf("registrations: %d succeeded before the stop, %d canceled\n", successes, cancels);
}

}  // namespace
