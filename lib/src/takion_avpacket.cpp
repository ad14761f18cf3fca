// Media packet parsers (versions 7, 9 and 12) and the version-7 header writer.
#include "velnor/byteorder.h"
#include "velnor/takion_avpacket.h"

#include <cstring>

#include "velnor/takion_packets.h"

namespace {
// Positions in the packet, counted from its first byte. Byte 0 holds the type and the extension
// flag, and the multi-byte fields are big-endian.
constexpr size_t kPacketIndexOffset = 1;
constexpr size_t kFrameIndexOffset = 3;
constexpr size_t kUnitWordOffset = 5;
constexpr size_t kCodecOffset = 9;
constexpr size_t kHeaderWord18Offset = 18;
constexpr size_t kAdaptiveIndexOffset = 20;
constexpr size_t kHeaderByte21Offset = 21;
// The index sits in the top three bits of its byte: 0x60 >> 5 gives 3.
constexpr unsigned kAdaptiveIndexShift = 5;

// Unit word, video layout: unit index bits 31-21, units in frame - 1 bits 20-10, FEC bits 9-0.
constexpr unsigned kVideoUnitShift = 21, kVideoTotalShift = 10;
// The masks apply after the shift. The widths add up to the full word: 11 + 11 + 10 bits here, 8 +
// 8 + 16 for audio.
constexpr uint32_t kVideoUnitMask = 0x7ff, kVideoTotalMask = 0x7ff, kVideoFecMask = 0x3ff;
// Audio layout: unit index bits 31-24, units in frame - 1 bits 23-16, FEC word bits 15-0.
constexpr unsigned kAudioUnitShift = 24, kAudioTotalShift = 16;
constexpr uint32_t kAudioUnitMask = 0xff, kAudioTotalMask = 0xff, kAudioFecMask = 0xffff;

// The same word means different things in the two layouts. 0x00601002 read as video is unit 3 of 5
// with FEC 2; read as audio it is unit 0 of 97 with FEC word 0x1002. The total is stored less one,
// so a parsed total is never 0.
void read_unit_word(VelnorTakionAVPacket *packet, uint32_t word, bool video_layout) {
    if (video_layout) {
        packet->unit_index = uint16_t(word >> kVideoUnitShift & kVideoUnitMask);
        packet->units_in_frame_total = uint16_t((word >> kVideoTotalShift & kVideoTotalMask) + 1);
        packet->units_in_frame_fec = uint16_t(word & kVideoFecMask);
    } else {
        packet->unit_index = uint16_t(word >> kAudioUnitShift & kAudioUnitMask);
        packet->units_in_frame_total = uint16_t((word >> kAudioTotalShift & kAudioTotalMask) + 1);
        packet->units_in_frame_fec = uint16_t(word & kAudioFecMask);
    }
}

// Fields common to every version: type, indices, codec.
void read_common(VelnorTakionAVPacket *packet, const uint8_t *buf, bool video_layout) {
    // Fields that a version or media type does not carry, such as is_haptics on video, stay zero
    // because of this.
    memset(packet, 0, sizeof(*packet));
    packet->is_video = (buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK) == VELNOR_TAKION_PACKET_TYPE_VIDEO;
    packet->has_header_extension = buf[0] & VELNOR_TAKION_PACKET_EXTENSION_FLAG;
    packet->packet_index = velnor_load_be16(buf + kPacketIndexOffset);
    packet->frame_index = velnor_load_be16(buf + kFrameIndexOffset);
    // Reads up to byte 9 without a check of its own; the callers must have tested the size against
    // their minimum first.
    read_unit_word(packet, velnor_load_be32(buf + kUnitWordOffset), video_layout);
    packet->codec = buf[kCodecOffset];
}

// Must come before any other look at buf[0], since it is what refuses an empty packet. Types other
// than video and audio are refused as invalid data.
VelnorErrorCode check_type(const uint8_t *buf, size_t size) {
    if (size < 1) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const uint8_t type = buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK;
    if (type != VELNOR_TAKION_PACKET_TYPE_VIDEO && type != VELNOR_TAKION_PACKET_TYPE_AUDIO)
        return VELNOR_ERR_INVALID_DATA;
    return VELNOR_ERR_SUCCESS;
}

// Versions 9 and 12 differ only in audio, where version 12 puts a subtype byte in front of the
// data. The packet's data pointer points into buf and nothing is copied, so buf must outlive the
// parsed packet.
VelnorErrorCode parse_v9_v12(VelnorTakionAVPacket *packet, VelnorKeyState *key_state, uint8_t *buf, size_t size,
                             bool v12) {
    VelnorErrorCode err = check_type(buf, size);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const bool video = (buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK) == VELNOR_TAKION_PACKET_TYPE_VIDEO;
    const size_t ext = (buf[0] & VELNOR_TAKION_PACKET_EXTENSION_FLAG) ? VELNOR_TAKION_AV_EXTENSION_SIZE : 0;
    // Audio with the extension starts its data 3 bytes later, so its minimum grows by 3 as well.
    const size_t min = video ? VELNOR_TAKION_V9_VIDEO_MIN_SIZE
                             : (v12 ? VELNOR_TAKION_V12_AUDIO_MIN_SIZE : VELNOR_TAKION_V9_AUDIO_MIN_SIZE) + ext;
    // Tested before the fixed offsets are read; packet is left untouched when the size is refused.
    if (size < min) return VELNOR_ERR_BUFFER_TOO_SMALL;

    read_common(packet, buf, video);
    const uint32_t pos32 = velnor_load_be32(buf + VELNOR_TAKION_AV_KEY_POS_OFFSET);
    // The packet carries only 32 bits of the position, and the key state turns them into the full
    // one. Without a key state the raw 32 bits are used as they are.
    packet->key_pos = key_state ? velnor_key_state_request_pos(key_state, pos32, true) : pos32;
    size_t data_offset;
    if (video) {
        // These three fields exist only in the video header; in audio the data starts by its own,
        // separate offset.
        packet->header_word_18 = velnor_load_be16(buf + kHeaderWord18Offset);
        packet->adaptive_stream_index = uint8_t(buf[kAdaptiveIndexOffset] >> kAdaptiveIndexShift);
        packet->header_byte_21 = buf[kHeaderByte21Offset];
        data_offset = VELNOR_TAKION_V9_VIDEO_HEADER_SIZE + ext;
    } else {
        data_offset = VELNOR_TAKION_V9_AUDIO_HEADER_SIZE + ext;
        if (v12) {
            // The first data byte says audio or haptics; the data proper follows it.
            packet->is_haptics = buf[data_offset] == VELNOR_TAKION_V12_AUDIO_SUBTYPE_HAPTICS;
            // Moves past the subtype byte, so data_size counts only what follows it.
            data_offset++;
        }
    }
    packet->data = buf + data_offset;
    packet->data_size = size - data_offset;
    return VELNOR_ERR_SUCCESS;
}

// Used by both the version-7 parser and the writer, so the two agree on where the data begins.
size_t v7_header_size(bool video, bool ext) {
    return (video ? VELNOR_TAKION_V7_VIDEO_HEADER_SIZE : VELNOR_TAKION_V7_AUDIO_HEADER_SIZE) +
           (ext ? VELNOR_TAKION_AV_EXTENSION_SIZE : 0);
}
}  // namespace

VelnorErrorCode velnor_takion_v9_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                 uint8_t *buf, size_t size) {
    return parse_v9_v12(packet_out, key_state, buf, size, false);
}

VelnorErrorCode velnor_takion_v12_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                  uint8_t *buf, size_t size) {
    return parse_v9_v12(packet_out, key_state, buf, size, true);
}

// key_state is not used: version 7 reports the raw 32-bit key position. A packet of exactly the
// header's size is accepted and gives a data_size of 0.
VelnorErrorCode velnor_takion_v7_av_packet_parse(VelnorTakionAVPacket *packet_out, VelnorKeyState *key_state,
                                                 uint8_t *buf, size_t size) {
    VelnorErrorCode err = check_type(buf, size);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const bool video = (buf[0] & VELNOR_TAKION_PACKET_TYPE_MASK) == VELNOR_TAKION_PACKET_TYPE_VIDEO;
    const size_t header = v7_header_size(video, buf[0] & VELNOR_TAKION_PACKET_EXTENSION_FLAG);
    if (size < header) return VELNOR_ERR_BUFFER_TOO_SMALL;

    read_common(packet_out, buf, true);  // version 7 always uses the video unit layout
    packet_out->key_pos = velnor_load_be32(buf + VELNOR_TAKION_AV_KEY_POS_OFFSET);
    if (video) {
        packet_out->header_word_18 = velnor_load_be16(buf + kHeaderWord18Offset);
        packet_out->adaptive_stream_index = uint8_t(buf[kAdaptiveIndexOffset] >> kAdaptiveIndexShift);
    }
    packet_out->data = buf + header;
    packet_out->data_size = size - header;
    return VELNOR_ERR_SUCCESS;
}

// The inverse of the version-7 parser. It writes the header only; the caller places the data at
// the offset returned in header_size_out. Nothing is written when the buffer is too small.
VelnorErrorCode velnor_takion_v7_av_packet_format_header(uint8_t *buf, size_t size, size_t *header_size_out,
                                                         const VelnorTakionAVPacket *packet) {
    const size_t header = v7_header_size(packet->is_video, packet->has_header_extension);
    if (size < header) return VELNOR_ERR_BUFFER_TOO_SMALL;
    buf[0] = uint8_t((packet->is_video ? VELNOR_TAKION_PACKET_TYPE_VIDEO : VELNOR_TAKION_PACKET_TYPE_AUDIO) |
                     (packet->has_header_extension ? VELNOR_TAKION_PACKET_EXTENSION_FLAG : 0));
    velnor_store_be16(buf + kPacketIndexOffset, packet->packet_index);
    velnor_store_be16(buf + kFrameIndexOffset, packet->frame_index);
    // Each value is masked to its field so that a large one cannot spill into its neighbour. The
    // total must be 1 to 2048, as it is stored less one: unit 3 of 5 with FEC 2 gives 0x00601002.
    const uint32_t word = (uint32_t(packet->unit_index) & kVideoUnitMask) << kVideoUnitShift |
                          (uint32_t(packet->units_in_frame_total - 1) & kVideoTotalMask) << kVideoTotalShift |
                          (uint32_t(packet->units_in_frame_fec) & kVideoFecMask);
    velnor_store_be32(buf + kUnitWordOffset, word);
    buf[kCodecOffset] = packet->codec;
    // Written as zero; this function computes no authentication code.
    velnor_store_be32(buf + VELNOR_TAKION_AV_GMAC_OFFSET, 0);
    // Big-endian like every other field, so the parser reads back what was written.
    velnor_store_be32(buf + VELNOR_TAKION_AV_KEY_POS_OFFSET, uint32_t(packet->key_pos));
    size_t pos = VELNOR_TAKION_V7_AUDIO_HEADER_SIZE;
    if (packet->is_video) {
        velnor_store_be16(buf + kHeaderWord18Offset, packet->header_word_18);
        // Only the values 0 to 7 survive the shift into the top three bits; 3 becomes 0x60.
        buf[kAdaptiveIndexOffset] = uint8_t(packet->adaptive_stream_index << kAdaptiveIndexShift);
        pos = VELNOR_TAKION_V7_VIDEO_HEADER_SIZE;
    }
    // The extension follows the fixed header, so pos depends on the media type. The parser skips
    // these bytes without reading them.
    if (packet->has_header_extension) memset(buf + pos, 0, VELNOR_TAKION_AV_EXTENSION_SIZE);
    // The caller may pass null when it does not need the size.
    if (header_size_out) *header_size_out = header;
    return VELNOR_ERR_SUCCESS;
}
