// The resend buffer under ThreadSanitizer: senders push control messages while a receiver
// acknowledges them and the resend thread walks, resends and gives up packets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "remote_support.h"
#include "session_harness.h"
#include "velnor/rudp.h"

namespace {

TEST(RudpStress, SendersAcknowledgerAndResendThread) {
    kxtest::LogCapture logs(VELNOR_LOG_ERROR);
    kxtest::UdpPair pair(kxtest::process_loopback());
    int fd = pair.client;
    VelnorRudp *rudp = velnor_rudp_init(&fd, logs.log());
    ASSERT_NE(rudp, nullptr);
    pair.client = -1;

    std::atomic<bool> done{false};
    std::thread acker([&] {
        // Acknowledges what arrives, now and then late, so that resends and overflows happen.
        int n = 0;
        while (!done.load()) {
            const auto got = pair.recv_peer(20);
            if (got.size() >= 10 && (++n % 3) != 0) velnor_rudp_ack_packet(rudp, uint16_t((got[8] << 8 | got[9]) + 1));
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> sent{0}, overflow{0};
    for (int t = 0; t < 3; t++) {
        senders.emplace_back([&] {
            const uint8_t data[4] = {1, 2, 3, 4};
            for (int i = 0; i < 150; i++) {
                const VelnorErrorCode err = velnor_rudp_send_ctrl_message(rudp, data, sizeof(data));
                if (err == VELNOR_ERR_SUCCESS) sent++;
                if (err == VELNOR_ERR_OVERFLOW) overflow++;
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    for (auto &s : senders) s.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a few resend rounds
    done = true;
    acker.join();
    EXPECT_GT(sent.load(), 0);
    EXPECT_LE(rudp->send_buffer.packets_count, VELNOR_RUDP_SEND_BUFFER_SLOTS);
    velnor_rudp_fini(rudp);
}

}  // namespace
