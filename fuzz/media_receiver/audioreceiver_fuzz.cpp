// Audio and haptics packet intake: arbitrary unit words, sizes and frame indices, with the
// Opus sink behind the jitter buffer.
#include <cstdint>
#include <vector>

#include "velnor/audioreceiver.h"
#include "velnor/opusdecoder.h"

// Feeds records to one receiver, so indices and slots carry over from record to record within an
// input. The receiver keeps pointers to the sink and the statistics, so it is torn down before
// them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VelnorLog log;
    velnor_log_init(&log, 0, nullptr, nullptr);
    VelnorOpusDecoder dec;
    velnor_opus_decoder_init(&dec, &log);
    VelnorAudioSink sink;
    velnor_opus_decoder_get_sink(&dec, &sink);
    VelnorPacketStats stats;
    velnor_packet_stats_init(&stats);
    VelnorAudioReceiverHost host{&log, &sink, &sink};
    VelnorAudioReceiver rx;
    velnor_audio_receiver_init(&rx, &host, &stats);
    size_t pos = 0;
    // Each record: flags, frame (2), total (1), word (2), length (2), data.
    while (pos + 8 <= size) {
        const uint8_t flags = data[pos];
        if (flags == 0xff) {
            uint8_t header_bytes[VELNOR_AUDIO_HEADER_SIZE] = {2, 16, 0, 0, 0xBB, 0x80, 0, 0, 1, 0xE0, 0, 0, 0, 1};
            // An odd first header byte takes the header from the input, up to its end; otherwise
            // the default stays: 2 channels, 16 bits, 48000 Hz, 480 samples.
            for (size_t i = 0; i < VELNOR_AUDIO_HEADER_SIZE && pos + 1 + i < size; i++)
                if (data[pos + 1] & 1) header_bytes[i] = data[pos + 1 + i];
            VelnorAudioHeader h;
            velnor_audio_header_load(&h, header_bytes);
            velnor_audio_receiver_stream_info(&rx, &h);
            // May pass the end, as only 8 bytes were checked and 15 are taken; the loop condition
            // then fails before size - pos could wrap.
            pos += 1 + VELNOR_AUDIO_HEADER_SIZE;
            continue;
        }
        VelnorAudioUnits u;
        // Odd flags give the Opus codec, so 3 is Opus haptics; even flags are the codec number
        // themselves, which is never 5.
        u.codec = (flags & 1) ? 5 : flags;
        u.is_haptics = flags & 2;
        u.frame_index = uint16_t(data[pos + 1] << 8 | data[pos + 2]);
        u.units_in_frame_total = data[pos + 3];
        u.fec_word = uint16_t(data[pos + 4] << 8 | data[pos + 5]);
        size_t len = size_t(data[pos + 6] << 8 | data[pos + 7]);
        pos += 8;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> payload(data + pos, data + pos + len);
        pos += len;
        u.data = payload.data();
        u.data_size = payload.size();
        velnor_audio_receiver_units(&rx, &u);
    }
    velnor_audio_receiver_fini(&rx);
    velnor_packet_stats_fini(&stats);
    velnor_opus_decoder_fini(&dec);
    return 0;
}
