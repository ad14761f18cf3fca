// Video receiver: profiles, frame indices, FEC failures, the IDR wait and the reference list.
#include "velnor/videoreceiver.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kFrameIndexMask = 0xffff;
constexpr uint16_t kHalfRing = 0x8000;
constexpr uint64_t kIdrRetryIntervalMs = 1000;

// b is newer than a when it lies less than half the 16-bit ring ahead.
inline bool newer(uint32_t b, uint32_t a) {
    // The subtraction wraps at 16 bits, so frame 2 is newer than frame 65534 (distance 4) although
    // its number is smaller.
    const uint16_t d = uint16_t(b - a);
    return d >= 1 && d < kHalfRing;
}
// Equal indices and a distance of exactly 0x8000 are neither newer nor older, so a false from one
// function is not a true from the other.
inline bool older(uint32_t b, uint32_t a) { return uint16_t(b - a) > kHalfRing; }

uint64_t now_ms(VelnorVideoReceiver *r) {
    return r->host.now_ms ? r->host.now_ms(r->host.connection) : velnor_time_now_monotonic_ms();
}

VelnorErrorCode send_corrupt(VelnorVideoReceiver *r, uint32_t start, uint32_t end) {
    if (!r->host.send_corrupt_frame) return VELNOR_ERR_UNINITIALIZED;
    return r->host.send_corrupt_frame(r->host.connection, uint16_t(start), uint16_t(end));
}

// Reports start..end as corrupt, less what an earlier report named: the console hears of each
// frame once, not again with every frame that follows while the picture waits for an IDR.
void report_corrupt(VelnorVideoReceiver *r, uint32_t start, uint32_t end) {
    // With 12 already reported, a range 10..15 shrinks to 13..15, while 10..12 would start at 13,
    // past its own end, and is not sent. The -1 from init means nothing was reported yet.
    if (r->frame_index_corrupt_reported >= 0 && !newer(start, uint32_t(r->frame_index_corrupt_reported))) {
        start = uint32_t(r->frame_index_corrupt_reported + 1) & kFrameIndexMask;
        if (newer(start, end)) return;
    }
    // Recorded before the send and whatever its result, so a failed report is logged but not
    // repeated for the same frames.
    r->frame_index_corrupt_reported = int32_t(end);
    if (send_corrupt(r, start, end) != VELNOR_ERR_SUCCESS) VELNOR_LOGW(r->log, "Error sending corrupt frame.");
}

VelnorErrorCode send_idr(VelnorVideoReceiver *r) {
    if (!r->host.send_idr_request) return VELNOR_ERR_UNINITIALIZED;
    return r->host.send_idr_request(r->host.connection);
}

void add_lost(VelnorVideoReceiver *r, int32_t count) {
    velnor_mutex_lock(&r->frames_lost_mutex);
    r->frames_lost += count;
    velnor_mutex_unlock(&r->frames_lost_mutex);
}

// An FEC failure at n counts the frames since the last delivery up to n, less those an
// earlier failure or drop already counted, so no loss is counted twice.
void count_lost_through(VelnorVideoReceiver *r, uint32_t n) {
    // Counting starts from the later of the last completed frame and the last one already counted.
    // They differ after an earlier failure, or after a frame the callback refused, which moves
    // frame_index_lost_last but not frame_index_prev_complete.
    uint32_t last = uint32_t(r->frame_index_prev_complete);
    if (r->frame_index_lost_last >= 0 && newer(uint32_t(r->frame_index_lost_last), last))
        last = uint32_t(r->frame_index_lost_last);
    if (!newer(n, last)) return;
    // With 10 delivered, 11 dropped and counted, and FEC failing at 13, the span is 3 and only 2
    // are added, which makes 3 losses in all. A further failure at 14 then adds 1.
    const int32_t span = int32_t(uint16_t(n - last));
    add_lost(r, span - int32_t(r->frames_dropped_since));
    r->frame_index_lost_last = int32_t(n);
    r->frames_dropped_since = 0;
}

// A frame dropped for its missing reference counts as one loss.
void count_dropped(VelnorVideoReceiver *r) {
    add_lost(r, 1);
    r->frames_dropped_since++;
}

bool is_reference(const VelnorVideoReceiver *r, uint32_t frame) {
    // Empty slots hold -1, which no masked 16-bit index equals, so they do not match.
    for (int32_t ref : r->reference_frames)
        if (ref == int32_t(frame)) return true;
    return false;
}

void add_reference(VelnorVideoReceiver *r, uint32_t frame) {
    // Free slots fill from the last one down, so a -1 in slot 0 means there is still room, and the
    // newest frame stands in the lowest used slot.
    if (r->reference_frames[0] == -1) {
        for (size_t i = VELNOR_VIDEO_REFERENCE_FRAMES; i-- > 0;) {
            if (r->reference_frames[i] == -1) {
                r->reference_frames[i] = int32_t(frame);
                return;
            }
        }
    }
    // A full list shifts by one place: the oldest frame falls out of the last slot and slot 0
    // takes the newest. The ranges overlap, hence memmove.
    memmove(&r->reference_frames[1], &r->reference_frames[0],
            (VELNOR_VIDEO_REFERENCE_FRAMES - 1) * sizeof(r->reference_frames[0]));
    r->reference_frames[0] = int32_t(frame);
}

// Repeats the IDR request while the wait goes on, at most once per interval however many frames
// are skipped: after a request at 5000 ms, a call at 5900 does nothing and one at 6000 sends.
void retry_idr_request(VelnorVideoReceiver *r) {
    velnor_mutex_lock(&r->idr_mutex);
    const uint64_t now = now_ms(r);
    if (!r->waiting_for_idr || now - r->last_idr_request_ms < kIdrRetryIntervalMs) {
        velnor_mutex_unlock(&r->idr_mutex);
        return;
    }
    // Stored before the send, so a failed one also waits a full interval before the next try. The
    // lock is released first so that the host's send callback does not run under idr_mutex.
    r->last_idr_request_ms = now;
    velnor_mutex_unlock(&r->idr_mutex);
    const VelnorErrorCode err = send_idr(r);
    if (err == VELNOR_ERR_SUCCESS)
        VELNOR_LOGI(r->log, "Still waiting for IDR frame, requested it again");
    else
        VELNOR_LOGW(r->log, "Still waiting for IDR frame and the request could not be sent again: %s",
                    velnor_error_string(err));
}

void fec_failed(VelnorVideoReceiver *r, uint32_t n) {
    // The range begins after the last completed frame, so frames that never arrived are named
    // along with n: 7 completed and a failure at 10 give 8..10, less what report_corrupt already
    // sent.
    const uint32_t s = uint32_t(r->frame_index_prev_complete + 1) & kFrameIndexMask;
    report_corrupt(r, s, n);

    bool idr_requested = false;
    if (r->host.request_idr_on_fec_failure) {
        velnor_mutex_lock(&r->idr_mutex);
        const bool waiting = r->waiting_for_idr;
        velnor_mutex_unlock(&r->idr_mutex);
        if (waiting) {
            VELNOR_LOGW(r->log, "Video FEC failure, already waiting for requested IDR");
            retry_idr_request(r);
            // Set even when the retry interval held back a new request, since the wait itself
            // began with one that was sent.
            idr_requested = true;
        } else {
            const VelnorErrorCode err = send_idr(r);
            if (err != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGW(r->log, "FEC failed and IDR request could not be sent: %s", velnor_error_string(err));
            } else {
                // The wait begins only after a successful send; otherwise frames would be skipped
                // for an IDR that was not asked for. After a failed send the next FEC failure
                // tries again.
                velnor_mutex_lock(&r->idr_mutex);
                r->waiting_for_idr = true;
                r->last_idr_request_ms = now_ms(r);
                velnor_mutex_unlock(&r->idr_mutex);
                VELNOR_LOGI(r->log, "FEC failed, waiting for IDR frame");
                idr_requested = true;
            }
        }
    }
    if (r->host.event_cb) {
        VelnorEvent event{};
        event.type = VELNOR_EVENT_FEC_FAILURE;
        event.fec_failure.frame_index = n;
        event.fec_failure.idr_requested = idr_requested;
        r->host.event_cb(&event, r->host.event_cb_user);
    }
    count_lost_through(r, n);
}
}  // namespace

// Sets the plain fields first, then the parts that can fail; a mutex failure undoes the steps
// before it in reverse order. The host struct is copied, but the connection and user pointers in
// it must outlive the receiver.
VelnorErrorCode velnor_video_receiver_init(VelnorVideoReceiver *receiver, const VelnorVideoReceiverHost *host,
                                           VelnorPacketStats *packet_stats) {
    receiver->host = *host;
    receiver->log = host->log;
    memset(receiver->profiles, 0, sizeof(receiver->profiles));
    receiver->profiles_count.store(0, std::memory_order_relaxed);
    receiver->profiles_claimed.store(false, std::memory_order_relaxed);
    receiver->profile_cur = -1;
    receiver->frame_index_cur = -1;
    receiver->frame_index_prev = -1;
    // Starting at 0, not -1, makes 1 the first expected frame, so a stream whose first unit
    // belongs to frame 3 reports 1..2 as missing.
    receiver->frame_index_prev_complete = 0;
    receiver->packet_stats = packet_stats;
    receiver->frames_lost = 0;
    receiver->frame_index_lost_last = -1;
    receiver->frame_index_corrupt_reported = -1;
    receiver->frames_dropped_since = 0;
    for (int32_t &ref : receiver->reference_frames) ref = -1;
    receiver->waiting_for_idr = false;
    receiver->last_idr_request_ms = 0;
    VelnorErrorCode err = velnor_frame_processor_init(&receiver->frame_processor, receiver->log);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_bitstream_init(&receiver->bitstream, receiver->log, host->codec);
    err = velnor_mutex_init(&receiver->idr_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_frame_processor_fini(&receiver->frame_processor);
        return err;
    }
    err = velnor_mutex_init(&receiver->frames_lost_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_mutex_fini(&receiver->idr_mutex);
        velnor_frame_processor_fini(&receiver->frame_processor);
    }
    return err;
}

// Frees the headers taken over in velnor_video_receiver_stream_info. No other call on the receiver
// may still be running, since its mutexes and frame processor go away here.
void velnor_video_receiver_fini(VelnorVideoReceiver *receiver) {
    const size_t count = receiver->profiles_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; i++) free(receiver->profiles[i].header);
    receiver->profiles_count.store(0, std::memory_order_relaxed);
    velnor_mutex_fini(&receiver->frames_lost_mutex);
    velnor_mutex_fini(&receiver->idr_mutex);
    velnor_frame_processor_fini(&receiver->frame_processor);
}

// Takes ownership of the headers in the array, which must come from malloc. Kept ones live until
// velnor_video_receiver_fini; those past VELNOR_VIDEO_PROFILES_MAX and those of a refused second
// call are freed at once, so the caller must not free them.
void velnor_video_receiver_stream_info(VelnorVideoReceiver *receiver, VelnorVideoProfile *profiles, size_t count) {
    // Claimed once: a second STREAMINFO, even on another thread, cannot race the first.
    if (receiver->profiles_claimed.exchange(true, std::memory_order_acq_rel)) {
        VELNOR_LOGE(receiver->log, "Video Receiver profiles already set");
        for (size_t i = 0; i < count; i++) free(profiles[i].header);
        return;
    }
    const size_t kept = count < VELNOR_VIDEO_PROFILES_MAX ? count : VELNOR_VIDEO_PROFILES_MAX;
    for (size_t i = kept; i < count; i++) free(profiles[i].header);
    memcpy(receiver->profiles, profiles, kept * sizeof(VelnorVideoProfile));
    VELNOR_LOGI(receiver->log, "Video Profiles:");
    for (size_t i = 0; i < kept; i++)
        VELNOR_LOGI(receiver->log, "  %zu: %ux%u", i, receiver->profiles[i].width, receiver->profiles[i].height);
    // The receive thread sees the profiles complete once it sees the count.
    receiver->profiles_count.store(kept, std::memory_order_release);
}

// Takes in one unit. A frame is flushed either when its own units suffice or when a newer frame
// begins, and comparing frame_index_prev with frame_index_cur keeps that to one flush per frame.
void velnor_video_receiver_unit(VelnorVideoReceiver *receiver, uint16_t frame_index, uint8_t adaptive_stream_index,
                                const VelnorFrameUnit *unit) {
    VelnorVideoReceiver *r = receiver;
    const uint32_t f = frame_index;
    if (r->frame_index_cur >= 0 && older(f, uint32_t(r->frame_index_cur))) {
        VELNOR_LOGW(r->log, "Video Receiver received old frame packet");
        return;
    }

    const size_t count = r->profiles_count.load(std::memory_order_acquire);
    // Until the stream info arrives count is 0, so units are refused here and no frame is started.
    // An unchanged index needs no bounds check, having passed it when it became current.
    if (r->profile_cur < 0 || r->profile_cur != adaptive_stream_index) {
        if (adaptive_stream_index >= count) {
            VELNOR_LOGE(r->log, "Packet has invalid adaptive stream index %u >= %u", unsigned(adaptive_stream_index),
                        unsigned(count));
            return;
        }
        r->profile_cur = adaptive_stream_index;
        VelnorVideoProfile *profile = &r->profiles[adaptive_stream_index];
        VELNOR_LOGI(r->log, "Switched to profile %d, resolution: %ux%u", r->profile_cur, profile->width,
                    profile->height);
        // The header goes through the same callback as the frames and ahead of the first one of
        // this profile, with no loss and no recovery flagged. The bitstream parser gets it too,
        // because it reads later slices with it.
        if (r->host.video_cb) r->host.video_cb(profile->header, profile->header_sz, 0, false, r->host.video_cb_user);
        if (!velnor_bitstream_header(&r->bitstream, profile->header, uint32_t(profile->header_sz)))
            VELNOR_LOGW(r->log, "Failed to parse video header");
    }

    if (r->frame_index_cur < 0 || newer(f, uint32_t(r->frame_index_cur))) {
        // Must come before the allocation below, which starts the processor on the next frame.
        if (r->packet_stats) velnor_frame_processor_report_packet_stats(&r->frame_processor, r->packet_stats);
        if (r->frame_index_cur >= 0 && r->frame_index_cur != r->frame_index_prev) {
            if (velnor_video_receiver_flush_frame(r)) VELNOR_LOGW(r->log, "Video receiver could not flush frame.");
        }
        // Computed after the flush, because that may just have completed the previous frame. With
        // 7 completed, a unit of frame 10 reports 8..9 and one of frame 8 reports nothing.
        const uint32_t expected = uint32_t(r->frame_index_prev_complete + 1) & kFrameIndexMask;
        if (newer(f, expected)) {
            VELNOR_LOGW(r->log, "Detected missing or corrupt frame(s) from %d to %d", int(expected), int(f));
            report_corrupt(r, expected, (f - 1) & kFrameIndexMask);
        }
        r->frame_index_cur = int32_t(f);
        if (velnor_frame_processor_alloc_frame_unit(&r->frame_processor, unit) != VELNOR_ERR_SUCCESS)
            VELNOR_LOGW(r->log, "Video receiver could not allocate frame for packet.");
    }

    if (velnor_frame_processor_put_frame_unit(&r->frame_processor, unit) != VELNOR_ERR_SUCCESS)
        VELNOR_LOGW(r->log, "Video receiver could not put unit.");

    // The last unit, such as index 11 of 12, forces the flush whether or not others are missing.
    // Units that arrive after a flush fail the first test.
    if (r->frame_index_cur != r->frame_index_prev &&
        (velnor_frame_processor_flush_possible(&r->frame_processor) ||
         uint32_t(unit->unit_index) + 1 == unit->units_in_frame_total)) {
        if (velnor_video_receiver_flush_frame(r)) VELNOR_LOGW(r->log, "Video receiver could not flush frame.");
    }
}

void velnor_video_receiver_av_packet(VelnorVideoReceiver *receiver, const VelnorTakionAVPacket *packet) {
    const VelnorFrameUnit unit = velnor_frame_unit_of(packet);
    velnor_video_receiver_unit(receiver, packet->frame_index, packet->adaptive_stream_index, &unit);
}

// Closes the current frame as failed, skipped during an IDR wait, dropped for a missing reference,
// or passed to the callback. It returns 1 only when the frame could not be assembled. Each path
// sets frame_index_prev to n, but only an accepted frame moves frame_index_prev_complete.
int velnor_video_receiver_flush_frame(VelnorVideoReceiver *receiver) {
    VelnorVideoReceiver *r = receiver;
    const uint32_t n = uint32_t(r->frame_index_cur) & kFrameIndexMask;
    uint8_t *frame = nullptr;
    size_t size = 0;
    const VelnorFrameProcessorFlushResult res = velnor_frame_processor_flush(&r->frame_processor, &frame, &size);
    if (res == VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED) fec_failed(r, n);
    if (res == VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED || res == VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
        // Given up either way: later units of this frame do not try again.
        r->frame_index_prev = int32_t(n);
        VELNOR_LOGW(r->log, "Failed to complete frame %d", int(n));
        return 1;
    }

    bool recovered = false;
    // A frame that does not parse outside an IDR wait keeps these defaults and goes to the
    // callback without a reference check.
    VelnorBitstreamSlice slice{VELNOR_BITSTREAM_SLICE_UNKNOWN, VELNOR_BITSTREAM_NO_REFERENCE};
    const bool parsed = velnor_bitstream_slice(&r->bitstream, frame, uint32_t(size), &slice);
    if (!parsed) {
        // A frame that does not parse is no IDR: while one is awaited it is skipped too.
        velnor_mutex_lock(&r->idr_mutex);
        const bool waiting = r->waiting_for_idr;
        velnor_mutex_unlock(&r->idr_mutex);
        if (waiting) {
            VELNOR_LOGV(r->log, "Skipping unparsable frame %d while waiting for IDR", int(n));
            retry_idr_request(r);
            r->frame_index_prev = int32_t(n);
            return 0;
        }
    }
    if (parsed) {
        velnor_mutex_lock(&r->idr_mutex);
        if (r->waiting_for_idr) {
            if (slice.slice_type != VELNOR_BITSTREAM_SLICE_I) {
                velnor_mutex_unlock(&r->idr_mutex);
                VELNOR_LOGV(r->log, "Skipping P-frame %d while waiting for IDR", int(n));
                retry_idr_request(r);
                r->frame_index_prev = int32_t(n);
                return 0;
            }
            // Cleared before the callback sees the frame, so a refusal there does not bring the
            // wait back.
            r->waiting_for_idr = false;
            velnor_mutex_unlock(&r->idr_mutex);
            VELNOR_LOGI(r->log, "Received IDR frame, resuming decode");
        } else {
            velnor_mutex_unlock(&r->idr_mutex);
        }

        if (slice.slice_type == VELNOR_BITSTREAM_SLICE_P && slice.reference_frame != VELNOR_BITSTREAM_NO_REFERENCE) {
            const uint32_t ref = slice.reference_frame;
            // reference_frame counts back from the frame before n: for n = 100, 0 means 99 and 2
            // means 97. The mask covers the wrap, where n = 0 with 0 means 65535.
            const uint32_t wanted = (n - ref - 1) & kFrameIndexMask;
            if (!is_reference(r, wanted)) {
                int32_t found = -1;
                uint32_t index = 0;
                // Looks for the nearest older frame still listed: if 99 is missing for n = 100, it
                // tries 98 as index 1, then 97 as index 2.
                for (uint32_t d = ref + 1; d < VELNOR_VIDEO_REFERENCE_FRAMES; d++) {
                    if (is_reference(r, (n - d - 1) & kFrameIndexMask)) {
                        found = int32_t((n - d - 1) & kFrameIndexMask);
                        index = d;
                        break;
                    }
                }
                // The slice is rewritten inside the frame buffer to name the substitute, and
                // recovered lets the callback know.
                if (found >= 0 && velnor_bitstream_slice_set_reference_frame(&r->bitstream, frame, uint32_t(size), index)) {
                    VELNOR_LOGW(r->log, "Missing reference frame %d for decoding frame %d -> changed to %d", int(wanted),
                                int(n), int(found));
                    recovered = true;
                } else {
                    // A dropped frame does not enter the reference list, so a later frame that
                    // refers to it needs a substitute or is dropped in turn.
                    count_dropped(r);
                    VELNOR_LOGW(r->log, "Missing reference frame %d for decoding frame %d", int(wanted), int(n));
                    r->frame_index_prev = int32_t(n);
                    return 0;
                }
            }
        }
    }

    // Without a callback ok stays true, and the frame still becomes a reference and counts as
    // complete.
    bool ok = true;
    if (r->host.video_cb) {
        // The mutex is held only around reading and clearing the count, so a slow callback does
        // not block others that need it.
        velnor_mutex_lock(&r->frames_lost_mutex);
        const int32_t lost = r->frames_lost;
        velnor_mutex_unlock(&r->frames_lost_mutex);
        ok = r->host.video_cb(frame, size, lost, recovered, r->host.video_cb_user);
        velnor_mutex_lock(&r->frames_lost_mutex);
        r->frames_lost = 0;
        velnor_mutex_unlock(&r->frames_lost_mutex);
    }
    // The callback has been told of every loss up to here.
    r->frame_index_lost_last = int32_t(n);
    r->frames_dropped_since = 0;
    if (!ok) {
        VELNOR_LOGW(r->log, "Video callback did not process frame successfully.");
        // A refused frame is closed but is neither a reference nor complete: with 20 complete and
        // 21 refused, the arrival of 22 reports 21 as corrupt.
        r->frame_index_prev = int32_t(n);
        return 0;
    }
    add_reference(r, n);
    VELNOR_LOGV(r->log, "Added reference %c frame %d", slice.slice_type == VELNOR_BITSTREAM_SLICE_I ? 'I' : 'P', int(n));
    r->frame_index_prev = int32_t(n);
    r->frame_index_prev_complete = int32_t(n);
    return 0;
}
