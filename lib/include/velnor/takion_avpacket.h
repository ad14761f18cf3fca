// Media packets of the stream transport (versions 7, 9 and 12) and the parsed record that the
// media receiver consumes. Parsers run on the transport's receive thread.
#pragma once

#include "velnor/common.h"
#include "velnor/keystate.h"

// One parsed audio, haptics or video packet; `data` points into the received packet.
struct VelnorTakionAVPacket {
    uint16_t packet_index;
    uint16_t frame_index;
    bool has_header_extension;
    bool is_video;
    bool is_haptics;
    uint16_t unit_index;
    uint16_t units_in_frame_total;
    uint16_t units_in_frame_fec;
    uint8_t codec;
    uint16_t header_word_18;        // video
    uint8_t adaptive_stream_index;  // video
    uint8_t header_byte_21;         // video (versions 9 and 12)
    uint64_t key_pos;
    uint8_t *data;
    size_t data_size;
};
static_assert(sizeof(VelnorTakionAVPacket) == 48);

constexpr size_t VELNOR_TAKION_AV_GMAC_OFFSET = 10;
constexpr size_t VELNOR_TAKION_AV_KEY_POS_OFFSET = 14;
constexpr size_t VELNOR_TAKION_AV_EXTENSION_SIZE = 3;
// Versions 9 and 12.
constexpr size_t VELNOR_TAKION_V9_VIDEO_HEADER_SIZE = 21;
constexpr size_t VELNOR_TAKION_V9_AUDIO_HEADER_SIZE = 19;
constexpr size_t VELNOR_TAKION_V9_VIDEO_MIN_SIZE = 25;
constexpr size_t VELNOR_TAKION_V9_AUDIO_MIN_SIZE = 20;
constexpr size_t VELNOR_TAKION_V12_AUDIO_MIN_SIZE = 21;
constexpr uint8_t VELNOR_TAKION_V12_AUDIO_SUBTYPE_HAPTICS = 2;
// Version 7 (network test).
constexpr size_t VELNOR_TAKION_V7_VIDEO_HEADER_SIZE = 21;
constexpr size_t VELNOR_TAKION_V7_AUDIO_HEADER_SIZE = 18;

// Receive thread. Fill `packet_out` from a media packet; the 32-bit key position is extended
// with `key_state` and committed. VELNOR_ERR_BUFFER_TOO_SMALL below the minimum size,
// VELNOR_ERR_INVALID_DATA for types other than 2 and 3.
VelnorErrorCode velnor_takion_v9_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                 uint8_t *buf, size_t size);
VelnorErrorCode velnor_takion_v12_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                  uint8_t *buf, size_t size);
// Version 7: the key position is taken as it stands; `key_state` is not used (may be null).
VelnorErrorCode velnor_takion_v7_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                 uint8_t *buf, size_t size);
// Any thread. Writes a version-7 header (21 bytes video, 18 audio, +3 with the extension) with
// GMAC 0; VELNOR_ERR_BUFFER_TOO_SMALL when it does not fit.
VelnorErrorCode velnor_takion_v7_av_packet_format_header(uint8_t *buf, size_t size, size_t *header_size_out,
                                                         const VelnorTakionAVPacket *packet);

typedef VelnorErrorCode (*VelnorTakionAVPacketParse)(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                     uint8_t *buf, size_t size);
