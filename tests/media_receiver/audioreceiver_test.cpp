// The audio receiver with a recording sink, and with the Opus sink on real libopus frames.
#include <gtest/gtest.h>

#include <map>

#include "log_capture.h"
#include "opus_frames.h"
#include "velnor/audioreceiver.h"
#include "velnor/opusdecoder.h"

namespace {

// Lies outside the 0 to 65535 that two bytes can form, so a concealment is never mistaken for a
// frame index.
constexpr int kConceal = -1;

// Sink callbacks that write down what the receiver hands out. The sink's user pointer selects the
// recorder, so audio and haptics keep separate logs.
struct Recorder {
    std::vector<int> frames;  // frame index of each delivery, kConceal for a concealment
    std::vector<VelnorAudioHeader> headers;
    static void header(VelnorAudioHeader *h, void *user) { static_cast<Recorder *>(user)->headers.push_back(*h); }
    static void frame(uint8_t *buf, size_t size, void *user) {
        auto *r = static_cast<Recorder *>(user);
        // An empty buffer counts as a concealment and its bytes are not read. Otherwise the first
        // two bytes are the big-endian index, 0x13 0x8B giving 5003, so test units need at least
        // two bytes.
        r->frames.push_back(size == 0 ? kConceal : (buf[0] << 8 | buf[1]));
    }
};

// One packet: new frames f .. f+n-1, then copies of the r frames before f.
struct Packet {
    uint16_t frame;
    unsigned n = 1;
    unsigned red = 0;
    bool haptics = false;
};

// Gives each test a fresh receiver with statistics and both sinks attached; send() feeds it and
// the recorders show what came out.
class AudioReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio_sink_ = {&audio_, Recorder::header, Recorder::frame};
        haptics_sink_ = {&haptics_, Recorder::header, Recorder::frame};
        velnor_packet_stats_init(&stats_);
        VelnorAudioReceiverHost host{&cap_.log, &audio_sink_, &haptics_sink_};
        ASSERT_EQ(velnor_audio_receiver_init(&rx_, &host, &stats_), VELNOR_ERR_SUCCESS);
    }
    void TearDown() override {
        // The receiver was handed a pointer to the statistics, so it ends before they do.
        velnor_audio_receiver_fini(&rx_);
        velnor_packet_stats_fini(&stats_);
    }

    // Units carry their own frame index in the first two bytes.
    void send(const Packet &p, size_t unit_size = 20) {
        std::vector<uint8_t> data;
        for (unsigned i = 0; i < p.n + p.red; i++) {
            // New frames count up from the packet's frame, then the copies follow from the oldest:
            // frame 5 with two copies gives 5, 3, 4. The cast wraps modulo 65536, so frame 1 with
            // two copies gives 1, 65535, 0.
            const uint16_t g = i < p.n ? uint16_t(p.frame + i) : uint16_t(p.frame + (i - p.n) - p.red);
            std::vector<uint8_t> unit(unit_size, 0x5A);
            unit[0] = uint8_t(g >> 8);
            unit[1] = uint8_t(g);
            data.insert(data.end(), unit.begin(), unit.end());
        }
        // The word packs size, copies and new frames: 20 bytes, two copies and one new frame make
        // 0x1421. Copies and new frames have four bits each, so more than 15 of either would spill
        // into the next field, and the size must stay within 255.
        const VelnorAudioUnits u{p.frame, VELNOR_AUDIO_CODEC_OPUS, p.haptics, uint16_t(p.n + p.red),
                                 uint16_t(unit_size << 8 | p.red << 4 | p.n), data.data(), data.size()};
        velnor_audio_receiver_units(&rx_, &u);
    }

    LogCapture cap_;
    Recorder audio_, haptics_;
    VelnorAudioSink audio_sink_, haptics_sink_;
    VelnorPacketStats stats_;
    VelnorAudioReceiver rx_;
};

// The rows share the fixture's receiver, which is reset before each, so no row depends on frames
// buffered by the one before.
TEST_F(AudioReceiverTest, JitterBufferTable) {
    struct Case {
        const char *why;
        std::vector<Packet> packets;
        std::vector<int> played;
    };
    std::vector<Packet> full;
    for (uint16_t f : {20, 21, 22, 23, 24, 25, 26, 27}) full.push_back({f});
    // {5, 1, 2} is frame 5 with copies of 3 and 4, so the loss of packet 4 goes unheard. In {1},
    // {3}, {3}, {4} the second 3 does not count towards the three frames of start-up; 4 completes
    // them, and the missing 2 is concealed. The jump from 3 to 5003 leaves 4999 frames missing but
    // yields eight concealments.
    const std::vector<Case> cases = {
        {"nothing plays before three frames, then 1, 2, 3 in order", {{1}, {2}}, {}},
        {"start-up at the third frame", {{1}, {2}, {3}}, {1, 2, 3}},
        {"start from the oldest of three out of order", {{3}, {1}, {2}, {4}}, {1, 2, 3, 4}},
        {"a lost packet is filled from the next one's copies", {{1}, {2}, {3}, {5, 1, 2}, {6, 1, 2}},
         {1, 2, 3, 4, 5, 6}},
        {"w = 0x5021: frames f, f-2, f-1", {{10, 1, 2}, {11}, {12}}, {8, 9, 10, 11, 12}},
        {"start-up skips copies before frame 1", {{1, 1, 2}, {2, 1, 2}, {3, 1, 2}}, {1, 2, 3}},
        {"frame 5 never arrives: concealed, then 6, 7, 8", {{2}, {3}, {4}, {6}, {7}, {8}},
         {2, 3, 4, kConceal, 6, 7, 8}},
        {"a late frame is dropped", {{1}, {2}, {3}, {4}, {2}, {5}}, {1, 2, 3, 4, 5}},
        {"a duplicate of a buffered frame is dropped", {{1}, {3}, {3}, {4}}, {1, kConceal, 3, 4}},
        {"a forward jump of thousands conceals only a few frames", {{1}, {2}, {3}, {5003}, {5004}, {5005}},
         {1, 2, 3, kConceal, kConceal, kConceal, kConceal, kConceal, kConceal, kConceal, kConceal, 5003, 5004, 5005}},
        {"across the 16-bit wrap", {{65534}, {65535}, {0}, {1}}, {65534, 65535, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        VelnorAudioHeader h{2, 16, 48000, 480, 1};
        velnor_audio_receiver_stream_info(&rx_, &h);  // resets the receiver
        // The receiver's reset does not touch the recorder, which still holds the previous row's
        // deliveries.
        audio_.frames.clear();
        for (const Packet &p : c.packets) send(p);
        EXPECT_EQ(audio_.frames, c.played);
    }
}

TEST_F(AudioReceiverTest, EightSlotsFullDropANewerFrame) {
    // A full buffer cannot be reached through packets alone (it drains as it fills), so the
    // slots are set up directly: frames 200..207 wait behind a missing 190.
    velnor_mutex_lock(&rx_.mutex);
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS; i++) {
        rx_.slots[i].used = true;
        rx_.slots[i].frame_index = uint16_t(200 + i);
        rx_.slots[i].buf_size = 20;
        // The recorder takes the index from the bytes, not from frame_index, so both are filled
        // in; 200 to 207 fit in the low byte.
        rx_.slots[i].buf[0] = 0;
        rx_.slots[i].buf[1] = uint8_t(200 + i);
    }
    // The count is a field of its own beside the used flags, so a setup by hand has to bring both
    // into agreement.
    rx_.slots_count = VELNOR_AUDIO_SLOTS;
    rx_.playback_started = true;
    rx_.frame_index_next = 190;
    rx_.frame_index_next_valid = true;
    // The finders return slot positions, not frame indices: 200 lies in slot 0 and 207 in slot 7.
    EXPECT_EQ(velnor_audio_receiver_find_oldest_audio_slot(&rx_), 0);
    EXPECT_EQ(velnor_audio_receiver_find_newest_audio_slot(&rx_), 7);
    velnor_mutex_unlock(&rx_.mutex);

    send({210});  // newer than the newest buffered: dropped, and a dropped unit drains nothing
    EXPECT_TRUE(audio_.frames.empty());
    EXPECT_EQ(rx_.slots_count, VELNOR_AUDIO_SLOTS);
    // The count alone would not show 210 taking the place of another frame, so the slots are
    // searched too.
    for (const VelnorAudioSlot &slot : rx_.slots) EXPECT_NE(slot.frame_index, 210);
}

TEST_F(AudioReceiverTest, EvictionKeepsTheOlderFrame) {
    velnor_mutex_lock(&rx_.mutex);
    for (size_t i = 0; i < VELNOR_AUDIO_SLOTS; i++) {
        rx_.slots[i].used = true;
        rx_.slots[i].frame_index = uint16_t(201 + i);
        rx_.slots[i].buf_size = 20;
        rx_.slots[i].buf[0] = 0;
        rx_.slots[i].buf[1] = uint8_t(201 + i);
    }
    rx_.slots_count = VELNOR_AUDIO_SLOTS;
    rx_.playback_started = true;
    rx_.frame_index_next = 200;  // 200 is due and missing, 201.. buffered: all would play at once
    rx_.frame_index_next_valid = true;
    velnor_mutex_unlock(&rx_.mutex);
    send({200});  // older than the newest: 208 is evicted, 200 stored, 200..207 play
    // 208 is absent because it gave its slot to 200. The eight frames left are consecutive, so no
    // concealment appears among them.
    EXPECT_EQ(audio_.frames, (std::vector<int>{200, 201, 202, 203, 204, 205, 206, 207}));
}

TEST_F(AudioReceiverTest, HapticsPassOnlyNewerFramesAndLeaveStatisticsAlone) {
    // This receiver is given no statistics, so init and the packet path have to work with a null
    // pointer there.
    VelnorAudioReceiver hx;
    VelnorAudioReceiverHost host{&cap_.log, &audio_sink_, &haptics_sink_};
    ASSERT_EQ(velnor_audio_receiver_init(&hx, &host, nullptr), VELNOR_ERR_SUCCESS);
    // The units arrive as 1, then 3, 1, 2, then 2, then 4, 3. The repeats must vanish, and 2 must
    // come out ahead of 3 although its bytes lie behind.
    for (const Packet &p : std::vector<Packet>{{1, 1, 0, true}, {3, 1, 2, true}, {2, 1, 0, true}, {4, 1, 1, true}}) {
        std::vector<uint8_t> data;
        for (unsigned i = 0; i < p.n + p.red; i++) {
            const uint16_t g = i < p.n ? uint16_t(p.frame + i) : uint16_t(p.frame + (i - p.n) - p.red);
            data.insert(data.end(), {uint8_t(g >> 8), uint8_t(g), 0, 0});
        }
        const VelnorAudioUnits u{p.frame, VELNOR_AUDIO_CODEC_OPUS, true, uint16_t(p.n + p.red),
                                 uint16_t(4 << 8 | p.red << 4 | p.n), data.data(), data.size()};
        velnor_audio_receiver_units(&hx, &u);
    }
    // 1; then packet 3's copy of 2 (its copy of 1 is old) and 3; then 2 is old; 4.
    EXPECT_EQ(haptics_.frames, (std::vector<int>{1, 2, 3, 4}));
    // Both sinks are attached, so a unit sent to the wrong one in spite of its haptics flag would
    // show up here.
    EXPECT_TRUE(audio_.frames.empty());
    uint64_t received, lost;
    velnor_packet_stats_get(&stats_, false, &received, &lost);
    EXPECT_EQ(received, 0u);
    velnor_audio_receiver_fini(&hx);
}

// Frames 1 to 10 without 4 and 7: eight packets arrive, and the two gaps in the index count as
// lost.
TEST_F(AudioReceiverTest, AudioPacketsFeedTheStatistics) {
    for (uint16_t f = 1; f <= 10; f++)
        if (f != 4 && f != 7) send({f});
    uint64_t received, lost;
    velnor_packet_stats_get(&stats_, false, &received, &lost);
    EXPECT_EQ(received, 8u);
    EXPECT_EQ(lost, 2u);
}

// Enters through the packet record instead of the units struct; the word must be unpacked in the
// same way on both paths.
TEST_F(AudioReceiverTest, PacketRecordsCarryTheUnitWordInTheirFecField) {
    // w = 0x1421 (n = 1, r = 2, s = 20) in units_in_frame_fec: frames f, f - 2, f - 1.
    for (uint16_t f : {10, 11, 12}) {
        std::vector<uint8_t> data;
        for (int g : {int(f), f - 2, f - 1}) {
            std::vector<uint8_t> unit(20, 0);
            unit[0] = uint8_t(g >> 8);
            unit[1] = uint8_t(g);
            data.insert(data.end(), unit.begin(), unit.end());
        }
        // The braces zero the fields not set below, so the receiver reads no indeterminate values.
        VelnorTakionAVPacket p{};
        p.frame_index = f;
        p.codec = VELNOR_AUDIO_CODEC_OPUS;
        p.units_in_frame_total = 3;
        p.units_in_frame_fec = 0x1421;
        p.data = data.data();
        p.data_size = data.size();
        velnor_audio_receiver_av_packet(&rx_, &p);
    }
    // Packet 10 brings 8, 9 and 10, so playback starts at 8. The copies in packets 11 and 12
    // repeat frames already received and are dropped.
    EXPECT_EQ(audio_.frames, (std::vector<int>{8, 9, 10, 11, 12}));
}

TEST_F(AudioReceiverTest, BadPacketsAreDroppedWithAnError) {
    struct Case {
        const char *why;
        uint8_t codec;
        uint16_t total, word;
        size_t size;
        const char *error;
    };
    // In 0x5021 the size is 0x50 = 80, and 1 + 2 units make 240 bytes, 0xf0, against 239, 0xef.
    // The empty packet breaks the size rule as well, 0 against 20, but has to be reported as
    // empty.
    const std::vector<Case> cases = {
        {"not Opus", 4, 1, 0x1401, 20, "Received Audio Packet with unknown Codec"},
        {"empty", 5, 1, 0x1401, 0, "Audio AV Packet is empty"},
        {"unit count mismatch", 5, 2, 0x1401, 20, "Source Units + FEC Units != Total Units in Audio AV Packet"},
        {"w = 0x5021 with 239 bytes", 5, 3, 0x5021, 239, "Audio AV Packet size mismatch 0xef vs 0xf0"},
    };
    std::vector<uint8_t> data(300, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A message left over from an earlier row could satisfy the check below.
        cap_.clear();
        const VelnorAudioUnits u{5, c.codec, false, c.total, c.word, data.data(), c.size};
        velnor_audio_receiver_units(&rx_, &u);
        EXPECT_TRUE(cap_.has(c.error, VELNOR_LOG_ERROR));
    }
    uint64_t received, lost;
    velnor_packet_stats_get(&stats_, false, &received, &lost);
    EXPECT_EQ(received, 0u);
}

TEST_F(AudioReceiverTest, StreamInfoLogsResetsAndConfiguresTheSink) {
    // Two frames wait unplayed when the stream info arrives. Had they survived it, 3 and 4 would
    // make four buffered frames and start playback, which the last check rules out.
    send({1});
    send({2});
    VelnorAudioHeader h{2, 16, 48000, 480, 1};
    velnor_audio_receiver_stream_info(&rx_, &h);
    EXPECT_TRUE(cap_.has("Audio Header:", VELNOR_LOG_INFO));
    EXPECT_TRUE(cap_.has("  rate = 48000", VELNOR_LOG_INFO));
    EXPECT_TRUE(cap_.has("  frame size = 480", VELNOR_LOG_INFO));
    ASSERT_EQ(audio_.headers.size(), 1u);
    EXPECT_EQ(audio_.headers[0].channels, 2);
    EXPECT_EQ(rx_.slots_count, 0u);
    send({3});
    send({4});
    EXPECT_TRUE(audio_.frames.empty());  // start-up again: 2 frames are not enough
}

// --- with the Opus sink and real frames ---

struct Pcm {
    // Samples per channel, one entry for each PCM callback; a concealed frame adds an entry just
    // as a decoded one does.
    std::vector<size_t> frames;
    std::pair<uint32_t, uint32_t> settings{0, 0};
};

// Runs the whole path: encoded frames go through the receiver into the Opus sink, and the
// decoder's callbacks report settings and PCM.
TEST(AudioReceiverOpus, RealFramesDecodeConcealAndRecover) {
    LogCapture cap;
    VelnorOpusDecoder dec;
    velnor_opus_decoder_init(&dec, &cap.log);
    Pcm pcm;
    // The callbacks have to be in place before the stream info, which makes the decoder report its
    // channels and rate.
    velnor_opus_decoder_set_cb(
        &dec, [](uint32_t c, uint32_t r, void *u) { static_cast<Pcm *>(u)->settings = {c, r}; },
        [](int16_t *, size_t n, void *u) { static_cast<Pcm *>(u)->frames.push_back(n); }, &pcm);
    VelnorAudioSink sink;
    velnor_opus_decoder_get_sink(&dec, &sink);
    VelnorAudioReceiverHost host{&cap.log, &sink, nullptr};
    VelnorAudioReceiver rx;
    ASSERT_EQ(velnor_audio_receiver_init(&rx, &host, nullptr), VELNOR_ERR_SUCCESS);
    VelnorAudioHeader h{2, 16, 48000, 480, 1};
    velnor_audio_receiver_stream_info(&rx, &h);
    EXPECT_EQ(pcm.settings, std::make_pair(2u, 48000u));

    // Constant-bitrate frames all of one size, one new frame and one copy per packet.
    int err;
    OpusEncoder *enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    // 480 samples at 48 kHz last 10 ms, so 64000 bit/s comes to 80 bytes a frame, well within the
    // eight bits the word has for the size.
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
    // The word has one size for all units of a packet, so a frame and its copy must be equally
    // long; variable bitrate would break that.
    opus_encoder_ctl(enc, OPUS_SET_VBR(0));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> tone(960);
    for (int f = 0; f < 12; f++) {
        // Both channels get the same sample. As i restarts at 0, each frame encodes the same 480
        // inputs.
        for (int i = 0; i < 480; i++) tone[size_t(2 * i)] = tone[size_t(2 * i + 1)] = int16_t(6000 * std::sin(i * 0.06));
        uint8_t out[400];
        const int n = opus_encode(enc, tone.data(), 480, out, sizeof(out));
        ASSERT_GT(n, 0);
        frames.emplace_back(out, out + n);
    }
    opus_encoder_destroy(enc);
    const size_t s = frames[0].size();
    for (auto &f : frames) ASSERT_EQ(f.size(), s) << "constant bitrate frames";

    // Frame index i + 1 holds frames[i]. Packet 6 is lost (its frame comes as a copy in 7);
    // frames 9 and 10 are lost outright (their packets and the copies).
    for (uint16_t f = 1; f <= 12; f++) {
        // 11 has to be skipped too: its packet would carry 10 as a copy, and 10 would no longer be
        // lost. 11 itself returns as the copy in 12.
        if (f == 6 || f == 9 || f == 10 || f == 11) continue;
        std::vector<uint8_t> data = frames[f - 1];
        // Packet 1 has no frame before it, so copy is 0 and the new frame goes out alone.
        const uint16_t copy = f >= 2 ? uint16_t(f - 1) : 0;
        unsigned red = 0;
        if (copy >= 1) {
            data.insert(data.end(), frames[copy - 1].begin(), frames[copy - 1].end());
            red = 1;
        }
        // With 80-byte frames and one copy the word is 0x5011 and the data 160 bytes, new frame
        // first.
        const VelnorAudioUnits u{f, VELNOR_AUDIO_CODEC_OPUS, false, uint16_t(1 + red),
                                 uint16_t(s << 8 | red << 4 | 1), data.data(), data.size()};
        velnor_audio_receiver_units(&rx, &u);
    }
    // 1..8 decoded (6 from its copy), 9 and 10 concealed, 11 from the copy in 12, then 12.
    EXPECT_EQ(pcm.frames.size(), 12u);
    // Concealed frames are full length as well, so the output keeps its time: 12 times 10 ms, with
    // no hole at 9 and 10.
    for (size_t n : pcm.frames) EXPECT_EQ(n, 480u);
    EXPECT_FALSE(cap.has("Decoding audio frame with opus failed"));
    // The receiver delivers into the decoder's sink, so it ends first.
    velnor_audio_receiver_fini(&rx);
    velnor_opus_decoder_fini(&dec);
}

}  // namespace
