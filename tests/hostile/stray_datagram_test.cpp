// Stray and spoofed datagrams at the transport: during its handshake they are dropped and
// counted while the attempt waits for its own answer; a flood of bad packets is counted and
// logged a few times a second, never line by line or with a dump of its bytes.
#include <chrono>
#include <random>
#include <thread>

#include "../engine_transport/transport_support.h"

using namespace kxtest;

namespace {

constexpr int kWaitMs = 6000;  // longer than one handshake attempt
constexpr uint32_t kConsoleTag = 0x5eed1234;
constexpr int kStrays = 20;

// Twenty datagrams that are not the expected answer: junk, the wrong size, another tag, the
// other handshake message, a datagram larger than any packet.
std::vector<Bytes> strays(const FakeConsole &console, bool during_cookie) {
    std::mt19937 rng(7);
    std::vector<Bytes> out;
    for (int i = 0; i < kStrays; i++) {
        Bytes b;
        switch (i % 5) {
            case 0: b.resize(1 + rng() % 1400); break;
            case 1: b = console.init_ack(kConsoleTag), b.resize(64); break;
            case 2:
                b = console.cookie_ack();
                velnor_store_be32(b.data() + 1, console.client_tag ^ 0x1000);
                break;
            case 3: b = during_cookie ? Bytes(1, 0) : console.cookie_ack(); break;
            case 4: b.resize(2000); break;
        }
        for (size_t k = 0; k < b.size() && (i % 5 == 0 || i % 5 == 4); k++) b[k] = uint8_t(rng());
        out.push_back(b);
    }
    return out;
}

TEST(StrayDatagrams, TheHandshakeWaitsForItsOwnAnswer) {
    FakeConsole console("127.0.14.60", VELNOR_TAKION_STREAM_PORT);
    ASSERT_TRUE(console.bound());
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);

    Bytes init = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_INIT, kWaitMs);
    ASSERT_EQ(init.size(), VELNOR_TAKION_INIT_PACKET_SIZE);
    VelnorTakionInit in = {};
    velnor_takion_init_parse(init.data(), init.size(), false, &in);
    console.client_tag = in.tag;
    // Another sender on the console's address, even with the right answer: the connected
    // socket never lets it in.
    sockaddr_in client = {};
    socklen_t client_len = sizeof(client);
    ASSERT_EQ(getsockname(run.takion.sock, reinterpret_cast<sockaddr *>(&client), &client_len), 0);
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Any free port: a fixed one collided with the same test of another build running alongside.
    const sockaddr_in other_addr = ipv4("127.0.14.60", 0);
    ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr *>(&other_addr), sizeof(other_addr)), 0);
    for (int i = 0; i < kStrays; i++) {
        const Bytes b = console.init_ack(kConsoleTag + 1);
        sendto(other, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&client), client_len);
    }
    close(other);
    for (const Bytes &b : strays(console, false)) console.send(b);
    console.send(console.init_ack(kConsoleTag));

    Bytes cookie = console.recv_control(VELNOR_TAKION_CHUNK_TYPE_COOKIE, kWaitMs);
    ASSERT_EQ(cookie.size(), VELNOR_TAKION_COOKIE_PACKET_SIZE);
    for (const Bytes &b : strays(console, true)) console.send(b);
    console.send(console.cookie_ack());

    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));
    EXPECT_FALSE(run.logs.contains("retrying init")) << "no attempt was lost to a stray datagram";
    EXPECT_FALSE(run.logs.contains("resending cookie"));
    // The cut INIT_ACKs that come while COOKIE_ACK is awaited pass for the console's repeats.
    EXPECT_EQ(velnor_log_limit_rejected(&run.takion.reject_log), uint64_t(2 * kStrays - kStrays / 5));
    // Logged within the limit: a few lines, not forty.
    size_t dropped_lines = 0;
    for (const std::string &l : run.logs.lines()) dropped_lines += l.find("while expecting") != std::string::npos;
    EXPECT_LE(dropped_lines, size_t(2 * VELNOR_LOG_LIMIT_LINES_PER_SECOND));
    EXPECT_GE(dropped_lines, 1u);
    EXPECT_EQ(run.takion.tag_remote, kConsoleTag);
}

TEST(StrayDatagrams, AFloodOfBadPacketsIsCountedNotLoggedLineByLine) {
    LogCapture logs(VELNOR_LOG_ERROR | VELNOR_LOG_WARNING | VELNOR_LOG_INFO);  // the player's levels
    VelnorTakion takion{};
    VelnorTakionConnectParams p = {};
    p.log = logs.log();
    p.protocol_version = 12;
    ASSERT_EQ(velnor_takion_offline_init(&takion, &p, 0x22222222), VELNOR_ERR_SUCCESS);
    takion.tag_local = 0x11111111;

    constexpr int kFlood = 20000;
    std::mt19937 rng(3);
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kFlood; i++) {
        uint8_t *buf = velnor_takion_packet_buf_get(&takion);
        ASSERT_NE(buf, nullptr);
        const size_t size = 1 + rng() % 200;
        for (size_t k = 0; k < size; k++) buf[k] = uint8_t(rng());
        buf[0] = uint8_t(i % 3 == 0 ? 0 : i % 3 == 1 ? 6 : 3);  // control with another tag, unknown, short audio
        velnor_takion_handle_packet(&takion, buf, size);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    const uint64_t rejected = velnor_log_limit_rejected(&takion.reject_log);
    EXPECT_GE(rejected, uint64_t(kFlood) / 2);  // random audio packets may parse
    const size_t lines = logs.lines().size();
    EXPECT_LE(lines, size_t(VELNOR_LOG_LIMIT_LINES_PER_SECOND * (seconds + 2))) << "flood of " << kFlood;
    for (const std::string &l : logs.lines()) EXPECT_EQ(l.find("offset 0  1  2"), std::string::npos) << "a hex dump";
    printf("  %d bad packets in %.2f s: %llu rejected, %zu log lines\n", kFlood, seconds,
           (unsigned long long)rejected, lines);
    velnor_takion_offline_fini(&takion);
}

}  // namespace

namespace {

// A control message longer than one fragment: first fragment with flags 0, continuations
// (their data begins one byte earlier, there is no data type), the last with flags 1. The
// transport hands on one whole message, in order even when the fragments come shuffled.
TEST(DataFragments, AMessageInThreeFragmentsIsDeliveredWhole) {
    FakeConsole console("127.0.14.61", VELNOR_TAKION_STREAM_PORT);
    ASSERT_TRUE(console.bound());
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address())), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(kConsoleTag));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));

    Bytes message(3000);
    for (size_t i = 0; i < message.size(); i++) message[i] = uint8_t(i * 7);
    const size_t cuts[] = {0, 1200, 2400, message.size()};
    std::vector<Bytes> fragments;
    for (int k = 0; k < 3; k++) {
        VelnorTakionDataChunk c = {};
        c.seq_num = kConsoleTag + uint32_t(k);
        c.channel = 1;
        c.data_type = VELNOR_TAKION_DATA_TYPE_PROTOBUF;
        c.data = message.data() + cuts[k];
        c.data_size = cuts[k + 1] - cuts[k];
        Bytes b(VELNOR_TAKION_DATA_HEADER_SIZE + c.data_size);
        size_t n = 0;
        ASSERT_EQ(velnor_takion_data_format(b.data(), b.size(), console.client_tag, 0,
                                            k == 2 ? VELNOR_TAKION_CHUNK_FLAGS_FINAL : VELNOR_TAKION_CHUNK_FLAGS_MORE,
                                            k > 0, &c, &n),
                  VELNOR_ERR_SUCCESS);
        b.resize(n);
        fragments.push_back(b);
    }
    for (int k : {2, 0, 1}) console.send(fragments[size_t(k)]);
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DATA, 1, kWaitMs));
    const auto data = run.of(VELNOR_TAKION_EVENT_TYPE_DATA);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, message);
}

}  // namespace
