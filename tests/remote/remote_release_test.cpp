// A session's end leaves the simulated console with nothing held: the last controller state it
// receives before the client's disconnect is the neutral one, whether the owner released the
// controller just before close(), an input thread was still sending the held state meanwhile,
// or close() came alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../engine_session/e2e_support.h"
#include "KxRemote/RemoteSession.h"
#include "kxsim/stream.h"
#include "loopback.h"
#include "remote_support.h"

using kx::RemoteSession;
using Kind = kx::SessionEvent::Kind;

namespace {

constexpr int kWaitMs = 20000;
constexpr int kCloseWatchdogMs = 15000;
const char kAccountID[] = "AQIDBAUGBwg=";

kx::RegisteredConsole paired_with(const kxsim::Config &c) {
    kx::RegisteredConsole r;
    r.nickname = c.nickname;
    r.address = c.address;
    r.isPS5 = true;
    r.mac = kx::RegisteredConsole::macText(c.mac.data());
    r.registKey.assign(c.regist_key.begin(), c.regist_key.end());
    r.morning.assign(c.morning.begin(), c.morning.end());
    return r;
}

kx::StreamProfile small_profile() {
    kx::StreamProfile p;
    p.width = 640;
    p.height = 360;
    p.fps = 30;
    p.bitrateKbps = 2000;
    return p;
}

TEST(RemoteRelease, TheConsoleSeesNothingHeldAfterClose) {
    struct Case {
        const char *why;
        bool ownerReleases;  // the owner sets the neutral state right before close()
        bool inputThread;    // an input thread goes on sending the held state until close() returns
        int closeAfterMs;    // close() comes this much later (from its background queue)
    };
    const Case cases[] = {
        {"released, then closed at once", true, false, 0},
        {"released, then closed a moment later while the input thread still sends the held state", true, true, 20},
        {"closed alone while a button is held", false, false, 0},
    };
    kx::ControllerState held;
    held.buttons = 1u << 3 | 1u << 0;  // triangle, cross
    held.r2 = 200;
    held.lx = 20000;
    const uint16_t heldSignature =
        kxsim::controller_signature(held.buttons, held.l2, held.r2, held.lx, held.ly, held.rx, held.ry);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        kxsim::Config cfg = kxtest::sim_config(kxtest::process_loopback(0), true);
        cfg.heartbeat_interval_ms = 0;
        cfg.stream.enabled = true;
        kxsim::Console console(cfg);
        ASSERT_TRUE(kxtest::start_console(console));
        auto pipeline = std::make_shared<kx::FramePipeline>(false, 60, 1);
        auto audio = std::make_shared<kx::AudioPlayer>();
        kxtest::SessionEvents seen;
        RemoteSession s(paired_with(cfg), kAccountID, small_profile(), pipeline, audio);
        s.onEvent = seen.handler();
        s.onLog = seen.log_handler();
        s.start();
        ASSERT_TRUE(seen.wait_for(Kind::connected, kWaitMs)) << "never streamed";
        ASSERT_TRUE(kxtest::wait_until(
            [&] {
                s.setController(held);
                for (const auto &a : console.stream()->input_arrivals())
                    if (a.signature == heldSignature) return true;
                return false;
            },
            kWaitMs))
            << "the console never held the controller state";

        std::atomic<bool> closed{false};
        std::thread input;
        if (c.inputThread)
            input = std::thread([&] {
                while (!closed) {
                    s.setController(held);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
        if (c.ownerReleases) s.setController(kx::ControllerState::neutral());
        if (c.closeAfterMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.closeAfterMs));
        kxtest::within(kCloseWatchdogMs, "close()", [&] { s.close(); });
        closed = true;
        if (input.joinable()) input.join();

        // The packets went out before the disconnect, on the same path: once the console has
        // the disconnect, it has every state the client sent.
        ASSERT_TRUE(kxtest::wait_until([&] { return !console.stream()->counts().client_disconnect_reason.empty(); },
                                       kWaitMs))
            << "the console never heard the disconnect";
        const auto arrivals = console.stream()->input_arrivals();
        ASSERT_FALSE(arrivals.empty());
        const kxsim::InputArrival &last = arrivals.back();
        EXPECT_EQ(last.buttons, 0u) << "the console was left with buttons held";
        EXPECT_EQ(last.r2, 0) << "the console was left with a trigger pulled";
        EXPECT_EQ(last.left_x, 0) << "the console was left with the stick deflected";
    }
}

}  // namespace
