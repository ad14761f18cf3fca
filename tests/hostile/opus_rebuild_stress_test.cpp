// The Opus sink under ThreadSanitizer: the console's STREAMINFO rebuilds the decoder on the
// session thread while the transport thread decodes audio with it, through the audio
// receiver as in a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../media_receiver/opus_frames.h"
#include "velnor/opusdecoder.h"

namespace {

std::atomic<int> g_frames{0};
void on_frame(int16_t *pcm, size_t samples, void *) {
    volatile int16_t touch = pcm[samples - 1];  // the whole buffer is valid during the call
    (void)touch;
    g_frames++;
}

TEST(OpusRebuildStress, HeadersWhileAudioFlows) {
    VelnorOpusDecoder dec;
    ASSERT_EQ(velnor_opus_decoder_init(&dec, nullptr), VELNOR_ERR_SUCCESS);
    VelnorLog quiet;
    velnor_log_init(&quiet, 0, nullptr, nullptr);
    dec.log = &quiet;
    velnor_opus_decoder_set_cb(&dec, nullptr, on_frame, nullptr);
    VelnorAudioSink sink;
    velnor_opus_decoder_get_sink(&dec, &sink);

    const auto frames = encode_opus_frames(50);
    std::atomic<bool> done{false};
    std::thread transport([&] {
        for (int round = 0; !done.load(); round++) {
            for (const auto &f : frames) {
                auto copy = f;
                sink.frame_cb(copy.data(), copy.size(), sink.user);
            }
            sink.frame_cb(nullptr, 0, sink.user);  // a lost frame, concealed
        }
    });
    // STREAMINFO again and again, with sizes that change the buffer under the decoder.
    const VelnorAudioHeader headers[] = {{2, 16, 48000, 480, 1}, {2, 16, 48000, 960, 1}, {1, 16, 48000, 240, 1}};
    for (int i = 0; i < 300; i++) {
        VelnorAudioHeader h = headers[i % 3];
        sink.header_cb(&h, sink.user);
    }
    done = true;
    transport.join();
    velnor_opus_decoder_fini(&dec);
    EXPECT_GT(g_frames.load(), 0);
}

}  // namespace
