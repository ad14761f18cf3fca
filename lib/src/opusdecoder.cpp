// Opus decoding sink.
#include "velnor/opusdecoder.h"

#include <cstdlib>

VelnorErrorCode velnor_opus_decoder_init(VelnorOpusDecoder *decoder, VelnorLog *log) {
    decoder->log = log;
    decoder->opus_decoder = nullptr;
    decoder->audio_header = VelnorAudioHeader{};
    decoder->pcm_buf = nullptr;
    decoder->pcm_buf_size = 0;
    decoder->settings_cb = nullptr;
    decoder->frame_cb = nullptr;
    decoder->cb_user = nullptr;
    return velnor_mutex_init(&decoder->mutex, false);
}

void velnor_opus_decoder_fini(VelnorOpusDecoder *decoder) {
    free(decoder->pcm_buf);
    decoder->pcm_buf = nullptr;
    decoder->pcm_buf_size = 0;
    if (decoder->opus_decoder) opus_decoder_destroy(decoder->opus_decoder);
    decoder->opus_decoder = nullptr;
    velnor_mutex_fini(&decoder->mutex);
}

void velnor_opus_decoder_get_sink(VelnorOpusDecoder *decoder, VelnorAudioSink *sink_out) {
    sink_out->user = decoder;
    sink_out->header_cb = velnor_opus_decoder_header;
    sink_out->frame_cb = velnor_opus_decoder_frame;
}

// Session thread (STREAMINFO) while the transport thread may be decoding: the new decoder and
// buffer are made first and swapped in under the mutex, so a frame is decoded whole by the
// old pair or by the new one.
void velnor_opus_decoder_header(VelnorAudioHeader *header, void *user) {
    auto *decoder = static_cast<VelnorOpusDecoder *>(user);
    OpusDecoder *fresh = nullptr;
    int16_t *buf = nullptr;
    size_t size = 0;
    // The header comes from the console: its sizes are bounded before anything is allocated.
    if (header->frame_size == 0 || header->frame_size > VELNOR_OPUS_FRAME_SIZE_MAX || header->channels == 0 ||
        header->channels > VELNOR_OPUS_CHANNELS_MAX) {
        VELNOR_LOGE(decoder->log, "VelnorOpusDecoder refuses audio header of %u channels and frame size %u",
                    unsigned(header->channels), unsigned(header->frame_size));
    } else {
        int error = OPUS_OK;
        fresh = opus_decoder_create(opus_int32(header->rate), header->channels, &error);
        if (error != OPUS_OK || !fresh) {
            VELNOR_LOGE(decoder->log, "VelnorOpusDecoder failed to initialize opus decoder: %s", opus_strerror(error));
            fresh = nullptr;
        } else {
            size = size_t(header->frame_size) * header->channels * sizeof(int16_t);
            buf = static_cast<int16_t *>(malloc(size));
            if (!buf) {
                VELNOR_LOGE(decoder->log, "VelnorOpusDecoder failed to alloc pcm buffer");
                opus_decoder_destroy(fresh);
                fresh = nullptr;
                size = 0;
            }
        }
    }

    velnor_mutex_lock(&decoder->mutex);
    OpusDecoder *old = decoder->opus_decoder;
    int16_t *old_buf = decoder->pcm_buf;
    decoder->audio_header = *header;
    decoder->opus_decoder = fresh;
    decoder->pcm_buf = buf;
    decoder->pcm_buf_size = size;
    const VelnorOpusDecoderSettingsCallback settings_cb = decoder->settings_cb;
    void *cb_user = decoder->cb_user;
    velnor_mutex_unlock(&decoder->mutex);
    if (old) opus_decoder_destroy(old);
    free(old_buf);

    if (!fresh) return;
    VELNOR_LOGI(decoder->log, "VelnorOpusDecoder initialized");
    if (settings_cb) settings_cb(header->channels, header->rate, cb_user);
}

// Transport thread. The frame callback runs under the decoder's mutex (the PCM buffer is
// valid only during the call): lock order, this mutex before whatever the callback takes.
void velnor_opus_decoder_frame(uint8_t *buf, size_t buf_size, void *user) {
    auto *decoder = static_cast<VelnorOpusDecoder *>(user);
    velnor_mutex_lock(&decoder->mutex);
    if (!decoder->opus_decoder || !decoder->pcm_buf) {
        velnor_mutex_unlock(&decoder->mutex);
        VELNOR_LOGE(decoder->log, "Received audio frame, but opus decoder is not initialized");
        return;
    }
    // No data asks libopus to conceal one lost frame.
    const int samples = opus_decode(decoder->opus_decoder, buf_size ? buf : nullptr, opus_int32(buf_size),
                                    decoder->pcm_buf, int(decoder->audio_header.frame_size), 0);
    if (samples < 1) {
        velnor_mutex_unlock(&decoder->mutex);
        VELNOR_LOGE(decoder->log, "Decoding audio frame with opus failed: %s", opus_strerror(samples));
        return;
    }
    if (decoder->frame_cb) decoder->frame_cb(decoder->pcm_buf, size_t(samples), decoder->cb_user);
    velnor_mutex_unlock(&decoder->mutex);
}
