// Ordered control messages: DATA in and out, acknowledgements both ways, MACs, and the checks
// of malformed control packets.
#include <algorithm>
#include <random>
#include <thread>

#include "transport_support.h"

#include "velnor/byteorder.h"

using namespace kxtest;

namespace {
// Plays the console's side of the transport packet by packet and checks what the engine sends,
// acknowledges, delivers and drops. Data sent by the console should come out as DATA events and be
// answered with a DATA_ACK; data sent by the engine is read back from the console's socket.
// Connected brings both sides through the handshake, while tests that need keys in place at that
// moment, or no finished handshake, build the pieces themselves. With encryption on, each packet's
// MAC depends on its key position, so the order and length of earlier packets matter. The last two
// tests use no network: one checks the position arithmetic, the other feeds packets to an offline
// transport.
constexpr int kWaitMs = 5000;
// Used where silence is the expected result. The whole time is spent on each such check, so it is
// kept short.
constexpr int kNoAckMs = 150;

// A connected transport and its console.
struct Connected {
    // The order of these two matters: the console's socket exists before the transport connects to
    // it, and the transport is destroyed first, while its peer is still there.
    FakeConsole console;
    TakionRun run;
    Connected(const char *addr, uint32_t console_tag, bool use_crypt = false)
        : console(addr, VELNOR_TAKION_STREAM_PORT) {
        VelnorTakionConnectParams p = run.params(console.address());
        p.use_crypt = use_crypt;
        // connect() returns before the handshake is over, which lets this same thread answer as
        // the console next. CONNECTED is awaited last, because sending is refused until the client
        // has finished its own side.
        EXPECT_EQ(run.connect(p), VELNOR_ERR_SUCCESS);
        EXPECT_TRUE(console.handshake(console_tag));
        EXPECT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));
    }
    // The cumulative number of the next DATA_ACK, or nullopt when none comes.
    std::optional<uint32_t> next_ack(int timeout_ms) {
        Bytes ack = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, timeout_ms);
        // An empty packet means the wait ran out, which callers may expect; it is therefore no
        // failure here.
        if (ack.empty()) return std::nullopt;
        VelnorTakionDataAck a = {};
        EXPECT_EQ(velnor_takion_data_ack_parse(ack.data(), ack.size(), &a), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(ack.size(), VELNOR_TAKION_DATA_ACK_PACKET_SIZE);
        EXPECT_EQ(velnor_load_be32(ack.data() + 1), console.console_tag) << "addressed with the console's tag";
        return a.cumulative_seq_num;
    }
};

// The bytes differ for each index, so a swapped or repeated delivery shows in the comparison:
// chunk 3 is 53 03 ee.
Bytes payload_of(uint32_t i) { return Bytes{uint8_t(0x50 + i), uint8_t(i), 0xee}; }

TEST(TakionData, ShuffledAndDuplicatedDataIsDeliveredOnceInOrderWithTheRightAck) {
    // The console's numbers cross the 32-bit wrap on the way.
    constexpr uint32_t kTag = 0xfffffffa;
    // The first chunk is numbered with the console's tag, so chunk 5 is 0xffffffff, chunk 6 wraps
    // to 0 and the last, chunk 11, is 5.
    constexpr uint32_t kCount = 12;
    Connected c("127.0.8.40", kTag);

    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kCount; i++) order.push_back(i);
    // The seed is fixed, but std::shuffle may give another order with another standard library.
    // The expected acknowledgements are therefore worked out from the order at hand, not written
    // down.
    std::mt19937 rng(8);
    std::shuffle(order.begin(), order.end(), rng);
    // Duplicates: some of a chunk not yet delivered, some of one delivered long ago.
    order.insert(order.begin() + 3, order[1]);
    order.insert(order.begin() + 7, order[2]);
    order.push_back(0);
    order.push_back(kCount - 1);

    // next and held model the receiver: held marks chunks that have arrived, next is the first one
    // still missing. Both sides of the 32-bit wrap work because only indexes are compared, never
    // sequence numbers.
    uint32_t next = 0;  // the client has everything before this
    std::vector<bool> held(kCount, false);
    for (uint32_t idx : order) {
        SCOPED_TRACE("chunk " + std::to_string(idx));
        c.console.send(c.console.data(idx, payload_of(idx)));
        std::optional<uint32_t> expected;
        if (idx < next) {
            expected = kTag + next - 1;  // a resend of delivered data is acknowledged again
        } else if (idx == next) {
            // Filling the gap releases everything held behind it under one acknowledgement. With 1
            // and 2 held, the arrival of 0 moves next to 3 and the ack is kTag + 2 = 0xfffffffc.
            held[idx] = true;
            while (next < kCount && held[next]) next++;
            expected = kTag + next - 1;
        } else {
            // A chunk beyond a gap is kept but not acknowledged, so expected stays empty and
            // silence is what must follow.
            held[idx] = true;
        }
        // The answer is read before the next chunk goes out, which ties each acknowledgement to
        // the chunk that caused it.
        const std::optional<uint32_t> ack = c.next_ack(expected ? kWaitMs : kNoAckMs);
        EXPECT_EQ(ack, expected);
    }
    ASSERT_EQ(next, kCount);

    const auto data = c.run.of(VELNOR_TAKION_EVENT_TYPE_DATA);
    // Sixteen chunks were sent, twelve and four duplicates; exactly twelve may reach the owner.
    ASSERT_EQ(data.size(), kCount);
    for (uint32_t i = 0; i < kCount; i++) EXPECT_EQ(data[i].data, payload_of(i)) << i;
    EXPECT_TRUE(c.run.logs.contains("Takion dropping data with seq num"));  // the early duplicate
}

TEST(TakionData, SentFragmentsAreAcknowledgedOnceAndAnUnacknowledgedOneIsResent) {
    Connected c("127.0.8.41", 0x01020304);
    uint32_t seqs[3] = {};
    for (int i = 0; i < 3; i++) {
        const Bytes msg = {uint8_t(i), 1, 2, 3};
        ASSERT_EQ(velnor_takion_send_message_data(&c.run.takion, 1, 1, msg.data(), msg.size(), &seqs[i]),
                  VELNOR_ERR_SUCCESS);
        Bytes d = c.console.recv_control(VELNOR_TAKION_CHUNK_TYPE_DATA, kWaitMs);
        VelnorTakionDataChunk chunk = {};
        ASSERT_EQ(velnor_takion_data_parse(d.data(), d.size(), &chunk), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(chunk.seq_num, c.console.client_initial_seq + uint32_t(i)) << "numbers start at INIT's";
        EXPECT_EQ(seqs[i], chunk.seq_num);
        EXPECT_EQ(Bytes(chunk.data, chunk.data + chunk.data_size), msg);
        EXPECT_EQ(velnor_load_be32(d.data() + 1), c.console.console_tag);
    }
    // A cumulative ack of the second removes the first two: one event each.
    VelnorTakionDataAck ack = {seqs[1], VELNOR_TAKION_A_RWND, 0, 0};
    // Formatted with the client's tag, since the transport drops messages carrying another one.
    // The key position is 0 because this connection uses no encryption.
    Bytes a(VELNOR_TAKION_DATA_ACK_PACKET_SIZE);
    velnor_takion_data_ack_format(a.data(), a.size(), c.console.client_tag, 0, &ack);
    c.console.send(a);
    ASSERT_TRUE(c.run.wait_for(VELNOR_TAKION_EVENT_TYPE_DATA_ACK, 2, kWaitMs));
    const auto acks = c.run.of(VELNOR_TAKION_EVENT_TYPE_DATA_ACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].seq_num, seqs[0]);
    EXPECT_EQ(acks[1].seq_num, seqs[1]);

    // The third stays unacknowledged and comes again unchanged.
    Bytes again = c.console.recv_control(VELNOR_TAKION_CHUNK_TYPE_DATA, kWaitMs);
    VelnorTakionDataChunk chunk = {};
    ASSERT_EQ(velnor_takion_data_parse(again.data(), again.size(), &chunk), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(chunk.seq_num, seqs[2]);
    EXPECT_TRUE(c.run.logs.contains("Takion Send Buffer re-sending packet"));
}

TEST(TakionData, SendBeforeTheHandshakeEndedIsRefused) {
    TakionRun run;
    FakeConsole console("127.0.8.42", VELNOR_TAKION_STREAM_PORT);
    // The console never answers INIT, so the transport stays in its handshake although connect()
    // has succeeded.
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);
    const uint8_t msg[] = {1, 2};
    // Still in the handshake: nothing to push into yet.
    EXPECT_EQ(velnor_takion_send_message_data(&run.takion, 1, 1, msg, sizeof(msg), nullptr),
              VELNOR_ERR_DISCONNECTED);
}

TEST(TakionData, BadMacIsDroppedAndTheAcknowledgementIsAuthenticated) {
    // Each pair holds both ends of one direction. The console signs with remote.console and the
    // engine checks with remote.engine; the engine's own packets are signed with local.engine and
    // checked here with local.console.
    CryptPair remote(VELNOR_GKCRYPT_INDEX_REMOTE), local(VELNOR_GKCRYPT_INDEX_LOCAL);
    ASSERT_TRUE(remote.ok && local.ok);
    FakeConsole console("127.0.8.43", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    // The owner stores its keys from inside the callback, as the stream does on BANG.
    run.on_event = [&](VelnorTakionEvent *e) {
        // Setting the keys before the callback returns leaves no gap in which the console's first
        // data could be handled without them.
        if (e->type != VELNOR_TAKION_EVENT_TYPE_CONNECTED) return;
        run.takion.gkcrypt_local = &local.engine;
        run.takion.gkcrypt_remote = &remote.engine;
    };
    VelnorTakionConnectParams p = run.params(console.address());
    p.use_crypt = true;
    ASSERT_EQ(run.connect(p), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x0badcafe));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));

    Bytes d0 = console.data(0, payload_of(0), 0x100);
    sign(&remote.console, d0, 0x100);
    console.send(d0);
    Bytes bad = console.data(1, payload_of(1), 0x200);
    sign(&remote.console, bad, 0x200);
    // Changed after signing. Byte 6 lies between the tag in bytes 1 to 4 and the key position from
    // byte 9, so it is the MAC itself that no longer matches.
    bad[6] ^= 0x01;
    console.send(bad);
    // Reuses the number and key position of the damaged packet. It can be delivered only if the
    // dropped one did not use up sequence number 1.
    Bytes d1 = console.data(1, payload_of(1), 0x200);
    sign(&remote.console, d1, 0x200);
    console.send(d1);
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DATA, 2, kWaitMs));
    EXPECT_TRUE(run.logs.wait_for("Takion packet MAC mismatch for packet type 0 with key_pos 0x200", kWaitMs));
    const auto data = run.of(VELNOR_TAKION_EVENT_TYPE_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[1].data, payload_of(1));

    // The client's acknowledgements carry key positions 0, 42, ... and a MAC the console accepts.
    for (uint64_t key_pos : {uint64_t(0), uint64_t(42)}) {
        // Two acknowledgements are expected, one for each accepted chunk. The first is 29 bytes
        // long and 29 mod 16 is 13, so the second stands at 29 + 13 = 42.
        Bytes ack = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, kWaitMs);
        ASSERT_EQ(ack.size(), VELNOR_TAKION_DATA_ACK_PACKET_SIZE);
        EXPECT_EQ(velnor_load_be32(ack.data() + 9), key_pos);
        uint8_t mac[4], sent[4];
        ASSERT_EQ(velnor_takion_packet_mac(&local.console, ack.data(), ack.size(), key_pos, mac, sent),
                  VELNOR_ERR_SUCCESS);
        EXPECT_EQ(memcmp(mac, sent, 4), 0);
    }
    run.close();
}

TEST(TakionData, FeedbackPacketsAreEncryptedAndAuthenticated) {
    CryptPair local(VELNOR_GKCRYPT_INDEX_LOCAL);
    ASSERT_TRUE(local.ok);
    Connected c("127.0.8.44", 0x0f0f0f0f);
    // The transport is already running, so the key is stored under the mutex that guards sending.
    velnor_mutex_lock(&c.run.takion.send_mutex);
    c.run.takion.gkcrypt_local = &local.engine;
    velnor_mutex_unlock(&c.run.takion.send_mutex);

    VelnorFeedbackState state = {};
    state.left_x = 1234;
    state.right_y = -77;
    state.orient_w = 1.0f;
    uint8_t plain[VELNOR_FEEDBACK_STATE_V9_SIZE];
    // Formatted separately to have the plaintext at hand; the packet on the wire carries it
    // encrypted.
    velnor_feedback_state_format_v9(plain, &state);
    const uint8_t events[] = {0x88, 0x01, 0x8a, 0x00};
    ASSERT_EQ(velnor_takion_send_feedback_state(&c.run.takion, 5, &state), VELNOR_ERR_SUCCESS);
    ASSERT_EQ(velnor_takion_send_feedback_history(&c.run.takion, 9, 2, events, sizeof(events)), VELNOR_ERR_SUCCESS);

    struct Expected {
        uint8_t type;
        uint16_t seq;
        uint8_t word_3;
        uint64_t key_pos;
        Bytes payload;
    };
    // A version-9 state packet is 37 bytes: n = 41, the next key position 41 + 9 = 50.
    const Expected expected[] = {
        {6, 5, 0, 0, Bytes(plain, plain + sizeof(plain))},
        {1, 9, 1, 50, Bytes(events, events + sizeof(events))},
    };
    // Checked in the order sent, because the history packet's key position follows from the length
    // of the state packet before it.
    for (const Expected &e : expected) {
        Bytes p = c.console.recv(5000);
        ASSERT_EQ(p.size(), VELNOR_TAKION_FEEDBACK_HEADER_SIZE + e.payload.size());
        EXPECT_EQ(p[0], e.type);
        EXPECT_EQ(p[1] << 8 | p[2], e.seq);
        EXPECT_EQ(p[3], e.word_3) << "events - 1";
        EXPECT_EQ(velnor_load_be32(p.data() + 4), e.key_pos);
        // MAC over the whole packet with its GMAC field 0, at k; the payload encrypted at k + 16.
        uint8_t sent_mac[4], mac[4];
        // The MAC was computed with its own field zero, so the sent value is saved and the field
        // cleared before it is computed again.
        memcpy(sent_mac, p.data() + 8, 4);
        memset(p.data() + 8, 0, 4);
        ASSERT_EQ(velnor_gkcrypt_gmac(&local.console, e.key_pos, p.data(), p.size(), mac), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(memcmp(mac, sent_mac, 4), 0);
        // Has to follow the MAC check: decryption works in place, and the MAC covers the encrypted
        // bytes. For the second packet, at 50, the payload's key stream starts at 66.
        ASSERT_EQ(velnor_gkcrypt_decrypt(&local.console, e.key_pos + 16, p.data() + 12, p.size() - 12),
                  VELNOR_ERR_SUCCESS);
        EXPECT_EQ(Bytes(p.begin() + 12, p.end()), e.payload);
    }
    c.run.close();
}

TEST(TakionData, KeyPositionsOfSentPacketsAdvanceByLengthPlusItsRemainder) {
    struct Case {
        size_t n;
        uint64_t from;
        bool ok;
        uint64_t next;
        const char *why;
    };
    // The next position is from + n + n mod 16. For n = 20 the step is 24, so UINT64_MAX - 24 just
    // reaches the maximum and UINT64_MAX - 23 would pass it by one.
    const Case cases[] = {
        {20, 0, true, 24, "a 20-byte fragment is followed by one 24 bytes later"},
        {29, 100, true, 142, "a DATA_ACK takes 29 + 13"},
        {15, 0, true, 30, "a congestion packet takes 15 + 15"},
        {32, 0, true, 32, "a multiple of 16 adds nothing extra"},
        {20, UINT64_MAX - 23, false, 0, "an advance past 64 bits overflows"},
        {20, UINT64_MAX - 24, true, UINT64_MAX, "the last position that fits"},
    };
    for (const Case &c : cases) {
        uint64_t next = 0;
        EXPECT_EQ(velnor_takion_key_pos_advance(c.from, c.n, &next), c.ok) << c.why;
        if (c.ok) EXPECT_EQ(next, c.next) << c.why;
    }
}

// Malformed control packets handed straight to the receive path of an offline transport.
TEST(TakionData, MalformedPacketsAreLoggedAndDropped) {
    constexpr uint32_t kLocal = 0x11111111;
    LogCapture logs;
    VelnorTakion takion{};
    VelnorTakionConnectParams p = {};
    p.log = logs.log();
    p.protocol_version = 12;
    ASSERT_EQ(velnor_takion_offline_init(&takion, &p, 0x22222222), VELNOR_ERR_SUCCESS);
    // The crafted packets carry this tag; without it the tag check would reject them before the
    // later checks are reached.
    takion.tag_local = kLocal;

    // The tag is at byte 1, the chunk type at 13 and the chunk length at 15. That length counts
    // from byte 13, so it must equal size - 13: a 29-byte packet needs 16.
    auto control = [&](uint8_t chunk_type, size_t size, uint16_t chunk_length) {
        // Written at full header size, then cut: a short packet keeps what fits of its fields.
        Bytes b(std::max<size_t>(size, 17), 0);
        velnor_store_be32(b.data() + 1, kLocal);
        b[13] = chunk_type;
        velnor_store_be16(b.data() + 15, chunk_length);
        b.resize(size);
        return b;
    };
    struct Case {
        Bytes packet;
        const char *log;
        const char *why;
    };
    Bytes gap_ack = control(VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, 29, 16);
    // Byte 25 follows the 17 header bytes, the 4-byte cumulative number and the 4-byte window,
    // which is where the count of gap blocks stands. The rest of the packet is a valid DATA_ACK.
    velnor_store_be16(gap_ack.data() + 25, 1);
    Bytes wrong_tag = control(VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, 29, 16);
    velnor_store_be32(wrong_tag.data() + 1, kLocal + 1);
    // Type 3 with 20 bytes is one byte short of the smallest audio packet in protocol version 12,
    // set above.
    Bytes audio(20, 0);
    audio[0] = 3;
    Bytes feedback(40, 0);
    feedback[0] = 6;
    const Case cases[] = {
        {control(0, 16, 3), "Takion message received that is too short", "16 bytes is too short"},
        {control(0, 17, 4), "Takion received data with a size less than the header size",
         "17 bytes with chunk length 4 passes the length check"},
        {control(0, 30, 20), "Takion received message payload size mismatch", "chunk length must match"},
        {wrong_tag, "Takion received message tag mismatch", "another tag"},
        {control(VELNOR_TAKION_CHUNK_TYPE_DATA_ACK, 30, 17), "Takion received data ack with size d != 0xc",
         "a DATA_ACK is 12 payload bytes"},
        {gap_ack, "Takion received data ack with invalid gap_ack_blocks_count", "gap blocks are not supported"},
        {control(5, 20, 7), "Takion received message with unknown chunk type = 0x5", "unknown chunk"},
        {feedback, "Takion packet with unknown type 0x6 received", "clients never receive feedback"},
        {audio, "Takion received AV packet that was too small", "v12 audio needs 21 bytes"},
    };
    for (const Case &c : cases) {
        // Rejections are logged a few times a second; the cases come faster, so each starts a
        // fresh limit (the limit itself is tested with the hostile-network tests).
        takion.reject_log = VelnorLogLimit{};
        // The receive path is given one of the transport's own packet buffers, not the case's
        // bytes, and this loop does not release it after the call.
        uint8_t *buf = velnor_takion_packet_buf_get(&takion);
        ASSERT_NE(buf, nullptr);
        memcpy(buf, c.packet.data(), c.packet.size());
        velnor_takion_handle_packet(&takion, buf, c.packet.size());
        // The log grows over all cases, but every case expects a different text, so an earlier
        // rejection cannot satisfy a later check.
        EXPECT_TRUE(logs.contains(c.log)) << c.why;
    }
    velnor_takion_offline_fini(&takion);
}

}  // namespace
