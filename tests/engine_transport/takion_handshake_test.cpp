// The transport's four-way handshake against a console played by the test. Each test uses
// its own loopback address (127.0.8.x) so that the tests run in parallel.
#include <thread>

#include "transport_support.h"

#include "velnor/byteorder.h"

using namespace kxtest;

namespace {
constexpr int kInitWaitMs = 6000;  // longer than one handshake attempt
// Must not be 0, because the client ends the handshake on a zero tag. init_ack() also uses the tag
// as the initial sequence number.
constexpr uint32_t kConsoleTag = 0x1234abcd;

// One row of the table. stray only makes sense together with connects, since the good INIT_ACK
// sent after the stray is what lets the client go on to its COOKIE.
struct HandshakeCase {
    const char *name;
    // The console's answer to each INIT (after recording the client's tag).
    std::function<Bytes(const FakeConsole &)> answer;
    int inits_expected;     // INITs the client sends in all
    bool connects;
    const char *log;        // a line the client must have logged
    bool stray = false;     // not the answer: dropped, and the good answer that follows connects
};

// Works on its own copy and cuts or pads with zeros. A 65-byte INIT_ACK cut to 64 loses the last
// cookie byte; stretched to 2000 it gains 1935 zero bytes, while its header and chunk stay valid,
// so size is the only thing wrong with it.
Bytes resized(Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
}

// Runs every row through a fresh console and transport. The test thread plays the console by hand
// instead of calling FakeConsole::handshake(), so that it can count INITs and send bad answers.
TEST(TakionHandshake, InitAckTable) {
    const HandshakeCase cases[] = {
        {"65-byte INIT_ACK is accepted", [](const FakeConsole &c) { return c.init_ack(kConsoleTag); }, 1, true,
         "Takion connected"},
        {"64 bytes is one short", [](const FakeConsole &c) { return resized(c.init_ack(kConsoleTag), 64); }, 1, true,
         "Takion received packet of size 64 while expecting init ack packet of exactly 65", true},
        {"66 bytes is one too many", [](const FakeConsole &c) { return resized(c.init_ack(kConsoleTag), 66); }, 1,
         true, "Takion received packet of size 66 while expecting init ack packet of exactly 65", true},
        {"a datagram past the receive buffer is seen whole, not cut to size",
         [](const FakeConsole &c) { return resized(c.init_ack(kConsoleTag), 2000); }, 1, true,
         "Takion received packet of size 2000 while expecting init ack packet of exactly 65", true},
        {"another tag",
         [](const FakeConsole &c) {
             Bytes b = c.init_ack(kConsoleTag);
             // Bytes 1 to 4 hold the receiver's tag in big-endian order. The XOR flips one bit of
             // byte 4, so the result differs from the client's tag whatever tag the client drew.
             velnor_store_be32(b.data() + 1, c.client_tag ^ 0x80);
             return b;
         },
         1, true, "Takion received message tag mismatch", true},
        {"chunk flags 1",
         [](const FakeConsole &c) {
             Bytes b = c.init_ack(kConsoleTag);
             // Byte 13 is the chunk type and byte 14 the chunk flags. The type stays right, so the
             // logged pair (0x2, 0x1) differs from a good INIT_ACK only in its second number.
             b[14] = 1;
             return b;
         },
         1, true, "Takion received unexpected message with type (0x2, 0x1) while expecting init ack", true},
        {"console tag 0 ends the handshake", [](const FakeConsole &c) { return c.init_ack(0); }, 1, false,
         "Takion remote tag in init ack is 0"},
        {"outbound streams 0", [](const FakeConsole &c) { return c.init_ack(kConsoleTag, 0, 100); }, 1, false,
         "Takion min/max check failed"},
        {"outbound streams 101", [](const FakeConsole &c) { return c.init_ack(kConsoleTag, 101, 100); }, 1, false,
         "Takion min/max check failed"},
        {"inbound streams 99", [](const FakeConsole &c) { return c.init_ack(kConsoleTag, 100, 99); }, 1, false,
         "Takion min/max check failed"},
    };

    int n = 0;
    for (const HandshakeCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string addr = "127.0.8." + std::to_string(10 + n++);
        FakeConsole console(addr.c_str(), VELNOR_TAKION_STREAM_PORT);
        ASSERT_TRUE(console.bound());
        TakionRun run;
        // Success here only means that the attempt has started. The handshake itself goes on in
        // the background while this thread answers as the console.
        ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);

        int inits = 0;
        for (;;) {
            // The first INIT gets the long wait. After a refused answer the loop comes back and
            // listens for another 300 ms, so an unwanted further INIT would raise the count and
            // fail the check below.
            Bytes init = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, inits == 0 ? kInitWaitMs : 300);
            if (init.empty()) break;
            inits++;
            VelnorTakionInit in = {};
            velnor_takion_init_parse(init.data(), init.size(), false, &in);
            // Has to be set before the answer is built, because init_ack() writes client_tag into
            // the packet header when it is called.
            console.client_tag = in.tag;
            console.send(tc.answer(console));
            if (tc.stray) console.send(console.init_ack(kConsoleTag));  // the attempt was still waiting
            if (tc.connects) {
                // recv_control() drops whatever is not a COOKIE, so an INIT repeated at this stage
                // would not be counted in inits.
                ASSERT_FALSE(console.recv_control(VELNOR_TAKION_CHUNK_TYPE_COOKIE, kInitWaitMs).empty());
                console.send(console.cookie_ack());
                break;
            }
        }
        if (tc.connects) {
            EXPECT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kInitWaitMs));
        } else {
            EXPECT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DISCONNECT, 1, kInitWaitMs));
            // Checked after DISCONNECT has arrived, so a CONNECTED reported before the end would
            // already be in the list.
            EXPECT_TRUE(run.of(VELNOR_TAKION_EVENT_TYPE_CONNECTED).empty());
        }
        EXPECT_EQ(inits, tc.inits_expected);
        EXPECT_TRUE(run.logs.contains(tc.log)) << tc.log;
        // This text is logged when an attempt runs out and a new INIT goes out, as the
        // silent-console test shows. Its absence means the good answer was taken by the same
        // attempt that dropped the stray.
        if (tc.stray) EXPECT_FALSE(run.logs.contains("retrying init")) << "the stray cost no attempt";
    }
}

// The repeated INIT_ACK arrives where the client expects a COOKIE_ACK. The client must tell the
// two apart, skip the repeat and still accept the COOKIE_ACK behind it.
TEST(TakionHandshake, RepeatedInitAckBeforeCookieAckIsRecognisedByItsChunkType) {
    FakeConsole console("127.0.8.30", VELNOR_TAKION_STREAM_PORT);
    ASSERT_TRUE(console.bound());
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);

    Bytes init = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, kInitWaitMs);
    ASSERT_EQ(init.size(), VELNOR_TAKION_INIT_PACKET_SIZE);
    VelnorTakionInit in = {};
    velnor_takion_init_parse(init.data(), init.size(), false, &in);
    console.client_tag = in.tag;
    console.send(console.init_ack(kConsoleTag));
    Bytes cookie = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_COOKIE, kInitWaitMs);
    ASSERT_EQ(cookie.size(), VELNOR_TAKION_COOKIE_PACKET_SIZE);
    // The cookie of the first INIT_ACK comes back; then the console repeats its INIT_ACK.
    EXPECT_EQ(cookie[17], 0xc0);
    // From the COOKIE on, the client addresses the console by the tag it learned from the
    // INIT_ACK, in the same header bytes 1 to 4.
    EXPECT_EQ(velnor_load_be32(cookie.data() + 1), kConsoleTag);
    // Both packets go out back to back, the repeat first, so that it is the first thing the client
    // reads after sending its COOKIE.
    console.send(console.init_ack(kConsoleTag));
    console.send(console.cookie_ack());

    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kInitWaitMs));
    EXPECT_TRUE(run.logs.contains("Received second init ack, looking for cookie ack in next message"));
    // The repeat must not count as a failed wait for the COOKIE_ACK, which would send the cookie a
    // second time.
    EXPECT_FALSE(run.logs.contains("resending cookie"));
    EXPECT_EQ(run.takion.tag_remote, kConsoleTag);
}

TEST(TakionHandshake, SilentConsoleGetsThreeInitsThenTheTransportEnds) {
    FakeConsole console("127.0.8.31", VELNOR_TAKION_STREAM_PORT);
    ASSERT_TRUE(console.bound());
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    // The client's own port is only known after connect, so it is read from the socket.
    // only_from() takes host byte order, hence the ntohs below.
    ASSERT_EQ(getsockname(run.takion.sock, reinterpret_cast<sockaddr *>(&local), &len), 0);
    console.only_from(ntohs(local.sin_port));
    int inits = 0;
    while (!console.recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, kInitWaitMs).empty()) inits++;
    // The counting loop ends only after kInitWaitMs without an INIT. That is longer than one
    // attempt, so a fourth INIT would still have been counted.
    EXPECT_EQ(inits, 3);
    // The event may have been recorded while the loop above was waiting; wait_for() counts earlier
    // events too and then returns at once.
    EXPECT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DISCONNECT, 1, kInitWaitMs));
    EXPECT_TRUE(run.logs.contains("Takion hasn't received init ack yet, retrying init [attempt 2] ..."));
    EXPECT_TRUE(run.logs.contains("Takion hasn't received init ack yet, retrying init [attempt 3] ..."));
    EXPECT_TRUE(run.logs.contains("Takion failed to receive init ack"));
}

TEST(TakionHandshake, PortUnreachableIsTransientAndTheNextAttemptConnects) {
    const sockaddr_in addr = ipv4("127.0.8.32", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    // Nobody listens yet: the first INIT comes back as ICMP port unreachable, which the
    // connected socket reports as ECONNREFUSED on the next receive.
    ASSERT_EQ(run.connect(run.params(addr)), VELNOR_ERR_SUCCESS);
    // Both log lines are awaited before the console exists. Binding it earlier could let the first
    // INIT arrive, and the refused receive would never happen.
    ASSERT_TRUE(run.logs.wait_for("Takion sent init", 2000));
    ASSERT_TRUE(run.logs.wait_for("Takion ignoring receive error", 2000));
    FakeConsole console("127.0.8.32", VELNOR_TAKION_STREAM_PORT);
    ASSERT_TRUE(console.bound());
    // The console socket was opened after the first INIT was refused, so the INIT answered here
    // comes from a later attempt.
    ASSERT_TRUE(console.handshake(kConsoleTag, kInitWaitMs));
    EXPECT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kInitWaitMs));
    EXPECT_TRUE(run.logs.contains("retrying init [attempt 2]"));
    EXPECT_TRUE(run.of(VELNOR_TAKION_EVENT_TYPE_DISCONNECT).empty());
}

// No handshake is played. The socket options are already in place when connect returns, and the
// destructor of run closes the transport while it still waits for an answer.
TEST(TakionHandshake, ReceiveBufferAndDontFragmentAreSetAndReadBack) {
    FakeConsole console("127.0.8.33", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    ASSERT_EQ(getsockopt(run.takion.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
    // Linux reports twice the size that was asked for, so half of rcvbuf is compared with 4 MiB.
    // Without root the system limit decides the size, and only the log line can be relied on.
    if (geteuid() == 0) {
        EXPECT_GE(rcvbuf / 2, 4 * 1024 * 1024);  // forced past the system limit as root
    } else {
        EXPECT_TRUE(run.logs.contains("Takion receive buffer is")) << "the size obtained is logged";
    }
    // Starts at a value that is no valid mode, so the comparison below cannot pass on a leftover.
    int pmtud = -1;
    len = sizeof(pmtud);
    ASSERT_EQ(getsockopt(run.takion.sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, &len), 0);
    EXPECT_EQ(pmtud, IP_PMTUDISC_DO);
    EXPECT_TRUE(run.logs.contains("Takion enabled Don't Fragment Bit"));
}

// The refusal comes back from connect itself, so no console is needed. TakionRun then leaves its
// open flag false and does not close a transport that never started.
TEST(TakionHandshake, UnknownVersionIsRefusedAtConnect) {
    TakionRun run;
    VelnorTakionConnectParams p = run.params(ipv4("127.0.8.34", 9296), 8);
    EXPECT_EQ(run.connect(p), VELNOR_ERR_INVALID_DATA);
    EXPECT_TRUE(run.logs.contains("Unknown Takion Protocol Version 8"));
}

}  // namespace
