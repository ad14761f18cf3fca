// Video units with FEC, Opus audio with redundancy, and payload encryption.
#include "kxsim/media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <jerasure.h>
#include <jerasure/cauchy.h>

#include "velnor/byteorder.h"

namespace kxsim {
namespace {
constexpr unsigned kVideoUnitShift = 21, kVideoTotalShift = 10;
constexpr uint8_t kTypeVideo = 2, kTypeAudio = 3;
constexpr size_t kKeyPosOffset = 14;
constexpr uint64_t kPayloadKeyOffset = 16;
constexpr uint8_t kAudioSubtype = 0;  // anything but 2 (haptics)
constexpr int kOpusBitrate = AudioSource::kFrameBytes * 8 * 100;
constexpr double kTwoPi = 6.283185307179586;
// The client refuses a video packet below 25 bytes: at least 2 bytes after the unit's prefix.
constexpr size_t kMinUnitPayload = 2;

}  // namespace

VideoPacketizer::VideoPacketizer(size_t unit_payload, double fec_ratio)
    : unit_payload_(unit_payload), fec_ratio_(fec_ratio) {}

void VideoPacketizer::packetize(uint16_t frame_index, const uint8_t *frame, size_t size,
                                std::vector<std::vector<uint8_t>> *out) {
    out->clear();
    const size_t unit_size = unit_payload_ + 2;
    // The erasure code works on regions aligned to 16 bytes relative to each other.
    const size_t stride = (unit_size + 15) / 16 * 16;
    const unsigned k = unsigned(size ? (size + unit_payload_ - 1) / unit_payload_ : 1);
    unsigned m = k < kMaxUnitsWithFec ? unsigned(std::ceil(k * fec_ratio_)) : 0;
    if (fec_ratio_ > 0 && m == 0 && k < kMaxUnitsWithFec) m = 1;
    if (k + m > kMaxUnitsWithFec) m = k < kMaxUnitsWithFec ? kMaxUnitsWithFec - k : 0;
    last_fec_ = m;
    padded_.assign(size_t(k + m) * stride, 0);

    // The bytes are spread evenly, so no unit is left nearly empty; a unit still shorter than
    // the smallest packet the client takes carries zero bytes after the frame (trailing
    // zeros are allowed at the end of an Annex B stream).
    const size_t per_unit = (size + k - 1) / k;
    for (unsigned i = 0; i < k; i++) {
        const size_t off = std::min(size, size_t(i) * per_unit);
        const size_t len = std::min(per_unit, size - off);
        const size_t carried = std::max(len, kMinUnitPayload);
        uint8_t *unit = padded_.data() + size_t(i) * stride;
        velnor_store_be16(unit, uint16_t(unit_size - 2 - carried));
        if (len) memcpy(unit + 2, frame + off, len);
    }
    if (m) {
        int *matrix = cauchy_original_coding_matrix(int(k), int(m), 8);
        std::vector<char *> data(k), coding(m);
        for (unsigned i = 0; i < k; i++) data[i] = reinterpret_cast<char *>(padded_.data() + size_t(i) * stride);
        for (unsigned i = 0; i < m; i++)
            coding[i] = reinterpret_cast<char *>(padded_.data() + size_t(k + i) * stride);
        jerasure_matrix_encode(int(k), int(m), 8, matrix, data.data(), coding.data(), int(unit_size));
        free(matrix);
    }

    const unsigned total = k + m;
    for (unsigned i = 0; i < total; i++) {
        const uint8_t *unit = padded_.data() + size_t(i) * stride;
        // Source units go without their padding; the receiver knows it from the prefix.
        const size_t len = i < k ? unit_size - velnor_load_be16(unit) : unit_size;
        std::vector<uint8_t> packet(kVideoHeaderSize + len);
        packet[0] = kTypeVideo;
        velnor_store_be16(&packet[1], packet_index_++);
        velnor_store_be16(&packet[3], frame_index);
        velnor_store_be32(&packet[5], uint32_t(i) << kVideoUnitShift | uint32_t(total - 1) << kVideoTotalShift | m);
        packet[9] = kVideoCodecByte;
        // GMAC (10) and key position (14) are filled when sending; bytes 18-20 stay 0
        // (profile 0 in the adaptive index bits).
        memcpy(packet.data() + kVideoHeaderSize, unit, len);
        out->push_back(std::move(packet));
    }
}

AudioSource::AudioSource() = default;

AudioSource::~AudioSource() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

bool AudioSource::open(std::string *error) {
    int err = 0;
    encoder_ = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!encoder_ || err != OPUS_OK) {
        *error = std::string("cannot create the Opus encoder: ") + opus_strerror(err);
        return false;
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    return true;
}

std::vector<uint8_t> AudioSource::stream_header() {
    // Channels, bits, rate, samples per frame, and the last word; big-endian.
    return {uint8_t(kChannels), 16, 0x00, 0x00, 0xbb, 0x80, 0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x00, 0x00};
}

bool AudioSource::next_packet(uint8_t version, uint16_t frame_index, float pitch_hz, std::vector<uint8_t> *out,
                              std::string *error) {
    int16_t pcm[kFrameSamples * kChannels];
    for (unsigned i = 0; i < kFrameSamples; i++) {
        const auto s = int16_t(std::sin(phase_) * 6000.0);
        pcm[2 * i] = s;
        pcm[2 * i + 1] = s;
        phase_ += kTwoPi * pitch_hz / kRate;
        if (phase_ > kTwoPi) phase_ -= kTwoPi;
    }
    uint8_t frame[kFrameBytes * 2];
    const opus_int32 n = opus_encode(encoder_, pcm, int(kFrameSamples), frame, sizeof(frame));
    if (n < 0) {
        *error = std::string("Opus encoding failed: ") + opus_strerror(n);
        return false;
    }
    // Constant bit rate keeps every frame the same size; pad a short one just in case.
    std::vector<uint8_t> unit(kFrameBytes, 0);
    memcpy(unit.data(), frame, std::min<size_t>(size_t(n), kFrameBytes));

    const unsigned units = 1 + kRedundant;
    const size_t header = kAudioHeaderSize + (version >= 12 ? 1 : 0);
    out->assign(header + units * kFrameBytes, 0);
    uint8_t *p = out->data();
    p[0] = kTypeAudio;
    velnor_store_be16(p + 1, packet_index_++);
    velnor_store_be16(p + 3, frame_index);
    const uint32_t fec_word = 1u | kRedundant << 4 | kFrameBytes << 8;
    velnor_store_be32(p + 5, uint32_t(units - 1) << 16 | fec_word);
    p[9] = kAudioCodecOpus;
    if (version >= 12) p[kAudioHeaderSize] = kAudioSubtype;
    uint8_t *data = p + header;
    memcpy(data, unit.data(), kFrameBytes);
    // Copies of frames f - 2 and f - 1 (zeros before the first frame).
    for (unsigned l = 0; l < kRedundant; l++) {
        const size_t back = kRedundant - l;  // frames before this one
        if (history_.size() >= back) memcpy(data + (1 + l) * kFrameBytes, history_[history_.size() - back].data(), kFrameBytes);
    }
    history_.push_back(std::move(unit));
    while (history_.size() > kRedundant) history_.pop_front();
    return true;
}

size_t media_payload_offset(uint8_t version, const std::vector<uint8_t> &packet) {
    if (packet.empty()) return 0;
    const bool video = (packet[0] & 0x0f) == kTypeVideo;
    const size_t ext = (packet[0] & 0x10) ? 3 : 0;
    if (video) return kVideoHeaderSize + ext;
    return kAudioHeaderSize + ext + (version >= 12 ? 1 : 0);
}

bool encrypt_media(VelnorGKCrypt *gkcrypt, uint8_t version, std::vector<uint8_t> *packet, uint64_t key_pos) {
    const size_t offset = media_payload_offset(version, *packet);
    if (offset > packet->size()) return false;
    velnor_store_be32(packet->data() + kKeyPosOffset, uint32_t(key_pos));
    if (!gkcrypt) return true;
    return velnor_gkcrypt_decrypt(gkcrypt, key_pos + kPayloadKeyOffset, packet->data() + offset,
                                  packet->size() - offset) == VELNOR_ERR_SUCCESS;
}

}  // namespace kxsim
