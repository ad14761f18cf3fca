// The feedback sender thread.
#include "velnor/feedbacksender.h"

#include <cstring>

namespace {
// A history packet is repeated this long after its first sending, in order.
constexpr uint64_t kResendTailMs[VELNOR_FEEDBACK_HISTORY_RESENDS] = {20, 50, 100, 200};

uint64_t now_ms(const VelnorFeedbackSender *s) {
    return s->host.now_ms ? s->host.now_ms(s->host.user) : velnor_time_now_monotonic_ms();
}

// Mutex held: one history packet per pushed event, holding the whole ring newest first.
void history_pushed(VelnorFeedbackHistoryBuffer *buf, void *user) {
    auto *s = static_cast<VelnorFeedbackSender *>(user);
    s->history_seq_num++;
    VelnorFeedbackHistoryPacket *packet =
        &s->queue[(s->queue_begin + s->queue_count) % VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE];
    size_t size = sizeof(packet->buf);
    if (velnor_feedback_history_buffer_format(buf, packet->buf, &size) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(s->log, "Feedback Sender failed to format history buffer");
        return;
    }
    packet->size = size;
    packet->event_count = buf->len;
    packet->seq_num = uint16_t(s->history_seq_num - 1);
    if (s->queue_count == VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE) {
        // The slot just written was the oldest packet's.
        s->queue_begin = (s->queue_begin + 1) % VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE;
        VELNOR_LOGW(s->log, "Feedback Sender history packet queue overflow");
    } else {
        s->queue_count++;
    }
    velnor_feedback_history_buffer_truncate(buf, VELNOR_FEEDBACK_HISTORY_EVENTS_KEPT);
}

bool sender_wake(void *user) {
    auto *s = static_cast<VelnorFeedbackSender *>(user);
    return s->should_stop || s->state_changed;
}

// Mutex held on entry and exit; released around the sends.
void step_locked(VelnorFeedbackSender *s) {
    const uint64_t now = now_ms(s);
    const VelnorControllerState state = s->state;

    // A change of buttons alone sends no state packet, but never delays the 200 ms heartbeat.
    bool send_state = false;
    if (s->state_changed) {
        s->state_changed = false;
        send_state = velnor_controller_state_feedback_differs(&state, &s->sent_state);
    }
    if (!send_state && now >= s->last_state_ms + VELNOR_FEEDBACK_STATE_INTERVAL_MS) send_state = true;

    bool send_history = false;
    if (s->queue_count) {
        s->history_last = s->queue[s->queue_begin];
        s->queue_begin = (s->queue_begin + 1) % VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE;
        s->queue_count--;
        s->history_last_valid = true;
        s->history_sent_ms = now;
        s->resend_count = 0;
        send_history = true;
    } else if (s->history_last_valid && s->resend_count < VELNOR_FEEDBACK_HISTORY_RESENDS &&
               now >= s->history_sent_ms + kResendTailMs[s->resend_count]) {
        s->resend_count++;
        send_history = true;
    }
    if (!send_state && !send_history) return;

    velnor_mutex_unlock(&s->mutex);
    if (send_state) {
        VelnorFeedbackState feedback;
        velnor_feedback_state_from_controller(&feedback, &state);
        if (!s->host.send_state ||
            s->host.send_state(s->host.user, s->state_seq_num, &feedback) != VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(s->log, "FeedbackSender failed to send Feedback State");
        s->state_seq_num++;
    }
    // history_last is the sender thread's own: nobody changes it while the mutex is released.
    if (send_history && s->host.send_history)
        s->host.send_history(s->host.user, s->history_last.seq_num, s->history_last.event_count,
                             s->history_last.buf, s->history_last.size);
    velnor_mutex_lock(&s->mutex);
    if (send_state) {
        s->sent_state = state;
        s->last_state_ms = now_ms(s);
    }
}

// Mutex held: before the thread ends, what the console has not been sent goes out: the queued
// history packets, each once, and the state when its sticks or motion changed. A session that
// stops right after releasing every button leaves the console with none held. Bounded by
// VELNOR_FEEDBACK_STOP_FLUSH_MS, should the transport not take the packets (or a busy machine
// hold the thread): then the newest packet alone still goes, since it holds the latest events,
// the releases among them, and those older ones fall behind.
void flush_locked(VelnorFeedbackSender *s) {
    const uint64_t begun = now_ms(s);
    while (s->queue_count || s->state_changed) {
        if (now_ms(s) - begun >= VELNOR_FEEDBACK_STOP_FLUSH_MS) {
            if (s->queue_count > 1) {
                VELNOR_LOGW(s->log, "Feedback Sender stopped with %zu history packets unsent", s->queue_count - 1);
                s->queue_begin = (s->queue_begin + s->queue_count - 1) % VELNOR_FEEDBACK_HISTORY_QUEUE_SIZE;
                s->queue_count = 1;
            }
            step_locked(s);
            return;
        }
        step_locked(s);
    }
}

void *sender_thread(void *arg) {
    auto *s = static_cast<VelnorFeedbackSender *>(arg);
    if (velnor_mutex_lock(&s->mutex) != VELNOR_ERR_SUCCESS) return nullptr;
    s->last_state_ms = now_ms(s);
    for (;;) {
        if (!s->queue_count) {
            const VelnorErrorCode err = velnor_cond_timedwait_pred(
                &s->cond, &s->mutex, velnor_feedback_sender_wait_ms(s, now_ms(s)), sender_wake, s);
            if (err != VELNOR_ERR_SUCCESS && err != VELNOR_ERR_TIMEOUT) break;
        }
        if (s->should_stop) break;
        step_locked(s);
    }
    flush_locked(s);
    velnor_mutex_unlock(&s->mutex);
    return nullptr;
}

VelnorErrorCode sender_setup(VelnorFeedbackSender *sender, const VelnorFeedbackSenderHost *host) {
    memset(sender, 0, sizeof(*sender));
    sender->host = *host;
    sender->log = host->log;
    sender->resend_count = VELNOR_FEEDBACK_HISTORY_RESENDS;
    velnor_controller_state_set_idle(&sender->state);
    sender->history_state = sender->state;
    sender->sent_state = sender->state;
    VelnorErrorCode err = velnor_feedback_history_buffer_init(&sender->history_buf, VELNOR_FEEDBACK_HISTORY_BUFFER_SIZE);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_mutex_init(&sender->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_buf;
    err = velnor_cond_init(&sender->cond);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    return VELNOR_ERR_SUCCESS;
fail_mutex:
    velnor_mutex_fini(&sender->mutex);
fail_buf:
    velnor_feedback_history_buffer_fini(&sender->history_buf);
    return err;
}
}  // namespace

uint64_t velnor_feedback_sender_wait_ms(const VelnorFeedbackSender *s, uint64_t now) {
    const uint64_t state_due = s->last_state_ms + VELNOR_FEEDBACK_STATE_INTERVAL_MS;
    // An overdue heartbeat is sent at once rather than a whole interval later.
    uint64_t wait = state_due > now ? state_due - now : 0;
    if (s->history_last_valid && s->resend_count < VELNOR_FEEDBACK_HISTORY_RESENDS) {
        const uint64_t due = s->history_sent_ms + kResendTailMs[s->resend_count];
        const uint64_t until = due > now ? due - now : 0;
        if (until < wait) wait = until;
    }
    return wait;
}

VelnorErrorCode velnor_feedback_sender_init(VelnorFeedbackSender *sender, const VelnorFeedbackSenderHost *host) {
    VelnorErrorCode err = sender_setup(sender, host);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_thread_create(&sender->thread, sender_thread, sender);
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_cond_fini(&sender->cond);
        velnor_mutex_fini(&sender->mutex);
        velnor_feedback_history_buffer_fini(&sender->history_buf);
        return err;
    }
    velnor_thread_set_name(&sender->thread, "Velnor Feedback Sender");
    sender->thread_running = true;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_feedback_sender_init_threadless(VelnorFeedbackSender *sender,
                                                       const VelnorFeedbackSenderHost *host) {
    const VelnorErrorCode err = sender_setup(sender, host);
    if (err == VELNOR_ERR_SUCCESS) sender->last_state_ms = now_ms(sender);
    return err;
}

void velnor_feedback_sender_fini(VelnorFeedbackSender *sender) {
    if (sender->thread_running) {
        velnor_mutex_lock(&sender->mutex);
        sender->should_stop = true;
        velnor_cond_signal(&sender->cond);
        velnor_mutex_unlock(&sender->mutex);
        velnor_thread_join(&sender->thread, nullptr);
        sender->thread_running = false;
    }
    velnor_cond_fini(&sender->cond);
    velnor_mutex_fini(&sender->mutex);
    velnor_feedback_history_buffer_fini(&sender->history_buf);
}

VelnorErrorCode velnor_feedback_sender_set_controller_state(VelnorFeedbackSender *sender,
                                                            const VelnorControllerState *state) {
    const VelnorErrorCode err = velnor_mutex_lock(&sender->mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    if (!velnor_controller_state_equals(&sender->state, state)) {
        sender->state = *state;
        velnor_feedback_history_buffer_record_state(&sender->history_buf, sender->log, &sender->history_state, state,
                                                    history_pushed, sender);
        sender->history_state = *state;
        sender->state_changed = true;
        velnor_cond_signal(&sender->cond);
    }
    return velnor_mutex_unlock(&sender->mutex);
}

uint64_t velnor_feedback_sender_step(VelnorFeedbackSender *sender) {
    velnor_mutex_lock(&sender->mutex);
    step_locked(sender);
    const uint64_t wait = sender->queue_count ? 0 : velnor_feedback_sender_wait_ms(sender, now_ms(sender));
    velnor_mutex_unlock(&sender->mutex);
    return wait;
}
