// Whole streams against the simulated console: set-up, media, controller feedback, events and
// every way a stream ends.
#include <gtest/gtest.h>

#include <thread>

#include "stream_support.h"

using namespace kxtest;

namespace {
// Upper bound in milliseconds for a single wait, not a fixed delay: the waits end as soon as their
// condition holds, so a large value costs time only in a failing run.
constexpr int kStreamWaitMs = 20000;

// Polls `pred` on the calling thread about every 5 ms. The condition is tested before the clock,
// so it runs at least once, even with a timeout of 0, and one that came true during the last sleep
// still counts. `pred` has to do its own locking: the atomic counters of StreamRun can be read
// directly, but `strip_words` and `decode_times_us` need `strip_mutex`.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Gives tests a complete resting state, so that they set just the fields they care about; the
// untouched ones still go into the signature computed from it.
VelnorControllerState idle_state() {
    VelnorControllerState s;
    velnor_controller_state_set_idle(&s);
    return s;
}
}  // namespace

TEST(StreamE2E, Ps5StreamsMediaTakesInputAndStopsCleanly) {
    kxsim::Console console(stream_config("127.0.12.1", true));
    ASSERT_TRUE(start_console(console));
    ASSERT_NE(console.stream(), nullptr);
    // Declared after the console and so destroyed before it. A failing ASSERT returns from the
    // test at once, and this order then ends the session while its console still exists.
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.1", true)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(s.run.events.wait_for(VELNOR_EVENT_CONNECTED, kStreamWaitMs)) << "never streamed";
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs));
    EXPECT_TRUE(console.stream()->counts().launch_spec_ok) << console.stream()->counts().error;
    // Both counters are atomics raised by decoder callbacks, so no lock is needed. At the 30 fps
    // that stream_params asks for, 30 pictures are about one second of video.
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 30 && s.audio_frames >= 50; }, kStreamWaitMs))
        << "decoded " << s.decoded << ", audio " << s.audio_frames;

    // Pad info at the start: player 1 and a blue light bar.
    EXPECT_TRUE(s.run.events.wait_for(VELNOR_EVENT_PLAYER_INDEX, kStreamWaitMs));
    EXPECT_TRUE(s.run.events.wait_for(VELNOR_EVENT_LED_STATE, kStreamWaitMs));

    // Controller input reaches the console and shows in the picture.
    VelnorControllerState state = idle_state();
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS | VELNOR_CONTROLLER_BUTTON_R1;
    state.left_x = 12000;
    state.l2_state = 77;
    ASSERT_EQ(velnor_session_set_controller_state(&s.run.session, &state), VELNOR_ERR_SUCCESS);
    // The signature covers buttons, both triggers and both sticks, including those left idle. A
    // match therefore needs one arrival that holds all the values together, not the button from
    // one and the stick from another.
    const uint16_t signature = kxsim::controller_signature(state.buttons, state.l2_state, state.r2_state,
                                                           state.left_x, state.left_y, state.right_x, state.right_y);
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto &a : console.stream()->input_arrivals())
                if (a.signature == signature) return true;
            return false;
        },
        kStreamWaitMs))
        << "the console never held the whole state";
    // This closes the loop: the console puts the signature into a strip of the picture, and the
    // decoder callback reads it back into `strip_words`. The words accumulate, so a match is found
    // even if later pictures show another one.
    EXPECT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(s.strip_mutex);
            return std::find(s.strip_words.begin(), s.strip_words.end(), signature) != s.strip_words.end();
        },
        kStreamWaitMs))
        << "the picture never showed it";
    EXPECT_TRUE(s.run.events.wait_for(VELNOR_EVENT_RUMBLE, kStreamWaitMs)) << "R1 rumbles";

    // Heartbeats and congestion reports flow; no client packet failed its MAC.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // One copy taken after the sleep, so that the checks below judge the same moment. The traffic
    // counts are lower bounds because timing varies, while the MAC failures must be exactly zero.
    const kxsim::StreamCounts counts = console.stream()->counts();
    EXPECT_GE(counts.heartbeats, 1u);
    EXPECT_GE(counts.congestion_reports, 3u);
    EXPECT_GE(counts.feedback_states, 5u);
    EXPECT_EQ(counts.mac_failures, 0u);
    EXPECT_EQ(s.decode_failures, 0);

    s.run.stop();
    const SeenEvent quit = s.run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STOPPED);
    EXPECT_TRUE(s.run.logs.contains("StreamConnection was requested to stop"));
    // The client's quit does not prove that its message has reached the console, so the reason is
    // polled until it is no longer empty.
    EXPECT_TRUE(wait_until([&] { return !console.stream()->counts().client_disconnect_reason.empty(); }, 5000));
    EXPECT_EQ(console.stream()->counts().client_disconnect_reason, "Client Disconnecting");
}

TEST(StreamE2E, ConsoleDisconnectEndsWithItsCleanedReason) {
    struct Case {
        const char *address;
        std::string reason;
        VelnorQuitReason expected;
        std::string text;
    };
    // In the first case ESC, CR and LF are dropped but the printable rest of the escape sequence
    // stays: "Bye", ESC, "[0m", CR, LF, " now" becomes "Bye[0m now". The second text is the one
    // that has a quit reason of its own.
    const Case cases[] = {
        {"127.0.12.2", "Bye\x1b[0m\r\n now", VELNOR_QUIT_REASON_REMOTE_DISCONNECTED, "Bye[0m now"},
        {"127.0.12.3", "Server shutting down", VELNOR_QUIT_REASON_SERVER_SHUTDOWN, "Server shutting down"},
    };
    for (const Case &c : cases) {
        // Names the case in each failure message. A failing ASSERT leaves the whole test, so the
        // cases after it do not run.
        SCOPED_TRACE(c.address);
        kxsim::Console console(stream_config(c.address, true));
        ASSERT_TRUE(start_console(console));
        StreamRun s(kx::VideoCodec::h264);
        ASSERT_EQ(s.start(stream_params(c.address, true)), VELNOR_ERR_SUCCESS);
        ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs));
        ASSERT_TRUE(wait_until([&] { return s.decoded >= 5; }, kStreamWaitMs));
        ASSERT_TRUE(console.stream()->disconnect(c.reason));
        const SeenEvent quit = s.run.finish();
        EXPECT_EQ(quit.reason, c.expected);
        // Must stay an ASSERT: the next line dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(quit.text.has_value());
        EXPECT_EQ(*quit.text, c.text);
        EXPECT_TRUE(s.run.logs.contains("StreamConnection closing after Remote disconnected"));
    }
}

TEST(StreamE2E, TransportLossDuringStreamingEndsTheSession) {
    kxsim::Console console(stream_config("127.0.12.4", true));
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.4", true)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs));
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 5; }, kStreamWaitMs));
    // The transport's receive thread reports its end (a socket that failed for good).
    VelnorTakionEvent event{};
    event.type = VELNOR_TAKION_EVENT_TYPE_DISCONNECT;
    // Calls the callback directly from the test's thread, with the stream connection as its user
    // pointer. Nothing calls stop() here, so the quit that finish() returns has to come from this
    // event.
    velnor_stream_connection_takion_cb(&event, &s.run.session.stream_connection);
    const SeenEvent quit = s.run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(s.run.logs.contains("StreamConnection lost its transport"));
}

TEST(StreamE2E, Ps4StreamsWithVersion9Packets) {
    kxsim::Console console(stream_config("127.0.12.5", false));
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.5", false)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs)) << console.stream()->counts().error;
    EXPECT_TRUE(console.stream()->counts().launch_spec_ok);
    // A PS4 launch spec must not carry the codec key at all; the HEVC test below expects it for a
    // PS5.
    EXPECT_EQ(console.stream()->counts().launch_spec.find("videoCodec"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 20 && s.audio_frames >= 30; }, kStreamWaitMs));
    s.run.stop();
    EXPECT_EQ(s.run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
}

TEST(StreamE2E, Ps5HevcStream) {
    kxsim::Console console(stream_config("127.0.12.6", true));
    ASSERT_TRUE(start_console(console));
    // The codec is given twice and must agree: here it selects the local decoder, in stream_params
    // it is what the session asks the console for.
    StreamRun s(kx::VideoCodec::hevc);
    ASSERT_EQ(s.start(stream_params("127.0.12.6", true, VELNOR_CODEC_HEVC)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs)) << console.stream()->counts().error;
    EXPECT_NE(console.stream()->counts().launch_spec.find("\"videoCodec\":\"hevc\""), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 20; }, kStreamWaitMs));
    EXPECT_EQ(s.decode_failures, 0);
    s.run.stop();
    EXPECT_EQ(s.run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
}

TEST(StreamE2E, EarlyStreamInfoIsHandledOnceAfterBang) {
    kxsim::Config cfg = stream_config("127.0.12.7", true);
    cfg.stream.streaminfo_before_bang = true;
    kxsim::Console console(cfg);
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.7", true)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs));
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 5; }, kStreamWaitMs));
    EXPECT_TRUE(s.run.logs.contains("StreamConnection received streaminfo early, saving ..."));
    // Exactly one, not at least one: a second acknowledgement would mean that the saved message
    // had been handled again.
    EXPECT_EQ(console.stream()->messages_of_type(14), 1u) << "one STREAMINFO_ACK";
    s.run.stop();
    EXPECT_EQ(s.run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
}

// Loss in both directions and an outage: FEC and key frames bring the picture back.
TEST(StreamE2E, LossAndOutageRecover) {
    kxsim::Config cfg = stream_config("127.0.12.8", true);
    cfg.network.impairment.seed = 12;
    // Loss is a fraction, so 0.02 is 2%. Each direction has its own setting, so media and the
    // client's own messages both suffer.
    cfg.network.impairment.to_client.loss = 0.02;
    cfg.network.impairment.to_console.loss = 0.02;
    kxsim::Console console(cfg);
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.8", true)), VELNOR_ERR_SUCCESS);
    // The set-up messages cross the lossy link too, hence twice the usual wait.
    ASSERT_TRUE(console.stream()->wait_streaming(kStreamWaitMs * 2)) << console.stream()->counts().error;
    ASSERT_TRUE(wait_until([&] { return s.decoded >= 60; }, kStreamWaitMs));
    // Before the outage: nearly every frame delivered despite the loss (the long run measures
    // the 99% goal). Frames still on their way, or in the client's reassembly on a busy machine,
    // are waited for: the count is of those sent by now.
    const double sent_before = double(console.stream()->counts().frames_sent);
    auto delivered = [&] { return double(s.frames.load() - 1); };  // the first call is the codec header
    // With 100 frames sent, 0.95 * 100 - 2 asks for 93 delivered. The 2 is slack for small counts,
    // where a single frame weighs much.
    EXPECT_TRUE(wait_until([&] { return delivered() >= 0.95 * sent_before - 2; }, kStreamWaitMs))
        << "frames delivered despite 2% loss: " << delivered() << " of " << sent_before;
    // With 95 delivered and 5 lost, the limit is 0.05 * 100 + 2 = 7, so the check passes.
    EXPECT_LE(s.frames_lost.load(), 0.05 * (delivered() + s.frames_lost.load()) + 2) << "frames given up as lost";

    // The same monotonic clock stamps `decode_times_us`, so the values can be compared directly.
    // The end is calculated as 300 ms, or 300000 us, after this reading.
    const uint64_t outage_start_us = velnor_time_now_monotonic_us();
    console.stream()->outage(300);
    const uint64_t outage_end_us = outage_start_us + 300000;
    // Longer than the 300 ms outage plus the one second allowed for recovery.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    uint64_t first_after_us = 0;
    {
        // Pictures may still be arriving on the decoder's side, so the list is locked while it is
        // searched. Times are appended in order, which makes the first one past the end the
        // earliest.
        std::lock_guard<std::mutex> lock(s.strip_mutex);
        for (uint64_t t : s.decode_times_us)
            if (t > outage_end_us) {
                first_after_us = t;
                break;
            }
    }
    // Zero means that none was found. Going on would make the unsigned subtraction below wrap
    // round to a huge number.
    ASSERT_NE(first_after_us, 0u) << "no picture after the outage";
    EXPECT_LT(first_after_us - outage_end_us, 1000000u) << "the picture came back within a second";
    const kxsim::StreamCounts counts = console.stream()->counts();
    // The stream's opening key frame accounts for one, so a second is needed to show that another
    // was sent.
    EXPECT_GE(counts.idr_frames, 2u) << "a key frame after the outage";
    EXPECT_GE(counts.corrupt_reports + counts.idr_requests, 1u);
    s.run.stop();
    EXPECT_EQ(s.run.finish().reason, VELNOR_QUIT_REASON_STOPPED);
}

// A BANG that does not accept the client's version fails the run after the 5-second wait.
TEST(StreamE2E, RefusedVersionEndsWithStreamError) {
    kxsim::Config cfg = stream_config("127.0.12.9", true);
    cfg.stream.refuse_version = true;
    kxsim::Console console(cfg);
    ASSERT_TRUE(start_console(console));
    StreamRun s(kx::VideoCodec::h264);
    ASSERT_EQ(s.start(stream_params("127.0.12.9", true)), VELNOR_ERR_SUCCESS);
    // No stop() comes first: the run has to end by itself, and finish() waits through the timeout.
    const SeenEvent quit = s.run.finish();
    EXPECT_EQ(quit.reason, VELNOR_QUIT_REASON_STREAM_ERROR);
    EXPECT_TRUE(s.run.logs.contains("StreamConnection bang remote didn't accept version"));
    EXPECT_TRUE(s.run.logs.contains("StreamConnection bang receive timeout"));
    EXPECT_TRUE(s.run.logs.contains("StreamConnection didn't receive bang or failed to handle it"));
    EXPECT_TRUE(s.run.logs.contains("StreamConnection sending Disconnect")) << "BIG was sent, so DISCONNECT too";
    EXPECT_EQ(s.run.events.count(VELNOR_EVENT_CONNECTED), 0u);
}
