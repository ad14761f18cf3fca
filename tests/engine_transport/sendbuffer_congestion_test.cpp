// The send buffer (with a clock of the test's own) and the congestion reports.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "transport_support.h"
#include "velnor/congestion.h"

using namespace kxtest;

namespace {

// A pair of connected UDP sockets on loopback: the transport sends on `out`, the test reads `in`.
struct SocketPair {
    int in = -1, out = -1;
    explicit SocketPair(const char *addr) {
        // Port 0 lets the kernel pick a free port, so getsockname has to read it back before the
        // sending socket can be connected to it.
        const sockaddr_in a = ipv4(addr, 0);
        in = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(in, reinterpret_cast<const sockaddr *>(&a), sizeof(a));
        sockaddr_in bound = {};
        socklen_t len = sizeof(bound);
        getsockname(in, reinterpret_cast<sockaddr *>(&bound), &len);
        out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Connecting a UDP socket sends nothing. It fixes the destination, so the code under test
        // can send without an address.
        connect(out, reinterpret_cast<const sockaddr *>(&bound), sizeof(bound));
    }
    ~SocketPair() {
        close(in);
        close(out);
    }
    // Datagrams waiting on `in` right now.
    std::vector<Bytes> drain(int first_wait_ms = 0) {
        std::vector<Bytes> out_list;
        pollfd p = {in, POLLIN, 0};
        // Only the first poll waits. Once a datagram has arrived the wait drops to zero, so the
        // loop takes what is already queued and returns. If nothing comes within the first wait
        // the list is empty.
        int wait = first_wait_ms;
        while (poll(&p, 1, wait) > 0) {
            Bytes b(2048);
            const ssize_t n = recv(in, b.data(), b.size(), 0);
            if (n < 0) break;
            b.resize(size_t(n));
            out_list.push_back(b);
            wait = 0;
        }
        return out_list;
    }
};

// Time moves only when a test sets it. The value is atomic because the send buffer's own thread
// may read it while the test writes. `read` is static so that it can be passed as a plain function
// pointer, with the clock as its user argument; the clock must outlive the buffer.
struct FakeClock {
    std::atomic<uint64_t> now_ms{1000};
    static uint64_t read(void *user) { return static_cast<FakeClock *>(user)->now_ms.load(); }
};

// Four bytes on the heap, the tag first and then zeros. The tests hand the pointer to push and
// never free it themselves, also when the push is refused.
uint8_t *datagram(uint8_t tag) {
    auto *b = static_cast<uint8_t *>(malloc(4));
    b[0] = tag;
    b[1] = b[2] = b[3] = 0;
    return b;
}

// A transport that is only a socket and a log, enough for the helpers that send.
struct BareTakion {
    LogCapture logs;
    VelnorTakion takion{};
    SocketPair sockets;
    explicit BareTakion(const char *addr) : sockets(addr) {
        takion.log = logs.log();
        takion.sock = sockets.out;
        velnor_mutex_init(&takion.send_mutex, true);
        velnor_mutex_init(&takion.congestion_mutex, false);
    }
    ~BareTakion() {
        velnor_mutex_fini(&takion.send_mutex);
        velnor_mutex_fini(&takion.congestion_mutex);
    }
};

// Room for four: 3, 4, 5 and 6 fill it. The second 4 is refused without using up a slot, or 6
// would no longer fit, and 7 is the fifth and overflows.
TEST(TakionSendBuffer, PushAckAndOverflow) {
    BareTakion t("127.0.8.60");
    FakeClock clock;
    VelnorTakionSendBuffer buffer{};
    ASSERT_EQ(velnor_takion_send_buffer_init(&buffer, &t.takion, 4, FakeClock::read, &clock), VELNOR_ERR_SUCCESS);

    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 3, datagram(3), 4), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 4, datagram(4), 4), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 4, datagram(4), 4), VELNOR_ERR_INVALID_DATA);
    EXPECT_TRUE(t.logs.contains("Tried to push duplicate seqnum into Takion Send Buffer"));
    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 5, datagram(5), 4), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 6, datagram(6), 4), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(velnor_takion_send_buffer_push(&buffer, 7, datagram(7), 4), VELNOR_ERR_OVERFLOW);
    EXPECT_TRUE(t.logs.contains("Takion Send Buffer overflow"));

    // As large as the buffer's capacity, because one acknowledgement can remove every entry.
    uint32_t acked[4];
    size_t count = 0;
    ASSERT_EQ(velnor_takion_send_buffer_ack(&buffer, 5, acked, &count), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(count, 3u) << "ack of 5 removes 3, 4 and 5";
    EXPECT_EQ(acked[0], 3u);
    EXPECT_EQ(acked[2], 5u);
    EXPECT_EQ(velnor_takion_send_buffer_count(&buffer), 1u) << "6 stays";
    velnor_takion_send_buffer_fini(&buffer);
}

// Sequence numbers compare modulo 2^32. Seen from an ack of 2, 4294967294 is four steps behind (2
// + 2^32 - 4294967294 = 4) and 1 is one step behind, so both go, while 3 is ahead and stays. A
// plain comparison would take 4294967294 for the newest. The acknowledged number itself was never
// pushed and need not be.
TEST(TakionSendBuffer, CumulativeAckAcrossTheWrap) {
    BareTakion t("127.0.8.61");
    VelnorTakionSendBuffer buffer{};
    ASSERT_EQ(velnor_takion_send_buffer_init(&buffer, &t.takion, 8), VELNOR_ERR_SUCCESS);
    velnor_takion_send_buffer_push(&buffer, 4294967294u, datagram(1), 4);
    velnor_takion_send_buffer_push(&buffer, 1, datagram(2), 4);
    velnor_takion_send_buffer_push(&buffer, 3, datagram(3), 4);
    uint32_t acked[8];
    size_t count = 0;
    velnor_takion_send_buffer_ack(&buffer, 2, acked, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(acked[0], 4294967294u);
    EXPECT_EQ(acked[1], 1u);
    EXPECT_EQ(velnor_takion_send_buffer_count(&buffer), 1u);
    velnor_takion_send_buffer_fini(&buffer);
}

TEST(TakionSendBuffer, UnacknowledgedFragmentIsResent25TimesMoreThan200MsApartThenDropped) {
    BareTakion t("127.0.8.62");
    FakeClock clock;
    VelnorTakionSendBuffer buffer{};
    ASSERT_EQ(velnor_takion_send_buffer_init(&buffer, &t.takion, 16, FakeClock::read, &clock), VELNOR_ERR_SUCCESS);
    // Pushed at t = 1000 (the push itself sends nothing: the transport sent it already).
    ASSERT_EQ(velnor_takion_send_buffer_push(&buffer, 77, datagram(0x77), 4), VELNOR_ERR_SUCCESS);

    // The push counts as the first send, so the first resend is measured from it.
    uint64_t last_send = 1000;
    std::vector<uint64_t> resend_times;
    // Walk the clock forward in 50 ms steps; each step gives the resend pass (ours or the
    // thread's, whichever runs first) its chance.
    for (uint64_t now = 1050; now <= 1000 + 27 * 250; now += 50) {
        // The clock is set before the pass, so that the buffer's thread and the explicit call work
        // with the same time.
        clock.now_ms = now;
        velnor_takion_send_buffer_resend_pass(&buffer, now);
        const auto got = t.sockets.drain(5);
        for (const Bytes &b : got) {
            ASSERT_EQ(b.size(), 4u);
            EXPECT_EQ(b[0], 0x77) << "the stored datagram, unchanged";
            EXPECT_GT(now - last_send, 200u) << "more than 200 ms after the last send";
            last_send = now;
            resend_times.push_back(now);
        }
        if (velnor_takion_send_buffer_count(&buffer) == 0) break;
    }
    EXPECT_EQ(resend_times.size(), 25u);
    EXPECT_EQ(velnor_takion_send_buffer_count(&buffer), 0u);
    // Tries are counted from zero in the log, so the 25th resend says 24. 0x4d is 77.
    EXPECT_TRUE(t.logs.contains("Takion Send Buffer re-sending packet with seqnum 0x4d, tries: 24"));
    EXPECT_TRUE(t.logs.contains("Hit max retries of 25 tries... giving up on packet with seqnum 0x4d"));
    velnor_takion_send_buffer_fini(&buffer);
}

TEST(TakionSendBuffer, GivingUpOnOneDropsTheEarlierOnesButNotLaterOnes) {
    BareTakion t("127.0.8.63");
    FakeClock clock;
    VelnorTakionSendBuffer buffer{};
    ASSERT_EQ(velnor_takion_send_buffer_init(&buffer, &t.takion, 16, FakeClock::read, &clock), VELNOR_ERR_SUCCESS);
    velnor_takion_send_buffer_push(&buffer, 10, datagram(10), 4);
    uint64_t now = 1000;
    for (int i = 0; i < 5; i++) {
        // 201 ms is the smallest step above the 200 ms limit, so each pass resends. After five
        // passes 10 has five tries and the clock stands at 2005.
        clock.now_ms = now += 201;
        velnor_takion_send_buffer_resend_pass(&buffer, now);
    }
    // 9 and 11 come later and have fewer tries when 10 is given up.
    velnor_takion_send_buffer_push(&buffer, 9, datagram(9), 4);
    velnor_takion_send_buffer_push(&buffer, 11, datagram(11), 4);
    // Ends as soon as something is dropped. 10 reaches its 25 tries first, being five ahead of the
    // other two. The bound on `now` keeps the test from running forever if nothing is ever
    // dropped.
    while (velnor_takion_send_buffer_count(&buffer) == 3 && now < 20000) {
        clock.now_ms = now += 201;
        velnor_takion_send_buffer_resend_pass(&buffer, now);
    }
    // Dropping works by sequence number, not by order of arrival: 9 was pushed after 10 and still
    // goes with it. It gets no log line of its own, since its tries had not run out.
    EXPECT_EQ(velnor_takion_send_buffer_count(&buffer), 1u) << "9 went with 10, 11 stays";
    EXPECT_TRUE(t.logs.contains("giving up on packet with seqnum 0xa"));
    EXPECT_FALSE(t.logs.contains("giving up on packet with seqnum 0xb"));
    EXPECT_FALSE(t.logs.contains("giving up on packet with seqnum 0x9"));
    velnor_takion_send_buffer_fini(&buffer);
}

TEST(CongestionControl, ReportedLossIsCapped) {
    struct Case {
        uint64_t received, lost;
        double cap;
        uint16_t want_received, want_lost;
        bool clamped;
        const char *why;
    };
    // The share is lost / (received + lost). Above the cap the total is kept and split again: 90 +
    // 10 at 5% becomes 95 + 5, and 0 + 40 becomes 38 + 2. A period without packets gives zeros and
    // no division. 70000 does not fit 16 bits and is reported as 70000 - 65536 = 4464.
    const Case cases[] = {
        {90, 10, 0.05, 95, 5, true, "10% measured, 5% reported"},
        {0, 0, 0.05, 0, 0, false, "no packets in a period"},
        {97, 3, 0.05, 97, 3, false, "below the cap stays as measured"},
        {95, 5, 0.05, 95, 5, false, "exactly at the cap is not clamped"},
        {0, 40, 0.05, 38, 2, true, "all lost: the cap's share, truncated"},
        {70000, 0, 0.05, uint16_t(70000), 0, false, "counts are truncated to 16 bits"},
    };
    for (const Case &c : cases) {
        const VelnorCongestionReport r = velnor_congestion_control_compute(c.received, c.lost, c.cap);
        EXPECT_EQ(r.received, c.want_received) << c.why;
        EXPECT_EQ(r.lost, c.want_lost) << c.why;
        EXPECT_EQ(r.clamped, c.clamped) << c.why;
    }
}

TEST(CongestionControl, ReportTakesAndResetsTheStatisticsAndSendsOnePacket) {
    BareTakion t("127.0.8.64");
    VelnorPacketStats stats;
    ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
    velnor_packet_stats_push_generation(&stats, 90, 10);
    // The control is filled in by hand and not started, so no thread sends reports of its own and
    // exactly one packet can be expected.
    VelnorCongestionControl control{};
    control.takion = &t.takion;
    control.stats = &stats;
    control.packet_loss_max = 0.05;
    VelnorCongestionReport report = {};
    ASSERT_EQ(velnor_congestion_control_report(&control, &report), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(report.received, 95);
    EXPECT_EQ(report.lost, 5);
    // Keeps the loss as measured, 10 of 100, although the packet reports the capped 5.
    EXPECT_DOUBLE_EQ(control.packet_loss, 0.1);
    const auto got = t.sockets.drain(100);
    ASSERT_EQ(got.size(), 1u);
    // Fifteen bytes with the counts in big-endian order: the type, a 16-bit word, received as 0,
    // 95, lost as 0, 5, and eight zero bytes.
    EXPECT_EQ(got[0], (Bytes{5, 0, 0, 0, 95, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0})) << "type 5, word 0, counts, no keys";
    EXPECT_TRUE(t.logs.contains("Clamping reported packet loss: measured=10.0% reported_max=5.0%"));

    // The first report took the counts and reset them, so the second has nothing to report and
    // still succeeds.
    ASSERT_EQ(velnor_congestion_control_report(&control, &report), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(report.received, 0);
    EXPECT_EQ(report.lost, 0);
    velnor_packet_stats_fini(&stats);
}

// Follows one control through its life: stopping before any start, starting, reporting, and
// stopping twice. Starting registers the control with the transport and stopping clears that
// pointer again.
TEST(CongestionControl, ThreadReportsUntilStoppedAndStopIsSafeTwice) {
    BareTakion t("127.0.8.65");
    VelnorPacketStats stats;
    ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
    VelnorCongestionControl control{};
    EXPECT_EQ(velnor_congestion_control_stop(&control), VELNOR_ERR_SUCCESS) << "never started";
    ASSERT_EQ(velnor_congestion_control_start(&control, &t.takion, &stats, 0.05), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(t.takion.congestion, &control);
    size_t reports = 0;
    // Waits up to 50 times 100 ms but leaves after two reports, so a slow machine gets time and a
    // fast one does not lose any.
    for (int i = 0; i < 50 && reports < 2; i++) reports += t.sockets.drain(100).size();
    EXPECT_GE(reports, 2u);
    EXPECT_EQ(velnor_congestion_control_stop(&control), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(t.takion.congestion, nullptr);
    EXPECT_EQ(velnor_congestion_control_stop(&control), VELNOR_ERR_SUCCESS);
    // The statistics may go only after the stop, because the running thread reads them.
    velnor_packet_stats_fini(&stats);
}

// Uses a full connection, since the subject is the order of the shutdown: the transport must stop
// the control before it tears down the socket and mutexes the control depends on.
TEST(CongestionControl, ClosingTheTransportStopsAControlStillRunning) {
    FakeConsole console("127.0.8.66", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x66666666));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, 5000));
    VelnorPacketStats stats;
    ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
    VelnorCongestionControl control{};
    ASSERT_EQ(velnor_congestion_control_start(&control, &run.takion, &stats, 0.05), VELNOR_ERR_SUCCESS);
    Bytes report;
    // Other datagrams may arrive first, so the loop goes by the packet size and gives up after ten
    // receives.
    for (int i = 0; i < 10 && report.size() != VELNOR_TAKION_CONGESTION_PACKET_SIZE; i++) report = console.recv(500);
    EXPECT_EQ(report.size(), VELNOR_TAKION_CONGESTION_PACKET_SIZE);
    run.close();  // the owner forgot to stop it: the close does it before anything goes
    EXPECT_FALSE(control.running);
    EXPECT_TRUE(run.logs.contains("Takion closing while congestion control still runs, stopping it first"));
    // A later stop by the owner must find the control already stopped and return success. The
    // statistics are still alive at this point, as they must be during the close.
    EXPECT_EQ(velnor_congestion_control_stop(&control), VELNOR_ERR_SUCCESS);
    velnor_packet_stats_fini(&stats);
}

}  // namespace
