// The stream's audio format and the sink through which audio and haptics frames leave the
// engine.
#pragma once

#include <cstddef>
#include <cstdint>

struct VelnorAudioHeader {
    uint8_t channels;
    uint8_t bits;
    uint32_t rate;        // Hz
    uint32_t frame_size;  // samples per channel per frame
    uint32_t unknown;
};

constexpr size_t VELNOR_AUDIO_HEADER_SIZE = 14;

// Reads the wire form: byte 0 channels, byte 1 bits, then rate, frame size and the last
// word, big-endian.
void velnor_audio_header_load(VelnorAudioHeader *header, const uint8_t *bytes);
// Writes 14 bytes with byte 0 = bits and byte 1 = channels; the microphone header is made
// by set(16, 1, ...) and comes out as 1 channel of 16 bits on the wire.
void velnor_audio_header_save(const VelnorAudioHeader *header, uint8_t *bytes_out);
// Stores the four values and unknown = 1.
void velnor_audio_header_set(VelnorAudioHeader *header, uint8_t channels, uint8_t bits, uint32_t rate,
                             uint32_t frame_size);

// header_cb: the format changed (called with the audio receiver's mutex held).
// frame_cb: one frame; no data and size 0 asks the sink to conceal a lost frame.
// Both run on the transport's receive thread (header_cb possibly on the session thread);
// buffers are valid only during the call. Either may be absent.
typedef void (*VelnorAudioSinkHeader)(VelnorAudioHeader *header, void *user);
typedef void (*VelnorAudioSinkFrame)(uint8_t *buf, size_t buf_size, void *user);

struct VelnorAudioSink {
    void *user;
    VelnorAudioSinkHeader header_cb;
    VelnorAudioSinkFrame frame_cb;
};
