// Packet layouts: hand-written byte fixtures for every chunk and header, the size and type
// boundaries of the media parsers, and exactly which bytes the MAC step zeroes.
#include "velnor/takion_packets.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto_test_util.h"
#include "velnor/gkcrypt.h"
#include "velnor/takion_avpacket.h"

namespace {

// The 32 values run from 0x40 to 0x5f without repeating, so a cookie copied from the wrong offset
// or cut short cannot compare equal.
Bytes cookie_bytes() {
    Bytes c(32);
    for (int i = 0; i < 32; i++) c[i] = uint8_t(0x40 + i);
    return c;
}

// Each chunk is formatted into the same buffer, compared as hex split at the field boundaries, and
// in most cases parsed back. The 17-byte control header is type, tag, four zero bytes, key
// position, chunk type, flags and length. The four zero bytes are the GMAC field, which the format
// calls leave for the MAC step to fill.
TEST(TakionPackets, ControlChunksMatchFixtures) {
    uint8_t buf[128];
    size_t size = 0;

    // INIT: tag 0 (the console's tag is not known yet), our tag as tag and initial sequence number.
    const VelnorTakionInit init{0x11223344, VELNOR_TAKION_A_RWND, VELNOR_TAKION_STREAMS, VELNOR_TAKION_STREAMS,
                                0x11223344, {}};
    // The payload is 16 bytes, and the length field also counts the chunk type, the flags and
    // itself: 16 + 4 = 20 = 0x14. With the 13 bytes ahead of the chunk the packet comes to 33.
    ASSERT_EQ(velnor_takion_init_format(buf, sizeof(buf), 0, &init, false, &size), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(buf, size),
              "00" "00000000" "00000000" "00000000" "01" "00" "0014"
              "11223344" "00019000" "0064" "0064" "11223344");
    EXPECT_EQ(size, VELNOR_TAKION_INIT_PACKET_SIZE);
    // 32 is one byte less than the packet needs, so this pins the exact limit of the size check.
    EXPECT_EQ(velnor_takion_init_format(buf, 32, 0, &init, false, &size), VELNOR_ERR_BUFFER_TOO_SMALL);

    // INIT_ACK as the console sends it: 65 bytes with the cookie.
    const Bytes init_ack = hex_bytes("00" "11223344" "00000000" "00000000" "02" "00" "0034"
                                     "aabbccdd" "00019000" "0064" "0065" "01020304" +
                                     to_hex(cookie_bytes()));
    ASSERT_EQ(init_ack.size(), VELNOR_TAKION_INIT_ACK_PACKET_SIZE);
    VelnorTakionMessageHeader h;
    ASSERT_EQ(velnor_takion_message_header_parse(init_ack.data(), init_ack.size(), &h), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(h.tag, 0x11223344u);
    EXPECT_EQ(h.chunk_type, VELNOR_TAKION_CHUNK_TYPE_INIT_ACK);
    EXPECT_EQ(h.chunk_flags, 0);
    // The chunk length starts counting at the chunk type, so the 13 bytes before it have to be
    // added to get the packet size: 0x34 = 52, and 52 + 13 = 65.
    EXPECT_EQ(h.chunk_length + VELNOR_TAKION_MESSAGE_LENGTH_OVERHEAD, init_ack.size());
    VelnorTakionInit ack;
    // The true argument selects the layout with the 32-byte cookie behind the 16 fixed bytes; the
    // plain INIT above passes false.
    ASSERT_EQ(velnor_takion_init_parse(init_ack.data(), init_ack.size(), true, &ack), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(ack.tag, 0xaabbccddu);
    EXPECT_EQ(ack.a_rwnd, 102400u);
    // The fixture gives the two stream counts different values, 0x64 and 0x65, so that a parser
    // reading them in swapped order fails here.
    EXPECT_EQ(ack.outbound_streams, 100);
    EXPECT_EQ(ack.inbound_streams, 101);
    EXPECT_EQ(ack.initial_seq_num, 0x01020304u);
    EXPECT_EQ(Bytes(ack.cookie, ack.cookie + 32), cookie_bytes());
    // One byte short of the whole cookie is refused rather than giving a partial cookie.
    EXPECT_EQ(velnor_takion_init_parse(init_ack.data(), 64, true, &ack), VELNOR_ERR_BUFFER_TOO_SMALL);
    // The console side writes the same bytes.
    ASSERT_EQ(velnor_takion_init_format(buf, sizeof(buf), 0x11223344, &ack, true, &size), VELNOR_ERR_SUCCESS);
    // The refused 64-byte parse was handed the same ack, so this match also depends on that call
    // leaving the earlier fields and cookie intact.
    EXPECT_EQ(Bytes(buf, buf + size), init_ack);

    // COOKIE and COOKIE_ACK.
    const Bytes cookie = cookie_bytes();
    // This call reports no size, so the checks use the fixed 49 bytes themselves: 17 of header and
    // 32 of cookie. The length field is 32 + 4 = 36 = 0x24.
    ASSERT_EQ(velnor_takion_cookie_format(buf, sizeof(buf), 0xaabbccdd, cookie.data()), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(buf, 49), "00" "aabbccdd" "00000000" "00000000" "0a" "00" "0024" + to_hex(cookie));
    uint8_t cookie_back[32];
    ASSERT_EQ(velnor_takion_cookie_parse(buf, 49, cookie_back), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(Bytes(cookie_back, cookie_back + 32), cookie);
    // A COOKIE_ACK is the bare header, so its length is 4: chunk type, flags and the length field.
    // The buffer still holds the old cookie behind it, which is why just 17 bytes are compared.
    ASSERT_EQ(velnor_takion_cookie_ack_format(buf, sizeof(buf), 0x11223344), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(buf, 17), "00" "11223344" "00000000" "00000000" "0b" "00" "0004");

    // DATA, whole message: chunk length = data + 13.
    const Bytes hello = text_bytes("hello");
    // The chunk refers to the payload by pointer, so hello has to stay alive until the format call
    // has run.
    VelnorTakionDataChunk chunk{0x11223344, 1, 0, VELNOR_TAKION_DATA_TYPE_PROTOBUF, hello.data(), hello.size()};
    ASSERT_EQ(velnor_takion_data_format(buf, sizeof(buf), 0xaabbccdd, 0x100, VELNOR_TAKION_CHUNK_FLAGS_FINAL, false,
                                        &chunk, &size),
              VELNOR_ERR_SUCCESS);
    // The 13 bytes beyond the data are type, flags and length (4), sequence number (4), channel
    // (2), the zero word (2) and the data type (1). For "hello" that gives 5 + 13 = 18 = 0x12. The
    // key position argument 0x100 lands in bytes 9 to 12.
    EXPECT_EQ(to_hex(buf, size), "00" "aabbccdd" "00000000" "00000100" "00" "01" "0012"
                                 "11223344" "0001" "0000" "00" "68656c6c6f");
    VelnorTakionDataChunk parsed;
    ASSERT_EQ(velnor_takion_data_parse(buf, size, &parsed), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(parsed.seq_num, 0x11223344u);
    EXPECT_EQ(parsed.channel, 1);
    EXPECT_EQ(parsed.zero, 0);
    EXPECT_EQ(parsed.data_type, 0);
    EXPECT_EQ(Bytes(parsed.data, parsed.data + parsed.data_size), hello);

    // DATA continuation: no data type, chunk length = data + 12.
    const Bytes abc = text_bytes("abc");
    chunk = {0x11223345, 1, 0, 0, abc.data(), abc.size()};
    // The true argument selects the continuation layout, which drops the data type byte, so the
    // data starts one byte earlier, at 25 instead of 26. The receiver has to know which layout it
    // is reading, because the length alone does not tell: 3 + 12 = 15 = 0x0f.
    ASSERT_EQ(velnor_takion_data_format(buf, sizeof(buf), 0xaabbccdd, 0x120, VELNOR_TAKION_CHUNK_FLAGS_MORE, true,
                                        &chunk, &size),
              VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(buf, size), "00" "aabbccdd" "00000000" "00000120" "00" "00" "000f"
                                 "11223345" "0001" "0000" "616263");

    // DATA_ACK.
    const VelnorTakionDataAck data_ack{0x11223345, VELNOR_TAKION_A_RWND, 0, 0};
    // The payload is 12 bytes, so the length is 12 + 4 = 16 = 0x10 and the whole packet is 17 + 12
    // = 29 bytes.
    ASSERT_EQ(velnor_takion_data_ack_format(buf, sizeof(buf), 0xaabbccdd, 0x200, &data_ack), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(to_hex(buf, 29), "00" "aabbccdd" "00000000" "00000200" "03" "00" "0010"
                               "11223345" "00019000" "0000" "0000");
    VelnorTakionDataAck ack_back;
    // The two counts are 1 and 2, yet the packet ends right behind them and still parses. A caller
    // therefore cannot take the counts as proof that any gap blocks or duplicate numbers follow.
    const Bytes console_ack = hex_bytes("00" "11223344" "00000000" "00000300" "03" "00" "0010"
                                        "00000007" "00019000" "0001" "0002");
    ASSERT_EQ(velnor_takion_data_ack_parse(console_ack.data(), console_ack.size(), &ack_back), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(ack_back.cumulative_seq_num, 7u);
    EXPECT_EQ(ack_back.gap_ack_blocks_count, 1);
    EXPECT_EQ(ack_back.dup_tsns_count, 2);
}

// These packets have short headers of their own instead of the control header. Congestion is 15
// bytes with the key position last, at byte 11. The feedback header is 12 bytes with the key
// position at byte 4, ahead of four bytes left at zero.
TEST(TakionPackets, CongestionAndFeedbackHeadersMatchFixtures) {
    uint8_t buf[64];
    const VelnorTakionCongestionPacket congestion{0, 95, 5};
    ASSERT_EQ(velnor_takion_congestion_format(buf, sizeof(buf), &congestion, 0x1234), VELNOR_ERR_SUCCESS);
    // The received and lost counts are 16-bit big-endian words: 95 = 0x5f and 5. The four zero
    // bytes at offset 7 are the GMAC field that the MAC step works on.
    EXPECT_EQ(to_hex(buf, 15), "05" "0000" "005f" "0005" "00000000" "00001234");
    VelnorTakionCongestionPacket back;
    uint32_t key_pos = 0;
    ASSERT_EQ(velnor_takion_congestion_parse(buf, 15, &back, &key_pos), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(back.received, 95);
    EXPECT_EQ(back.lost, 5);
    EXPECT_EQ(key_pos, 0x1234u);
    EXPECT_EQ(velnor_takion_congestion_format(buf, 14, &congestion, 0), VELNOR_ERR_BUFFER_TOO_SMALL);

    struct Case {
        VelnorTakionPacketType type;
        uint16_t seq;
        size_t events;
        const char *expected;
        const char *why;
    };
    // The rows differ in byte 3. A state packet keeps it at 0 whatever the event count is, and a
    // history packet stores events - 1, so 3 events give 02. Zero events must give 00 and not wrap
    // round to ff.
    const Case cases[] = {
        {VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE, 7, 0, "06" "0007" "00" "00000040" "00000000", "state"},
        {VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE, 7, 5, "06" "0007" "00" "00000040" "00000000", "state ignores events"},
        {VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY, 0x0102, 3, "01" "0102" "02" "00000040" "00000000",
         "history: events - 1"},
        {VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY, 1, 0, "01" "0001" "00" "00000040" "00000000",
         "history without events"},
    };
    // The buffer is not cleared between rows. The last row expects 00 in byte 3 where the row
    // before wrote 02, so a formatter that merely skipped that byte would fail.
    for (const Case &c : cases) {
        ASSERT_EQ(velnor_takion_feedback_header_format(buf, sizeof(buf), c.type, c.seq, c.events, 0x40),
                  VELNOR_ERR_SUCCESS);
        EXPECT_EQ(to_hex(buf, 12), c.expected) << c.why;
    }
    // A media type has no feedback header, so it is refused as invalid data even though the buffer
    // is large enough.
    EXPECT_EQ(velnor_takion_feedback_header_format(buf, sizeof(buf), VELNOR_TAKION_PACKET_TYPE_VIDEO, 0, 0, 0),
              VELNOR_ERR_INVALID_DATA);
    // Whole feedback state packets: 40 bytes for version 12, 37 for version 9.
    EXPECT_EQ(VELNOR_TAKION_FEEDBACK_HEADER_SIZE + VELNOR_TAKION_FEEDBACK_STATE_V12_SIZE, 40u);
    // The header takes 12 bytes in both versions, which leaves 25 bytes of state here and 28 for
    // version 12.
    EXPECT_EQ(VELNOR_TAKION_FEEDBACK_HEADER_SIZE + VELNOR_TAKION_FEEDBACK_STATE_V9_SIZE, 37u);
}

// Each header is formatted, compared with its bytes and then parsed back from the same buffer, so
// both directions have to agree on the layout as well as with the fixture.
TEST(TakionAVPacket, V7HeadersMatchFixturesAndParseBack) {
    struct Case {
        VelnorTakionAVPacket packet;
        const char *expected;
        const char *why;
    };
    // Both packets start out as all zeros, so fields not assigned below are expected as zero bytes
    // on the wire and as zero after parsing.
    Case cases[2] = {};
    VelnorTakionAVPacket &video = cases[0].packet;
    video.is_video = true;
    video.packet_index = 0x0102;
    video.frame_index = 0x0304;
    video.unit_index = 5;
    // The total goes out as total - 1, so 10 units become 9 in the unit word: 0xa00000 | 0x2400 |
    // 3 = 0x00a02403.
    video.units_in_frame_total = 10;
    video.units_in_frame_fec = 3;
    video.codec = 0xff;
    video.key_pos = 0x1234;
    video.header_word_18 = 0xabcd;
    // The index occupies the top three bits of the last header byte: 5 << 5 = 0xa0.
    video.adaptive_stream_index = 5;
    // unit word: 5 << 21 | 9 << 10 | 3
    cases[0].expected = "02" "0102" "0304" "00a02403" "ff" "00000000" "00001234" "abcd" "a0";
    cases[0].why = "video";
    VelnorTakionAVPacket &ping = cases[1].packet;  // the network test's ping header, with the extension
    ping.unit_index = 3;
    // 2048 is the largest total the 11-bit field can carry, since 2047 sets all of its bits:
    // 0x600000 | 0x1ffc00 = 0x007ffc00.
    ping.units_in_frame_total = 2048;
    ping.codec = 0xff;
    // The extension sets 0x10 in the first byte, turning audio type 03 into 13, and adds three
    // zero bytes to the 18-byte audio header.
    ping.has_header_extension = true;
    // unit word: 3 << 21 | 2047 << 10
    cases[1].expected = "13" "0000" "0000" "007ffc00" "ff" "00000000" "00000000" "000000";
    cases[1].why = "audio with extension";

    for (const Case &c : cases) {
        uint8_t buf[64];
        // The 0xee filler makes any write past the header visible, and four bytes of it later
        // serve as the payload for the parse.
        memset(buf, 0xee, sizeof(buf));
        size_t header = 0;
        ASSERT_EQ(velnor_takion_v7_av_packet_format_header(buf, sizeof(buf), &header, &c.packet), VELNOR_ERR_SUCCESS);
        EXPECT_EQ(to_hex(buf, header), c.expected) << c.why;
        EXPECT_EQ(buf[header], 0xee) << "nothing written past the header: " << c.why;
        // The size argument is worked out before the call, although header is also the output. The
        // parse below relies on header still holding the right length after this refusal.
        EXPECT_EQ(velnor_takion_v7_av_packet_format_header(buf, header - 1, &header, &c.packet),
                  VELNOR_ERR_BUFFER_TOO_SMALL);

        VelnorTakionAVPacket back;
        // With a null key state the 32-bit key position is taken as it stands, so it can be
        // compared directly with the value that was formatted.
        ASSERT_EQ(velnor_takion_v7_av_packet_parse(&back, nullptr, buf, header + 4), VELNOR_ERR_SUCCESS) << c.why;
        EXPECT_EQ(back.is_video, c.packet.is_video);
        EXPECT_EQ(back.has_header_extension, c.packet.has_header_extension);
        EXPECT_EQ(back.packet_index, c.packet.packet_index);
        EXPECT_EQ(back.frame_index, c.packet.frame_index);
        EXPECT_EQ(back.unit_index, c.packet.unit_index);
        EXPECT_EQ(back.units_in_frame_total, c.packet.units_in_frame_total);
        EXPECT_EQ(back.units_in_frame_fec, c.packet.units_in_frame_fec);
        EXPECT_EQ(back.codec, c.packet.codec);
        EXPECT_EQ(back.key_pos, c.packet.key_pos) << c.why;
        EXPECT_EQ(back.header_word_18, c.packet.header_word_18);
        EXPECT_EQ(back.adaptive_stream_index, c.packet.adaptive_stream_index);
        // The packet points into the caller's buffer instead of holding a copy, so the buffer must
        // outlive every use of data.
        EXPECT_EQ(back.data, buf + header);
        EXPECT_EQ(back.data_size, 4u);
    }
}

// One table drives both parsers through their common function type. A row holds the packet bytes
// and the fields that should come out, and the loop adds the checks whose values follow from the
// media kind or are the same in all rows.
TEST(TakionAVPacket, V9AndV12ParseFixtures) {
    struct Case {
        VelnorTakionAVPacketParse parse;
        const char *hex;
        bool video, haptics, ext;
        uint16_t unit, total, fec;
        uint8_t codec;
        uint16_t word18;
        uint8_t adaptive, byte21;
        const char *data;
        const char *why;
    };
    // The video unit word 00e02c02 is 7 << 21 | 11 << 10 | 2, giving unit 7, total 11 + 1 = 12 and
    // fec 2. The audio word 02030102 holds unit 2 in its top byte, total 3 + 1 = 4 in the next,
    // and fec 0x0102 in the lower half. The adaptive index is 0x67 >> 5 = 3. Without an extension
    // byte 21 is also the first payload byte of a video packet, so 55 shows up in both columns.
    const Case cases[] = {
        {velnor_takion_v9_av_packet_parse,
         "02" "0010" "0020" "00e02c02" "06" "deadbeef" "00000100" "1234" "67" "55010203", true, false, false, 7, 12,
         2, 6, 0x1234, 3, 0x55, "55010203", "v9 video: data from 21, adaptive index in bits 7-5"},
        {velnor_takion_v9_av_packet_parse,
         "12" "0010" "0020" "00e02c02" "06" "deadbeef" "00000100" "1234" "67" "55" "0102" "09", true, false, true, 7, 12,
         2, 6, 0x1234, 3, 0x55, "09", "v9 video with extension: data from 24"},
        {velnor_takion_v9_av_packet_parse, "03" "0011" "0022" "02030102" "05" "deadbeef" "00000100" "99" "aabb",
         false, false, false, 2, 4, 0x0102, 5, 0, 0, 0, "aabb", "v9 audio: data from 19, audio unit layout"},
        {velnor_takion_v12_av_packet_parse, "03" "0011" "0022" "02030102" "05" "deadbeef" "00000100" "99" "02aabb",
         false, true, false, 2, 4, 0x0102, 5, 0, 0, 0, "aabb", "v12 sub-type 2: haptics, data after it"},
        {velnor_takion_v12_av_packet_parse, "03" "0011" "0022" "02030102" "05" "deadbeef" "00000100" "99" "01aabb",
         false, false, false, 2, 4, 0x0102, 5, 0, 0, 0, "aabb", "v12 other sub-type: audio, data after it"},
        {velnor_takion_v12_av_packet_parse,
         "13" "0011" "0022" "02030102" "05" "deadbeef" "00000100" "99" "000000" "02aabb", false, true, true, 2, 4,
         0x0102, 5, 0, 0, 0, "aabb", "v12 haptics with extension"},
        {velnor_takion_v12_av_packet_parse,
         "02" "0010" "0020" "00e02c02" "06" "deadbeef" "00000100" "1234" "67" "55010203", true, false, false, 7, 12,
         2, 6, 0x1234, 3, 0x55, "55010203", "v12 video is laid out as v9"},
    };
    for (const Case &c : cases) {
        Bytes buf = hex_bytes(c.hex);
        VelnorKeyState state;
        // Each row gets a fresh key state, so the position committed by one row cannot influence
        // how the next one is extended.
        velnor_key_state_init(&state);
        VelnorTakionAVPacket p;
        ASSERT_EQ(c.parse(&p, &state, buf.data(), buf.size()), VELNOR_ERR_SUCCESS) << c.why;
        EXPECT_EQ(p.is_video, c.video) << c.why;
        EXPECT_EQ(p.is_haptics, c.haptics) << c.why;
        EXPECT_EQ(p.has_header_extension, c.ext) << c.why;
        // The fixtures use 0x10 and 0x20 as packet and frame index for video and 0x11 and 0x22 for
        // audio and haptics, so the table needs no columns for them. A new row has to keep to
        // these values.
        EXPECT_EQ(p.packet_index, c.video ? 0x10 : 0x11) << c.why;
        EXPECT_EQ(p.frame_index, c.video ? 0x20 : 0x22) << c.why;
        EXPECT_EQ(p.unit_index, c.unit) << c.why;
        EXPECT_EQ(p.units_in_frame_total, c.total) << c.why;
        EXPECT_EQ(p.units_in_frame_fec, c.fec) << c.why;
        EXPECT_EQ(p.codec, c.codec) << c.why;
        EXPECT_EQ(p.header_word_18, c.word18) << c.why;
        EXPECT_EQ(p.adaptive_stream_index, c.adaptive) << c.why;
        EXPECT_EQ(p.header_byte_21, c.byte21) << c.why;
        EXPECT_EQ(p.key_pos, 0x100u) << c.why;
        EXPECT_EQ(to_hex(p.data, p.data_size), c.data) << c.why;
        // Parsing with a state has a side effect: success moves the state to this packet's
        // position without a separate commit call.
        EXPECT_EQ(state.prev, 0x100u) << "committed: " << c.why;
    }

    // The 32-bit position is extended by the key state and committed.
    Bytes buf = hex_bytes("03" "0011" "0022" "02030102" "05" "deadbeef" "00000010" "99" "aabb");
    VelnorKeyState state;
    // The state stands 16 below 2^32 and the packet carries 0x10. Reading that as a step of 0x20
    // forward past the wrap is far closer than a jump back of almost 2^32, so the result is 2^32 +
    // 0x10.
    velnor_key_state_commit(&state, 0xfffffff0u);
    VelnorTakionAVPacket p;
    ASSERT_EQ(velnor_takion_v9_av_packet_parse(&p, &state, buf.data(), buf.size()), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(p.key_pos, (1ull << 32) | 0x10);
    EXPECT_EQ(state.prev, (1ull << 32) | 0x10);
}

// Each parser is called one byte below its minimum size and exactly at it, then with first bytes
// that are not media types. The same is done at the end for the control header and the DATA chunk.
TEST(TakionAVPacket, SizeAndTypeBoundaries) {
    struct Case {
        const char *parser;
        VelnorTakionAVPacketParse parse;
        uint8_t byte0;
        size_t min;
        size_t data_at_min;
        const char *why;
    };
    // The v7 parser accepts a bare header, so its minimum leaves no payload. The v9 and v12 audio
    // rows need at least one payload byte, for example 19 + 1 = 20. Video needs 25 bytes with or
    // without the extension, which leaves 25 - 21 = 4 or 25 - 24 = 1 bytes of data.
    const Case cases[] = {
        {"v9", velnor_takion_v9_av_packet_parse, 0x02, 25, 4, "video needs 25 bytes"},
        {"v9", velnor_takion_v9_av_packet_parse, 0x12, 25, 1, "video with extension: 25, data from 24"},
        {"v9", velnor_takion_v9_av_packet_parse, 0x03, 20, 1, "audio needs 20 bytes"},
        {"v9", velnor_takion_v9_av_packet_parse, 0x13, 23, 1, "audio with extension: data from 22, 3 more"},
        {"v12", velnor_takion_v12_av_packet_parse, 0x02, 25, 4, "video needs 25 bytes"},
        {"v12", velnor_takion_v12_av_packet_parse, 0x03, 21, 1, "audio needs the sub-type and one byte"},
        {"v12", velnor_takion_v12_av_packet_parse, 0x13, 24, 1, "audio with extension"},
        {"v7", velnor_takion_v7_av_packet_parse, 0x02, 21, 0, "video header is 21 bytes"},
        {"v7", velnor_takion_v7_av_packet_parse, 0x12, 24, 0, "video header with extension"},
        {"v7", velnor_takion_v7_av_packet_parse, 0x03, 18, 0, "audio header is 18 bytes"},
        {"v7", velnor_takion_v7_av_packet_parse, 0x13, 21, 0, "audio header with extension"},
    };
    for (const Case &c : cases) {
        Bytes buf(c.min, 0);
        buf[0] = c.byte0;
        VelnorKeyState state;
        velnor_key_state_init(&state);
        VelnorTakionAVPacket p;
        // The buffer really holds min bytes and just the stated size is smaller, so the refusal
        // can come from the size check alone.
        EXPECT_EQ(c.parse(&p, &state, buf.data(), c.min - 1), VELNOR_ERR_BUFFER_TOO_SMALL) << c.parser << " " << c.why;
        ASSERT_EQ(c.parse(&p, &state, buf.data(), c.min), VELNOR_ERR_SUCCESS) << c.parser << " " << c.why;
        EXPECT_EQ(p.data_size, c.data_at_min) << c.parser << " " << c.why;
        // Together with the data size this fixes where the payload starts. For v9 audio with
        // extension the end is 23 and the size 1, so data begins at 22.
        EXPECT_EQ(p.data + p.data_size, buf.data() + c.min) << c.parser << " " << c.why;
    }
    const VelnorTakionAVPacketParse parsers[] = {velnor_takion_v7_av_packet_parse, velnor_takion_v9_av_packet_parse,
                                                 velnor_takion_v12_av_packet_parse};
    for (VelnorTakionAVPacketParse parse : parsers) {
        // The low four bits hold the type and must be 2 or 3. 0x10 and 0x15 show that the
        // extension bit does not make another type acceptable. With 64 bytes the buffer is above
        // every minimum, so the type is the sole reason to refuse.
        for (uint8_t byte0 : {0x00, 0x01, 0x04, 0x05, 0x06, 0x0f, 0x10, 0x15}) {
            Bytes buf(64, 0);
            buf[0] = byte0;
            VelnorTakionAVPacket p;
            EXPECT_EQ(parse(&p, nullptr, buf.data(), buf.size()), VELNOR_ERR_INVALID_DATA) << int(byte0);
        }
        VelnorTakionAVPacket p;
        // A null buffer of size 0 is reported as too small, so the size has to be checked before
        // the first byte is read.
        EXPECT_EQ(parse(&p, nullptr, nullptr, 0), VELNOR_ERR_BUFFER_TOO_SMALL);
    }

    // Control header and DATA chunk boundaries.
    Bytes control(26, 0);
    VelnorTakionMessageHeader h;
    EXPECT_EQ(velnor_takion_message_header_parse(control.data(), 16, &h), VELNOR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(velnor_takion_message_header_parse(control.data(), 17, &h), VELNOR_ERR_SUCCESS);
    control[0] = 0x02;
    EXPECT_EQ(velnor_takion_message_header_parse(control.data(), 17, &h), VELNOR_ERR_INVALID_DATA);
    VelnorTakionDataChunk d;
    // Byte 0 is still 0x02 and the chunk length field is 0, and the parse at 26 bytes succeeds all
    // the same. The packet type and chunk header therefore have to be checked through the header
    // parser first.
    EXPECT_EQ(velnor_takion_data_parse(control.data(), 25, &d), VELNOR_ERR_BUFFER_TOO_SMALL);  // payload of 8 bytes
    EXPECT_EQ(velnor_takion_data_parse(control.data(), 26, &d), VELNOR_ERR_SUCCESS);
    EXPECT_EQ(d.data_size, 0u);
}

class TakionMac : public ::testing::Test {
protected:
    // The key buffers are temporaries that are gone once this statement ends, so the init call
    // must not keep pointers to them.
    void SetUp() override {
        ASSERT_EQ(velnor_gkcrypt_init(&g, nullptr, 0, 3, pattern(16, 1).data(), pattern(32, 2).data()),
                  VELNOR_ERR_SUCCESS);
    }
    void TearDown() override { velnor_gkcrypt_fini(&g); }
    // As a member this is built before SetUp runs and destroyed after TearDown, so it spans the
    // whole life of the crypt state.
    GeneratedConstants constants{5};
    VelnorGKCrypt g;
};

// The expected tag comes from the plain GMAC function over a copy zeroed by hand, so the packet
// function is checked for which bytes it blanks and not for the cipher itself.
TEST_F(TakionMac, ZeroesExactlyTheNamedBytes) {
    struct Case {
        uint8_t byte0;
        size_t gmac, key_pos;
        bool key_pos_zeroed;
        const char *why;
    };
    // In each of these layouts the key position follows the GMAC directly, so its offset is the
    // GMAC offset plus 4.
    const Case cases[] = {
        {0x00, 5, 9, true, "control message"},
        {0x02, 10, 14, false, "video: key position stays"},
        {0x13, 10, 14, false, "audio with extension"},
        {0x05, 7, 11, true, "congestion"},
    };
    // This value is unrelated to the bytes in the packet's own key position field. The tags match
    // only if the MAC step uses its argument and does not read the position from the packet.
    const uint64_t key_pos = 0x1234560;
    for (const Case &c : cases) {
        // The first size is the smallest packet that holds a whole key position: 13 for control,
        // 18 for media and 15 for congestion.
        for (size_t size : {c.key_pos + 4, size_t(100), size_t(1400)}) {
            Bytes packet = pattern(size, uint8_t(c.byte0 + size));
            packet[0] = c.byte0;
            // Expected: the tag over a copy with exactly the named fields zeroed.
            Bytes zeroed = packet;
            memset(zeroed.data() + c.gmac, 0, 4);
            if (c.key_pos_zeroed) memset(zeroed.data() + c.key_pos, 0, 4);
            uint8_t want[4];
            ASSERT_EQ(velnor_gkcrypt_gmac(&g, key_pos, zeroed.data(), zeroed.size(), want), VELNOR_ERR_SUCCESS);

            // The MAC step changes the buffer in place, so it gets its own copy and packet stays
            // available for the comparisons.
            Bytes buf = packet;
            uint8_t mac[4], old[4];
            ASSERT_EQ(velnor_takion_packet_mac(&g, buf.data(), buf.size(), key_pos, mac, old), VELNOR_ERR_SUCCESS)
                << c.why;
            EXPECT_EQ(bytes_of4(mac), bytes_of4(want)) << c.why << " size " << size;
            // The old tag is handed back because the field is zeroed by the call. Without it a
            // receiver would have nothing left to compare the computed tag with.
            EXPECT_EQ(bytes_of4(old), Bytes(packet.begin() + c.gmac, packet.begin() + c.gmac + 4)) << c.why;
            // Afterwards: the GMAC field is 0, everything else (the key position included) as before.
            Bytes after = packet;
            memset(after.data() + c.gmac, 0, 4);
            // The computed tag is not written into the packet, so a sender has to store it there
            // itself. For control and congestion this also shows that the key position is put back
            // after being zeroed.
            EXPECT_EQ(buf, after) << c.why << " size " << size;
        }
    }
}

// The limit is the end of the key position, at 13, 18 or 15 bytes, even for media, where that
// field is not zeroed.
TEST_F(TakionMac, RefusesTypesWithoutEntryAndShortBuffers) {
    struct Case {
        uint8_t byte0;
        size_t size;
        VelnorErrorCode expected;
        const char *why;
    };
    const Case cases[] = {
        {0x01, 100, VELNOR_ERR_INVALID_DATA, "feedback history has its own MAC step"},
        {0x06, 100, VELNOR_ERR_INVALID_DATA, "feedback state has its own MAC step"},
        {0x04, 100, VELNOR_ERR_INVALID_DATA, "type 4"},
        {0x07, 100, VELNOR_ERR_INVALID_DATA, "type 7"},
        {0x0f, 100, VELNOR_ERR_INVALID_DATA, "type 15"},
        {0x05, 14, VELNOR_ERR_BUFFER_TOO_SMALL, "congestion shorter than 15 bytes"},
        {0x05, 15, VELNOR_ERR_SUCCESS, "congestion of 15 bytes"},
        {0x00, 12, VELNOR_ERR_BUFFER_TOO_SMALL, "control without a whole key position"},
        {0x00, 13, VELNOR_ERR_SUCCESS, "control up to the key position"},
        {0x02, 17, VELNOR_ERR_BUFFER_TOO_SMALL, "media without a whole key position"},
        {0x02, 18, VELNOR_ERR_SUCCESS, "media up to the key position"},
        {0x00, 0, VELNOR_ERR_BUFFER_TOO_SMALL, "empty buffer"},
    };
    for (const Case &c : cases) {
        // The vector keeps at least one byte so that buf[0] exists in the empty case; the function
        // is still told the size is 0.
        Bytes buf(std::max<size_t>(c.size, 1), 0x5a);
        buf[0] = c.byte0;
        const Bytes before = buf;
        uint8_t mac[4];
        // Passing null for the old tag is allowed when the caller has no use for it.
        EXPECT_EQ(velnor_takion_packet_mac(&g, buf.data(), c.size, 64, mac, nullptr), c.expected) << c.why;
        // Success rows are left out because there the GMAC field changes from 0x5a to zero. A
        // refusal must happen before the first write.
        if (c.expected != VELNOR_ERR_SUCCESS) EXPECT_EQ(buf, before) << "untouched: " << c.why;
    }
}

}  // namespace
