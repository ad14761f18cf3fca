// Decodes arbitrary bytes as a control message with every callback the engine installs:
// bounded buffers for BANG's key and signature, the audio header and the disconnect reason,
// allocated copies for texts and codec headers, nested resolution decoding.
#include <cstdlib>

#include "velnor/tkproto.h"

namespace {
constexpr size_t kMaxResolutions = 8;

struct Resolutions {
    size_t count;
};

bool decode_resolution(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
    auto *list = static_cast<Resolutions *>(*arg);
    tkproto_ResolutionPayload r = tkproto_ResolutionPayload_init_zero;
    VelnorPbDecodeBufAlloc header{0, nullptr};
    r.video_header.funcs.decode = velnor_pb_decode_buf_alloc;
    r.video_header.arg = &header;
    const bool ok = pb_decode(stream, tkproto_ResolutionPayload_fields, &r);
    if (ok && list->count < kMaxResolutions) list->count++;
    free(header.buf);
    return true;  // a bad resolution never fails the enclosing message
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t key[128], sig[32], audio[14], reason[256];
    VelnorPbDecodeBuf key_arg{sizeof(key), 0, key}, sig_arg{sizeof(sig), 0, sig};
    VelnorPbDecodeBuf audio_arg{sizeof(audio), 0, audio}, reason_arg{sizeof(reason) - 1, 0, reason};
    VelnorPbDecodeBufAlloc session{0, nullptr}, launch{0, nullptr}, enc_key{0, nullptr};
    Resolutions resolutions{0};

    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.bang_payload.ecdh_pub_key = {{.decode = velnor_pb_decode_buf}, &key_arg};
    msg.bang_payload.ecdh_sig = {{.decode = velnor_pb_decode_buf}, &sig_arg};
    msg.stream_info_payload.audio_header = {{.decode = velnor_pb_decode_buf}, &audio_arg};
    msg.stream_info_payload.resolution = {{.decode = decode_resolution}, &resolutions};
    msg.disconnect_payload.reason = {{.decode = velnor_pb_decode_buf}, &reason_arg};
    msg.big_payload.session_key = {{.decode = velnor_pb_decode_buf_alloc}, &session};
    msg.big_payload.launch_spec = {{.decode = velnor_pb_decode_buf_alloc}, &launch};
    msg.big_payload.encrypted_key = {{.decode = velnor_pb_decode_buf_alloc}, &enc_key};

    pb_istream_t stream = pb_istream_from_buffer(data, size);
    pb_decode(&stream, tkproto_TakionMessage_fields, &msg);
    if (key_arg.size > sizeof(key) || sig_arg.size > sizeof(sig) || audio_arg.size > sizeof(audio) ||
        reason_arg.size >= sizeof(reason))
        abort();
    free(session.buf);
    free(launch.buf);
    free(enc_key.buf);
    return 0;
}
