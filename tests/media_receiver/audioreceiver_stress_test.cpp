// STREAMINFO from the session thread while the receive thread delivers audio packets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velnor/audioreceiver.h"

namespace {
// Atomic, so that sink callbacks on either thread can count without a lock.
std::atomic<int> g_frames{0}, g_headers{0};
void on_header(VelnorAudioHeader *, void *) { g_headers++; }
void on_frame(uint8_t *, size_t, void *) { g_frames++; }
}  // namespace

TEST(AudioReceiverStress, StreamInfoRacesPackets) {
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorAudioSink sink{nullptr, on_header, on_frame};
    VelnorPacketStats stats;
    velnor_packet_stats_init(&stats);
    VelnorAudioReceiverHost host{&log, &sink, nullptr};
    VelnorAudioReceiver rx;
    ASSERT_EQ(velnor_audio_receiver_init(&rx, &host, &stats), VELNOR_ERR_SUCCESS);
    std::atomic<bool> done{false};
    std::thread session([&] {
        VelnorAudioHeader h{2, 16, 48000, 480, 1};
        while (!done.load()) {
            velnor_audio_receiver_stream_info(&rx, &h);
            std::this_thread::yield();
        }
    });
    std::vector<uint8_t> data(3 * 20, 0x11);
    for (int round = 0; round < 20000; round++) {
        const uint16_t f = uint16_t(round);
        // The word is 0x1421: one new frame, two copies, 20 bytes each. A packet thus carries the
        // three frames start-up waits for, and playback can resume soon after a reset.
        const VelnorAudioUnits u{f, VELNOR_AUDIO_CODEC_OPUS, false, 3, uint16_t(20 << 8 | 2 << 4 | 1), data.data(),
                                 data.size()};
        velnor_audio_receiver_units(&rx, &u);
    }
    // Set before the join, because the session loop ends only on this flag; the receiver is torn
    // down after the join, when the session thread no longer uses it.
    done = true;
    session.join();
    velnor_audio_receiver_fini(&rx);
    velnor_packet_stats_fini(&stats);
    EXPECT_GT(g_frames.load(), 0);
    EXPECT_GT(g_headers.load(), 0);
}
