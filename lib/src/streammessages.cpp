// Control messages of the stream connection.
#include "velnor/streammessages.h"

#include <cstdlib>
#include <cstring>

#include "velnor/audio.h"
#include "velnor/base64.h"

namespace {
constexpr uint32_t kControllerTypeDualSense = 6;
constexpr uint32_t kControllerTypeDualShock = 2;
// The padding is allocated and zeroed behind the header but is not counted in the stored size: a
// 30-byte header takes 94 bytes and is recorded as 30.
constexpr size_t kHeaderPadding = 64;  // zero bytes after each codec header
// The client's microphone header: set(16, 1, 48000, 480), written with save.
constexpr uint8_t kMicChannels = 16;
constexpr uint8_t kMicBits = 1;
constexpr uint32_t kMicRate = 48000;
constexpr uint32_t kMicFrameSize = 480;

// Covers the ASCII control range, including NUL, and DEL. The parameter is unsigned so that bytes
// from 0x80 up, as in UTF-8 text, are kept; as negative signed values they would pass the "less
// than 0x20" test and be removed.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Consumes whatever a callback left unread, so that its field counts as read.
bool skip_rest(pb_istream_t *stream) { return stream->bytes_left == 0 || pb_read(stream, nullptr, stream->bytes_left); }

// Decode callback of StreamInfoPayload field 1: one resolution with an exact-size copy of its
// codec header. It never fails the enclosing decode.
bool decode_resolution(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
    // The log must already be set in info when decoding starts, because this callback has no other
    // way to reach it.
    auto *info = static_cast<VelnorStreamInfo *>(*arg);
    VelnorPbDecodeBufAlloc header = {0, nullptr};
    tkproto_ResolutionPayload resolution = tkproto_ResolutionPayload_init_zero;
    resolution.video_header.funcs.decode = velnor_pb_decode_buf_alloc;
    resolution.video_header.arg = &header;
    const bool decoded = pb_decode(stream, tkproto_ResolutionPayload_fields, &resolution);
    // A message that decodes but carries no header is dropped like a broken one. The buffer is
    // freed here because decoding can fail after the header was allocated.
    if (!decoded || !header.buf) {
        VELNOR_LOGE(info->log, "Failed to decode video header");
        free(header.buf);
        return skip_rest(stream);
    }
    auto *padded = static_cast<uint8_t *>(realloc(header.buf, header.size + kHeaderPadding));
    if (!padded) {
        VELNOR_LOGE(info->log, "Failed to realloc video header with padding");
        // When realloc fails, the old block is still valid and still owned here. After a success
        // only padded may be used.
        free(header.buf);
        return skip_rest(stream);
    }
    memset(padded + header.size, 0, kHeaderPadding);
    // The limit is tested after decoding, so a surplus resolution is parsed, logged and freed
    // while the earlier ones stay in the list.
    if (info->profiles_count >= VELNOR_VIDEO_PROFILES_MAX) {
        VELNOR_LOGE(info->log, "Received more resolutions than the maximum");
        free(padded);
        return skip_rest(stream);
    }
    // Ownership of padded passes to info here; velnor_stream_info_release frees it.
    info->profiles[info->profiles_count++] = {resolution.width, resolution.height, header.size, padded};
    return skip_rest(stream);
}

// Shared last step of the encoders. It runs the field callbacks set in msg, so whatever their arg
// pointers refer to must still be alive during this call. It returns false if the message does not
// fit in size bytes, and then len_out is left unwritten.
bool encode_message(const tkproto_TakionMessage &msg, uint8_t *out, size_t size, size_t *len_out) {
    pb_ostream_t stream = pb_ostream_from_buffer(out, size);
    if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return false;
    *len_out = stream.bytes_written;
    return true;
}

void log_undecodable(VelnorLog *log, const uint8_t *buf, size_t size) {
    VELNOR_LOGE(log, "StreamConnection failed to decode data protobuf");
    // The console's bytes are dumped only at verbose level.
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, size);
}
}  // namespace

// Builds the BIG message in stages: the launch spec is formatted as text, encrypted and turned
// into base64, then the local ECDH public key and its signature are fetched, and finally all of it
// is encoded into out. Any failing stage ends the build, and len_out is set only on success.
VelnorErrorCode velnor_stream_big_build(VelnorLog *log, const VelnorStreamBigParams *params, uint8_t *out,
                                        size_t size, size_t *len_out) {
    char launch_spec[VELNOR_LAUNCHSPEC_SIZE_MAX];
    const int spec_len = velnor_launchspec_format(launch_spec, sizeof(launch_spec), params->launch_spec);
    if (spec_len < 0) {
        VELNOR_LOGE(log, "StreamConnection failed to format LaunchSpec json");
        return VELNOR_ERR_UNKNOWN;
    }
    // The console reads the text with its terminating NUL.
    uint8_t encrypted[VELNOR_LAUNCHSPEC_SIZE_MAX];
    // spec_len does not count the NUL, hence the + 1 here and again in the base64 step. Both
    // lengths must stay the same, or the encoded text would not match what was encrypted.
    if (velnor_rpcrypt_encrypt(params->rpcrypt, 0, reinterpret_cast<const uint8_t *>(launch_spec), encrypted,
                               size_t(spec_len) + 1) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to encrypt LaunchSpec");
        return VELNOR_ERR_UNKNOWN;
    }
    // The encrypted bytes can hold any value, including zero. As base64 they can go through the
    // string callback, which gets only a pointer and no length.
    char launch_spec_b64[VELNOR_STREAM_LAUNCHSPEC_B64_MAX];
    const VelnorErrorCode b64_err =
        velnor_base64_encode(encrypted, size_t(spec_len) + 1, launch_spec_b64, sizeof(launch_spec_b64));
    // The plain text is wiped before the encoding result is tested, so that a failed encoding
    // clears it as well. explicit_bzero is used because a plain memset on a buffer that is not
    // read again may be optimised away.
    explicit_bzero(launch_spec, sizeof(launch_spec));
    if (b64_err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to encode LaunchSpec as base64");
        return b64_err;
    }

    uint8_t key[VELNOR_STREAM_ECDH_KEY_MAX];
    uint8_t sig[VELNOR_STREAM_ECDH_SIG_MAX];
    // Both sizes go in as the capacity of their buffers and are read back as the length in use, so
    // key_buf and sig_buf can only be built after the call.
    size_t key_size = sizeof(key), sig_size = sizeof(sig);
    const VelnorErrorCode ecdh_err = velnor_ecdh_get_local_pub_key(
        params->ecdh, key, &key_size, params->launch_spec->handshake_key, sig, &sig_size);
    if (ecdh_err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to get ECDH key and sig");
        return ecdh_err;
    }

    // The message stores pointers to these two, to key and sig, and to launch_spec_b64, and copies
    // nothing. They must remain in scope until encode_message has returned.
    const VelnorPbBuf key_buf{key_size, key}, sig_buf{sig_size, sig};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_BIG;
    // nanopb leaves out an optional submessage whose has_ flag is false, even if its fields are
    // filled in. The other encoders set their flags for the same reason.
    msg.has_big_payload = true;
    msg.big_payload.client_version = params->client_version;
    msg.big_payload.session_key.funcs.encode = velnor_pb_encode_string;
    // A null session_id is replaced by empty text, so the string callback does not receive a null
    // pointer.
    msg.big_payload.session_key.arg = const_cast<char *>(params->session_id ? params->session_id : "");
    msg.big_payload.launch_spec.funcs.encode = velnor_pb_encode_string;
    msg.big_payload.launch_spec.arg = launch_spec_b64;
    msg.big_payload.encrypted_key.funcs.encode = velnor_pb_encode_zero_encrypted_key;
    msg.big_payload.ecdh_pub_key.funcs.encode = velnor_pb_encode_buf;
    msg.big_payload.ecdh_pub_key.arg = const_cast<VelnorPbBuf *>(&key_buf);
    msg.big_payload.ecdh_sig.funcs.encode = velnor_pb_encode_buf;
    msg.big_payload.ecdh_sig.arg = const_cast<VelnorPbBuf *>(&sig_buf);
    if (!encode_message(msg, out, size, len_out)) {
        VELNOR_LOGE(log, "StreamConnection big protobuf encoding failed");
        return VELNOR_ERR_UNKNOWN;
    }
    return VELNOR_ERR_SUCCESS;
}

// Plans how n message bytes are split over packets, without touching the data: each entry in out
// gives an offset, a length, whether it is a continuation, and flags, where 1 marks the last
// piece. On an error count_out is 0, although some entries of out may already be written.
VelnorErrorCode velnor_stream_big_fragments(uint32_t mtu_in, uint32_t mtu_out, size_t n, VelnorStreamFragment *out,
                                            size_t max, size_t *count_out) {
    // The smaller of the two MTUs limits the packets.
    const size_t h = mtu_in < mtu_out ? mtu_in : mtu_out;
    *count_out = 0;
    // A first fragment must carry at least one byte.
    if (h <= VELNOR_STREAM_MTU_MARGIN + VELNOR_STREAM_DATA_OVERHEAD) return VELNOR_ERR_INVALID_DATA;
    const size_t room = h - VELNOR_STREAM_MTU_MARGIN;  // largest packet
    size_t count = 0;
    auto add = [&](size_t offset, size_t len, bool continuation, uint8_t flags) {
        if (count >= max) return false;
        out[count++] = {offset, len, continuation, flags};
        return true;
    };
    // An empty message gives success with no fragments, so the caller must be ready for a count of
    // 0.
    if (n == 0) return VELNOR_ERR_SUCCESS;
    // A message of up to h - 76 bytes goes out as one packet that is both first and last.
    if (n + VELNOR_STREAM_DATA_OVERHEAD <= room) {
        if (!add(0, n, false, 1)) return VELNOR_ERR_BUFFER_TOO_SMALL;
        *count_out = count;
        return VELNOR_ERR_SUCCESS;
    }
    const size_t first = room - VELNOR_STREAM_DATA_OVERHEAD;  // h - 76
    const size_t cont = first + 1;                             // h - 75: continuations lack the data type
    if (!add(0, first, false, 0)) return VELNOR_ERR_BUFFER_TOO_SMALL;
    size_t offset = first;
    // With h = 1454 and n = 3000, the pieces are 1378 bytes at offset 0, 1379 at 1378 and 243 at
    // 2757. The loop runs only while more than h - 76 bytes remain, which is at least cont, so the
    // offset cannot pass n and the subtraction cannot wrap.
    while ((n - offset) + VELNOR_STREAM_DATA_OVERHEAD > room) {
        if (!add(offset, cont, true, 0)) return VELNOR_ERR_BUFFER_TOO_SMALL;
        offset += cont;
    }
    // The length can be 0: if exactly h - 75 bytes remain, the loop sends them as a full
    // continuation, and this entry then only carries the final flag. With h = 1454 this happens at
    // n = 2757.
    if (!add(offset, n - offset, true, 1)) return VELNOR_ERR_BUFFER_TOO_SMALL;
    *count_out = count;
    return VELNOR_ERR_SUCCESS;
}

// Decodes any message that arrives while a bang is awaited. The result says only that it could be
// decoded; the caller must look at type_out and has_bang_out before using bang_out. On failure the
// type, the flag and the sizes are not written, though key or signature bytes may be.
bool velnor_stream_decode_awaiting_bang(VelnorLog *log, const uint8_t *buf, size_t size, uint32_t *type_out,
                                        bool *has_bang_out, VelnorStreamBang *bang_out) {
    // The three values are the capacity, the length so far and the target. The callback writes
    // straight into bang_out, and only the lengths have to be copied after decoding.
    VelnorPbDecodeBuf key = {sizeof(bang_out->ecdh_key), 0, bang_out->ecdh_key};
    VelnorPbDecodeBuf sig = {sizeof(bang_out->ecdh_sig), 0, bang_out->ecdh_sig};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.bang_payload.ecdh_pub_key.funcs.decode = velnor_pb_decode_buf;
    msg.bang_payload.ecdh_pub_key.arg = &key;
    msg.bang_payload.ecdh_sig.funcs.decode = velnor_pb_decode_buf;
    msg.bang_payload.ecdh_sig.arg = &sig;
    pb_istream_t stream = pb_istream_from_buffer(buf, size);
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
        log_undecodable(log, buf, size);
        return false;
    }
    *type_out = msg.type;
    *has_bang_out = msg.has_bang_payload;
    bang_out->version_accepted = msg.bang_payload.version_accepted;
    bang_out->encrypted_key_accepted = msg.bang_payload.encrypted_key_accepted;
    bang_out->ecdh_key_size = key.size;
    bang_out->ecdh_sig_size = sig.size;
    return true;
}

// Checks the answer before any cryptography: both acceptances must be set, and both the key and
// its signature must be present. secret_out is written only by the derivation step, so the early
// returns leave it as it was.
VelnorErrorCode velnor_stream_bang_derive(VelnorLog *log, const VelnorStreamBang *bang, VelnorECDH *ecdh,
                                          const uint8_t handshake_key[16], uint8_t secret_out[32]) {
    VELNOR_LOGI(log, "BANG received");
    if (!bang->version_accepted) {
        VELNOR_LOGE(log, "StreamConnection bang remote didn't accept version");
        return VELNOR_ERR_UNKNOWN;
    }
    if (!bang->encrypted_key_accepted) {
        VELNOR_LOGE(log, "StreamConnection bang remote didn't accept encrypted key");
        return VELNOR_ERR_UNKNOWN;
    }
    if (!bang->ecdh_key_size) {
        VELNOR_LOGE(log, "StreamConnection didn't get remote ECDH pub key from bang");
        return VELNOR_ERR_UNKNOWN;
    }
    if (!bang->ecdh_sig_size) {
        VELNOR_LOGE(log, "StreamConnection didn't get remote ECDH sig from bang");
        return VELNOR_ERR_UNKNOWN;
    }
    const VelnorErrorCode err = velnor_ecdh_derive_secret(ecdh, secret_out, bang->ecdh_key, bang->ecdh_key_size,
                                                          handshake_key, bang->ecdh_sig, bang->ecdh_sig_size);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to derive secret from bang");
        // Clears whatever the derivation may have left, so that a caller does not go on with a
        // partial secret.
        explicit_bzero(secret_out, 32);
        return err;
    }
    return VELNOR_ERR_SUCCESS;
}

// On success with type STREAMINFO the caller owns the codec headers in info and must call
// velnor_stream_info_release. For another type the function still returns true, but with no
// profiles left.
bool velnor_stream_decode_streaminfo(VelnorLog *log, const uint8_t *buf, size_t size, uint32_t *type_out,
                                     VelnorStreamInfo *info) {
    // This overwrites the header pointers without freeing them, so an info that still holds
    // headers from an earlier decode must be released first.
    memset(info, 0, sizeof(*info));
    info->log = log;
    VelnorPbDecodeBuf audio = {sizeof(info->audio_header), 0, info->audio_header};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.stream_info_payload.resolution.funcs.decode = decode_resolution;
    msg.stream_info_payload.resolution.arg = info;
    msg.stream_info_payload.audio_header.funcs.decode = velnor_pb_decode_buf;
    msg.stream_info_payload.audio_header.arg = &audio;
    pb_istream_t stream = pb_istream_from_buffer(buf, size);
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
        // Resolutions read before the error have already been allocated and added to info, so they
        // are freed here.
        velnor_stream_info_release(info);
        log_undecodable(log, buf, size);
        return false;
    }
    *type_out = msg.type;
    info->audio_header_size = audio.size;
    // A message of another type can still contain this payload and so fill in profiles; they are
    // dropped so that the caller need not release them.
    if (msg.type != tkproto_TakionMessageType_STREAMINFO) velnor_stream_info_release(info);
    return true;
}

// Works on a partly filled info too, since it goes by profiles_count. Resetting the count and the
// pointers makes a second call do nothing.
void velnor_stream_info_release(VelnorStreamInfo *info) {
    for (size_t i = 0; i < info->profiles_count; i++) {
        free(info->profiles[i].header);
        info->profiles[i].header = nullptr;
    }
    info->profiles_count = 0;
}

// Decodes a message without setting callbacks. nanopb skips callback fields that have no decoder,
// so the disconnect reason, the keys and the headers are not available from msg; the functions
// above and below fetch those.
bool velnor_stream_decode_message(VelnorLog *log, const uint8_t *buf, size_t size, tkproto_TakionMessage *msg) {
    *msg = tkproto_TakionMessage_init_zero;
    pb_istream_t stream = pb_istream_from_buffer(buf, size);
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, msg)) {
        log_undecodable(log, buf, size);
        return false;
    }
    return true;
}

// Does not check or report the message type, so the caller must already know that this is a
// disconnect. A message without a reason gives empty text, as does a failed decode.
bool velnor_stream_decode_disconnect(VelnorLog *log, const uint8_t *buf, size_t size,
                                     char reason_out[VELNOR_STREAM_DISCONNECT_REASON_MAX + 1]) {
    // The capacity is one less than the array, which leaves room for the NUL written at the end
    // even if every byte is kept.
    VelnorPbDecodeBuf reason = {VELNOR_STREAM_DISCONNECT_REASON_MAX, 0, reinterpret_cast<uint8_t *>(reason_out)};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.disconnect_payload.reason.funcs.decode = velnor_pb_decode_buf;
    msg.disconnect_payload.reason.arg = &reason;
    pb_istream_t stream = pb_istream_from_buffer(buf, size);
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
        reason_out[0] = '\0';
        log_undecodable(log, buf, size);
        return false;
    }
    // The text becomes the session's quit text: no terminal escapes, no line breaks, and an
    // embedded NUL does not cut off what follows it.
    size_t w = 0;
    // Filters in place; w never passes r, so no unread byte is overwritten. The loop goes by
    // length and not by NUL: the bytes "ab", NUL, "cd" become "abcd", and an escape sequence loses
    // only its ESC byte.
    for (size_t r = 0; r < reason.size; r++)
        if (!is_control(static_cast<unsigned char>(reason_out[r]))) reason_out[w++] = reason_out[r];
    reason_out[w] = '\0';
    return true;
}

// The same filter for text that is already NUL-terminated. It works in place and can only shorten
// the text, so it needs no size, but it stops at the first NUL.
void velnor_stream_clean_text(char *text) {
    char *w = text;
    for (const char *r = text; *r; r++) {
        if (is_control(static_cast<unsigned char>(*r))) continue;
        *w++ = *r;
    }
    *w = '\0';
}

// For messages that consist of a type alone: no has_ flag is set, so no payload is written.
VelnorErrorCode velnor_stream_encode_bare(uint32_t type, uint8_t *out, size_t size, size_t *len_out) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = type;
    return encode_message(msg, out, size, len_out) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_stream_encode_disconnect(const char *reason, uint8_t *out, size_t size, size_t *len_out) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_DISCONNECT;
    msg.has_disconnect_payload = true;
    msg.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
    msg.disconnect_payload.reason.arg = const_cast<char *>(reason);
    return encode_message(msg, out, size, len_out) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

// start and end are sent as given; their order is not checked here.
VelnorErrorCode velnor_stream_encode_corrupt_frame(uint32_t start, uint32_t end, uint8_t *out, size_t size,
                                                   size_t *len_out) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_CORRUPTFRAME;
    msg.has_corrupt_payload = true;
    msg.corrupt_payload.start = start;
    msg.corrupt_payload.end = end;
    return encode_message(msg, out, size, len_out) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_stream_encode_controller_connection(bool dualsense, uint8_t *out, size_t size,
                                                           size_t *len_out) {
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_CONTROLLER_CONNECTION;
    msg.has_controller_connection_payload = true;
    // These inner fields are optional too, so each needs its own has_ flag besides that of the
    // payload.
    msg.controller_connection_payload.has_connected = true;
    msg.controller_connection_payload.connected = true;
    msg.controller_connection_payload.has_controller_type = true;
    msg.controller_connection_payload.controller_type = dualsense ? kControllerTypeDualSense : kControllerTypeDualShock;
    return encode_message(msg, out, size, len_out) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}

VelnorErrorCode velnor_stream_encode_client_streaminfo(uint8_t *out, size_t size, size_t *len_out) {
    VelnorAudioHeader header;
    velnor_audio_header_set(&header, kMicChannels, kMicBits, kMicRate, kMicFrameSize);
    // The header is sent as the bytes that velnor_audio_header_save writes, not as the struct. The
    // array and header_buf must outlive the encode call, which reads them through the callback.
    uint8_t bytes[VELNOR_AUDIO_HEADER_SIZE];
    velnor_audio_header_save(&header, bytes);
    const VelnorPbBuf header_buf{sizeof(bytes), bytes};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_STREAMINFO;
    msg.has_stream_info_payload = true;
    msg.stream_info_payload.audio_header.funcs.encode = velnor_pb_encode_buf;
    msg.stream_info_payload.audio_header.arg = const_cast<VelnorPbBuf *>(&header_buf);
    return encode_message(msg, out, size, len_out) ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
}
