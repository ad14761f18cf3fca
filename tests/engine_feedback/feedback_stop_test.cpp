// The feedback sender's stop: what was set just before it, the release of every button above all,
// reaches the transport before the thread ends, also when the thread was busy sending at that
// moment; and a transport that does not take the packets holds the stop only for a bounded time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "velnor/feedbacksender.h"

namespace {

// The transport: records every packet; while `hold` is set, the next state send waits in the
// hook (the mutex released, as during any send) until the test lets it go.
struct HeldLink {
    std::mutex lock;
    std::condition_variable cv;
    bool hold = false, holding = false;
    std::vector<std::vector<uint8_t>> histories;
    std::vector<VelnorFeedbackState> states;
    std::atomic<uint64_t> clock{1000};
    uint64_t sendCostMs = 0;  // each send moves the clock on by this much

    VelnorFeedbackSenderHost host(bool fakeClock) {
        VelnorFeedbackSenderHost h{};
        h.user = this;
        if (fakeClock) h.now_ms = [](void *u) { return static_cast<HeldLink *>(u)->clock.load(); };
        h.send_state = [](void *u, uint16_t, const VelnorFeedbackState *s) {
            auto *l = static_cast<HeldLink *>(u);
            std::unique_lock g(l->lock);
            if (l->hold) {
                l->holding = true;
                l->cv.notify_all();
                l->cv.wait(g, [l] { return !l->hold; });
                l->holding = false;
            }
            l->states.push_back(*s);
            l->clock += l->sendCostMs;
            return VELNOR_ERR_SUCCESS;
        };
        h.send_history = [](void *u, uint16_t, size_t, const uint8_t *buf, size_t size) {
            auto *l = static_cast<HeldLink *>(u);
            std::lock_guard g(l->lock);
            l->histories.emplace_back(buf, buf + size);
            l->clock += l->sendCostMs;
            return VELNOR_ERR_SUCCESS;
        };
        return h;
    }
    template <class Pred>
    bool waitFor(Pred pred) {
        std::unique_lock g(lock);
        return cv.wait_for(g, std::chrono::seconds(10), pred);
    }
};

bool stopping(VelnorFeedbackSender *s) {
    velnor_mutex_lock(&s->mutex);
    const bool stop = s->should_stop;
    velnor_mutex_unlock(&s->mutex);
    return stop;
}

// A stop that comes while the thread sends: the release queued meanwhile still goes out, newest
// event first (cross released), and the last state has the stick back at rest.
TEST(FeedbackSenderStop, SendsWhatWasSetJustBefore) {
    HeldLink link;
    link.hold = true;
    const VelnorFeedbackSenderHost host = link.host(false);
    auto *sender = new VelnorFeedbackSender;
    ASSERT_EQ(velnor_feedback_sender_init(sender, &host), VELNOR_ERR_SUCCESS);
    VelnorControllerState state;
    velnor_controller_state_set_idle(&state);
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    state.right_x = 100;
    ASSERT_EQ(velnor_feedback_sender_set_controller_state(sender, &state), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(link.waitFor([&] { return link.holding; })) << "the stick change was never sent";

    // Every button released and the stick at rest, then the stop, while the thread still sends.
    velnor_controller_state_set_idle(&state);
    ASSERT_EQ(velnor_feedback_sender_set_controller_state(sender, &state), VELNOR_ERR_SUCCESS);
    std::thread stopper([&] { velnor_feedback_sender_fini(sender); });
    for (int i = 0; i < 1000 && !stopping(sender); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(stopping(sender));
    {
        std::lock_guard g(link.lock);
        link.hold = false;
    }
    link.cv.notify_all();
    stopper.join();
    delete sender;

    ASSERT_FALSE(link.histories.empty());
    const std::vector<uint8_t> released{0x80, 0x88, 0x00};
    const std::vector<uint8_t> &last = link.histories.back();
    ASSERT_GE(last.size(), released.size());
    EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.begin() + 3), released)
        << "the console never got the release of cross";
    ASSERT_FALSE(link.states.empty());
    EXPECT_EQ(link.states.back().right_x, 0) << "the console never got the stick at rest";
}

// A transport whose every send takes 20 ms (on the sender's clock): of ten queued packets the
// stop sends those that fit in its budget, then the newest, and ends.
TEST(FeedbackSenderStop, GivesUpAfterItsBudget) {
    HeldLink link;
    link.hold = true;
    link.sendCostMs = 20;
    const VelnorFeedbackSenderHost host = link.host(true);
    auto *sender = new VelnorFeedbackSender;
    ASSERT_EQ(velnor_feedback_sender_init(sender, &host), VELNOR_ERR_SUCCESS);
    VelnorControllerState state;
    velnor_controller_state_set_idle(&state);
    state.right_x = 100;
    ASSERT_EQ(velnor_feedback_sender_set_controller_state(sender, &state), VELNOR_ERR_SUCCESS);
    ASSERT_TRUE(link.waitFor([&] { return link.holding; }));
    // Ten button changes queue ten history packets while the thread is held in its send, the
    // last two cross pressed and released.
    for (int i = 0; i < 10; ++i) {
        state.buttons = i >= 8 ? (i == 8 ? VELNOR_CONTROLLER_BUTTON_CROSS : 0) : (i % 2) ? 0 : VELNOR_CONTROLLER_BUTTON_SQUARE;
        ASSERT_EQ(velnor_feedback_sender_set_controller_state(sender, &state), VELNOR_ERR_SUCCESS);
    }
    std::thread stopper([&] { velnor_feedback_sender_fini(sender); });
    for (int i = 0; i < 1000 && !stopping(sender); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard g(link.lock);
        link.hold = false;
    }
    link.cv.notify_all();
    stopper.join();
    delete sender;
    // The held send, then the flush: 50 ms of budget at 20 ms a packet, and the newest packet,
    // which holds the release, past it.
    EXPECT_GE(link.histories.size(), 2u);
    EXPECT_LT(link.histories.size(), 10u) << "the stop sent past its budget";
    const std::vector<uint8_t> released{0x80, 0x88, 0x00};
    ASSERT_GE(link.histories.back().size(), released.size());
    EXPECT_EQ(std::vector<uint8_t>(link.histories.back().begin(), link.histories.back().begin() + 3), released)
        << "the console never got the release of cross";
}

}  // namespace
