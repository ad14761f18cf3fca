// The remote session's threads under ThreadSanitizer: controller input racing close() (which
// leaves the console with nothing held), and the owner releasing the session while frames flow.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "remote_support.h"

using kx::RemoteSession;

namespace {

constexpr int kWaitMs = 30000;
constexpr int kWatchdogMs = 30000;
const char kAccountID[] = "AQIDBAUGBwg=";

kxsim::Config stream_console(const std::string &address) {
    kxsim::Config c = kxtest::sim_config(address, true);
    c.stream.enabled = true;
    c.heartbeat_interval_ms = 0;
    return c;
}

kx::RegisteredConsole paired_with(const kxsim::Config &c) {
    kx::RegisteredConsole r;
    r.address = c.address;
    r.isPS5 = true;
    r.registKey.assign(c.regist_key.begin(), c.regist_key.end());
    r.morning.assign(c.morning.begin(), c.morning.end());
    return r;
}

// Small pictures: the simulated console and the pipeline run instrumented too.
kx::StreamProfile small_profile() {
    kx::StreamProfile p;
    p.width = 320;
    p.height = 192;
    p.fps = 30;
    p.bitrateKbps = 1000;
    return p;
}

}  // namespace

TEST(RemoteStress, ControllerInputRacesClose) {
    kxsim::Config cfg = stream_console(kxtest::process_loopback(0));
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    for (int round = 0; round < 2; round++) {
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        auto audio = std::make_shared<kx::AudioPlayer>();
        kxtest::SessionEvents seen;
        RemoteSession s(paired_with(cfg), kAccountID, small_profile(), pipeline, audio);
        s.onEvent = seen.handler();
        s.start();
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread input([&] {
            kx::ControllerState pad;
            for (int i = 0; !stop.load() && i < 20000; i++) {
                pad.lx = int16_t(i * 97);
                pad.buttons = uint32_t(i & 0xffff);
                s.setController(pad);
                (void)s.roundTripMs();
                (void)s.isHardwareDecoding();
                sent++;
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
        // Close once pictures flow in the first round, during the set-up in the second.
        if (round == 0) ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= 3; }, kWaitMs));
        kxtest::within(kWatchdogMs, "close()", [&] { s.close(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        input.join();
        EXPECT_GT(sent.load(), 0);
        EXPECT_EQ(seen.count(kx::SessionEvent::Kind::quit), 1u);
        if (round == 0) {
            // Whatever the input thread sent last, the console is left with nothing held.
            ASSERT_TRUE(kxtest::wait_until(
                [&] { return !console.stream()->counts().client_disconnect_reason.empty(); }, kWaitMs));
            const auto arrivals = console.stream()->input_arrivals();
            ASSERT_FALSE(arrivals.empty());
            EXPECT_EQ(arrivals.back().buttons, 0u);
            EXPECT_EQ(arrivals.back().left_x, 0);
        }
    }
}

TEST(RemoteStress, OwnerReleasesTheSessionWhileFramesFlow) {
    kxsim::Config cfg = stream_console(kxtest::process_loopback(1));
    kxsim::Console console(cfg);
    ASSERT_TRUE(kxtest::start_console(console));
    auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
    auto audio = std::make_shared<kx::AudioPlayer>();
    for (int round = 0; round < 2; round++) {
        auto session = std::make_shared<RemoteSession>(paired_with(cfg), kAccountID, small_profile(), pipeline, audio);
        std::weak_ptr<RemoteSession> weak = session;
        std::atomic<int> events{0};
        // The handler holds no reference to the session: a reference taken on an engine thread
        // could end up as the last one there, and the release would join that very thread.
        session->onEvent = [&events](const kx::SessionEvent &) { events++; };
        session->start();
        const size_t before = pipeline->trace().size();
        ASSERT_TRUE(kxtest::wait_until([&] { return pipeline->trace().size() >= before + 3; }, kWaitMs));
        kxtest::within(kWatchdogMs, "releasing the last reference", [&] { session.reset(); });
        EXPECT_TRUE(weak.expired());
        EXPECT_GE(events.load(), 1);
    }
}
