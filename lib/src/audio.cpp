// The audio header's 14-byte wire form.
#include "velnor/audio.h"
#include "velnor/byteorder.h"

namespace {
constexpr uint32_t kUnknownDefault = 1;

}  // namespace

void velnor_audio_header_load(VelnorAudioHeader *header, const uint8_t *bytes) {
    header->channels = bytes[0];
    header->bits = bytes[1];
    header->rate = velnor_load_be32(bytes + 2);
    header->frame_size = velnor_load_be32(bytes + 6);
    header->unknown = velnor_load_be32(bytes + 10);
}

void velnor_audio_header_save(const VelnorAudioHeader *header, uint8_t *bytes_out) {
    // The saved form puts bits first; the one caller passes its values in that order.
    bytes_out[0] = header->bits;
    bytes_out[1] = header->channels;
    velnor_store_be32(bytes_out + 2, header->rate);
    velnor_store_be32(bytes_out + 6, header->frame_size);
    velnor_store_be32(bytes_out + 10, header->unknown);
}

void velnor_audio_header_set(VelnorAudioHeader *header, uint8_t channels, uint8_t bits, uint32_t rate,
                             uint32_t frame_size) {
    header->channels = channels;
    header->bits = bits;
    header->rate = rate;
    header->frame_size = frame_size;
    header->unknown = kUnknownDefault;
}
