// The reliable-UDP resend buffer and its thread "Velnor Rudp Send Buffer".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velnor/rudp.h"

namespace {
// Longest sleep while packets are pending. A packet that turns 401 ms old just after a scan
// therefore waits for the next one, so a resend can come some 200 ms late.
constexpr uint64_t kIdleWaitMs = 200;
constexpr uint64_t kResendAfterMs = 400;
// Half of the 65536 sequence numbers. With s = 0x0002, e = 0xfffe gives a distance of 4 and counts
// as acknowledged, while e = 0x0003 gives 0xffff and does not.
constexpr uint16_t kHalfSpan = 0x8000;

// e is acknowledged by s when e = s or e lies before s in 16-bit wrap-around order.
bool acked_by(uint16_t e, uint16_t s) { return uint16_t(s - e) < kHalfSpan; }

// The result may point into scratch, so it must not be used after scratch is gone. The type is
// read big-endian from bytes 6 and 7, hence the size check first.
const char *datagram_type_name(const uint8_t *buf, size_t size, char *scratch, size_t scratch_size) {
    if (size < VELNOR_RUDP_HEADER_SIZE) return "Undefined packet type 0x0000";
    const uint16_t type = uint16_t(buf[6] << 8 | buf[7]);
    if (const char *name = velnor_rudp_message_type_name(type)) return name;
    snprintf(scratch, scratch_size, "Undefined packet type 0x%04x", type);
    return scratch;
}

// The caller holds the mutex and passes i < packets_count. Later packets move down one slot and
// keep their order, so a loop that goes on after a removal must look at i again.
void remove_at(VelnorRudpSendBuffer *buffer, size_t i) {
    free(buffer->packets[i].buf);
    memmove(&buffer->packets[i], &buffer->packets[i + 1],
            (buffer->packets_count - i - 1) * sizeof(VelnorRudpSendBufferPacket));
    buffer->packets_count--;
}

void *send_buffer_thread(void *arg) {
    auto *buffer = static_cast<VelnorRudpSendBuffer *>(arg);
    velnor_mutex_lock(&buffer->mutex);
    while (!buffer->should_stop) {
        // With nothing pending there is no deadline: the thread sleeps until push signals a first
        // packet or fini signals the stop.
        if (buffer->packets_count == 0)
            velnor_cond_wait(&buffer->cond, &buffer->mutex);
        else
            velnor_cond_timedwait(&buffer->cond, &buffer->mutex, kIdleWaitMs);
        if (buffer->should_stop) break;
        // Read with the lock held again, so it is not earlier than a last_send_ms stored by push
        // under that lock, and the subtraction below does not wrap.
        const uint64_t now = velnor_time_now_monotonic_ms();
        // Abandoned packets are removed in place, under the same lock, so the scan never
        // walks slots that moved underneath it.
        size_t i = 0;
        while (i < buffer->packets_count) {
            VelnorRudpSendBufferPacket *p = &buffer->packets[i];
            if (now - p->last_send_ms <= kResendAfterMs) {
                i++;
                continue;
            }
            // tries counts the resends made here, starting from 0. With a limit of 10, a packet
            // would be resent 9 times and dropped at the next expiry, when tries is 9.
            if (p->tries + 1 >= VELNOR_RUDP_MAX_SENDS) {
                VELNOR_LOGW(buffer->log, "Hit max retries of %d tries giving up on packet with seqnum %#lx",
                            int(VELNOR_RUDP_MAX_SENDS), static_cast<unsigned long>(p->seq_num));
                remove_at(buffer, i);
                continue;
            }
            char scratch[48];
            VELNOR_LOGI(buffer->log, "rudp Send Buffer re-sending packet with seqnum %#lx and type %s, tries: %llu",
                        static_cast<unsigned long>(p->seq_num),
                        datagram_type_name(p->buf, p->buf_size, scratch, sizeof(scratch)),
                        static_cast<unsigned long long>(p->tries));
            // The lock stays held during the send, which keeps ack and remove from freeing p->buf
            // meanwhile.
            if (buffer->rudp) velnor_rudp_send_raw(buffer->rudp, p->buf, p->buf_size);
            p->last_send_ms = now;
            p->tries++;
            i++;
        }
    }
    velnor_mutex_unlock(&buffer->mutex);
    return nullptr;
}
}  // namespace

VelnorErrorCode velnor_rudp_send_buffer_init(VelnorRudpSendBuffer *buffer, VelnorRudp *rudp, VelnorLog *log,
                                             size_t size) {
    memset(buffer, 0, sizeof(*buffer));
    buffer->log = log;
    buffer->rudp = rudp;
    buffer->packets_size = size;
    // A size of 0 still gets one slot, so that null packets can tell fini there is nothing to tear
    // down.
    buffer->packets = static_cast<VelnorRudpSendBufferPacket *>(calloc(size ? size : 1, sizeof(*buffer->packets)));
    if (!buffer->packets) return VELNOR_ERR_MEMORY;
    VelnorErrorCode err = velnor_mutex_init(&buffer->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_packets;
    err = velnor_cond_init(&buffer->cond);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    err = velnor_thread_create(&buffer->thread, send_buffer_thread, buffer);
    if (err != VELNOR_ERR_SUCCESS) goto fail_cond;
    velnor_thread_set_name(&buffer->thread, "Velnor Rudp Send Buffer");
    return VELNOR_ERR_SUCCESS;
// The labels fall through and undo the finished steps in reverse order.
fail_cond:
    velnor_cond_fini(&buffer->cond);
fail_mutex:
    velnor_mutex_fini(&buffer->mutex);
fail_packets:
    free(buffer->packets);
    buffer->packets = nullptr;
    return err;
}

// Does nothing after a failed init or an earlier fini, since both leave packets null.
void velnor_rudp_send_buffer_fini(VelnorRudpSendBuffer *buffer) {
    if (!buffer->packets) return;
    velnor_mutex_lock(&buffer->mutex);
    buffer->should_stop = true;
    velnor_cond_signal(&buffer->cond);
    velnor_mutex_unlock(&buffer->mutex);
    // Joined with the mutex released, because the thread has to take it again to leave its wait.
    // The packets are freed without the lock afterwards, so no other call may still be using the
    // buffer.
    velnor_thread_join(&buffer->thread, nullptr);
    for (size_t i = 0; i < buffer->packets_count; i++) free(buffer->packets[i].buf);
    free(buffer->packets);
    buffer->packets = nullptr;
    buffer->packets_count = 0;
    velnor_cond_fini(&buffer->cond);
    velnor_mutex_fini(&buffer->mutex);
}

// Takes over datagram, which must be releasable with free, even on failure: both error paths free
// it. Nothing is sent here; the resend clock simply starts now.
VelnorErrorCode velnor_rudp_send_buffer_push(VelnorRudpSendBuffer *buffer, uint16_t sequence, uint8_t *datagram,
                                             size_t size) {
    velnor_mutex_lock(&buffer->mutex);
    if (buffer->packets_count >= buffer->packets_size) {
        velnor_mutex_unlock(&buffer->mutex);
        VELNOR_LOGE(buffer->log, "Rudp Send Buffer overflow");
        free(datagram);
        return VELNOR_ERR_OVERFLOW;
    }
    // Sequence numbers stay unique in the buffer, which lets remove stop at its first match.
    for (size_t i = 0; i < buffer->packets_count; i++) {
        if (buffer->packets[i].seq_num == sequence) {
            velnor_mutex_unlock(&buffer->mutex);
            VELNOR_LOGE(buffer->log, "Tried to push duplicate seqnum into Rudp Send Buffer");
            free(datagram);
            return VELNOR_ERR_INVALID_DATA;
        }
    }
    VelnorRudpSendBufferPacket &p = buffer->packets[buffer->packets_count++];
    p.seq_num = sequence;
    p.tries = 0;
    p.last_send_ms = velnor_time_now_monotonic_ms();
    p.buf = datagram;
    p.buf_size = size;
    VELNOR_LOGV(buffer->log, "Pushed seq num %#lx into Rudp Send Buffer", static_cast<unsigned long>(sequence));
    // With more than one packet the thread is already on timed waits and needs no wake-up.
    if (buffer->packets_count == 1) velnor_cond_signal(&buffer->cond);
    velnor_mutex_unlock(&buffer->mutex);
    return VELNOR_ERR_SUCCESS;
}

// Removes the packet with this sequence and those before it. A non-null acked needs room for all
// packets held, at most packets_size, and is filled in buffer order. No match is still a success,
// with a count of 0.
VelnorErrorCode velnor_rudp_send_buffer_ack(VelnorRudpSendBuffer *buffer, uint16_t sequence, uint16_t *acked,
                                            size_t *count) {
    size_t n = 0;
    velnor_mutex_lock(&buffer->mutex);
    size_t i = 0;
    while (i < buffer->packets_count) {
        const uint16_t e = buffer->packets[i].seq_num;
        if (!acked_by(e, sequence)) {
            i++;
            continue;
        }
        if (acked) acked[n] = e;
        n++;
        VELNOR_LOGV(buffer->log, "Acked seq num %#lx from Rudp Send Buffer", static_cast<unsigned long>(e));
        remove_at(buffer, i);
    }
    velnor_mutex_unlock(&buffer->mutex);
    if (count) *count = n;
    return VELNOR_ERR_SUCCESS;
}

void velnor_rudp_send_buffer_remove(VelnorRudpSendBuffer *buffer, uint16_t sequence) {
    velnor_mutex_lock(&buffer->mutex);
    for (size_t i = 0; i < buffer->packets_count; i++) {
        if (buffer->packets[i].seq_num == sequence) {
            remove_at(buffer, i);
            break;
        }
    }
    velnor_mutex_unlock(&buffer->mutex);
}
