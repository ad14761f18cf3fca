// Real Opus frames for the audio tests: a sine tone encoded with libopus.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include <opus/opus.h>

// Encodes a 440 Hz sine into separate Opus packets, one per inner vector. The sample index runs on
// across frames, so the phase does not jump at frame borders; the defaults give 480 samples, or 10
// ms, per packet. Both channels carry the same signal, and a failed encode leaves an empty vector
// in its place.
inline std::vector<std::vector<uint8_t>> encode_opus_frames(int count, int channels = 2, int rate = 48000,
                                                           int frame_size = 480, int bitrate = 64000) {
    int err = 0;
    OpusEncoder *enc = opus_encoder_create(rate, channels, OPUS_APPLICATION_AUDIO, &err);
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int16_t> pcm(size_t(frame_size * channels));
    for (int f = 0; f < count; f++) {
        for (int i = 0; i < frame_size; i++)
            for (int c = 0; c < channels; c++)
                pcm[size_t(i * channels + c)] =
                    int16_t(8000 * std::sin(2 * M_PI * 440.0 * double(f * frame_size + i) / rate));
        uint8_t out[1500];
        const int n = opus_encode(enc, pcm.data(), frame_size, out, sizeof(out));
        frames.emplace_back(out, out + (n > 0 ? n : 0));
    }
    opus_encoder_destroy(enc);
    return frames;
}
