// Audio and haptics frames from the stream: audio passes an 8-slot jitter buffer in frame
// order to the audio sink, concealing frames the buffer proves lost; haptics go straight to
// the haptics sink when newer than the last one. Packets arrive on the transport's receive
// thread; stream_info on the receive or the session thread. The mutex guards indices and
// slots; sink frame callbacks run outside it, the header callback inside it.
#pragma once

#include "velnor/audio.h"
#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/packetstats.h"
#include "velnor/takion_avpacket.h"
#include "velnor/thread.h"

constexpr size_t VELNOR_AUDIO_SLOTS = 8;
// A unit's size is an 8-bit field of the packet.
constexpr size_t VELNOR_AUDIO_UNIT_SIZE_MAX = 255;
// Frames concealed at most for one gap; a longer jump skips ahead instead of flooding the sink.
constexpr uint32_t VELNOR_AUDIO_CONCEAL_MAX = 8;
constexpr uint8_t VELNOR_AUDIO_CODEC_OPUS = 5;

struct VelnorAudioSlot {
    bool used;
    uint16_t frame_index;
    uint8_t buf[VELNOR_AUDIO_UNIT_SIZE_MAX];  // the slot's own copy: no allocation per packet
    size_t buf_size;
};

// The stream connection's sink slots (read at every packet; either may be empty).
struct VelnorAudioReceiverHost {
    VelnorLog *log;
    const VelnorAudioSink *audio_sink;
    const VelnorAudioSink *haptics_sink;
};

// The fields of one audio or haptics packet that the receiver reads.
struct VelnorAudioUnits {
    uint16_t frame_index;
    uint8_t codec;
    bool is_haptics;
    uint16_t units_in_frame_total;
    uint16_t fec_word;  // new frames (bits 0-3), redundant copies (4-7), bytes per frame (8-15)
    const uint8_t *data;
    size_t data_size;
};

struct VelnorAudioReceiver {
    VelnorAudioReceiverHost host;
    VelnorLog *log;
    VelnorMutex mutex;
    uint16_t frame_index_prev;  // last frame passed on
    uint16_t frame_index_next;  // next frame to pass on
    bool frame_index_next_valid;
    bool playback_started;
    bool frame_index_startup;        // until a packet with frame index above 32768 arrived
    VelnorPacketStats *packet_stats;  // absent for the haptics receiver
    VelnorAudioSlot slots[VELNOR_AUDIO_SLOTS];
    size_t slots_count;
};

VelnorErrorCode velnor_audio_receiver_init(VelnorAudioReceiver *receiver, const VelnorAudioReceiverHost *host,
                                           VelnorPacketStats *packet_stats);
void velnor_audio_receiver_fini(VelnorAudioReceiver *receiver);
void velnor_audio_receiver_stream_info(VelnorAudioReceiver *receiver, VelnorAudioHeader *header);
// Receive thread: one decrypted audio or haptics packet.
void velnor_audio_receiver_av_packet(VelnorAudioReceiver *receiver, const VelnorTakionAVPacket *packet);
// The same from its fields.
void velnor_audio_receiver_units(VelnorAudioReceiver *receiver, const VelnorAudioUnits *units);

// Index of the used slot with the oldest / newest frame, -1 when all are empty. Mutex held.
int velnor_audio_receiver_find_oldest_audio_slot(VelnorAudioReceiver *receiver);
int velnor_audio_receiver_find_newest_audio_slot(VelnorAudioReceiver *receiver);
