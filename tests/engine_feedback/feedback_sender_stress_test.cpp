// Controller updates from several threads while the sender thread sends and resends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velnor/feedbacksender.h"

// Three threads push 2000 changing controller states each into one sender while its own thread
// calls the two host callbacks. Three rounds repeat this with a new sender, so start and shutdown
// are exercised too. The final check asks just for some traffic; the point is the concurrent
// access.
TEST(FeedbackSenderStress, ConcurrentUpdates) {
    std::atomic<int> sends{0};
    VelnorFeedbackSenderHost host{};
    host.user = &sends;
    host.send_state = [](void *u, uint16_t, const VelnorFeedbackState *) {
        (*static_cast<std::atomic<int> *>(u))++;
        return VELNOR_ERR_SUCCESS;
    };
    host.send_history = [](void *u, uint16_t, size_t, const uint8_t *buf, size_t size) {
        // Read every byte so that a torn packet would show up as a race.
        unsigned sum = 0;
        // The low bit of the sum is added to the counter below, so the compiler cannot drop the
        // reads.
        for (size_t i = 0; i < size; i++) sum += buf[i];
        (*static_cast<std::atomic<int> *>(u)) += int(sum & 1);
        return VELNOR_ERR_SUCCESS;
    };
    for (int round = 0; round < 3; round++) {
        auto *sender = new VelnorFeedbackSender;
        ASSERT_EQ(velnor_feedback_sender_init(sender, &host), VELNOR_ERR_SUCCESS);
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++) {
            threads.emplace_back([sender, t] {
                VelnorControllerState s;
                velnor_controller_state_set_idle(&s);
                for (int i = 0; i < 2000; i++) {
                    s.buttons = uint32_t(1u << ((i + t) % 16));
                    s.left_x = int16_t(i * (t + 1));
                    // Every third step lifts the touch, so history events alternate with stick
                    // changes.
                    s.touches[t % 2].id = int8_t(i % 3 == 0 ? -1 : t);
                    s.touches[t % 2].x = uint16_t(i);
                    velnor_feedback_sender_set_controller_state(sender, &s);
                }
            });
        }
        // The threads hold the raw sender pointer and must be finished before it is finalised and
        // deleted.
        for (auto &th : threads) th.join();
        velnor_feedback_sender_fini(sender);
        delete sender;
    }
    EXPECT_GT(sends.load(), 0);
}
