// The stream connection's threads against each other under ThreadSanitizer: controller
// updates from several threads while media flows, and stops at every moment of the set-up.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "stream_support.h"
#include "velnor/tkproto.h"

using namespace kxtest;

TEST(StreamStress, ControllerUpdatesWhileStreaming) {
    kxsim::Console console(stream_config("127.0.12.20", true));
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.20", true)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.stream()->wait_streaming(60000));
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            VelnorControllerState state;
            velnor_controller_state_set_idle(&state);
            for (int i = 0; !done; i++) {
                state.buttons = 1u << ((i + t) % 16);
                state.left_x = int16_t(i * 97);
                velnor_session_set_controller_state(&s.run.session, &state);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    done = true;
    for (auto &t : threads) t.join();
    s.run.stop();
    EXPECT_EQ(s.run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
    EXPECT_GT(console.stream()->input_arrivals().size(), 10u);
}

TEST(StreamStress, StopAtAnyMomentOfTheSetUp) {
    std::mt19937 rng(3);
    for (int round = 0; round < 6; round++) {
        // A console of its own each round: the simulator keeps one set of session keys, and a
        // handler of the round before, still finishing a request the client gave up, could
        // overwrite this round's keys and fail its control connection.
        const std::string address = "127.0.12." + std::to_string(21 + round);
        kxsim::Console console(stream_config(address, true));
        ASSERT_TRUE(start_console(console));
        StreamRun s(kx::VideoCodec::h264);
        ASSERT_EQ(s.start(stream_params(address.c_str(), true)), VELNOR_ERR_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        s.run.stop();
        const SeenEvent quit = s.run.finish();
        EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STOPPED) << "round " << round;
    }
}

// The console's side: its owner stops the stream service, or ends the stream, at the moment a
// message of the client's set-up arrives, while the endpoint's thread is handling it (the
// STREAMINFO_ACK starts the media threads).
TEST(StreamStress, ConsoleEndsTheStreamAsTheSetUpArrives) {
    struct Case {
        const char *name;
        uint32_t message;  // the client's message whose arrival the console's owner waits for
        bool stop;         // stop the console, else send DISCONNECT and end the media
    };
    const Case cases[] = {
        {"stop on BIG", tkproto_TakionMessageType_BIG, true},
        {"stop on STREAMINFO_ACK", tkproto_TakionMessageType_STREAMINFO_ACK, true},
        {"disconnect on STREAMINFO_ACK", tkproto_TakionMessageType_STREAMINFO_ACK, false},
    };
    constexpr int kRounds = 4;
    constexpr int kArrivalWaitMs = 60000;
    int address_byte = 40;
    for (const Case &c : cases) {
        for (int round = 0; round < kRounds; round++) {
            const std::string address = "127.0.12." + std::to_string(address_byte++);
            kxsim::Console console(stream_config(address, true));
            ASSERT_TRUE(start_console(console)) << c.name;
            StreamRun s(kx::VideoCodec::h264);
            ASSERT_EQ(s.start(stream_params(address.c_str(), true)), VELNOR_ERR_SUCCESS) << c.name;
            bool arrived = false;
            for (int waited = 0; waited < kArrivalWaitMs && !arrived; waited++) {
                arrived = console.stream()->messages_of_type(c.message) > 0;
                if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(arrived) << c.name << ", round " << round;
            if (c.stop)
                console.stop();
            else
                console.stream()->disconnect("ended by its owner");
            s.run.stop();
            const SeenEvent quit = s.run.finish();
            // Stopped by its own side or ended by the console's: either way one quit, with a reason.
            EXPECT_NE(quit.reason, VELNOR_QUIT_REASON_NONE) << c.name << ", round " << round;
        }
    }
}
