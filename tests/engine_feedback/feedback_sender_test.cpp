// The feedback sender's timing, driven step by step on a fake clock, and one run of the real
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "velnor/feedbacksender.h"

namespace {
using Bytes = std::vector<uint8_t>;

// One call of the sender into the transport. For a state packet event_count is 0 and bytes is
// empty; for a history packet state is zeroed. at_ms is the fake time of the call.
struct Sent {
    bool history;
    uint64_t at_ms;
    uint16_t seq_num;
    size_t event_count;
    Bytes bytes;
    VelnorFeedbackState state;
};

// A fake clock and a recorder of everything the sender hands to the transport.
struct FakeLink {
    // The sender is initialised at this time, so the first heartbeat falls at 1200.
    uint64_t now = 1000;
    std::vector<Sent> sent;

    VelnorFeedbackSenderHost host() {
        VelnorFeedbackSenderHost h{};
        h.log = nullptr;
        // The callbacks find their link through this pointer, so the object must not move while a
        // sender uses the host.
        h.user = this;
        h.now_ms = [](void *u) { return static_cast<FakeLink *>(u)->now; };
        h.send_state = [](void *u, uint16_t seq, const VelnorFeedbackState *s) {
            auto *l = static_cast<FakeLink *>(u);
            // The state is copied, so a test can inspect it long after the callback returned.
            l->sent.push_back({false, l->now, seq, 0, {}, *s});
            return VELNOR_ERR_SUCCESS;
        };
        h.send_history = [](void *u, uint16_t seq, size_t count, const uint8_t *buf, size_t size) {
            auto *l = static_cast<FakeLink *>(u);
            l->sent.push_back({true, l->now, seq, count, Bytes(buf, buf + size), {}});
            return VELNOR_ERR_SUCCESS;
        };
        return h;
    }
    // Returns copies in sending order, which stay valid while later steps append to sent.
    std::vector<Sent> of_kind(bool history) const {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.history == history) out.push_back(s);
        return out;
    }
};

// Each test gets a fresh sender without a thread. Nothing is sent until the test calls step or
// run_until(), so time moves just when link.now is changed.
struct SenderFixture : ::testing::Test {
    FakeLink link;
    VelnorFeedbackSender *sender = new VelnorFeedbackSender;
    VelnorControllerState state;

    void SetUp() override {
        VelnorFeedbackSenderHost host = link.host();
        ASSERT_EQ(velnor_feedback_sender_init_threadless(sender, &host), VELNOR_ERR_SUCCESS);
        velnor_controller_state_set_idle(&state);
    }
    void TearDown() override {
        velnor_feedback_sender_fini(sender);
        delete sender;
    }
    // A failed ASSERT leaves this helper and not the calling test.
    void set() { ASSERT_EQ(velnor_feedback_sender_set_controller_state(sender, &state), VELNOR_ERR_SUCCESS); }
    // Plays the thread: steps whenever the sender's own wait says so, up to `until`.
    void run_until(uint64_t until) {
        for (;;) {
            // The step does what is due at link.now and returns the milliseconds until the next
            // work.
            const uint64_t wait = velnor_feedback_sender_step(sender);
            if (wait == 0 && sender->queue_count) continue;  // the next queued packet goes at once
            // A wait of 0 with an empty queue still moves the clock by 1 ms, or the loop would
            // never end.
            const uint64_t next = link.now + (wait ? wait : 1);
            // The limit is inclusive: work due exactly at until is still done. From 1200 with
            // waits of 200, run_until(2000) steps at 1400, 1600, 1800 and 2000.
            if (next > until) break;
            link.now = next;
        }
        link.now = until;
    }
};
}  // namespace

TEST_F(SenderFixture, IdleSendsStateEvery200ms) {
    link.now = 1199;
    velnor_feedback_sender_step(sender);
    EXPECT_TRUE(link.sent.empty()) << "199 ms after the start nothing is due";
    link.now = 1200;
    // Tests both sides of the limit: nothing at 1199, one packet at 1200, and then the full period
    // as the next wait.
    EXPECT_EQ(velnor_feedback_sender_step(sender), 200u);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(link.sent[0].history);
    EXPECT_EQ(link.sent[0].seq_num, 0);
    run_until(2000);
    const auto states = link.of_kind(false);
    ASSERT_EQ(states.size(), 5u);
    for (size_t i = 0; i < states.size(); i++) {
        EXPECT_EQ(states[i].at_ms, 1200 + 200 * i);
        EXPECT_EQ(states[i].seq_num, i);
    }
    EXPECT_TRUE(link.of_kind(true).empty());
}

// Stick and button changes take different ways out: the first sends a state packet at once, the
// second queues history. Sequence and times show that neither triggers the other.
TEST_F(SenderFixture, StickChangeSendsAtOnceButtonChangeSendsNoState) {
    link.now = 1050;
    state.left_x = 300;
    set();
    velnor_feedback_sender_step(sender);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_FALSE(link.sent[0].history);
    EXPECT_EQ(link.sent[0].state.left_x, 300);

    link.now = 1100;
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    set();
    velnor_feedback_sender_step(sender);
    ASSERT_EQ(link.sent.size(), 2u);
    EXPECT_TRUE(link.sent[1].history) << "a button change makes history only";
    EXPECT_EQ(link.sent[1].bytes, (Bytes{0x80, 0x88, 0xff}));

    // The heartbeat counts from the stick's state packet at 1050.
    EXPECT_EQ(velnor_feedback_sender_wait_ms(sender, 1100), 20u) << "the history resend comes first";
    run_until(1250);
    const auto states = link.of_kind(false);
    ASSERT_EQ(states.size(), 2u);
    // If the button change at 1100 had restarted the period, this would be 1300.
    EXPECT_EQ(states[1].at_ms, 1250u);
}

TEST_F(SenderFixture, EqualUpdateChangesNothing) {
    set();
    EXPECT_FALSE(sender->state_changed);
    EXPECT_EQ(sender->queue_count, 0u);
    // 5e-8 is below the 1e-7 up to which two motion values count as equal. The fields are read
    // directly, without a step that could clear them.
    state.gyro_x = 5e-8f;  // within the motion tolerance
    set();
    EXPECT_FALSE(sender->state_changed);
}

// Repeats come 20, 50, 100 and 200 ms after the first sending and keep its sequence number, so the
// receiver can tell a repeat from a new packet.
TEST_F(SenderFixture, HistoryPacketSentFiveTimes) {
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    set();
    run_until(1190);  // before the first heartbeat
    const auto history = link.of_kind(true);
    std::vector<uint64_t> at;
    for (const Sent &s : history) {
        at.push_back(s.at_ms);
        EXPECT_EQ(s.seq_num, 0);
        EXPECT_EQ(s.bytes, (Bytes{0x80, 0x88, 0xff}));
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{1000, 1020, 1050, 1100}));
    run_until(1500);
    at.clear();
    for (const Sent &s : link.of_kind(true)) at.push_back(s.at_ms);
    EXPECT_EQ(at, (std::vector<uint64_t>{1000, 1020, 1050, 1100, 1200})) << "then no more";
}

// Packet 0 goes out at 1000 and once more at 1030. The release then queues packet 1, which also
// carries the press, so the remaining repeats of packet 0 are dropped. The end at 1400 lies beyond
// the last repeat at 1230.
TEST_F(SenderFixture, NewerPacketReplacesResends) {
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    set();
    velnor_feedback_sender_step(sender);
    link.now = 1030;
    velnor_feedback_sender_step(sender);  // the 20 ms resend
    state.buttons = 0;
    set();
    velnor_feedback_sender_step(sender);
    run_until(1400);
    const auto history = link.of_kind(true);
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history[2].seq_num, 1);
    EXPECT_EQ(history[2].bytes, (Bytes{0x80, 0x88, 0x00, 0x80, 0x88, 0xff})) << "newest first";
    for (size_t i = 2; i < history.size(); i++) EXPECT_EQ(history[i].seq_num, 1) << "packet 0 is not resent again";
    EXPECT_EQ(history.size(), 2u + 5u);
}

// Each packet holds the new event and the ones before it, up to nine, so the tenth is no longer
// than the ninth: 27 bytes.
TEST_F(SenderFixture, TenChangesCarryUpToNineEvents) {
    for (int i = 0; i < 10; i++) {
        state.buttons ^= VELNOR_CONTROLLER_BUTTON_SQUARE;
        set();
    }
    EXPECT_EQ(sender->queue_count, 10u);
    // The clock stands still: one step sends one queued packet, so ten steps empty the queue.
    for (int i = 0; i < 10; i++) velnor_feedback_sender_step(sender);
    const auto history = link.of_kind(true);
    ASSERT_EQ(history.size(), 10u);
    const size_t counts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9};
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(history[i].seq_num, i);
        EXPECT_EQ(history[i].event_count, counts[i]);
        EXPECT_EQ(history[i].bytes.size(), 3 * counts[i]);
    }
}

TEST_F(SenderFixture, QueueOverflowDropsTheOldest) {
    for (int i = 0; i < 70; i++) {
        state.buttons ^= VELNOR_CONTROLLER_BUTTON_TRIANGLE;
        set();
    }
    EXPECT_EQ(sender->queue_count, VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE);
    velnor_feedback_sender_step(sender);
    const auto history = link.of_kind(true);
    ASSERT_EQ(history.size(), 1u);
    // Numbers are given when a packet is queued, not when it is sent: of 70 packets 64 remain, and
    // the first one sent is number 6.
    EXPECT_EQ(history[0].seq_num, 6) << "packets 0 to 5 fell out";
}

// A steady stream of button-only changes must not hold back the 200 ms heartbeat: here the
// sender only ever wakes for a change, as its thread does when changes come every 10 ms.
TEST_F(SenderFixture, ButtonChangesDoNotSuppressHeartbeat) {
    for (uint64_t t = 1000; t <= 3000; t += 10) {
        link.now = t;
        state.buttons ^= VELNOR_CONTROLLER_BUTTON_R1;
        set();
        velnor_feedback_sender_step(sender);
        ASSERT_EQ(sender->queue_count, 0u);
    }
    const auto states = link.of_kind(false);
    // The 2000 ms hold ten periods of 200; one is allowed to be missing because a heartbeat may
    // wait for the next change.
    ASSERT_GE(states.size(), 9u);
    uint64_t last = 1000;
    for (const Sent &s : states) {
        // A heartbeat that falls due between two changes goes out at the next one, at most 10 ms
        // late.
        EXPECT_LE(s.at_ms - last, 200u + 10u);
        last = s.at_ms;
    }
}

TEST(FeedbackSenderThread, RunsAndStops) {
    struct Counts {
        // Atomic because the callbacks run on the sender's thread while the test polls.
        std::atomic<int> states{0}, histories{0};
    } counts;
    VelnorFeedbackSenderHost host{};
    host.user = &counts;
    host.send_state = [](void *u, uint16_t, const VelnorFeedbackState *) {
        static_cast<Counts *>(u)->states++;
        return VELNOR_ERR_SUCCESS;
    };
    host.send_history = [](void *u, uint16_t, size_t, const uint8_t *, size_t) {
        static_cast<Counts *>(u)->histories++;
        return VELNOR_ERR_SUCCESS;
    };
    auto *sender = new VelnorFeedbackSender;
    ASSERT_EQ(velnor_feedback_sender_init(sender, &host), VELNOR_ERR_SUCCESS);
    VelnorControllerState state;
    velnor_controller_state_set_idle(&state);
    // One update with a button and a stick gives both kinds of packet.
    state.buttons = VELNOR_CONTROLLER_BUTTON_CROSS;
    state.right_x = 100;
    velnor_feedback_sender_set_controller_state(sender, &state);
    // Polls for at most 200 x 10 ms and ends as soon as both counts are reached, so a slow machine
    // gets time without slowing the normal run.
    for (int i = 0; i < 200 && (counts.histories < 5 || counts.states < 2); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The sender is shut down before the final checks, so the counts can no longer change.
    velnor_feedback_sender_fini(sender);
    delete sender;
    EXPECT_EQ(counts.histories.load(), 5) << "one packet and its four repeats";
    EXPECT_GE(counts.states.load(), 2) << "the stick change and at least one heartbeat";
}
