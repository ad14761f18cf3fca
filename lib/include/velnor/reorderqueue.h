// Puts packets back into sequence order over a fixed window of 2^size_exp slots.
// Sequence numbers are 16 or 32 bits wide and compare with serial-number arithmetic.
// Owned by one thread (the transport's receive thread); no locking.
#pragma once

#include "velnor/common.h"

typedef uint64_t VelnorSeqNum;

enum VelnorReorderQueueDropStrategy {
    VELNOR_REORDER_QUEUE_DROP_STRATEGY_BEGIN = 0,  // make room by dropping the oldest entries
    VELNOR_REORDER_QUEUE_DROP_STRATEGY_END = 1,    // drop the newcomer
};

// Called for every element that leaves the queue without being pulled.
typedef void (*VelnorReorderQueueDropCb)(VelnorSeqNum seq, void *elem_user, void *cb_user);

struct VelnorReorderQueueSlot {
    void *user;
    bool set;
};

struct VelnorReorderQueue {
    size_t size_exp;
    VelnorReorderQueueSlot *slots;
    VelnorSeqNum begin;
    VelnorSeqNum count;
    bool (*seq_gt)(VelnorSeqNum a, VelnorSeqNum b);
    bool (*seq_lt)(VelnorSeqNum a, VelnorSeqNum b);
    VelnorSeqNum (*seq_add)(VelnorSeqNum a, VelnorSeqNum b);
    VelnorReorderQueueDropStrategy drop_strategy;
    VelnorReorderQueueDropCb drop_cb;
    void *drop_cb_user;
};

// Serial-number comparison and addition of both widths.
bool velnor_seq_num_16_gt(VelnorSeqNum a, VelnorSeqNum b);
bool velnor_seq_num_16_lt(VelnorSeqNum a, VelnorSeqNum b);
VelnorSeqNum velnor_seq_num_16_add(VelnorSeqNum a, VelnorSeqNum b);
bool velnor_seq_num_32_gt(VelnorSeqNum a, VelnorSeqNum b);
bool velnor_seq_num_32_lt(VelnorSeqNum a, VelnorSeqNum b);
VelnorSeqNum velnor_seq_num_32_add(VelnorSeqNum a, VelnorSeqNum b);

VelnorErrorCode velnor_reorder_queue_init_16(VelnorReorderQueue *queue, size_t size_exp, VelnorSeqNum begin);
VelnorErrorCode velnor_reorder_queue_init_32(VelnorReorderQueue *queue, size_t size_exp, VelnorSeqNum begin);
void velnor_reorder_queue_fini(VelnorReorderQueue *queue);

inline void velnor_reorder_queue_set_drop_strategy(VelnorReorderQueue *queue, VelnorReorderQueueDropStrategy s) {
    queue->drop_strategy = s;
}
inline void velnor_reorder_queue_set_drop_cb(VelnorReorderQueue *queue, VelnorReorderQueueDropCb cb, void *user) {
    queue->drop_cb = cb;
    queue->drop_cb_user = user;
}
inline size_t velnor_reorder_queue_size(const VelnorReorderQueue *queue) { return size_t(1) << queue->size_exp; }
inline VelnorSeqNum velnor_reorder_queue_count(const VelnorReorderQueue *queue) { return queue->count; }

void velnor_reorder_queue_push(VelnorReorderQueue *queue, VelnorSeqNum seq, void *user);
bool velnor_reorder_queue_pull(VelnorReorderQueue *queue, VelnorSeqNum *out_seq, void **out_user);
bool velnor_reorder_queue_peek(VelnorReorderQueue *queue, VelnorSeqNum index, VelnorSeqNum *out_seq, void **out_user);
void velnor_reorder_queue_drop(VelnorReorderQueue *queue, VelnorSeqNum index);
