// Send buffer of the stream transport: unacknowledged control fragments and their resends.
#include "velnor/takion_sendbuffer.h"

#include <cstdlib>
#include <cstring>

#include "velnor/takion.h"

namespace {
// Keeps sent fragments until they are acknowledged and resends those that stay unanswered too
// long. A push stores the packet with its send time, an acknowledgement frees that entry and the
// ones before it, and a thread makes resend passes while entries remain. The buffer's mutex guards
// the entries and the stop flag, and functions ending in _locked expect the caller to hold it. The
// buffer owns the packet memory from the moment of the push, even when the push fails.
constexpr uint64_t kResendWaitMs = 100;      // how often the thread looks at the entries
constexpr uint64_t kResendIntervalMs = 200;  // an entry is due when last sent more than this ago
// Counts resends, not the first send. If passes ran exactly every 100 ms after a push at 0, the
// entry would be resent at 300, 600 and so on up to 7500 ms, then dropped at 7800 ms.
constexpr uint64_t kMaxTries = 25;

uint64_t system_clock_ms(void *) { return velnor_time_now_monotonic_ms(); }

// e is at or before n in 32-bit wrap-around order.
bool at_or_before(uint32_t e, uint32_t n) {
    // Half the number range separates before from after. For e = 0xfffffffe and n = 1 the
    // difference e - n is 0xfffffffd, above the half, so e counts as earlier. Two numbers exactly
    // 2^31 apart are in neither order.
    constexpr uint32_t kHalf = 1u << 31;
    return e == n || (e < n && n - e < kHalf) || (e > n && e - n > kHalf);
}

// mutex held.
size_t ack_locked(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint32_t *acked_out) {
    // Compacts the array in place and keeps the order of the survivors. With entries 5, 6, 7 and
    // an acknowledgement of 6, entries 5 and 6 are freed, 7 moves to slot 0 and slots 1 and 2 are
    // cleared. acked_out, if given, needs room for as many numbers as there are entries.
    size_t kept = 0, acked = 0;
    for (size_t i = 0; i < buffer->packets_count; i++) {
        VelnorTakionSendBufferPacket &p = buffer->packets[i];
        if (at_or_before(p.seq_num, seq_num)) {
            if (acked_out) acked_out[acked] = p.seq_num;
            acked++;
            free(p.buf);
            continue;
        }
        if (kept != i) buffer->packets[kept] = p;
        kept++;
    }
    // Clearing the tail removes stale copies of pointers that were freed or moved to a lower slot.
    for (size_t i = kept; i < buffer->packets_count; i++) buffer->packets[i] = {};
    buffer->packets_count = kept;
    return acked;
}

// mutex held.
void resend_pass_locked(VelnorTakionSendBuffer *buffer, uint64_t now_ms) {
    for (size_t i = 0; i < buffer->packets_count;) {
        VelnorTakionSendBufferPacket &p = buffer->packets[i];
        // The first test guards the unsigned subtraction: with now_ms = 1000 and a last send at
        // 1005 it would wrap to a huge age. An age of exactly 200 ms is not yet due.
        if (now_ms <= p.last_send_time_ms || now_ms - p.last_send_time_ms <= kResendIntervalMs) {
            i++;
            continue;
        }
        if (p.tries < kMaxTries) {
            VELNOR_LOGI(buffer->log, "Takion Send Buffer re-sending packet with seqnum %#llx, tries: %llu",
                        (unsigned long long)p.seq_num, (unsigned long long)p.tries);
            p.last_send_time_ms = now_ms;
            // The stored bytes go out unchanged, with the key position and MAC of the first send.
            // The result is ignored, so a failed resend also uses up a try.
            velnor_takion_send_raw(buffer->takion, p.buf, p.buf_size);
            p.tries++;
            i++;
            continue;
        }
        VELNOR_LOGI(buffer->log, "Hit max retries of %d tries... giving up on packet with seqnum %#llx",
                    int(kMaxTries), (unsigned long long)p.seq_num);
        // Giving up is handled like an acknowledgement, so earlier entries go as well, even if
        // they have tries left. The entry itself always matches, so each restart of the loop has
        // fewer entries to look at.
        ack_locked(buffer, p.seq_num, nullptr);
        // The acknowledgement may have removed earlier entries too: look again from the start.
        // Entries already handled in this pass carry now_ms and are not sent twice.
        i = 0;
    }
}

bool pred_entries_or_stop(void *user) {
    auto *buffer = static_cast<VelnorTakionSendBuffer *>(user);
    return buffer->should_stop || buffer->packets_count > 0;
}

bool pred_stop(void *user) { return static_cast<VelnorTakionSendBuffer *>(user)->should_stop; }

// Holds the mutex except while waiting, so pushes and acknowledgements from other threads wait for
// a running pass to finish.
void *send_buffer_thread(void *arg) {
    auto *buffer = static_cast<VelnorTakionSendBuffer *>(arg);
    if (velnor_mutex_lock(&buffer->mutex) != VELNOR_ERR_SUCCESS) return nullptr;
    for (;;) {
        VelnorErrorCode err;
        // An empty buffer needs no timer, so the thread sleeps until a push or a stop. With
        // entries present, only a stop ends the wait early; a push does not disturb the interval.
        if (buffer->packets_count == 0)
            err = velnor_cond_wait_pred(&buffer->cond, &buffer->mutex, pred_entries_or_stop, buffer);
        else
            err = velnor_cond_timedwait_pred(&buffer->cond, &buffer->mutex, kResendWaitMs, pred_stop, buffer);
        // A timeout is the normal end of the timed wait and leads to the next pass.
        if (err != VELNOR_ERR_SUCCESS && err != VELNOR_ERR_TIMEOUT) break;
        if (buffer->should_stop) break;
        resend_pass_locked(buffer, buffer->clock(buffer->clock_user));
    }
    velnor_mutex_unlock(&buffer->mutex);
    return nullptr;
}
}  // namespace

namespace {
VelnorErrorCode init_buffer(VelnorTakionSendBuffer *buffer, VelnorTakion *takion, size_t capacity,
                            VelnorClockMsFn clock, void *clock_user, bool start_thread) {
    buffer->takion = takion;
    buffer->log = takion ? takion->log : nullptr;
    buffer->packets_size = capacity;
    buffer->packets_count = 0;
    buffer->should_stop = false;
    buffer->clock = clock ? clock : system_clock_ms;
    buffer->clock_user = clock_user;
    buffer->thread_started = false;
    // calloc may return null for zero elements, which would look like a lack of memory, so at
    // least one slot is requested. packets_size still holds the real capacity, and with 0 each
    // push is refused.
    buffer->packets = static_cast<VelnorTakionSendBufferPacket *>(
        calloc(capacity ? capacity : 1, sizeof(VelnorTakionSendBufferPacket)));
    if (!buffer->packets) return VELNOR_ERR_MEMORY;

    // The mutex is not recursive, so code already holding it must call the _locked functions; the
    // others would lock it twice.
    VelnorErrorCode err = velnor_mutex_init(&buffer->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_packets;
    err = velnor_cond_init(&buffer->cond);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    if (!start_thread) return VELNOR_ERR_SUCCESS;
    err = velnor_thread_create(&buffer->thread, send_buffer_thread, buffer);
    if (err != VELNOR_ERR_SUCCESS) goto fail_cond;
    velnor_thread_set_name(&buffer->thread, "Velnor Takion Send Buffer");
    buffer->thread_started = true;
    return VELNOR_ERR_SUCCESS;

// The labels fall through and undo the steps in reverse order. Setting packets to null makes a
// later velnor_takion_send_buffer_fini return at once.
fail_cond:
    velnor_cond_fini(&buffer->cond);
fail_mutex:
    velnor_mutex_fini(&buffer->mutex);
fail_packets:
    free(buffer->packets);
    buffer->packets = nullptr;
    return err;
}
}  // namespace

VelnorErrorCode velnor_takion_send_buffer_init(VelnorTakionSendBuffer *buffer, VelnorTakion *takion, size_t capacity,
                                               VelnorClockMsFn clock, void *clock_user) {
    return init_buffer(buffer, takion, capacity, clock, clock_user, true);
}

// Starts no thread, so resends happen only when velnor_takion_send_buffer_resend_pass is called.
VelnorErrorCode velnor_takion_send_buffer_init_passive(VelnorTakionSendBuffer *buffer, VelnorTakion *takion,
                                                       size_t capacity) {
    return init_buffer(buffer, takion, capacity, nullptr, nullptr, false);
}

void velnor_takion_send_buffer_fini(VelnorTakionSendBuffer *buffer) {
    // A null array marks a buffer that failed to initialise or was already finished, whose mutex
    // must not be touched.
    if (!buffer->packets) return;
    velnor_mutex_lock(&buffer->mutex);
    buffer->should_stop = true;
    velnor_cond_signal(&buffer->cond);
    velnor_mutex_unlock(&buffer->mutex);
    // The mutex has to be released before the join, since the thread needs it to wake up and see
    // should_stop. The entries are freed after the join, when no pass can still be using them.
    if (buffer->thread_started) velnor_thread_join(&buffer->thread, nullptr);
    buffer->thread_started = false;
    for (size_t i = 0; i < buffer->packets_count; i++) free(buffer->packets[i].buf);
    buffer->packets_count = 0;
    velnor_cond_fini(&buffer->cond);
    velnor_mutex_fini(&buffer->mutex);
    free(buffer->packets);
    buffer->packets = nullptr;
}

// Takes ownership of buf in every case: a full buffer or a duplicate number frees it before
// returning the error.
VelnorErrorCode velnor_takion_send_buffer_push_locked(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint8_t *buf,
                                                      size_t size) {
    if (buffer->packets_count >= buffer->packets_size) {
        VELNOR_LOGE(buffer->log, "Takion Send Buffer overflow");
        free(buf);
        return VELNOR_ERR_OVERFLOW;
    }
    for (size_t i = 0; i < buffer->packets_count; i++) {
        if (buffer->packets[i].seq_num == seq_num) {
            VELNOR_LOGE(buffer->log, "Tried to push duplicate seqnum into Takion Send Buffer");
            free(buf);
            return VELNOR_ERR_INVALID_DATA;
        }
    }
    VelnorTakionSendBufferPacket &p = buffer->packets[buffer->packets_count++];
    p.seq_num = seq_num;
    p.tries = 0;
    p.last_send_time_ms = buffer->clock(buffer->clock_user);
    p.buf = buf;
    p.buf_size = size;
    VELNOR_LOGV(buffer->log, "Pushed seq num %#llx into Takion Send Buffer", (unsigned long long)seq_num);
    // Only the step from empty to one entry needs a signal, because with entries present the
    // thread is already on its timed wait.
    if (buffer->packets_count == 1) velnor_cond_signal(&buffer->cond);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_takion_send_buffer_push(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint8_t *buf,
                                               size_t size) {
    const VelnorErrorCode err = velnor_mutex_lock(&buffer->mutex);
    if (err != VELNOR_ERR_SUCCESS) {
        free(buf);
        return err;
    }
    const VelnorErrorCode result = velnor_takion_send_buffer_push_locked(buffer, seq_num, buf, size);
    velnor_mutex_unlock(&buffer->mutex);
    return result;
}

// Numbers are reported only if both output pointers are given. An acknowledgement that matches no
// entry still succeeds, with a count of 0.
VelnorErrorCode velnor_takion_send_buffer_ack(VelnorTakionSendBuffer *buffer, uint32_t seq_num, uint32_t *acked_out,
                                              size_t *acked_count_out) {
    const VelnorErrorCode err = velnor_mutex_lock(&buffer->mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const bool report = acked_out && acked_count_out;
    const size_t acked = ack_locked(buffer, seq_num, report ? acked_out : nullptr);
    if (report) *acked_count_out = acked;
    VELNOR_LOGV(buffer->log, "Acked seq num %#llx from Takion Send Buffer", (unsigned long long)seq_num);
    velnor_mutex_unlock(&buffer->mutex);
    return VELNOR_ERR_SUCCESS;
}

// The caller supplies the time, which must come from the same clock that stamped the entries at
// the push.
void velnor_takion_send_buffer_resend_pass(VelnorTakionSendBuffer *buffer, uint64_t now_ms) {
    if (velnor_mutex_lock(&buffer->mutex) != VELNOR_ERR_SUCCESS) return;
    resend_pass_locked(buffer, now_ms);
    velnor_mutex_unlock(&buffer->mutex);
}

size_t velnor_takion_send_buffer_count(VelnorTakionSendBuffer *buffer) {
    velnor_mutex_lock(&buffer->mutex);
    const size_t n = buffer->packets_count;
    velnor_mutex_unlock(&buffer->mutex);
    return n;
}
