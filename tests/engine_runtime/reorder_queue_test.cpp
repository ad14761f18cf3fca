/*
 * Checks the reorder queue, which takes numbered elements in any order and hands them out in
 * sequence. Small tests pin down single rules for gaps, duplicates, full windows and wrapped
 * numbers. The last test runs random operations on the real queue and on a simple model side by
 * side and compares their state after each step. Elements are plain numbers disguised as pointers,
 * and the drop callback records each one that the queue discards.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "velnor/reorderqueue.h"

namespace {
// The sequence number is the wrapped 16-bit one. The id tells apart elements that were pushed
// under the same number.
struct Event {
    char kind;  // 'p' pulled, 'd' dropped
    VelnorSeqNum seq;
    uintptr_t id;
    bool operator==(const Event &o) const { return kind == o.kind && seq == o.seq && id == o.id; }
};

struct Recorder {
    std::vector<Event> events;
    static void drop(VelnorSeqNum seq, void *elem, void *user) {
        static_cast<Recorder *>(user)->events.push_back({'d', seq, reinterpret_cast<uintptr_t>(elem)});
    }
};

// The pointer is only a label and must never be dereferenced.
void *tag(uintptr_t id) { return reinterpret_cast<void *>(id); }

// A queue with 2^exp places, so 4 gives 16. It registers the address of its own rec as callback
// data and must not be copied or moved. The destructor body finishes the queue while rec still
// exists, which matters because elements left inside are reported to the drop callback then.
struct Queue16 {
    VelnorReorderQueue q;
    Recorder rec;
    Queue16(size_t exp, VelnorSeqNum begin, VelnorReorderQueueDropStrategy s) {
        EXPECT_EQ(velnor_reorder_queue_init_16(&q, exp, begin), VELNOR_ERR_SUCCESS);
        velnor_reorder_queue_set_drop_strategy(&q, s);
        velnor_reorder_queue_set_drop_cb(&q, Recorder::drop, &rec);
    }
    ~Queue16() { velnor_reorder_queue_fini(&q); }
};
}  // namespace

TEST(ReorderQueue, OrdersAndWaitsForGaps) {
    Queue16 t(4, 100, VELNOR_REORDER_QUEUE_DROP_STRATEGY_END);
    velnor_reorder_queue_push(&t.q, 102, tag(102));
    velnor_reorder_queue_push(&t.q, 100, tag(100));
    VelnorSeqNum seq;
    void *user;
    ASSERT_TRUE(velnor_reorder_queue_pull(&t.q, &seq, &user));
    EXPECT_EQ(seq, 100u);
    EXPECT_FALSE(velnor_reorder_queue_pull(&t.q, &seq, &user)) << "101 is missing";
    velnor_reorder_queue_push(&t.q, 101, tag(101));
    // Either output of a pull may be null when the caller does not want it.
    ASSERT_TRUE(velnor_reorder_queue_pull(&t.q, &seq, nullptr));
    EXPECT_EQ(seq, 101u);
    ASSERT_TRUE(velnor_reorder_queue_pull(&t.q, nullptr, &user));
    EXPECT_EQ(user, tag(102));
    EXPECT_TRUE(t.rec.events.empty());
}

TEST(ReorderQueue, DuplicatesAndOldAreDropped) {
    Queue16 t(4, 100, VELNOR_REORDER_QUEUE_DROP_STRATEGY_END);
    velnor_reorder_queue_push(&t.q, 101, tag(1));
    velnor_reorder_queue_push(&t.q, 101, tag(2));
    velnor_reorder_queue_push(&t.q, 99, tag(3));
    ASSERT_EQ(t.rec.events.size(), 2u);
    // The element already stored under 101 stays and the second arrival is dropped. 99 lies before
    // the start of the window and is dropped as too old.
    EXPECT_EQ(t.rec.events[0], (Event{'d', 101, 2}));
    EXPECT_EQ(t.rec.events[1], (Event{'d', 99, 3}));
}

TEST(ReorderQueue, FullWindowStrategies) {
    for (auto strategy : {VELNOR_REORDER_QUEUE_DROP_STRATEGY_END, VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN}) {
        Queue16 t(4, 0, strategy);
        for (int i = 0; i < 16; i++) velnor_reorder_queue_push(&t.q, VelnorSeqNum(i), tag(uintptr_t(i + 1)));
        // The window holds 0 to 15, so 16 is the first number that does not fit.
        velnor_reorder_queue_push(&t.q, 16, tag(17));
        ASSERT_EQ(t.rec.events.size(), 1u);
        if (strategy == VELNOR_REORDER_QUEUE_DROP_STRATEGY_END) {
            EXPECT_EQ(t.rec.events[0], (Event{'d', 16, 17})) << "newcomer dropped";
            EXPECT_EQ(t.q.begin, 0u);
        } else {
            EXPECT_EQ(t.rec.events[0], (Event{'d', 0, 1})) << "oldest dropped";
            EXPECT_EQ(t.q.begin, 1u);
            void *user;
            // The index counts from begin, so 1 + 15 finds the newcomer 16.
            ASSERT_TRUE(velnor_reorder_queue_peek(&t.q, 15, nullptr, &user));
            EXPECT_EQ(user, tag(17));
        }
    }
    // The window is anchored at begin even when nothing is stored, so 16 is out of reach of an
    // empty queue that starts at 0.
    Queue16 end(4, 0, VELNOR_REORDER_QUEUE_DROP_STRATEGY_END);
    velnor_reorder_queue_push(&end.q, 16, tag(1));
    EXPECT_EQ(end.rec.events.size(), 1u) << "empty END queue drops a far newcomer";
    Queue16 begin(4, 0, VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
    velnor_reorder_queue_push(&begin.q, 16, tag(1));
    EXPECT_TRUE(begin.rec.events.empty());
    EXPECT_EQ(begin.q.begin, 16u) << "empty BEGIN queue restarts at the newcomer";
    EXPECT_EQ(begin.q.count, 1u);
}

TEST(ReorderQueue, SerialComparison) {
    EXPECT_TRUE(velnor_seq_num_16_lt(65535, 0));
    EXPECT_TRUE(velnor_seq_num_16_gt(0, 65535));
    // At exactly half the number range neither side counts as the smaller or the greater one.
    EXPECT_FALSE(velnor_seq_num_16_lt(0, 32768));
    EXPECT_FALSE(velnor_seq_num_16_gt(0, 32768));
    EXPECT_EQ(velnor_seq_num_16_add(65535, 2), 1u);
    EXPECT_TRUE(velnor_seq_num_32_lt(0xffffffffu, 0));
    EXPECT_FALSE(velnor_seq_num_32_gt(0, 0x80000000u));
}

// 32768 is neither older nor newer than 0, yet it must be handled as too far ahead: END drops it
// and BEGIN restarts there.
TEST(ReorderQueue, HalfRangeAway) {
    Queue16 end(4, 0, VELNOR_REORDER_QUEUE_DROP_STRATEGY_END);
    velnor_reorder_queue_push(&end.q, 32768, tag(1));
    EXPECT_EQ(end.rec.events.size(), 1u);
    Queue16 begin(4, 0, VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN);
    velnor_reorder_queue_push(&begin.q, 32768, tag(1));
    EXPECT_TRUE(begin.rec.events.empty());
    EXPECT_EQ(begin.q.begin, 32768u);
}

TEST(ReorderQueue, DropLastShrinksPastGaps) {
    Queue16 t(4, 10, VELNOR_REORDER_QUEUE_DROP_STRATEGY_END);
    velnor_reorder_queue_push(&t.q, 10, tag(1));
    velnor_reorder_queue_push(&t.q, 13, tag(2));
    // count spans 10 to 13 and includes the two gaps.
    ASSERT_EQ(t.q.count, 4u);
    // Index 3 is number 13, the last in the window. Once it is gone, the unset 12 and 11 are
    // trimmed too, and the window ends at 10.
    velnor_reorder_queue_drop(&t.q, 3);
    EXPECT_EQ(t.q.count, 1u) << "13 dropped, 11 and 12 unset";
    EXPECT_EQ(t.rec.events.back(), (Event{'d', 13, 2}));
}

// Unwrapped reference model: the same window rules over 64-bit numbers.
struct Model {
    // The window covers begin up to but not including begin + count. It includes gaps, is at most
    // ring long, and its last place is set whenever count is not 0.
    uint64_t begin, count = 0, ring;
    bool dropBegin;
    // Holds only numbers inside the window; a number that is missing here is a gap.
    std::map<uint64_t, uintptr_t> set;
    std::vector<Event> events;
    // Cut to 16 bits so that the event equals the one the real queue reports.
    void drop(uint64_t s, uintptr_t id) { events.push_back({'d', s & 0xffff, id}); }
    // Inside the window the number fills a gap or is a duplicate; before it, it is too old; beyond
    // it, the window grows up to it. With begin 100 and count 2, pushing 104 makes count 5 and
    // leaves 102 and 103 as gaps.
    void push(uint64_t s, uintptr_t id) {
        if (s >= begin && s < begin + count) {
            if (set.count(s)) drop(s, id); else set[s] = id;
            return;
        }
        if (s < begin) return drop(s, id);
        if (s - begin >= ring) {
            if (!dropBegin) return drop(s, id);
            // Gives up numbers from the front until s fits. With ring 32, begin 100 and s 135,
            // four steps move begin to 104, a distance of 31. If the window runs empty on the way,
            // it restarts at s.
            while (s - begin >= ring) {
                // Needed for a window that was empty from the start, where the decrement below
                // would wrap around.
                if (count == 0) { begin = s; break; }
                if (auto it = set.find(begin); it != set.end()) { drop(begin, it->second); set.erase(it); }
                begin++;
                if (--count == 0) { begin = s; break; }
            }
        }
        count = s - begin + 1;
        set[s] = id;
    }
    // Gives out only the number at begin; a gap there blocks everything behind it.
    bool pull() {
        auto it = set.find(begin);
        if (count == 0 || it == set.end()) return false;
        events.push_back({'p', begin & 0xffff, it->second});
        set.erase(it);
        begin++;
        count--;
        return true;
    }
    // An index outside the window does nothing, and one in the middle just leaves a gap without
    // changing count. Only dropping the last place shrinks the window, back to the nearest number
    // that is set.
    void dropIndex(uint64_t index) {
        if (index >= count) return;
        if (auto it = set.find(begin + index); it != set.end()) { drop(begin + index, it->second); set.erase(it); }
        if (index != count - 1) return;
        while (count > 0 && !set.count(begin + count - 1)) count--;
    }
    void fini() {
        // The map is sorted by unwrapped number, so leftovers are dropped in window order even
        // when they straddle the wrap.
        for (auto &[s, id] : set) drop(s, id);
        set.clear();
    }
};

TEST(ReorderQueue, MatchesModelAcrossWrap) {
    for (auto strategy : {VELNOR_REORDER_QUEUE_DROP_STRATEGY_END, VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN}) {
        for (uint32_t seed = 1; seed <= 20; seed++) {
            std::mt19937 rng(seed);
            const uint64_t start = 65536 * 4 + 65500;  // crosses 65535 -> 0 early on
            // Ring 32 has to match the exponent 5 given to the real queue.
            Model model{start, 0, 32, strategy == VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN};
            Recorder rec;
            VelnorReorderQueue q;
            ASSERT_EQ(velnor_reorder_queue_init_16(&q, 5, start & 0xffff), VELNOR_ERR_SUCCESS);
            velnor_reorder_queue_set_drop_strategy(&q, strategy);
            velnor_reorder_queue_set_drop_cb(&q, Recorder::drop, &rec);
            uint64_t head = start;
            uintptr_t nextId = 1;
            size_t pushed = 0, pulled = 0;
            // In 4000 steps the numbers stay far less than 32768 apart, so 16-bit comparison and
            // the model's plain comparison agree.
            for (int step = 0; step < 4000; step++) {
                // 0 to 5 push, 6 to 8 pull, and 9 is split between a resend and a drop by index.
                const int op = int(rng() % 10);
                if (op < 6) {
                    // Mostly in order, some reordering, duplicates, late arrivals and jumps.
                    const int64_t offset = rng() % 50 == 0 ? int64_t(rng() % 80) : int64_t(rng() % 9) - 3;
                    // head advances by one per push whatever the offset was, so skipped numbers
                    // may still arrive later as stragglers.
                    const uint64_t s = uint64_t(int64_t(head) + offset);
                    head++;
                    velnor_reorder_queue_push(&q, s & 0xffff, tag(nextId));
                    model.push(s, nextId);
                    nextId++;
                    pushed++;
                } else if (op < 9) {
                    VelnorSeqNum seq;
                    void *user;
                    const bool got = velnor_reorder_queue_pull(&q, &seq, &user);
                    ASSERT_EQ(got, model.pull()) << "step " << step;
                    if (got) {
                        // The queue reports only drops through its callback, so pulls are added
                        // here, in the place where the model records its own.
                        rec.events.push_back({'p', seq, reinterpret_cast<uintptr_t>(user)});
                        pulled++;
                    }
                } else if (rng() % 2) {
                    // A resend of whatever the window waits for.
                    velnor_reorder_queue_push(&q, model.begin & 0xffff, tag(nextId));
                    model.push(model.begin, nextId);
                    nextId++;
                    pushed++;
                } else {
                    // Reaches past the 32 places, so indexes outside the window are tried as well.
                    const uint64_t index = rng() % 40;
                    velnor_reorder_queue_drop(&q, index);
                    model.dropIndex(index);
                }
                ASSERT_EQ(q.count, model.count) << "step " << step;
                ASSERT_EQ(q.begin, model.begin & 0xffff) << "step " << step;
                // Only the number of events is compared per step; their contents are compared once
                // both sides are finished.
                ASSERT_EQ(rec.events.size(), model.events.size()) << "step " << step;
            }
            velnor_reorder_queue_fini(&q);
            model.fini();
            ASSERT_EQ(rec.events, model.events) << "seed " << seed;
            // Every element leaves exactly once.
            std::map<uintptr_t, int> seen;
            for (const auto &e : rec.events) seen[e.id]++;
            // Ids are unique per push, so as many distinct ids as pushes means that no element was
            // lost.
            EXPECT_EQ(seen.size(), pushed);
            for (const auto &[id, n] : seen) EXPECT_EQ(n, 1) << "element " << id;
            EXPECT_GT(pulled, 0u);
        }
    }
}
