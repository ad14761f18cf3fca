// The audio sink that decodes each Opus frame to interleaved signed 16-bit PCM.
// Frames come on the transport's receive thread, a new header on the session thread while
// frames may be decoding: the decoder guards its state with its own mutex.
#pragma once

#include <opus/opus.h>

#include "velnor/audio.h"
#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/thread.h"

// Opus frames are at most 120 ms: 5760 samples per channel at 48 kHz.
constexpr uint32_t VELNOR_OPUS_FRAME_SIZE_MAX = 5760;
constexpr uint8_t VELNOR_OPUS_CHANNELS_MAX = 2;

typedef void (*VelnorOpusDecoderSettingsCallback)(uint32_t channels, uint32_t rate, void *user);
typedef void (*VelnorOpusDecoderFrameCallback)(int16_t *pcm, size_t samples_per_channel, void *user);

struct VelnorOpusDecoder {
    VelnorLog *log;
    OpusDecoder *opus_decoder;  // absent until a header arrived
    VelnorAudioHeader audio_header;
    int16_t *pcm_buf;
    size_t pcm_buf_size;  // bytes
    VelnorOpusDecoderSettingsCallback settings_cb;
    VelnorOpusDecoderFrameCallback frame_cb;
    void *cb_user;
    VelnorMutex mutex;  // guards opus_decoder, audio_header, pcm_buf and pcm_buf_size
};

VelnorErrorCode velnor_opus_decoder_init(VelnorOpusDecoder *decoder, VelnorLog *log);
void velnor_opus_decoder_fini(VelnorOpusDecoder *decoder);
inline void velnor_opus_decoder_set_cb(VelnorOpusDecoder *decoder, VelnorOpusDecoderSettingsCallback settings_cb,
                                       VelnorOpusDecoderFrameCallback frame_cb, void *user) {
    decoder->settings_cb = settings_cb;
    decoder->frame_cb = frame_cb;
    decoder->cb_user = user;
}
void velnor_opus_decoder_get_sink(VelnorOpusDecoder *decoder, VelnorAudioSink *sink_out);

// The sink's two callbacks (user = the decoder).
void velnor_opus_decoder_header(VelnorAudioHeader *header, void *user);
void velnor_opus_decoder_frame(uint8_t *buf, size_t buf_size, void *user);
