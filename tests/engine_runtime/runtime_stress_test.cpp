// Many threads waiting on conditions and stop pipes while others signal and cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velnor/stoppipe.h"
#include "velnor/thread.h"

// Both primitives must cope with a wake-up that comes before the wait. The main thread does not
// check that the workers are waiting, so a late one must still find the condition set or the pipe
// stopped.
TEST(RuntimeStress, BoolPredCondAndStopPipes) {
    for (int round = 0; round < 50; round++) {
        VelnorBoolPredCond cond;
        ASSERT_EQ(velnor_bool_pred_cond_init(&cond), VELNOR_ERR_SUCCESS);
        VelnorStopPipe pipe;
        ASSERT_EQ(velnor_stop_pipe_init(&pipe), VELNOR_ERR_SUCCESS);
        std::atomic<int> woke{0}, canceled{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++) {
            threads.emplace_back([&] {
                velnor_bool_pred_cond_lock(&cond);
                // The 10-second limit turns a lost wake-up into a failed count instead of a hung
                // test.
                if (velnor_bool_pred_cond_timedwait(&cond, 10000) == VELNOR_ERR_SUCCESS) woke++;
                velnor_bool_pred_cond_unlock(&cond);
            });
            threads.emplace_back([&] {
                if (velnor_stop_pipe_sleep(&pipe, 10000) == VELNOR_ERR_CANCELED) canceled++;
            });
        }
        velnor_stop_pipe_stop(&pipe);
        velnor_bool_pred_cond_broadcast(&cond);
        for (auto &t : threads) t.join();
        EXPECT_EQ(woke.load(), 4);
        EXPECT_EQ(canceled.load(), 4);
        // Teardown has to follow the joins, because the workers hold references to both objects.
        velnor_stop_pipe_fini(&pipe);
        velnor_bool_pred_cond_fini(&cond);
    }
}
