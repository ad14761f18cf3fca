// STREAMINFO on another thread while the receive thread feeds units: the profiles must be
// seen whole or not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <jerasure/galois.h>

#include "bitstream_fixtures.h"
#include "fec_frame.h"
#include "velnor/videoreceiver.h"

namespace {
std::atomic<int> g_headers{0};
std::atomic<int> g_frames{0};

bool on_video(uint8_t *buf, size_t size, int32_t, bool, void *) {
    (size > 8 && buf[4] == 0x40 ? g_headers : g_frames)++;
    return true;
}
}  // namespace

TEST(VideoReceiverStress, StreamInfoRacesTheReceiveThread) {
    galois_init_default_field(8);
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    for (int round = 0; round < 20; round++) {
        VelnorVideoReceiverHost host{};
        host.log = &log;
        host.codec = VELNOR_CODEC_HEVC;
        host.video_cb = on_video;
        VelnorVideoReceiver rx;
        ASSERT_EQ(velnor_video_receiver_init(&rx, &host, nullptr), VELNOR_ERR_SUCCESS);
        const auto header = concat({h265_vps_nal(), annexb_nal(h265_header(33), h265_sps_rbsp({}))});
        std::thread streaminfo([&] {
            VelnorVideoProfile p[2];
            for (auto &profile : p) {
                auto *buf = static_cast<uint8_t *>(calloc(header.size() + 64, 1));
                memcpy(buf, header.data(), header.size());
                profile = {1280, 720, header.size(), buf};
            }
            std::this_thread::yield();
            velnor_video_receiver_stream_info(&rx, p, 2);
        });
        H265SliceSpec idr;
        idr.nal_type = 20;
        idr.slice_type = 2;
        const FecFrame f = packetize_frame(annexb_nal(h265_header(20), h265_slice_rbsp(idr)), 16, 1);
        auto feed = [&](uint16_t first, uint16_t end) {
            for (uint16_t frame = first; frame < end; frame++) {
                for (unsigned i = 0; i < f.units.size(); i++) {
                    const VelnorFrameUnit u = f.unit(i);
                    velnor_video_receiver_unit(&rx, frame, uint8_t(frame % 2), &u);
                }
            }
        };
        feed(1, 200);
        streaminfo.join();
        // A loaded machine may start the other thread only after all of that: a few frames
        // after it are delivered in any case.
        feed(200, 205);
        velnor_video_receiver_fini(&rx);
    }
    EXPECT_GT(g_frames.load(), 0);
    EXPECT_GT(g_headers.load(), 0);
}
