// Reorder queue over a ring of 2^size_exp slots; the slot of sequence number s is s mod 2^size_exp.
#include "velnor/reorderqueue.h"

#include <cstdlib>

namespace {
// Puts numbered elements back in order and hands them out from the lowest number on, with 16-bit
// or 32-bit numbers that wrap around. The window starts at begin and spans count numbers, gaps
// included; push fills or extends it, and pull takes from its front. The init call picks the
// number width by setting three function pointers, which the rest of the code uses for comparing
// and adding. Elements that are discarded go to the drop callback, while pulled ones pass to the
// caller.
template <int Bits>
struct SeqNum {
    static constexpr VelnorSeqNum kMask = (VelnorSeqNum(1) << Bits) - 1;
    static constexpr VelnorSeqNum kHalf = VelnorSeqNum(1) << (Bits - 1);
    // The shorter way round decides: in 16 bits 65535 is less than 2, as 2 lies three steps ahead.
    // At exactly half the range, 32768 apart, both lt and gt are false, which push has to handle.
    static bool lt(VelnorSeqNum a, VelnorSeqNum b) {
        a &= kMask;
        b &= kMask;
        if (a == b) return false;
        return (a < b && b - a < kHalf) || (a > b && a - b > kHalf);
    }
    static bool gt(VelnorSeqNum a, VelnorSeqNum b) {
        a &= kMask;
        b &= kMask;
        if (a == b) return false;
        return (a < b && b - a > kHalf) || (a > b && a - b < kHalf);
    }
    static VelnorSeqNum add(VelnorSeqNum a, VelnorSeqNum b) { return (a + b) & kMask; }
};

// The strategy and callback are reset here, so set them after init. The zeroed slots start out as
// unset.
VelnorErrorCode init(VelnorReorderQueue *queue, size_t size_exp, VelnorSeqNum begin) {
    queue->size_exp = size_exp;
    queue->begin = begin;
    queue->count = 0;
    queue->drop_strategy = VELNOR_REORDER_QUEUE_DROP_STRATEGY_END;
    queue->drop_cb = nullptr;
    queue->drop_cb_user = nullptr;
    queue->slots = static_cast<VelnorReorderQueueSlot *>(calloc(size_t(1) << size_exp, sizeof(VelnorReorderQueueSlot)));
    return queue->slots ? VELNOR_ERR_SUCCESS : VELNOR_ERR_MEMORY;
}

// Works across the wrap because the ring size divides the number range: with 8 slots, 65535 lands
// in slot 7 and 0 in slot 0. The window never exceeds the ring, so no two of its numbers share a
// slot.
inline VelnorReorderQueueSlot &slot_of(VelnorReorderQueue *queue, VelnorSeqNum seq) {
    return queue->slots[seq & ((VelnorSeqNum(1) << queue->size_exp) - 1)];
}

// (a - b) in the queue's width.
inline VelnorSeqNum distance(const VelnorReorderQueue *queue, VelnorSeqNum a, VelnorSeqNum b) {
    // Adds the negative of b and lets seq_add mask the result: in 16 bits, 2 minus 65534 gives 4.
    return queue->seq_add(a, ~b + 1);
}

// A gap has no element and so causes no callback.
void drop_element(VelnorReorderQueue *queue, VelnorSeqNum seq, VelnorReorderQueueSlot &slot) {
    if (!slot.set) return;
    slot.set = false;
    if (queue->drop_cb) queue->drop_cb(seq, slot.user, queue->drop_cb_user);
    slot.user = nullptr;
}

void drop_newcomer(VelnorReorderQueue *queue, VelnorSeqNum seq, void *user) {
    if (queue->drop_cb) queue->drop_cb(seq, user, queue->drop_cb_user);
}
}  // namespace

bool velnor_seq_num_16_gt(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<16>::gt(a, b); }
bool velnor_seq_num_16_lt(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<16>::lt(a, b); }
VelnorSeqNum velnor_seq_num_16_add(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<16>::add(a, b); }
bool velnor_seq_num_32_gt(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<32>::gt(a, b); }
bool velnor_seq_num_32_lt(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<32>::lt(a, b); }
VelnorSeqNum velnor_seq_num_32_add(VelnorSeqNum a, VelnorSeqNum b) { return SeqNum<32>::add(a, b); }

VelnorErrorCode velnor_reorder_queue_init_16(VelnorReorderQueue *queue, size_t size_exp, VelnorSeqNum begin) {
    queue->seq_gt = velnor_seq_num_16_gt;
    queue->seq_lt = velnor_seq_num_16_lt;
    queue->seq_add = velnor_seq_num_16_add;
    return init(queue, size_exp, begin & SeqNum<16>::kMask);
}

VelnorErrorCode velnor_reorder_queue_init_32(VelnorReorderQueue *queue, size_t size_exp, VelnorSeqNum begin) {
    queue->seq_gt = velnor_seq_num_32_gt;
    queue->seq_lt = velnor_seq_num_32_lt;
    queue->seq_add = velnor_seq_num_32_add;
    return init(queue, size_exp, begin & SeqNum<32>::kMask);
}

// Elements still queued go through the drop callback, so it and its user data must still be usable
// here.
void velnor_reorder_queue_fini(VelnorReorderQueue *queue) {
    if (!queue->slots) return;
    for (VelnorSeqNum i = 0; i < queue->count; i++) {
        const VelnorSeqNum seq = queue->seq_add(queue->begin, i);
        drop_element(queue, seq, slot_of(queue, seq));
    }
    free(queue->slots);
    queue->slots = nullptr;
    queue->count = 0;
}

// Stores user under seq or passes it to the drop callback: duplicates and numbers before begin are
// always dropped. With begin 10, count 3 and 8 slots, pushing 15 raises count to 6 and leaves 13
// and 14 as gaps.
void velnor_reorder_queue_push(VelnorReorderQueue *queue, VelnorSeqNum seq, void *user) {
    // Adding 0 cuts seq down to the queue's number width.
    seq = queue->seq_add(seq, 0);
    const VelnorSeqNum ring = VelnorSeqNum(1) << queue->size_exp;
    const VelnorSeqNum end = queue->seq_add(queue->begin, queue->count);

    // Inside the window.
    if ((seq == queue->begin || queue->seq_gt(seq, queue->begin)) && queue->seq_lt(seq, end)) {
        VelnorReorderQueueSlot &slot = slot_of(queue, seq);
        if (slot.set) {
            drop_newcomer(queue, seq, user);
            return;
        }
        slot.user = user;
        slot.set = true;
        return;
    }

    if (queue->seq_lt(seq, queue->begin)) {
        drop_newcomer(queue, seq, user);
        return;
    }

    if (seq != end && !queue->seq_gt(seq, end)) {
        // Exactly half the number range away: neither older nor newer.
        if (queue->count == 0 && queue->drop_strategy == VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN) {
            queue->begin = seq;
        } else {
            drop_newcomer(queue, seq, user);
            return;
        }
    }

    // Does seq fit into the ring counted from begin?
    if (distance(queue, seq, queue->begin) >= ring) {
        if (queue->drop_strategy == VELNOR_REORDER_QUEUE_DROP_STRATEGY_END) {
            drop_newcomer(queue, seq, user);
            return;
        }
        // Makes room from the front. With 10 to 15 queued in 8 slots, pushing 18 drops just 10, as
        // 18 is then 7 away from 11. If the window empties on the way, it restarts at seq and the
        // numbers between are not waited for.
        while (distance(queue, seq, queue->begin) >= ring) {
            if (queue->count == 0) {
                queue->begin = seq;
                break;
            }
            drop_element(queue, queue->begin, slot_of(queue, queue->begin));
            queue->begin = queue->seq_add(queue->begin, 1);
            queue->count--;
            if (queue->count == 0) {
                queue->begin = seq;
                break;
            }
        }
    }

    // Grow the window up to and including seq.
    const VelnorSeqNum new_count = distance(queue, seq, queue->begin) + 1;
    // The new slots may hold leftovers from numbers a full ring earlier, so they are cleared
    // before count takes them in.
    for (VelnorSeqNum i = queue->count; i < new_count; i++) {
        VelnorReorderQueueSlot &slot = slot_of(queue, queue->seq_add(queue->begin, i));
        slot.set = false;
        slot.user = nullptr;
    }
    queue->count = new_count;
    VelnorReorderQueueSlot &slot = slot_of(queue, seq);
    slot.user = user;
    slot.set = true;
}

bool velnor_reorder_queue_pull(VelnorReorderQueue *queue, VelnorSeqNum *out_seq, void **out_user) {
    if (queue->count == 0) return false;
    VelnorReorderQueueSlot &slot = slot_of(queue, queue->begin);
    // A gap at the front blocks later elements until its number is pushed or the window moves past
    // it.
    if (!slot.set) return false;
    if (out_seq) *out_seq = queue->begin;
    if (out_user) *out_user = slot.user;
    slot.set = false;
    slot.user = nullptr;
    queue->begin = queue->seq_add(queue->begin, 1);
    queue->count--;
    return true;
}

// index counts from begin, gaps included, and is not a sequence number. The element stays in the
// queue.
bool velnor_reorder_queue_peek(VelnorReorderQueue *queue, VelnorSeqNum index, VelnorSeqNum *out_seq, void **out_user) {
    if (index >= queue->count) return false;
    const VelnorSeqNum seq = queue->seq_add(queue->begin, index);
    VelnorReorderQueueSlot &slot = slot_of(queue, seq);
    if (!slot.set) return false;
    if (out_seq) *out_seq = seq;
    if (out_user) *out_user = slot.user;
    return true;
}

void velnor_reorder_queue_drop(VelnorReorderQueue *queue, VelnorSeqNum index) {
    if (index >= queue->count) return;
    const VelnorSeqNum seq = queue->seq_add(queue->begin, index);
    drop_element(queue, seq, slot_of(queue, seq));
    // Dropping inside the window leaves a gap. Dropping the last entry also trims the gaps before
    // it: with 10 and 12 set and 11 missing, dropping index 2 brings count from 3 to 1.
    if (index != queue->count - 1) return;
    while (queue->count > 0 && !slot_of(queue, queue->seq_add(queue->begin, queue->count - 1)).set) queue->count--;
}
