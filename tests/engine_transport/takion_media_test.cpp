// Media packets: held until keys exist and then checked, video reordering with its 16 ms gap
// skip across the 16-bit wrap, and disabled media.
#include <thread>

#include "transport_support.h"

using namespace kxtest;

namespace {

constexpr int kWaitMs = 5000;

// Builds 40 bytes: 19 of header, the sub-type at byte 19, and 20 bytes of fill from byte 20. The
// packet is one unit of one and carries no MAC until sign() is called, which must happen after the
// sub-type is written.
Bytes audio_v12(uint16_t packet_index, uint32_t key_pos, uint8_t subtype, uint8_t fill) {
    Bytes b(40, fill);
    const size_t h = media_header_v9(b.data(), false, packet_index, packet_index, 0, 1, key_pos);
    b[h] = subtype;
    return b;
}

// Builds 60 bytes: 21 of header and 39 of payload filled with the low byte of the index, for
// example 0xfd for 65533. The header is written last because it overwrites the fill.
Bytes video_v9(uint16_t packet_index, uint16_t frame_index) {
    Bytes b(60, uint8_t(packet_index));
    media_header_v9(b.data(), true, packet_index, frame_index, 0, 1, 0);
    return b;
}

TEST(TakionMedia, MediaHeldBeforeKeysIsCheckedAndDeliveredOnceKeysExist) {
    // The console half of remote signs what the console sends and the engine half checks it. Both
    // pairs are declared before run, so they outlive the transport that is given pointers to them.
    CryptPair remote(VELNOR_GKCRYPT_INDEX_REMOTE), local(VELNOR_GKCRYPT_INDEX_LOCAL);
    ASSERT_TRUE(remote.ok && local.ok);
    FakeConsole console("127.0.8.50", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    // Keys arrive with the first DATA, as BANG brings them to the stream.
    run.on_event = [&](VelnorTakionEvent *e) {
        // Runs on the receive thread for each event. Once the remote key is set, later DATA leaves
        // the keys alone.
        if (e->type != VELNOR_TAKION_EVENT_TYPE_DATA || run.takion.gkcrypt_remote) return;
        run.takion.gkcrypt_local = &local.engine;
        run.takion.gkcrypt_remote = &remote.engine;
    };
    VelnorTakionConnectParams p = run.params(console.address(), 12);
    p.use_crypt = true;
    ASSERT_EQ(run.connect(p), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x51515151));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));

    // Three audio packets before the keys: the middle one with a bad MAC.
    const uint32_t positions[] = {1000, 1100, 1200};
    for (int i = 0; i < 3; i++) {
        Bytes a = audio_v12(uint16_t(i), positions[i], 0, uint8_t(0xa0 + i));
        // Signing comes after the packet is complete, and the bit flipped on the next line lies in
        // the MAC at bytes 10 to 13. The middle packet is thus well formed but fails its check.
        sign(&remote.console, a, positions[i]);
        if (i == 1) a[11] ^= 0x40;
        console.send(a);
    }
    // 0x28 is 40, the size audio_v12() builds. Waiting for this line makes sure that media was
    // held back before any DATA could bring the keys.
    ASSERT_TRUE(run.logs.wait_for("Postpone packet of size 0x28", kWaitMs));
    // DATA 1 arrives early with a bad MAC and waits unchecked in the data queue; DATA 0 then
    // brings the keys.
    Bytes d1 = console.data(1, {9, 9}, 40);
    sign(&remote.console, d1, 40);
    d1[8] ^= 0x02;
    console.send(d1);
    // Index 0 carries the sequence number the client expects first, so it is delivered at once,
    // and on_event installs the keys from within that delivery.
    Bytes d0 = console.data(0, {8, 8}, 20);
    sign(&remote.console, d0, 20);
    console.send(d0);

    // Three packets were held, but only the two with a good MAC may come out.
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_AV, 2, kWaitMs));
    EXPECT_TRUE(run.logs.wait_for("Takion flushing 3 postpone packet(s)", kWaitMs));
    EXPECT_TRUE(run.logs.contains("Crypt has become available. Re-checking MACs of 1 packets"));
    EXPECT_TRUE(run.logs.contains("Found an invalid MAC"));
    // 0x44c is 1100, the key position of the middle packet, so the log names the packet that was
    // altered.
    EXPECT_TRUE(run.logs.contains("Takion packet MAC mismatch for packet type 0x3 with key_pos 0x44c"));

    // The good copy of DATA 1 is then delivered, after DATA 0 only.
    Bytes good1 = console.data(1, {9, 9}, 40);
    sign(&remote.console, good1, 40);
    console.send(good1);
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_DATA, 2, kWaitMs));
    const auto data = run.of(VELNOR_TAKION_EVENT_TYPE_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].data, (Bytes{8, 8}));
    EXPECT_EQ(data[1].data, (Bytes{9, 9}));

    const auto av = run.of(VELNOR_TAKION_EVENT_TYPE_AV);
    ASSERT_EQ(av.size(), 2u);
    EXPECT_EQ(av[0].packet_index, 0);
    // The order of sending is kept, and index 1 is missing because its MAC failed.
    EXPECT_EQ(av[1].packet_index, 2);
    // Of the 40 bytes, 19 are header and one is the sub-type, which leaves 20 bytes of 0xa0. The
    // round brackets matter: braces would make a vector of two bytes.
    EXPECT_EQ(av[0].data, Bytes(40 - 20, 0xa0)) << "v12 audio data starts after the sub-type byte";
    run.close();
}

TEST(TakionMedia, VideoGapIsSkippedAfter16MsAcrossTheWrap) {
    FakeConsole console("127.0.8.51", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address(), 9)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x61616161));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));

    // 65535 is lost; 0 and 1 wait for it, then go on without it.
    for (uint16_t index : {uint16_t(65533), uint16_t(65534), uint16_t(0), uint16_t(1)})
        console.send(video_v9(index, uint16_t(index + 7)));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_AV, 4, kWaitMs));
    // Counted modulo 65536, index 0 lies two after 65534, so exactly one packet is missing between
    // them.
    EXPECT_TRUE(run.logs.contains("Takion AV reorder timeout: skipping 1 missing packet(s) before 0"));
    // A straggler older than the queue is dropped; the stream goes on.
    console.send(video_v9(65535, 6));
    // Frame indices run seven ahead of packet indices and wrap with them: 65533 gives 4, the lost
    // 65535 gives 6, and 2 gives 9.
    console.send(video_v9(2, 9));
    // The straggler was sent before index 2, so if it were let through it would show up in the
    // list checked below.
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_AV, 5, kWaitMs));

    std::vector<uint16_t> indices;
    for (auto &e : run.of(VELNOR_TAKION_EVENT_TYPE_AV)) {
        EXPECT_TRUE(e.is_video);
        indices.push_back(e.packet_index);
    }
    EXPECT_EQ(indices, (std::vector<uint16_t>{65533, 65534, 0, 1, 2}));
    EXPECT_TRUE(run.logs.contains("Takion dropping AV packet with index 0xffff"));
}

// Index 12 has to wait for 11, which follows right behind it. The gap closes before the 16 ms are
// over, so nothing is skipped.
TEST(TakionMedia, ReorderedVideoIsPutBackInOrderWithoutWaiting) {
    FakeConsole console("127.0.8.52", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    ASSERT_EQ(run.connect(run.params(console.address(), 9)), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x62626262));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));
    for (uint16_t index : {uint16_t(10), uint16_t(12), uint16_t(11), uint16_t(13)}) console.send(video_v9(index, 1));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_AV, 4, kWaitMs));
    std::vector<uint16_t> indices;
    for (auto &e : run.of(VELNOR_TAKION_EVENT_TYPE_AV)) indices.push_back(e.packet_index);
    EXPECT_EQ(indices, (std::vector<uint16_t>{10, 11, 12, 13}));
    EXPECT_FALSE(run.logs.contains("reorder timeout"));
}

TEST(TakionMedia, DisabledMediaIsDroppedButHapticsStay) {
    FakeConsole console("127.0.8.53", VELNOR_TAKION_STREAM_PORT);
    TakionRun run;
    VelnorTakionConnectParams p = run.params(console.address(), 12);
    p.disabled_media = VELNOR_TAKION_DISABLED_AUDIO | VELNOR_TAKION_DISABLED_VIDEO;
    ASSERT_EQ(run.connect(p), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(console.handshake(0x63636363));
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_CONNECTED, 1, kWaitMs));
    // Versions 9 and 12 share this header layout, so the version 9 builder also serves a version
    // 12 transport.
    console.send(video_v9(1, 1));
    console.send(audio_v12(2, 0, 0, 0x11));  // audio
    console.send(audio_v12(3, 0, 2, 0x22));  // haptics
    ASSERT_TRUE(run.wait_for(VELNOR_TAKION_EVENT_TYPE_AV, 1, kWaitMs));
    // The haptics packet is sent last, but its event alone would not prove that the others were
    // dropped. The pause is longer than the 16 ms gap skip, so a video packet held for reordering
    // would have come out by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto av = run.of(VELNOR_TAKION_EVENT_TYPE_AV);
    ASSERT_EQ(av.size(), 1u);
    EXPECT_EQ(av[0].packet_index, 3);
}

}  // namespace
