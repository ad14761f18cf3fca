// Reliable UDP on the wire: every message the client sends against bytes written out by hand,
// the parse and header-scan edge cases as tables, the request-and-wait operation against a
// scripted peer, and the resend buffer's rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "remote_support.h"
#include "session_harness.h"
#include "velnor/rudp.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Drives a real reliable-UDP state through one end of a loopback socket pair while the test, or a
// thread playing the peer, reads and writes raw datagrams on the other end. The fixture hands its
// client socket to the state and clears its own copy, so the descriptor is not closed twice. Its
// destructor ends the state first, while the socket pair and the log that the state uses still
// exist. The byte helpers build expected and scripted datagrams, and tables run them through
// sending, parsing and header scanning. Later tests cover the request-and-wait operation, then the
// resend buffer, once alone and otherwise through a fixture.
struct RudpFixture {
    kxtest::LogCapture logs;
    kxtest::UdpPair pair{kxtest::process_loopback()};
    VelnorRudp *rudp = nullptr;
    RudpFixture() {
        int fd = pair.client;
        rudp = velnor_rudp_init(&fd, logs.log());
        pair.client = -1;  // the state owns it now
    }
    ~RudpFixture() { velnor_rudp_fini(rudp); }
};

// High byte first, so 0x1234 becomes 12 34. The casts drop the higher bits, which is why no
// masking is needed.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// At the call sites a braced pair such as {0, 1} becomes a vector of those two bytes, while
// Bytes(8, 0x55) in parentheses means eight equal bytes. Mixing up the two forms changes the
// length of the datagram without a compile error.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
const Bytes kMagic = {0x24, 0x4F, 0x24, 0x4F};  // "$O$O"

// One state runs the whole table in order, so each case starts from the counter the previous one
// left. The expected bytes are therefore functions of the counters and not constants.
TEST(RudpWire, EveryClientMessageMatchesHandWrittenBytes) {
    struct Case {
        const char *name;
        std::function<VelnorErrorCode(VelnorRudp *)> send;
        // c is the counter as it was before the send, and hc is the header counter read after it.
        std::function<Bytes(uint16_t c, uint32_t hc)> expected;
        // How far one send moves the counter. The ack has 0: it carries the current value without
        // using it up, so the next message goes out under the same number.
        int counter_step;
        size_t random_tail;  // bytes at the end that are random
    };
    const Bytes cookie = {0xAA, 0xBB};
    const Bytes get = {'G', 'E', 'T'};
    const Case cases[] = {
        {"init request", [](VelnorRudp *r) { return velnor_rudp_send_init_message(r); },
         [&](uint16_t c, uint32_t hc) {
             // The low 12 bits of the first two bytes are the message's whole length, itself
             // included: 0x016 is 22, made of 2 size, 4 magic, 2 type, 2 counter, 4 + 2 fixed, 4
             // header counter and 2 closing bytes.
             return cat({{0xC0, 0x16}, kMagic, {0x80, 0x30}, be16(c), {0x0B, 0x01, 0x01, 0x00}, {0x01, 0x00},
                         be32(hc), {0x05, 0x82}});
         },
         1, 0},
        {"cookie request", [&](VelnorRudp *r) { return velnor_rudp_send_cookie_message(r, cookie.data(), 2); },
         [&](uint16_t c, uint32_t hc) {
             return cat({{0xC0, 0x18}, kMagic, {0x90, 0x30}, be16(c), {0x0B, 0x01, 0x01, 0x00}, {0x01, 0x00},
                         be32(hc), {0x05, 0x82}, cookie});
         },
         1, 0},
        {"session message",
         [&](VelnorRudp *r) { return velnor_rudp_send_session_message(r, 0x1234, get.data(), get.size()); },
         [&](uint16_t c, uint32_t) {
             // Two messages share this datagram and the same counter. The first is 12 bytes long
             // (0x00C) and ends with the caller's remote counter; the second is 13 (0x00D), that
             // is 10 bytes before the data and the 3 of "GET".
             return cat({{0xC0, 0x0C}, kMagic, {0x20, 0x30}, be16(c), {0x12, 0x34},  //
                         {0xC0, 0x0D}, kMagic, {0x02, 0x30}, be16(c), get});
         },
         1, 0},
        {"ack", [](VelnorRudp *r) { return velnor_rudp_send_ack_message(r, 0xBEEF); },
         [&](uint16_t c, uint32_t) { return cat({{0xC0, 0x0E}, kMagic, {0x24, 0x30}, be16(c), {0xBE, 0xEF}, {0x00, 0x92}}); },
         0, 0},
        {"ctrl message", [&](VelnorRudp *r) { return velnor_rudp_send_ctrl_message(r, cookie.data(), 2); },
         [&](uint16_t c, uint32_t) { return cat({{0xC0, 0x0C}, kMagic, {0x02, 0x30}, be16(c), cookie}); }, 1, 0},
        {"switch to stream connection",
         [](VelnorRudp *r) { return velnor_rudp_send_switch_to_stream_connection_message(r); },
         [&](uint16_t c, uint32_t) {
             // 0x022 is 34: 10 bytes up to the counter, 8 fixed ones and 16 random ones, for which
             // zeros stand in here.
             return cat({{0xC0, 0x22}, kMagic, {0x02, 0x30}, be16(c),
                         {0x00, 0x00, 0x00, 0x10, 0x00, 0x0D, 0x00, 0x00}, Bytes(16, 0)});
         },
         1, 16},
    };
    RudpFixture f;
    ASSERT_NE(f.rudp, nullptr);
    EXPECT_GE(f.rudp->counter, 511);
    // The starting counter lies between 511 and 24574, so the few sends of this test stay far from
    // the 16-bit wrap.
    EXPECT_LT(f.rudp->counter, 511 + 0x5E00);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t before = f.rudp->counter;
        ASSERT_EQ(c.send(f.rudp), VELNOR_ERR_SUCCESS);
        Bytes got = f.pair.recv_peer();
        // The header counter is read only now, after the send, so that the expectation holds the
        // value the state has once the message is out.
        Bytes want = c.expected(before, f.rudp->header_counter);
        // This must stop the test on a mismatch: the fill below steps back random_tail bytes from
        // the end and would leave a shorter datagram.
        ASSERT_EQ(got.size(), want.size());
        std::fill(got.end() - long(c.random_tail), got.end(), 0);
        EXPECT_EQ(got, want);
        // The subtraction is done in int, and the cast brings it back to 16 bits, so a step across
        // 65535 would still count as 1.
        EXPECT_EQ(uint16_t(f.rudp->counter - before), c.counter_step);
    }
    // The two buffered messages wait for their acknowledgement under the counter's new value.
    uint16_t acked[VELNOR_RUDP_SEND_BUFFER_SLOTS];
    size_t count = 0;
    // An acknowledgement covers all earlier sequence numbers too, so the newest counter releases
    // both the control message and the switch message. They are reported in sequence order, which
    // puts the switch message, sent last, at index 1.
    velnor_rudp_send_buffer_ack(&f.rudp->send_buffer, f.rudp->counter, acked, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(acked[1], f.rudp->counter);
}

// Each datagram is parsed into a linked chain, whose types and body sizes are compared with the
// table. An error case expects empty lists, which also proves that no message was handed out.
TEST(RudpWire, ParseEdgeCases) {
    struct Case {
        const char *name;
        Bytes datagram;
        VelnorErrorCode err;
        std::vector<uint16_t> types;     // the chain's types
        std::vector<size_t> data_sizes;  // and body sizes
    };
    // A size of 0x00A is 10: 8 header bytes and 2 of body. In the case with size 0x40, 64 bytes
    // are announced but 11 are there, so the body shrinks to the 3 that arrived.
    const Case cases[] = {
        {"an 8-byte datagram is one message without body", cat({{0xC0, 0x08}, kMagic, {0xC0, 0x00}}),
         VELNOR_ERR_SUCCESS, {0xC000}, {0}},
        {"two messages back to back",
         cat({{0xC0, 0x0A}, kMagic, {0x24, 0x30}, {0, 1}, {0xC0, 0x0A}, kMagic, {0xD0, 0x00}, {0, 2}}),
         VELNOR_ERR_SUCCESS, {0x2430, 0xD000}, {2, 2}},
        {"the top four bits of the size are ignored", cat({{0x30, 0x0A}, kMagic, {0x02, 0x30}, {0, 1}}),
         VELNOR_ERR_SUCCESS, {0x0230}, {2}},
        {"a size below 8 ends the walk after the first message",
         cat({{0xC0, 0x0A}, kMagic, {0x02, 0x30}, {0, 1}, {0xC0, 0x03}, kMagic, {0xD0, 0x00}, {0, 2}}),
         VELNOR_ERR_SUCCESS, {0x0230}, {2}},
        {"a size of 0 as the only message is no message", cat({{0xC0, 0x00}, kMagic, {0xD0, 0x00}, {0, 2}}),
         VELNOR_ERR_INVALID_DATA, {}, {}},
        {"a size past the datagram keeps what is there and ends", cat({{0xC0, 0x40}, kMagic, {0x02, 0x30}, {0, 1, 2}}),
         VELNOR_ERR_SUCCESS, {0x0230}, {3}},
        {"fewer than 8 trailing bytes are not a message",
         cat({{0xC0, 0x0A}, kMagic, {0x02, 0x30}, {0, 1}, {0xC0, 0x08, 0x24}}), VELNOR_ERR_SUCCESS, {0x0230}, {2}},
        {"seven bytes are nothing", Bytes(7, 0xC0), VELNOR_ERR_INVALID_DATA, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VelnorRudpMessage *m = nullptr;
        ASSERT_EQ(velnor_rudp_message_parse(c.datagram.data(), c.datagram.size(), &m), c.err);
        std::vector<uint16_t> types;
        std::vector<size_t> sizes;
        for (VelnorRudpMessage *i = m; i; i = i->next) {
            types.push_back(i->type);
            sizes.push_back(i->data_size);
            // The subtype is the high byte of the type, for example 0x24 for 0x2430.
            EXPECT_EQ(i->subtype, uint8_t(i->type >> 8));
            // The first two body bytes are a big-endian counter, and the parser stores the value
            // after it: {0, 1} gives 2, and 0xFFFF would wrap to 0. Shorter bodies hold no
            // counter, hence the guard.
            if (i->data_size >= 2) EXPECT_EQ(i->remote_counter, uint16_t((i->data[0] << 8 | i->data[1]) + 1));
        }
        EXPECT_EQ(types, c.types);
        EXPECT_EQ(sizes, c.data_sizes);
        velnor_rudp_message_pointers_free(m);
    }
}

TEST(RudpWire, HeaderScan) {
    struct Case {
        std::string text;
        bool complete;
        size_t header_size;
    };
    // The size counts up to and including the blank line, not the body: 15 characters of status
    // line plus two CR LF pairs make 19. In the second case 17 + 6 + 2 make 25, and "body" is left
    // out.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true, 19},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", true, 25},
        {"HTTP/1.1 200 OK\r\n\r\r\n\r\n", true, 22},  // CR CR starts over at "one CR seen"
        {"HTTP/1.1 200 OK\r\n\r", false, 0},          // CR LF CR without the last LF
        {"HTTP/1.1 200 OK\n\n", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        size_t size = 0;
        EXPECT_EQ(velnor_rudp_http_header_scan(c.text.data(), c.text.size(), &size), c.complete);
        // The size is compared only for a complete header; the table's 0 in the other rows is not
        // a promise about the output.
        if (c.complete) EXPECT_EQ(size, c.header_size);
    }
}

// The peer answers the init request with a chain whose second message is the init response.
TEST(RudpExchange, ChainedInitResponseSatisfiesTheWait) {
    RudpFixture f;
    // The peer needs its own thread because the call below sends the request and then blocks until
    // the reply comes.
    std::thread peer([&] {
        const Bytes req = f.pair.recv_peer();
        ASSERT_GE(req.size(), 8u);
        // The second message is 0x012, that is 18 bytes: 8 of header, then a 10-byte body whose
        // first two bytes are the counter. The 0x2430 message in front must be passed over, not
        // taken for a wrong answer.
        f.pair.send_peer(cat({{0xC0, 0x0A}, kMagic, {0x24, 0x30}, {0, 9}, {0xC0, 0x12}, kMagic, {0xD0, 0x00},
                              {0x01, 0x00}, Bytes(8, 0x55)}));
    });
    VelnorRudpMessage *m = nullptr;
    EXPECT_EQ(velnor_rudp_send_recv(f.rudp, &m, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST, VELNOR_RUDP_INIT_RESPONSE, 8, 3),
              VELNOR_ERR_SUCCESS);
    peer.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 0xD000);
    // The body starts with 01 00, and the stored counter is one more than that.
    EXPECT_EQ(m->remote_counter, 0x0101);
    // The match is handed out without a successor, and the caller frees it.
    EXPECT_EQ(m->next, nullptr);
    velnor_rudp_message_pointers_free(m);
}

TEST(RudpExchange, HttpOutcomes) {
    struct Case {
        const char *name;
        Bytes reply;  // empty: no answer
        VelnorErrorCode err;
        size_t header_size;
    };
    // 38 bytes of header and 2 of body. With the 10 bytes in front of it the message is 50 long,
    // which fits the single size byte the cases compute.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    const Case cases[] = {
        {"a whole header", cat({{0xC0, uint8_t(10 + ok.size())}, kMagic, {0x02, 0x30}, {0x00, 0x41}, Bytes(ok.begin(), ok.end())}),
         VELNOR_ERR_SUCCESS, ok.size() - 2},
        {"a body of exactly 2 bytes is a disconnect", cat({{0xC0, 0x0A}, kMagic, {0x02, 0x30}, {0x00, 0x41}}),
         VELNOR_ERR_DISCONNECTED, 0},
        {"an incomplete header", cat({{0xC0, 0x11}, kMagic, {0x02, 0x30}, {0x00, 0x41}, {'H', 'T', 'T', 'P', '\r', '\n', '\r'}}),
         VELNOR_ERR_INVALID_RESPONSE, 0},
        {"a subtype 0x36 message counts as a ctrl reply",
         cat({{0xC0, uint8_t(10 + ok.size())}, kMagic, {0x36, 0x30}, {0x00, 0x41}, Bytes(ok.begin(), ok.end())}),
         VELNOR_ERR_SUCCESS, ok.size() - 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case keeps the counters and unread datagrams of one outcome out of
        // the next.
        RudpFixture f;
        std::thread peer([&] {
            const Bytes req = f.pair.recv_peer();
            // Keeps the read of byte 10 in bounds. A failure returns from this lambda only, so no
            // reply is sent and the main thread's call has to end by itself.
            ASSERT_GE(req.size(), 12u);
            EXPECT_EQ(req[10], 0x12);  // the caller's remote counter
            f.pair.send_peer(c.reply);
        });
        // Goes in as the counter to send and comes back as the reply's counter plus one: 0x0041
        // gives 0x42. The check after the join holds for the failing outcomes too.
        uint16_t remote = 0x1234;
        char buf[256];
        size_t header = 0, received = 0;
        const char *request = "POST / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(velnor_send_recv_http_header_psn(f.rudp, f.logs.log(), &remote, request, strlen(request), buf,
                                                   sizeof(buf), &header, &received),
                  c.err);
        peer.join();
        EXPECT_EQ(remote, 0x42);
        if (c.err == VELNOR_ERR_SUCCESS) {
            EXPECT_EQ(header, c.header_size);
            // The received count covers header and body, 40 bytes here, but not the two counter
            // bytes before them.
            EXPECT_EQ(received, ok.size());
        }
    }
}

TEST(RudpExchange, NoReplyGivesUpAfterTheTries) {
    RudpFixture f;
    VelnorRudpMessage *m = nullptr;
    EXPECT_EQ(velnor_rudp_send_recv(f.rudp, &m, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST, VELNOR_RUDP_INIT_RESPONSE, 0, 2),
              VELNOR_ERR_INVALID_RESPONSE);
    // Nobody reads during the call, so both tries wait in the peer's socket and can be collected
    // afterwards.
    EXPECT_FALSE(f.pair.recv_peer(100).empty());
    EXPECT_FALSE(f.pair.recv_peer(100).empty());
    EXPECT_TRUE(f.logs.contains("Could not receive correct RUDP message after 2 tries"));
    // 0x1234 is not a request the function can send, and that gives a different error from a peer
    // that stays silent.
    EXPECT_EQ(velnor_rudp_send_recv(f.rudp, &m, nullptr, 0, 0, 0x1234, VELNOR_RUDP_INIT_RESPONSE, 0, 1),
              VELNOR_ERR_INVALID_DATA);
}

TEST(RudpExchange, StopEndsTheWait) {
    RudpFixture f;
    // The stop comes before the wait begins, so it has to be remembered by the state and not just
    // wake a waiter. The fixture still ends the stopped state as usual.
    velnor_rudp_stop(f.rudp);
    VelnorRudpMessage *m = nullptr;
    EXPECT_EQ(velnor_rudp_send_recv(f.rudp, &m, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST, VELNOR_RUDP_INIT_RESPONSE, 0, 3),
              VELNOR_ERR_CANCELED);
}

TEST(RudpSendBuffer, AckFollowsWrapAroundOrder) {
    kxtest::LogCapture logs;
    VelnorRudpSendBuffer b;
    ASSERT_EQ(velnor_rudp_send_buffer_init(&b, nullptr, logs.log(), VELNOR_RUDP_SEND_BUFFER_SLOTS), VELNOR_ERR_SUCCESS);
    // Order is judged by 16-bit distance: from 65530 forward to 5 is 11 steps, so 65530 counts as
    // older than 5. From 5 to 0x8005 is exactly 0x8000, half the span, and that does not count as
    // older. The blocks come from malloc and are handed over; the test frees none of them.
    for (uint16_t s : {65530, 65533, 65535, 0, 3, 5, 6, 0x8005})
        ASSERT_EQ(velnor_rudp_send_buffer_push(&b, s, static_cast<uint8_t *>(malloc(8)), 8), VELNOR_ERR_SUCCESS);
    // A number that is already waiting is refused, and the list below shows 5 only once.
    EXPECT_EQ(velnor_rudp_send_buffer_push(&b, 5, static_cast<uint8_t *>(malloc(8)), 8), VELNOR_ERR_INVALID_DATA);
    uint16_t acked[VELNOR_RUDP_SEND_BUFFER_SLOTS];
    size_t count = 0;
    velnor_rudp_send_buffer_ack(&b, 5, acked, &count);
    EXPECT_EQ(std::vector<uint16_t>(acked, acked + count), (std::vector<uint16_t>{65530, 65533, 65535, 0, 3, 5}));
    ASSERT_EQ(b.packets_count, 2u);  // 6 stays, and 0x8005 lies half the span away
    // The packets that stay move to the front and keep their order.
    EXPECT_EQ(b.packets[0].seq_num, 6);
    // Starts at 100 to stay clear of 6 and 0x8005, which are still waiting and would be refused as
    // duplicates.
    for (uint16_t s = 100; b.packets_count < VELNOR_RUDP_SEND_BUFFER_SLOTS; s++)
        ASSERT_EQ(velnor_rudp_send_buffer_push(&b, s, static_cast<uint8_t *>(malloc(8)), 8), VELNOR_ERR_SUCCESS);
    // A full buffer has its own error, so a caller can tell it from a repeated number.
    EXPECT_EQ(velnor_rudp_send_buffer_push(&b, 999, static_cast<uint8_t *>(malloc(8)), 8), VELNOR_ERR_OVERFLOW);
    EXPECT_TRUE(logs.contains("Rudp Send Buffer overflow"));
    velnor_rudp_send_buffer_fini(&b);
}

// An unacknowledged control message goes out 25 times in all, then it is given up.
TEST(RudpSendBuffer, AtMostTwentyFiveSends) {
    RudpFixture f;
    const uint8_t data[2] = {1, 2};
    ASSERT_EQ(velnor_rudp_send_ctrl_message(f.rudp, data, sizeof(data)), VELNOR_ERR_SUCCESS);
    // Nobody reads the peer socket meanwhile, so the datagrams pile up there and are counted
    // afterwards, until 50 ms pass without one.
    ASSERT_TRUE(f.logs.wait_for("Hit max retries of 25", 15000));
    int sends = 0;
    while (!f.pair.recv_peer(50).empty()) sends++;
    EXPECT_EQ(sends, 25);
    // The buffer's thread logs the give-up and removes the packet under its lock: once the lock
    // is had after the line, the packet is gone.
    velnor_mutex_lock(&f.rudp->send_buffer.mutex);
    const size_t left = f.rudp->send_buffer.packets_count;
    velnor_mutex_unlock(&f.rudp->send_buffer.mutex);
    EXPECT_EQ(left, 0u);
}

// The peer acknowledges at once: the message is already buffered, so it is never resent.
TEST(RudpSendBuffer, EarlyAcknowledgementFindsTheMessage) {
    RudpFixture f;
    std::thread acker([&] {
        const Bytes got = f.pair.recv_peer();
        ASSERT_GE(got.size(), 10u);
        // The wire holds the counter before its step, and the buffer files the packet under the
        // value after it, hence the + 1.
        velnor_rudp_ack_packet(f.rudp, uint16_t((got[8] << 8 | got[9]) + 1));
    });
    const uint8_t data[2] = {1, 2};
    ASSERT_EQ(velnor_rudp_send_ctrl_message(f.rudp, data, sizeof(data)), VELNOR_ERR_SUCCESS);
    // After the join the acknowledgement has been processed, so the count below is final.
    acker.join();
    // Had the message joined the buffer after its send, the acknowledgement would have missed it.
    velnor_mutex_lock(&f.rudp->send_buffer.mutex);
    EXPECT_EQ(f.rudp->send_buffer.packets_count, 0u);
    velnor_mutex_unlock(&f.rudp->send_buffer.mutex);
}

TEST(RudpLog, DumpsHideTheRegistKey) {
    kxtest::LogCapture logs;
    const std::string req = "GET /x HTTP/1.1\r\nRP-Registkey: feedfacecafebeef\r\nRp-Version: 1.0\r\n\r\n";
    velnor_rudp_log_dump_masked(logs.log(), VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(req.data()),
                                req.size());
    std::string all;
    // The dump may spread over several lines; joined, a single search covers them all.
    for (const auto &l : logs.lines()) all += l;
    EXPECT_EQ(all.find("feedface"), std::string::npos) << all;
    EXPECT_EQ(all.find("66 65 65 64"), std::string::npos) << all;  // "feed" as hex
    // 2a is the asterisk: the key's bytes are overwritten in the dump and not just left out.
    EXPECT_NE(all.find("2a 2a 2a 2a"), std::string::npos) << all;
}

}  // namespace
