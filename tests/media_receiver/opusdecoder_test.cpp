// The audio header's byte layout and the Opus sink with real libopus frames.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "opus_frames.h"
#include "velnor/audio.h"
#include "velnor/opusdecoder.h"

namespace {

// Pins the 14-byte audio header's layout, then drives the Opus decoder through its sink. The
// fixture joins a log capture, the decoder and a record filled by the two callbacks. A header
// comes first, since it creates the decoder and reports the settings; frames after it come back as
// PCM. Refused headers must leave no decoder behind.
TEST(AudioHeader, MicrophoneHeaderBytes) {
    // set(16, 1, 48000, 480) then save: 1 channel of 16 bits on the wire, bits first.
    VelnorAudioHeader h;
    velnor_audio_header_set(&h, 16, 1, 48000, 480);
    EXPECT_EQ(h.unknown, 1u);
    uint8_t bytes[VELNOR_AUDIO_HEADER_SIZE];
    velnor_audio_header_save(&h, bytes);
    // Multi-byte fields are big-endian: 0xBB80 is 48000 and 0x01E0 is 480, each in four bytes.
    const uint8_t expected[] = {0x01, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 14), std::vector<uint8_t>(expected, expected + 14));
}

TEST(AudioHeader, LoadReadsChannelsFirst) {
    // The last four bytes all differ, so a wrong byte order in that field would show.
    const uint8_t wire[] = {0x02, 0x10, 0x00, 0x00, 0xBB, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x12, 0x34, 0x56, 0x78};
    VelnorAudioHeader h;
    velnor_audio_header_load(&h, wire);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.rate, 48000u);
    EXPECT_EQ(h.frame_size, 480u);
    EXPECT_EQ(h.unknown, 0x12345678u);
    // Saving swaps the first two bytes back: load and save are not inverses.
    uint8_t out[14];
    velnor_audio_header_save(&h, out);
    EXPECT_EQ(out[0], 0x10);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(std::vector<uint8_t>(out + 2, out + 14), std::vector<uint8_t>(wire + 2, wire + 14));
}

struct SinkRecord {
    std::vector<std::pair<uint32_t, uint32_t>> settings;
    std::vector<size_t> frames;  // samples per channel of each frame
    std::vector<int16_t> last;
};

void on_settings(uint32_t channels, uint32_t rate, void *user) {
    static_cast<SinkRecord *>(user)->settings.push_back({channels, rate});
}
// The sample count is per channel, so a stereo frame of 480 holds 960 values. The copy takes two
// values per sample and therefore relies on stereo output.
void on_frame(int16_t *pcm, size_t samples, void *user) {
    auto *r = static_cast<SinkRecord *>(user);
    r->frames.push_back(samples);
    r->last.assign(pcm, pcm + samples * 2);
}

class OpusDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        velnor_opus_decoder_init(&dec_, &cap_.log);
        velnor_opus_decoder_set_cb(&dec_, on_settings, on_frame, &rec_);
        velnor_opus_decoder_get_sink(&dec_, &sink_);
    }
    void TearDown() override { velnor_opus_decoder_fini(&dec_); }
    LogCapture cap_;
    VelnorOpusDecoder dec_;
    VelnorAudioSink sink_;
    SinkRecord rec_;
};

TEST_F(OpusDecoderTest, DecodesAndConcealsRealFrames) {
    VelnorAudioHeader h{2, 16, 48000, 480, 1};
    sink_.header_cb(&h, sink_.user);
    // The size is in bytes: 480 samples x 2 channels x 2 bytes.
    EXPECT_EQ(dec_.pcm_buf_size, 1920u);
    ASSERT_EQ(rec_.settings.size(), 1u);
    EXPECT_EQ(rec_.settings[0], std::make_pair(2u, 48000u));
    EXPECT_TRUE(cap_.has("VelnorOpusDecoder initialized", VELNOR_LOG_INFO));

    auto frames = encode_opus_frames(5);
    for (auto &f : frames) sink_.frame_cb(f.data(), f.size(), sink_.user);
    ASSERT_EQ(rec_.frames.size(), 5u);
    for (size_t n : rec_.frames) EXPECT_EQ(n, 480u);
    // The tone is encoded with amplitude 8000 and Opus is lossy, so the check asks for a quarter
    // of that instead of exact samples.
    int peak = 0;
    for (int16_t s : rec_.last) peak = std::max(peak, std::abs(int(s)));
    EXPECT_GT(peak, 2000);  // the tone came through

    sink_.frame_cb(nullptr, 0, sink_.user);  // a lost frame is concealed
    EXPECT_EQ(rec_.frames.size(), 6u);
    EXPECT_EQ(rec_.frames.back(), 480u);
}

TEST_F(OpusDecoderTest, RefusesHeadersAndFramesItCannotDecode) {
    struct Case {
        const char *why;
        VelnorAudioHeader header;
        const char *error;
    };
    // The first two headers are turned down before libopus is asked: 120 ms at 48000 Hz is 5760
    // samples, far below 1 << 30. The third passes that check and fails when the decoder is
    // created, hence the different message.
    const std::vector<Case> cases = {
        {"frame size beyond 120 ms", {2, 16, 48000, 1u << 30, 1}, "VelnorOpusDecoder refuses audio header"},
        {"nine channels", {9, 16, 48000, 480, 1}, "VelnorOpusDecoder refuses audio header"},
        {"rate libopus does not take", {2, 16, 44100, 480, 1}, "VelnorOpusDecoder failed to initialize opus decoder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Without this, a line logged by an earlier case could satisfy the checks of the next one.
        cap_.clear();
        VelnorAudioHeader h = c.header;
        sink_.header_cb(&h, sink_.user);
        EXPECT_TRUE(cap_.has(c.error, VELNOR_LOG_ERROR));
        EXPECT_EQ(dec_.opus_decoder, nullptr);
        uint8_t junk[3] = {1, 2, 3};
        sink_.frame_cb(junk, 3, sink_.user);
        EXPECT_TRUE(cap_.has("Received audio frame, but opus decoder is not initialized", VELNOR_LOG_ERROR));
    }
    // Has to run before the valid header below, which does report settings.
    EXPECT_TRUE(rec_.settings.empty());

    VelnorAudioHeader ok{1, 16, 48000, 960, 1};
    sink_.header_cb(&ok, sink_.user);
    // Mono this time: 960 samples x 1 channel x 2 bytes.
    EXPECT_EQ(dec_.pcm_buf_size, 960u * 2);
    cap_.clear();
    uint8_t bad[2] = {0xff, 0xff};  // a code-3 packet with an impossible frame count
    sink_.frame_cb(bad, 2, sink_.user);
    EXPECT_TRUE(cap_.has("Decoding audio frame with opus failed", VELNOR_LOG_ERROR));
}

}  // namespace
