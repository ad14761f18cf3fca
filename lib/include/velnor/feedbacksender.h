// The controller uplink's sender: the thread "Velnor Feedback Sender" turns controller
// updates into feedback state packets (on a stick or motion change and at least every
// 200 ms) and feedback history packets (button, trigger and touch events, each packet sent
// once and repeated at 20, 50, 100 and 200 ms). The stream connection creates it when the
// stream is established and finalises it when the stream ends.
#pragma once

#include "velnor/common.h"
#include "velnor/controller.h"
#include "velnor/feedback.h"
#include "velnor/log.h"
#include "velnor/thread.h"

constexpr size_t VELNOR_FEEDBACK_HISTORY_BUFFER_SIZE = 16;
constexpr size_t VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE = 64;
constexpr size_t VELNOR_FEEDBACK_HISTORY_PACKET_SIZE = 768;
// After a packet is queued the ring keeps this many events, so a packet carries at most one more.
constexpr size_t VELNOR_FEEDBACK_HISTORY_EVENTS_KEPT = 8;
constexpr uint64_t VELNOR_FEEDBACK_STATE_INTERVAL_MS = 200;
constexpr size_t VELNOR_FEEDBACK_HISTORY_RESENDS = 4;
// The longest the stopping thread spends sending what was still pending.
constexpr uint64_t VELNOR_FEEDBACK_STOP_FLUSH_MS = 50;

// How the sender reaches the transport and the clock. The send hooks run on the sender
// thread (or the caller of velnor_feedback_sender_step) without the sender's mutex.
struct VelnorFeedbackSenderHost {
    VelnorLog *log;
    VelnorErrorCode (*send_state)(void *user, uint16_t seq_num, const VelnorFeedbackState *state);
    VelnorErrorCode (*send_history)(void *user, uint16_t seq_num, size_t event_count, const uint8_t *buf,
                                    size_t size);
    uint64_t (*now_ms)(void *user);  // null: the monotonic clock
    void *user;
};

struct VelnorFeedbackHistoryPacket {
    uint8_t buf[VELNOR_FEEDBACK_HISTORY_PACKET_SIZE];
    size_t size;
    size_t event_count;
    uint16_t seq_num;
};

struct VelnorFeedbackSender {
    VelnorLog *log;
    VelnorFeedbackSenderHost host;
    VelnorThread thread;
    bool thread_running;
    VelnorFeedbackHistoryBuffer history_buf;
    uint16_t history_seq_num;  // under the mutex
    uint16_t state_seq_num;    // sender thread only

    VelnorFeedbackHistoryPacket queue[VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE];
    size_t queue_begin;
    size_t queue_count;

    // The last history packet sent and its resend schedule (sender thread only).
    VelnorFeedbackHistoryPacket history_last;
    bool history_last_valid;
    uint64_t history_sent_ms;
    size_t resend_count;  // VELNOR_FEEDBACK_HISTORY_RESENDS: no resend pending

    bool should_stop;
    bool state_changed;
    VelnorControllerState state;          // the newest update
    VelnorControllerState history_state;  // the state last turned into history events
    VelnorControllerState sent_state;     // the state last sent as a feedback state packet
    uint64_t last_state_ms;
    VelnorMutex mutex;
    VelnorCond cond;
};

// Stream connection's thread: idle states, counters 0, then starts the sender thread. On
// failure nothing stays allocated.
VelnorErrorCode velnor_feedback_sender_init(VelnorFeedbackSender *sender, const VelnorFeedbackSenderHost *host);
// Tests: the same without a thread; the caller drives velnor_feedback_sender_step.
VelnorErrorCode velnor_feedback_sender_init_threadless(VelnorFeedbackSender *sender,
                                                       const VelnorFeedbackSenderHost *host);
// Stream connection's thread: stops and joins the thread, releases everything. The thread
// first sends what was still pending (queued history packets, a changed state), for at most
// VELNOR_FEEDBACK_STOP_FLUSH_MS.
void velnor_feedback_sender_fini(VelnorFeedbackSender *sender);

// Any thread (the session's controller-state setter, under the stream connection's feedback
// lock). An update equal to the last one costs one comparison.
VelnorErrorCode velnor_feedback_sender_set_controller_state(VelnorFeedbackSender *sender,
                                                            const VelnorControllerState *state);

// Sender thread (or a test on a threadless sender): one pass at the host's clock: sends what
// is due. Returns how long the thread would now wait before the next pass when nothing
// changes (0 when a queued packet waits).
uint64_t velnor_feedback_sender_step(VelnorFeedbackSender *sender);
// Mutex held: how long the sender may sleep at time now before something falls due.
uint64_t velnor_feedback_sender_wait_ms(const VelnorFeedbackSender *sender, uint64_t now);
