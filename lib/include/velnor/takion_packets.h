// Byte layouts of the stream transport's packets: the control-message header and its chunks,
// congestion and feedback packets, and the MAC step shared by sender and receiver. All
// multi-byte fields are big-endian. Media packets are in takion_avpacket.h.
// The functions keep no state: any thread may call them on its own buffers.
#pragma once

#include "velnor/common.h"

struct VelnorGKCrypt;

// Byte 0 of every packet: low 4 bits the type, bit 4 the header extension of media packets.
constexpr uint8_t VELNOR_TAKION_PACKET_TYPE_MASK = 0x0f;
constexpr uint8_t VELNOR_TAKION_PACKET_EXTENSION_FLAG = 0x10;

enum VelnorTakionPacketType : uint8_t {
    VELNOR_TAKION_PACKET_TYPE_CONTROL = 0,
    VELNOR_TAKION_PACKET_TYPE_FEEDBACK_HISTORY = 1,
    VELNOR_TAKION_PACKET_TYPE_VIDEO = 2,
    VELNOR_TAKION_PACKET_TYPE_AUDIO = 3,
    VELNOR_TAKION_PACKET_TYPE_CONGESTION = 5,
    VELNOR_TAKION_PACKET_TYPE_FEEDBACK_STATE = 6,
};

enum VelnorTakionChunkType : uint8_t {
    VELNOR_TAKION_CHUNK_TYPE_DATA = 0,
    VELNOR_TAKION_CHUNK_TYPE_INIT = 1,
    VELNOR_TAKION_CHUNK_TYPE_INIT_ACK = 2,
    VELNOR_TAKION_CHUNK_TYPE_DATA_ACK = 3,
    VELNOR_TAKION_CHUNK_TYPE_COOKIE = 10,
    VELNOR_TAKION_CHUNK_TYPE_COOKIE_ACK = 11,
};

// Data types of DATA chunks.
constexpr uint8_t VELNOR_TAKION_DATA_TYPE_PROTOBUF = 0;
constexpr uint8_t VELNOR_TAKION_DATA_TYPE_RUMBLE = 7;
constexpr uint8_t VELNOR_TAKION_DATA_TYPE_PAD_INFO = 9;
constexpr uint8_t VELNOR_TAKION_DATA_TYPE_TRIGGER_EFFECTS = 11;

// Chunk flags of DATA: a whole message or its last fragment, or an earlier fragment.
constexpr uint8_t VELNOR_TAKION_CHUNK_FLAGS_FINAL = 1;
constexpr uint8_t VELNOR_TAKION_CHUNK_FLAGS_MORE = 0;

constexpr size_t VELNOR_TAKION_MESSAGE_HEADER_SIZE = 17;
constexpr size_t VELNOR_TAKION_CHUNK_HEADER_SIZE = 4;  // chunk length counts these 4 bytes
// packet size = chunk length + 13
constexpr size_t VELNOR_TAKION_MESSAGE_LENGTH_OVERHEAD = VELNOR_TAKION_MESSAGE_HEADER_SIZE - VELNOR_TAKION_CHUNK_HEADER_SIZE;
constexpr size_t VELNOR_TAKION_COOKIE_SIZE = 32;
constexpr size_t VELNOR_TAKION_INIT_PACKET_SIZE = 33;
constexpr size_t VELNOR_TAKION_INIT_ACK_PACKET_SIZE = 65;
constexpr size_t VELNOR_TAKION_COOKIE_PACKET_SIZE = 49;
constexpr size_t VELNOR_TAKION_COOKIE_ACK_PACKET_SIZE = 17;
constexpr size_t VELNOR_TAKION_DATA_ACK_PACKET_SIZE = 29;
constexpr size_t VELNOR_TAKION_DATA_HEADER_SIZE = 26;       // first or only fragment: data at 26
constexpr size_t VELNOR_TAKION_DATA_CONT_HEADER_SIZE = 25;  // continuation fragment: data at 25
constexpr size_t VELNOR_TAKION_DATA_MIN_PAYLOAD = 9;        // chunk payload up to the data
constexpr uint32_t VELNOR_TAKION_A_RWND = 102400;
constexpr uint16_t VELNOR_TAKION_STREAMS = 100;

constexpr size_t VELNOR_TAKION_CONGESTION_PACKET_SIZE = 15;
constexpr size_t VELNOR_TAKION_FEEDBACK_HEADER_SIZE = 12;
constexpr size_t VELNOR_TAKION_FEEDBACK_STATE_V9_SIZE = 25;
constexpr size_t VELNOR_TAKION_FEEDBACK_STATE_V12_SIZE = 28;
constexpr size_t VELNOR_TAKION_FEEDBACK_GMAC_OFFSET = 8;
constexpr size_t VELNOR_TAKION_FEEDBACK_KEY_POS_OFFSET = 4;

// The 17-byte header of a control message (type 0).
struct VelnorTakionMessageHeader {
    uint32_t tag;      // the receiver's tag
    uint32_t gmac;     // 0 before the MAC step and during the handshake
    uint32_t key_pos;  // low 32 bits
    uint8_t chunk_type;
    uint8_t chunk_flags;
    uint16_t chunk_length;  // 4 + chunk payload
};

// VELNOR_ERR_BUFFER_TOO_SMALL when fewer than 17 bytes. Parse also refuses a type other than
// 0 (VELNOR_ERR_INVALID_DATA); it does not compare the chunk length with the packet size.
VelnorErrorCode velnor_takion_message_header_write(uint8_t *buf, size_t size, const VelnorTakionMessageHeader *header);
VelnorErrorCode velnor_takion_message_header_parse(const uint8_t *buf, size_t size, VelnorTakionMessageHeader *out);

// Payload of INIT, and of INIT_ACK with its cookie.
struct VelnorTakionInit {
    uint32_t tag;  // the sender's own tag
    uint32_t a_rwnd;
    uint16_t outbound_streams;
    uint16_t inbound_streams;
    uint32_t initial_seq_num;
    uint8_t cookie[VELNOR_TAKION_COOKIE_SIZE];  // INIT_ACK only
};

// Whole packets: INIT (33 bytes, flags 0, length 20) or INIT_ACK (65 bytes, length 52), GMAC
// and key position 0.
VelnorErrorCode velnor_takion_init_format(uint8_t *buf, size_t size, uint32_t tag_remote, const VelnorTakionInit *init,
                                          bool ack, size_t *size_out);
// Reads the payload of an INIT (33 bytes or more) or INIT_ACK (65 or more); header checks are the caller's.
VelnorErrorCode velnor_takion_init_parse(const uint8_t *buf, size_t size, bool ack, VelnorTakionInit *out);

// COOKIE (49 bytes, flags 0, length 36).
VelnorErrorCode velnor_takion_cookie_format(uint8_t *buf, size_t size, uint32_t tag_remote,
                                            const uint8_t cookie[VELNOR_TAKION_COOKIE_SIZE]);
VelnorErrorCode velnor_takion_cookie_parse(const uint8_t *buf, size_t size, uint8_t cookie_out[VELNOR_TAKION_COOKIE_SIZE]);
// COOKIE_ACK (17 bytes, length 4).
VelnorErrorCode velnor_takion_cookie_ack_format(uint8_t *buf, size_t size, uint32_t tag_remote);

// A DATA fragment. The first (or only) fragment carries a data type; a continuation does not.
struct VelnorTakionDataChunk {
    uint32_t seq_num;
    uint16_t channel;
    uint16_t zero;  // sent 0; a received non-zero value is only warned about
    uint8_t data_type;
    const uint8_t *data;
    size_t data_size;
};

// Header and data in one packet: data + 26 bytes (chunk length data + 13), or for a
// continuation data + 25 bytes (chunk length data + 12). GMAC 0.
VelnorErrorCode velnor_takion_data_format(uint8_t *buf, size_t size, uint32_t tag_remote, uint32_t key_pos,
                                          uint8_t chunk_flags, bool continuation, const VelnorTakionDataChunk *chunk,
                                          size_t *size_out);
// A received first-or-only fragment; `data` points into `buf`. A chunk payload of 8 bytes or
// less (a packet below 26 bytes) gives VELNOR_ERR_BUFFER_TOO_SMALL.
VelnorErrorCode velnor_takion_data_parse(const uint8_t *buf, size_t size, VelnorTakionDataChunk *out);

struct VelnorTakionDataAck {
    uint32_t cumulative_seq_num;
    uint32_t a_rwnd;
    uint16_t gap_ack_blocks_count;
    uint16_t dup_tsns_count;
};

// DATA_ACK (29 bytes, flags 0, length 16), GMAC 0.
VelnorErrorCode velnor_takion_data_ack_format(uint8_t *buf, size_t size, uint32_t tag_remote, uint32_t key_pos,
                                              const VelnorTakionDataAck *ack);
VelnorErrorCode velnor_takion_data_ack_parse(const uint8_t *buf, size_t size, VelnorTakionDataAck *out);

struct VelnorTakionCongestionPacket {
    uint16_t word_0;  // sent 0
    uint16_t received;
    uint16_t lost;
};

// 15 bytes: type 5, the three words, GMAC 0, key position.
VelnorErrorCode velnor_takion_congestion_format(uint8_t *buf, size_t size, const VelnorTakionCongestionPacket *packet,
                                                uint32_t key_pos);
VelnorErrorCode velnor_takion_congestion_parse(const uint8_t *buf, size_t size, VelnorTakionCongestionPacket *out,
                                               uint32_t *key_pos_out);

// The 12-byte feedback header: type (6 state, 1 history), sequence number, for history the
// number of events - 1 (0 when none), key position, GMAC 0. The payload follows at 12.
VelnorErrorCode velnor_takion_feedback_header_format(uint8_t *buf, size_t size, VelnorTakionPacketType type,
                                                     uint16_t seq_num, size_t event_count, uint32_t key_pos);

// Any thread that may use `gkcrypt`. The tag of a control (0), media (2, 3) or congestion (5)
// packet at 64-bit key position `key_pos`: the GMAC field is zeroed (and stays 0), for types 0
// and 5 the key-position field is zeroed during the computation and restored. mac_old_out
// (may be null) receives the GMAC field as it was. Other types: VELNOR_ERR_INVALID_DATA; a
// buffer too short for both fields: VELNOR_ERR_BUFFER_TOO_SMALL. Allocates nothing.
VelnorErrorCode velnor_takion_packet_mac(VelnorGKCrypt *gkcrypt, uint8_t *buf, size_t size, uint64_t key_pos,
                                         uint8_t mac_out[4], uint8_t mac_old_out[4]);
// Where the GMAC and key-position fields of a packet type lie; false for types without a MAC entry.
bool velnor_takion_packet_mac_fields(uint8_t type, size_t *gmac_offset, size_t *key_pos_offset);
