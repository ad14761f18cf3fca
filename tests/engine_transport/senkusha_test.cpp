// The network test against the console simulator on loopback (127.0.8.x), and its pong and
// MTU-response matching on its own.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "senkusha_support.h"
#include "transport_support.h"

using namespace kxtest;

namespace {

// Measures the path to a simulated console on loopback and checks the result from both ends: the
// MTU and round trip the engine returns, and the messages the console noted. The networked tests
// keep one order: fill the config, start the console, prepare a SenkushaRun for the same address,
// run it, compare, stop the console. The delay set on the link decides how far the results can be
// pinned down, so exact MTUs are expected only where answers cannot miss the search's wait. The
// fixture at the end opens no transport; it sets the fields a waiting test would have and hands
// events straight to the callback.
TEST(Senkusha, MtuTimeoutFollowsTheRoundTripTime) {
    struct Case {
        uint64_t rtt_us, want_ms;
    };
    // The wait is five round trips in milliseconds, held between 5 and 500. So 20000 us gives 100
    // ms, 400 us gives 2 ms and is raised to 5, and 200000 us gives 1000 ms and is cut to 500.
    for (const Case c : {Case{400, 5}, Case{200000, 500}, Case{20000, 100}, Case{0, 5}, Case{99999999, 500}})
        EXPECT_EQ(velnor_senkusha_mtu_timeout_ms(c.rtt_us), c.want_ms) << c.rtt_us;
}

TEST(Senkusha, EverythingAnsweredGives1454BothWays) {
    kxsim::Config cfg = network_console_config("127.0.8.70");
    give_round_trip(cfg);  // answered within the search's wait even on a busy machine
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    SenkushaRun run("127.0.8.70");
    ASSERT_TRUE(run.ok());
    const SenkushaResult r = run.run();
    ASSERT_EQ(r.err, VELNOR_ERR_SUCCESS);
    EXPECT_EQ(r.mtu_in, 1454u);
    EXPECT_EQ(r.mtu_out, 1454u);
    // The link's two delays, in microseconds; a busy machine adds to them, so no tight upper bound.
    EXPECT_GE(r.rtt_us, 40000u);
    EXPECT_LT(r.rtt_us, 1000000u);

    EXPECT_TRUE(run.logs.contains("Senkusha successfully set takion version"));
    EXPECT_TRUE(run.logs.contains("Senkusha successfully received bang"));
    EXPECT_TRUE(run.logs.contains("Senkusha determined inbound MTU 1454"));
    EXPECT_TRUE(run.logs.contains("Senkusha determined outbound MTU 1454"));
    EXPECT_TRUE(run.logs.contains("Senkusha closed takion"));
    EXPECT_FALSE(run.logs.contains("Pong with invalid tag"));
    // A plain contains would pass with a single pong, so the lines are counted to pin all ten
    // round-trip pings as answered.
    size_t pongs = 0;
    for (const auto &l : run.logs.lines()) pongs += l.find("Senkusha received Pong, RTT") != std::string::npos;
    EXPECT_EQ(pongs, 10u);

    // What the console saw, in its words.
    ASSERT_TRUE(console.log().wait_for(
        [](const kxsim::Record &rec) { return rec.text == "network test: disconnect: Client Disconnecting"; }, 5000));
    // Counted only after the wait for the disconnect note, since run() may return before the
    // console has handled the client's last messages.
    EXPECT_EQ(count_notes(console, "network test: protocol request"), 1u);
    EXPECT_EQ(count_notes(console, "network test: echo on"), 1u);
    EXPECT_EQ(count_notes(console, "network test: echo off"), 1u);
    EXPECT_EQ(count_notes(console, "network test: mtu request id=1 size=1454 answered"), 1u);
    // count_notes matches substrings, so this needle also finds the answered request checked
    // above; a total of one means no second request was made.
    EXPECT_EQ(count_notes(console, "network test: mtu request"), 1u) << "1454 answered at once: one request";
    EXPECT_EQ(count_notes(console, "network test: client mtu id=1 mtu=1454 state=1"), 1u);
    EXPECT_EQ(count_notes(console, "network test: client mtu id=2 mtu=1454 state=0"), 1u);
    console.stop();
}

TEST(Senkusha, PathLimitsAreFoundInEachDirection) {
    struct Case {
        // A limit of 0 leaves that direction open: the last case still finds 1454 inbound with
        // in_limit 0.
        uint32_t in_limit, out_limit, want_in, want_out;
        const char *why;
    };
    const Case cases[] = {
        {1000, 1300, 1000, 1300, "a smaller path each way"},
        // Starting below 1454, the outbound search can reach 1453 at most: its max is never tried.
        {500, 0, 576, 1453, "no MTU response ever: the search converges on 576"},
        {0, 700, 1454, 700, "only the way to the console is narrow"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a console address of its own, 71, 72 and 73, so a packet left over from
        // one case cannot reach the next.
        const std::string addr = "127.0.8." + std::to_string(71 + n++);
        kxsim::Config cfg = network_console_config(addr);
        give_round_trip(cfg);  // a size that fits is never taken for one that does not
        cfg.network.mtu_in_limit = c.in_limit;
        cfg.network.mtu_out_limit = c.out_limit;
        kxsim::Console console(cfg);
        std::string error;
        ASSERT_TRUE(console.start(&error)) << error;
        SenkushaRun run(addr);
        const SenkushaResult r = run.run();
        ASSERT_EQ(r.err, VELNOR_ERR_SUCCESS);
        EXPECT_EQ(r.mtu_in, c.want_in);
        EXPECT_EQ(r.mtu_out, c.want_out);
        // The final client MTU message names the size that worked, not the first that failed.
        const std::string final_note = "client mtu id=2 mtu=" + std::to_string(c.want_out) + " state=0";
        EXPECT_TRUE(console.log().wait_for(
            [&](const kxsim::Record &rec) { return rec.text.find(final_note) != std::string::npos; }, 5000))
            << final_note;
        // Only this case has a fixed number of requests: 500 lies below the search's floor of 576,
        // so no size it tries is ever answered.
        if (c.in_limit == 500) {
            // Three requests for every size the search tries.
            const size_t requests = count_notes(console, "network test: mtu request");
            EXPECT_EQ(requests % 3, 0u);
            // After 1454 fails, each next size is the middle of 576 and the last failure, rounded
            // down: (576 + 1454) / 2 = 1015, then (576 + 1015) / 2 = 795, and so on to 577. That
            // makes ten sizes of three requests each.
            EXPECT_EQ(requests, 30u) << "1454, 1015, 795, 685, 630, 603, 589, 582, 579, 577";
        }
        console.stop();
    }
}

TEST(Senkusha, ImpairedLinkKeepsRttAndMtuSane) {
    kxsim::Config cfg = network_console_config("127.0.8.75");
    kxsim::ImpairmentConfig imp;
    imp.loss = 0.08;
    imp.burst_enter = 0.01;
    imp.burst_exit = 0.5;
    imp.reorder = 0.1;
    imp.reorder_ms = 15;
    imp.duplicate = 0.05;
    imp.delay_ms = 3;
    imp.jitter_ms = 2;
    // A fixed seed keeps the random impairment from being drawn afresh on every run; thread timing
    // can still change the measured values.
    cfg.network.impairment.seed = 20240;
    cfg.network.impairment.to_client = imp;
    cfg.network.impairment.to_console = imp;
    kxsim::Console console(cfg);
    std::string error;
    ASSERT_TRUE(console.start(&error)) << error;
    SenkushaRun run("127.0.8.75");
    const SenkushaResult r = run.run();
    ASSERT_EQ(r.err, VELNOR_ERR_SUCCESS);
    // Two one-way delays of 3 ms at least; a pong held for reordering adds 15 ms at most.
    EXPECT_GE(r.rtt_us, 6000u);
    EXPECT_LT(r.rtt_us, 60000u);
    // A lost or late answer can make a size that fits look too large, so the search may settle
    // anywhere from its floor of 576 to its top of 1454. Only that range is checked.
    EXPECT_GE(r.mtu_in, 576u);
    EXPECT_LE(r.mtu_in, 1454u);
    EXPECT_GE(r.mtu_out, 576u);
    EXPECT_LE(r.mtu_out, 1454u);
    console.stop();
}

// Whether a message lands exactly during the close depends on timing, so the run is repeated five
// times, each with 50 late messages and a fresh address.
TEST(Senkusha, MessagesArrivingWhileTheTransportClosesDoNotHangTheTest) {
    // The transport's receive thread hands each of them to the test's callback, which takes
    // the test's mutex: the test must not hold it while it waits for that thread to end.
    for (int round = 0; round < 5; round++) {
        const std::string addr = "127.0.8." + std::to_string(120 + round);
        kxsim::Config cfg = network_console_config(addr);
        cfg.network.late_messages = 50;
        kxsim::Console console(cfg);
        std::string error;
        ASSERT_TRUE(console.start(&error)) << error;
        SenkushaRun run(addr);
        std::atomic<bool> done{false};
        // A deadlock would block this thread inside run(), where no assertion can report it. The
        // watchdog polls 300 times at 100 ms, about 30 s, and then aborts the process; polling
        // lets it end within about 100 ms of a normal finish.
        std::thread watchdog([&] {
            for (int i = 0; i < 300 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!done) {
                fprintf(stderr, "the network test hangs in its close\n");
                abort();
            }
        });
        const SenkushaResult r = run.run();
        // Must come before the join, or the watchdog would sit out its 30 s and abort. No ASSERT
        // may stand between the thread's start and the join: its early return would destroy a
        // joinable thread and terminate the program.
        done = true;
        watchdog.join();
        EXPECT_EQ(r.err, VELNOR_ERR_SUCCESS);
        EXPECT_TRUE(run.logs.contains("Senkusha closed takion"));
        console.stop();
    }
}

// The pong and MTU-response matching of the test's callback, without a network.
class SenkushaCallback : public ::testing::Test {
protected:
    void SetUp() override {
        session_.log = logs.log();
        ASSERT_EQ(velnor_senkusha_init(&senkusha_, &session_), VELNOR_ERR_SUCCESS);
    }
    void TearDown() override { velnor_senkusha_fini(&senkusha_); }

    // Puts the state where it would be just after a ping was sent. Clearing state_finished matters
    // when called repeatedly, because an accepted pong leaves it set and deliver() would then
    // report the next one as accepted too.
    void expect_pong(uint16_t unit, uint32_t tag, size_t offset) {
        senkusha_.state_waiting_for = VELNOR_SENKUSHA_STATE_PONG;
        senkusha_.state_finished = false;
        senkusha_.ping_frame_index = 0;
        senkusha_.ping_unit_index = unit;
        senkusha_.ping_tag = tag;
        senkusha_.ping_tag_offset = offset;
    }
    // Calls the callback on this thread, so the result can be read as soon as it returns. The
    // packet and event live on the stack and point into data, so they are valid only during the
    // call.
    bool deliver(bool video, uint16_t frame, uint16_t unit, Bytes data) {
        VelnorTakionAVPacket av = {};
        av.is_video = video;
        av.frame_index = frame;
        av.unit_index = unit;
        av.data = data.data();
        av.data_size = data.size();
        VelnorTakionEvent e = {};
        e.type = VELNOR_TAKION_EVENT_TYPE_AV;
        e.av = &av;
        velnor_senkusha_takion_cb(&e, &senkusha_);
        return senkusha_.state_finished;
    }

    // Declared before the session that refers to its log, so it is destroyed after it.
    LogCapture logs;
    VelnorSession session_{};
    VelnorSenkusha senkusha_{};
};

TEST_F(SenkushaCallback, PongTagIsReadWhereThePingWroteIt) {
    constexpr uint32_t kTag = 0xdeadbeef;
    const Bytes tag_first = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};  // a round-trip ping's echo
    const Bytes tag_second = {0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};  // an MTU ping's echo
    struct Case {
        size_t offset;
        Bytes data;
        bool accepted;
        const char *log;
        const char *why;
    };
    const Case cases[] = {
        {0, tag_first, true, nullptr, "round-trip pings carry the tag right after the header"},
        {4, tag_second, true, nullptr, "MTU pings carry it after 4 zero bytes"},
        {0, tag_second, false, "Senkusha received Pong with invalid tag", "the tag elsewhere is not the tag"},
        {4, tag_first, false, "Senkusha received Pong with invalid tag", "nor the other way round"},
        {0, Bytes(tag_first.begin(), tag_first.begin() + 7), false, "Senkusha received invalid Pong 0/2, size: 0x7",
         "a pong carries more than 7 data bytes"},
    };
    for (const Case &c : cases) {
        expect_pong(2, kTag, c.offset);
        // Frame 0 and unit 2 match what expect_pong() set, which leaves only the tag's place and
        // the size to decide. The 7-byte case starts with the right tag, so its size alone rejects
        // it.
        EXPECT_EQ(deliver(false, 0, 2, c.data), c.accepted) << c.why;
        if (c.log) EXPECT_TRUE(logs.contains(c.log)) << c.why;
    }
}

TEST_F(SenkushaCallback, LatePongOfAnEarlierPingIsRejected) {
    // The first two deliveries carry the right tag and differ in one field each, the unit and then
    // the video flag. The last shows that the rejections left the wait intact, so the true pong
    // still ends it.
    expect_pong(4, 0x01020304, 0);
    EXPECT_FALSE(deliver(false, 0, 3, {1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(logs.contains("Senkusha received invalid Pong 0/3, size: 0x8"));
    EXPECT_FALSE(deliver(true, 0, 4, {1, 2, 3, 4, 0, 0, 0, 0})) << "video is never a pong";
    EXPECT_TRUE(deliver(false, 0, 4, {1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(SenkushaCallback, MtuResponseMatchesTheRequestIdByFrameIndex) {
    senkusha_.state_waiting_for = VELNOR_SENKUSHA_STATE_MTU_IN;
    senkusha_.mtu_id = 7;
    EXPECT_FALSE(deliver(true, 6, 0, Bytes(100)));
    EXPECT_TRUE(logs.contains("Senkusha received invalid MTU response 6, size: 0x64, is video: 1"));
    // The reverse of the pong rule: an MTU response has to be a video packet, so the right id in
    // an audio packet is not enough. The accepted one comes last because state_finished stays set
    // after it.
    EXPECT_FALSE(deliver(false, 7, 0, Bytes(100)));
    EXPECT_TRUE(deliver(true, 7, 0, Bytes(100)));
}

}  // namespace
