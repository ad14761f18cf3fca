// Unit intake of the frame processor: a stream of units with arbitrary headers and sizes,
// with allocs, puts, statistics and flushes in any order.
#include <cstdint>
#include <vector>

#include <jerasure/galois.h>

#include "velnor/frameprocessor.h"

// One processor and one statistics object last for the whole input, so a put can come before any
// alloc and a flush can follow another flush.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool field = [] { return galois_init_default_field(8) == 0; }();
    (void)field;
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorFrameProcessor fp;
    velnor_frame_processor_init(&fp, &log);
    VelnorPacketStats stats;
    velnor_packet_stats_init(&stats);
    size_t pos = 0;
    // Each record: op, unit index (2), total (2), fec (2), length (2), data.
    while (pos + 9 <= size) {
        const uint8_t op = data[pos];
        VelnorFrameUnit u;
        // Index and totals are reduced separately, so an index may lie beyond its frame's total:
        // 601 becomes 1, while 599 stays 599 even with a total of 2.
        u.unit_index = uint16_t((data[pos + 1] << 8 | data[pos + 2]) % 600);
        u.units_in_frame_total = uint16_t((data[pos + 3] << 8 | data[pos + 4]) % 600);
        u.units_in_frame_fec = uint16_t((data[pos + 5] << 8 | data[pos + 6]) % 600);
        u.is_video = op & 0x10;
        size_t len = size_t(data[pos + 7] << 8 | data[pos + 8]) % 1600;
        pos += 9;
        // A record cut off by the end of the input still runs, with the bytes that are left.
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> payload(data + pos, data + pos + len);
        pos += len;
        u.data = payload.data();
        u.data_size = payload.size();
        switch (op & 0x3) {
            // Falls through so that the unit that sets up the frame is also stored in it; case 1
            // stores without that setup.
            case 0: velnor_frame_processor_alloc_frame_unit(&fp, &u); [[fallthrough]];
            case 1: velnor_frame_processor_put_frame_unit(&fp, &u); break;
            case 2: velnor_frame_processor_report_packet_stats(&fp, &stats); break;
            case 3: {
                uint8_t *frame;
                size_t frame_size;
                // frame and frame_size start unset and are read only when the flush did not fail.
                if (velnor_frame_processor_flush(&fp, &frame, &frame_size) != VELNOR_FRAME_PROCESSOR_FLUSH_RESULT_FAILED) {
                    volatile uint8_t sink = 0;
                    // Reads the whole returned frame so that ASan checks the reported size against
                    // the buffer.
                    for (size_t i = 0; i < frame_size; i++) sink = sink ^ frame[i];
                    (void)sink;
                }
                break;
            }
        }
    }
    velnor_packet_stats_fini(&stats);
    velnor_frame_processor_fini(&fp);
    return 0;
}
