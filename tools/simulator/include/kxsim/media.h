// The simulated console's media packets: video frames cut into units with Cauchy FEC
// (jerasure, w = 8), Opus audio with redundant copies of earlier frames, and the stream
// cipher applied to their payloads. Used from the stream's own threads.
#pragma once

#include <opus/opus.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "velnor/gkcrypt.h"

namespace kxsim {

constexpr uint8_t kVideoCodecByte = 0x02;
constexpr uint8_t kAudioCodecOpus = 5;
constexpr size_t kVideoHeaderSize = 21;  // versions 9 and 12
constexpr size_t kAudioHeaderSize = 19;  // plus the sub-type byte in version 12
constexpr unsigned kMaxUnitsWithFec = 256;  // GF(2^8) tells no more devices apart

// One frame's packets, header and plain payload, in sending order (source units, then FEC).
class VideoPacketizer {
public:
    // unit_payload: encoded bytes per source unit; fec_ratio: FEC units per source unit.
    VideoPacketizer(size_t unit_payload, double fec_ratio);
    void packetize(uint16_t frame_index, const uint8_t *frame, size_t size, std::vector<std::vector<uint8_t>> *out);
    uint16_t next_packet_index() const { return packet_index_; }
    size_t unit_payload() const { return unit_payload_; }
    unsigned last_fec_units() const { return last_fec_; }

private:
    size_t unit_payload_;
    double fec_ratio_;
    uint16_t packet_index_ = 0;
    unsigned last_fec_ = 0;
    std::vector<uint8_t> padded_;  // k + m units of unit_payload + 2 bytes, 16-byte strides
};

// Opus at 48 kHz stereo in 10 ms frames of a fixed size, so that every unit of a packet has
// the same length; each packet carries one new frame and copies of the two before it.
class AudioSource {
public:
    static constexpr unsigned kRate = 48000;
    static constexpr unsigned kChannels = 2;
    static constexpr unsigned kFrameSamples = 480;
    static constexpr unsigned kFrameBytes = 160;  // 128 kbit/s constant bit rate
    static constexpr unsigned kRedundant = 2;

    AudioSource();
    ~AudioSource();
    AudioSource(const AudioSource &) = delete;
    AudioSource &operator=(const AudioSource &) = delete;

    bool open(std::string *error);
    // The next 10 ms as one audio packet of the given version (header + plain payload).
    bool next_packet(uint8_t version, uint16_t frame_index, float pitch_hz, std::vector<uint8_t> *out,
                     std::string *error);
    // The 14-byte audio header of STREAMINFO.
    static std::vector<uint8_t> stream_header();

private:
    OpusEncoder *encoder_ = nullptr;
    double phase_ = 0;
    uint16_t packet_index_ = 0;
    std::deque<std::vector<uint8_t>> history_;  // the last kRedundant frames, oldest first
};

// Writes the key position into a media packet and encrypts its payload at key_pos + 16 (the
// v12 audio sub-type byte stays plain). The MAC is the transport's.
bool encrypt_media(VelnorGKCrypt *gkcrypt, uint8_t version, std::vector<uint8_t> *packet, uint64_t key_pos);
// Where a media packet's encrypted payload starts.
size_t media_payload_offset(uint8_t version, const std::vector<uint8_t> &packet);

}  // namespace kxsim
