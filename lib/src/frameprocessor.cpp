// Frame assembly: fixed-stride unit slots, FEC repair, prefix stripping in place.
#include "velnor/byteorder.h"
#include "velnor/frameprocessor.h"

#include <cstdlib>
#include <cstring>

#include "velnor/fec.h"

namespace {
// This is both the alignment of the whole buffer and the rounding step of the stride, so each slot
// starts on a 16-byte boundary.
constexpr size_t kStrideAlign = 16;
constexpr size_t kSpareBytes = 64;  // zero bytes after the frame, for parsers that read ahead
constexpr size_t kPrefixSize = 2;   // big-endian padding length before each source unit
constexpr size_t kHexdumpBytes = 80;

}  // namespace

// Overwrites both buffer pointers without freeing them, so it must not run on a processor that
// still owns buffers. Starting as flushed makes a flush before the first successful alloc return
// FAILED.
VelnorErrorCode velnor_frame_processor_init(VelnorFrameProcessor *fp, VelnorLog *log) {
    fp->log = log;
    fp->frame_buf = nullptr;
    fp->frame_buf_size = 0;
    fp->buf_size_per_unit = 0;
    fp->buf_stride_per_unit = 0;
    fp->units_source_expected = 0;
    fp->units_fec_expected = 0;
    fp->units_source_received = 0;
    fp->units_fec_received = 0;
    fp->unit_slots = nullptr;
    fp->unit_slots_size = 0;
    fp->flushed = true;
    velnor_stream_stats_reset(&fp->stream_stats);
    fp->units_in_frame_total = 0;
    return VELNOR_ERR_SUCCESS;
}

void velnor_frame_processor_fini(VelnorFrameProcessor *fp) {
    free(fp->frame_buf);
    fp->frame_buf = nullptr;
    fp->frame_buf_size = 0;
    free(fp->unit_slots);
    fp->unit_slots = nullptr;
    fp->unit_slots_size = 0;
}

// A frame that could not be set up takes no unit bytes and flushes as FAILED, so a
// stride or size left from the refused packet never addresses the buffer.
static VelnorErrorCode refuse_frame(VelnorFrameProcessor *fp, VelnorErrorCode err) {
    fp->flushed = true;
    fp->units_source_expected = 0;
    fp->units_fec_expected = 0;
    fp->units_source_received = 0;
    fp->units_fec_received = 0;
    fp->units_in_frame_total = 0;
    return err;
}

// Sets up a frame from whichever of its units arrives first: that one header fixes the slot count
// and the unit size for the whole frame. Slots 0 to k-1 hold source units and the next m hold FEC
// units. Anything left from an earlier frame is discarded, flushed or not.
VelnorErrorCode velnor_frame_processor_alloc_frame_unit(VelnorFrameProcessor *fp, const VelnorFrameUnit *unit) {
    if (unit->units_in_frame_total < unit->units_in_frame_fec) {
        VELNOR_LOGE(fp->log, "Packet has units_in_frame_total < units_in_frame_fec");
        return refuse_frame(fp, VELNOR_ERR_INVALID_DATA);
    }
    const uint32_t k = uint32_t(unit->units_in_frame_total) - unit->units_in_frame_fec;
    // At least one FEC slot is reserved even when the frame carries none; for example, 5 units
    // with 0 FEC give k = 5, m = 1 and 6 slots.
    const uint32_t m = unit->units_in_frame_fec ? unit->units_in_frame_fec : 1;

    size_t size = unit->data_size;
    // A video source unit may be shorter than the frame's common unit size, and its prefix tells
    // by how much. An FEC unit's own length is taken as the full size. With 1002 bytes and a
    // prefix of 30, size becomes 1032.
    if (unit->is_video && unit->unit_index < k) {
        if (unit->data_size < kPrefixSize) {
            VELNOR_LOGE(fp->log, "Packet too small to read buf size extension");
            return refuse_frame(fp, VELNOR_ERR_BUFFER_TOO_SMALL);
        }
        size += velnor_load_be16(unit->data);
    }
    if (size == 0) {
        VELNOR_LOGE(fp->log, "Frame Processor doesn't handle empty units");
        return refuse_frame(fp, VELNOR_ERR_BUFFER_TOO_SMALL);
    }
    // Rounds up to the next multiple of 16, so 1032 bytes get a stride of 1040.
    const size_t stride = (size + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
    const size_t slots = size_t(k) + m;
    if (slots > VELNOR_FRAME_PROCESSOR_UNIT_SLOTS_MAX) {
        VELNOR_LOGE(fp->log, "Packet suggests more than %u unit slots", VELNOR_FRAME_PROCESSOR_UNIT_SLOTS_MAX);
        return refuse_frame(fp, VELNOR_ERR_INVALID_DATA);
    }
    if (size > VELNOR_FRAME_PROCESSOR_UNIT_SIZE_MAX) {
        VELNOR_LOGE(fp->log, "Packet suggests a unit size of %zu bytes, above %zu", size,
                    VELNOR_FRAME_PROCESSOR_UNIT_SIZE_MAX);
        return refuse_frame(fp, VELNOR_ERR_INVALID_DATA);
    }

    if (slots != fp->unit_slots_size) {
        size_t *resized = static_cast<size_t *>(realloc(fp->unit_slots, slots * sizeof(size_t)));
        if (!resized) {
            // A failed realloc leaves the old array allocated, so it is freed here. The zero slot
            // count then makes put_frame_unit reject each index.
            free(fp->unit_slots);
            fp->unit_slots = nullptr;
            fp->unit_slots_size = 0;
            return refuse_frame(fp, VELNOR_ERR_MEMORY);
        }
        fp->unit_slots = resized;
        fp->unit_slots_size = slots;
    }
    memset(fp->unit_slots, 0, slots * sizeof(size_t));

    // Both factors are bounded above, so the product cannot overflow.
    const size_t buf_size = stride * slots;
    if (!fp->frame_buf || fp->frame_buf_size < buf_size) {
        // The old buffer is released only after the new one exists, so a failed allocation leaves
        // frame_buf and frame_buf_size matching. The contents need no copying because the buffer
        // is cleared below.
        uint8_t *buf = static_cast<uint8_t *>(aligned_alloc(kStrideAlign, buf_size + kSpareBytes));
        if (!buf) return refuse_frame(fp, VELNOR_ERR_MEMORY);
        free(fp->frame_buf);
        fp->frame_buf = buf;
        fp->frame_buf_size = buf_size;
    }
    // A reused buffer still holds the previous frame. Clearing it leaves zeros behind units
    // shorter than the common size, and FEC decoding runs over that full size.
    memset(fp->frame_buf, 0, buf_size + kSpareBytes);

    // Frame state is published only after every check and allocation has passed; the failing paths
    // go through refuse_frame instead.
    fp->flushed = false;
    fp->units_source_expected = k;
    fp->units_fec_expected = m;
    fp->units_in_frame_total = unit->units_in_frame_total;
    fp->buf_size_per_unit = size;
    fp->buf_stride_per_unit = stride;
    fp->units_source_received = 0;
    fp->units_fec_received = 0;
    return VELNOR_ERR_SUCCESS;
}

// Stores one unit in the slot named by its index. A rejected unit changes neither the slots nor
// the counters, so the frame can go on collecting others.
VelnorErrorCode velnor_frame_processor_put_frame_unit(VelnorFrameProcessor *fp, const VelnorFrameUnit *unit) {
    const size_t i = unit->unit_index;
    if (i >= unit->units_in_frame_total) {
        VELNOR_LOGE(fp->log, "Packet's unit index is outside frame unit count");
        return VELNOR_ERR_INVALID_DATA;
    }
    // The unit's own header passed the check above, but the slots were sized from the header given
    // to alloc, and the two may disagree.
    if (i >= fp->unit_slots_size) {
        VELNOR_LOGE(fp->log, "Packet's unit index is too high");
        return VELNOR_ERR_INVALID_DATA;
    }
    // A slot size of 0 means "not received", so an empty unit could not be told apart from a
    // missing one.
    if (unit->data_size == 0) {
        VELNOR_LOGW(fp->log, "Unit is empty");
        return VELNOR_ERR_INVALID_DATA;
    }
    // The stride is never below this size, so the limit also keeps the copy inside its own slot.
    if (unit->data_size > fp->buf_size_per_unit) {
        VELNOR_LOGW(fp->log, "Unit is bigger than pre-calculated size!");
        return VELNOR_ERR_INVALID_DATA;
    }
    if (fp->unit_slots[i]) {
        VELNOR_LOGW(fp->log, "Received duplicate unit");
        return VELNOR_ERR_INVALID_DATA;
    }
    fp->unit_slots[i] = unit->data_size;
    // After a flush the buffer holds the frame handed to the caller, so a late unit is counted for
    // the statistics but its bytes are not written.
    if (!fp->flushed) memcpy(fp->frame_buf + i * fp->buf_stride_per_unit, unit->data, unit->data_size);
    if (i < fp->units_source_expected)
        fp->units_source_received++;
    else
        fp->units_fec_received++;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_frame_processor_alloc_frame(VelnorFrameProcessor *fp, const VelnorTakionAVPacket *packet) {
    const VelnorFrameUnit unit = velnor_frame_unit_of(packet);
    return velnor_frame_processor_alloc_frame_unit(fp, &unit);
}

VelnorErrorCode velnor_frame_processor_put_unit(VelnorFrameProcessor *fp, const VelnorTakionAVPacket *packet) {
    const VelnorFrameUnit unit = velnor_frame_unit_of(packet);
    return velnor_frame_processor_put_frame_unit(fp, &unit);
}

// Reads counters that flush leaves in place and the next alloc resets, so it has to run before the
// next frame is set up. With 10 units sent and 8 received, it reports 2 lost.
void velnor_frame_processor_report_packet_stats(VelnorFrameProcessor *fp, VelnorPacketStats *packet_stats) {
    const uint64_t received = uint64_t(fp->units_source_received) + fp->units_fec_received;
    // Only units that were sent count as lost: the spare FEC slot of a frame without FEC
    // units never had a packet.
    const uint64_t sent = fp->units_in_frame_total;
    const uint64_t lost = sent > received ? sent - received : 0;
    velnor_packet_stats_push_generation(packet_stats, received, lost);
}

// Repairs missing source units if it can, then packs the payloads together at the start of
// frame_buf. The returned pointer still belongs to the processor and its contents last only until
// the next alloc or fini. On FAILED the output arguments are not written. After FEC_FAILED the
// frame is still returned, made of the units that did arrive.
VelnorFrameProcessorFlushResult velnor_frame_processor_flush(VelnorFrameProcessor *fp, uint8_t **frame_out,
                                                             size_t *frame_size_out) {
    const uint32_t k = fp->units_source_expected;
    const uint32_t m = fp->units_fec_expected;
    if (k == 0 || fp->flushed) return VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED;
    const size_t stride = fp->buf_stride_per_unit;

    VelnorFrameProcessorFlushResult result = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_SUCCESS;
    if (fp->units_source_received < k) {
        VELNOR_LOGI(fp->log, "Frame Processor received %u+%u / %u+%u units, attempting FEC",
                    fp->units_source_received, fp->units_fec_received, k, m);
        size_t erasure_count = 0;
        // Missing source and FEC slots are both listed, in ascending order, as indexes into the k
        // + m slots.
        for (size_t i = 0; i < fp->unit_slots_size; i++)
            if (fp->unit_slots[i] == 0) fp->erasures[erasure_count++] = unsigned(i);
        const VelnorErrorCode err =
            velnor_fec_decode(fp->frame_buf, fp->buf_size_per_unit, stride, k, m, fp->erasures, erasure_count);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(fp->log, "FEC failed");
            result = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_FAILED;
        } else {
            VELNOR_LOGI(fp->log, "FEC successful");
            // A rebuilt unit has no recorded length, so it is derived from the decoded prefix: a
            // common size of 1032 with padding 30 gives 1002 bytes, prefix included. Units that
            // had arrived are recomputed the same way.
            for (size_t i = 0; i < k; i++) {
                uint8_t *slot = fp->frame_buf + i * stride;
                const size_t padding = velnor_load_be16(slot);
                if (padding < fp->buf_size_per_unit) {
                    fp->unit_slots[i] = fp->buf_size_per_unit - padding;
                } else {
                    VELNOR_LOGE(fp->log, "Padding in unit (%#x) is larger or equals to the whole unit size (%#llx)",
                                unsigned(padding), (unsigned long long)fp->buf_size_per_unit);
                    velnor_log_hexdump(fp->log, VELNOR_LOG_DEBUG, slot, kHexdumpBytes < stride ? kHexdumpBytes : stride);
                }
            }
            result = VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FEC_SUCCESS;
        }
    }

    size_t out = 0;
    for (size_t i = 0; i < k; i++) {
        const size_t size = fp->unit_slots[i];
        uint8_t *slot = fp->frame_buf + i * stride;
        if (size == 0) {
            VELNOR_LOGW(fp->log, "Missing unit %#llx", (unsigned long long)i);
            continue;
        }
        if (size < kPrefixSize) {
            VELNOR_LOGE(fp->log, "Saved unit has size < 2");
            velnor_log_hexdump(fp->log, VELNOR_LOG_VERBOSE, slot, kHexdumpBytes < stride ? kHexdumpBytes : stride);
            continue;
        }
        // The output never overtakes the slot being read, so an overlapping move suffices.
        memmove(fp->frame_buf + out, slot + kPrefixSize, size - kPrefixSize);
        out += size - kPrefixSize;
    }
    // Blocks a second flush, which would strip prefixes from data that is already packed.
    fp->flushed = true;
    fp->stream_stats.frames++;
    fp->stream_stats.bytes += out;
    *frame_out = fp->frame_buf;
    *frame_size_out = out;
    return result;
}
