// The receive thread pushes while the congestion thread reads and resets: no count is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velnor/packetstats.h"

TEST(PacketStatsStress, ConcurrentPushAndReset) {
    VelnorPacketStats stats;
    ASSERT_EQ(velnor_packet_stats_init(&stats), VELNOR_ERR_SUCCESS);
    constexpr int kRounds = 20000;
    std::atomic<bool> done{false};
    uint64_t received_total = 0, lost_total = 0;
    std::thread reader([&] {
        while (!done.load()) {
            uint64_t r, l;
            velnor_packet_stats_get(&stats, true, &r, &l);
            received_total += r;
            lost_total += l;
        }
    });
    for (int i = 1; i <= kRounds; i++) {
        velnor_packet_stats_push_generation(&stats, 3, 1);
        velnor_packet_stats_push_seq(&stats, uint16_t(i));
    }
    done = true;
    reader.join();
    uint64_t r, l;
    velnor_packet_stats_get(&stats, true, &r, &l);
    received_total += r;
    lost_total += l;
    EXPECT_EQ(received_total, uint64_t(kRounds) * 4);
    EXPECT_EQ(lost_total, uint64_t(kRounds));  // every audio number arrived: only the unit losses
    velnor_packet_stats_fini(&stats);
}
