// The simulated console's stream handshake: BIG with the client's launch spec, which must be
// the very text a client of this console kind formats, the ECDH key agreement, the stream
// ciphers, then BANG and STREAMINFO.
#include <cstring>

#include <nlohmann/json.hpp>

#include "KxCore/BoundedJson.h"
#include "kxsim/console.h"
#include "stream_impl.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/launchrequest.h"
#include "velnor/rpcrypt.h"

namespace kxsim {
using namespace stream_detail;

namespace {
// One BIG message is turned into a stream that is ready to run. The launch spec is decrypted with
// the keys the session request left in the console, and the handshake key inside it authenticates
// the ECDH exchange, whose secret feeds one cipher for each direction. A failed step records its
// reason and returns, in several cases after a BANG that refuses the version. On success the
// profile, mtu, ciphers and an opened encoder are left in the shared state for the media to pick
// up.
constexpr size_t kLaunchSpecB64Max = 4096;
constexpr size_t kEcdhKeyMax = 128;
constexpr size_t kEcdhSigMax = 32;
constexpr size_t kCryptChunks = 64;

// The values the launch spec carries, read from its JSON.
struct LaunchValues {
    uint32_t width = 0, height = 0, fps = 0, bitrate = 0, mtu = 0, rtt = 0;
    std::string key_b64, codec, range;  // codec and range only from a PS5 client
};

// False when the text is not JSON or lacks one of the values every client sends.
bool read_launch_spec(const std::string &text, LaunchValues *out) {
    // A discarded value is how nlohmann marks text that did not parse, so that case needs no
    // exception handling here.
    const nlohmann::json spec = kx::parseJson(text).value;
    if (spec.is_discarded() || !spec.is_object()) return false;
    // Membership is tested first because at() throws on a missing path.
    auto find = [&](const char *path) -> const nlohmann::json * {
        const nlohmann::json::json_pointer pointer(path);
        return spec.contains(pointer) ? &spec.at(pointer) : nullptr;
    };
    // Negative numbers, fractions and strings are refused, and so is anything above 32 bits:
    // 4294967295 passes, 4294967296 does not. On failure the target keeps its old value.
    auto number = [&](const char *path, uint32_t *value) {
        const nlohmann::json *v = find(path);
        if (!v || !v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX) return false;
        *value = uint32_t(v->get<uint64_t>());
        return true;
    };
    auto string = [&](const char *path, std::string *value) {
        const nlohmann::json *v = find(path);
        if (!v || !v->is_string()) return false;
        *value = v->get<std::string>();
        return true;
    };
    if (!number("/streamResolutions/0/resolution/width", &out->width) ||
        !number("/streamResolutions/0/resolution/height", &out->height) ||
        !number("/streamResolutions/0/maxFps", &out->fps) || !number("/network/bwKbpsSent", &out->bitrate) ||
        !number("/network/mtu", &out->mtu) || !number("/network/rtt", &out->rtt) ||
        !string("/handshakeKey", &out->key_b64))
        return false;
    // These two results are ignored on purpose: a missing member leaves the string empty, which
    // check_launch_spec takes as H.264.
    string("/videoCodec", &out->codec);
    string("/dynamicRange", &out->range);
    return true;
}

// header is borrowed, so the vector must stay alive until the message has been encoded.
struct ResolutionArg {
    uint32_t width, height;
    const std::vector<uint8_t> *header;
};

// nanopb sizes the enclosing payload before writing it, so this callback runs more than once for
// one message and must produce the same bytes each time. It also writes the field's tag itself,
// which nanopb leaves to callbacks.
bool encode_resolution(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
    const auto *r = static_cast<const ResolutionArg *>(*arg);
    const VelnorPbBuf header{r->header->size(), r->header->data()};
    tkproto_ResolutionPayload res = tkproto_ResolutionPayload_init_zero;
    res.width = r->width;
    res.height = r->height;
    res.video_header.funcs.encode = velnor_pb_encode_buf;
    res.video_header.arg = const_cast<VelnorPbBuf *>(&header);
    return pb_encode_tag_for_field(stream, field) && pb_encode_submessage(stream, tkproto_ResolutionPayload_fields, &res);
}

}  // namespace

// accepted sets version_accepted only, and the client's own version is echoed as the server's.
// With a key_size of 0 the key and signature have no encoder and are left out of the message. The
// buffers can live on the stack because send encodes before it returns.
void StreamService::Impl::send_bang(bool accepted, const uint8_t *key, size_t key_size, const uint8_t *sig,
                                    size_t sig_size, uint32_t client_version) {
    const VelnorPbBuf key_buf{key_size, key}, sig_buf{sig_size, sig};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.type = tkproto_TakionMessageType_BANG;
    msg.has_bang_payload = true;
    msg.bang_payload.server_version = client_version;
    msg.bang_payload.encrypted_key_accepted = true;
    msg.bang_payload.version_accepted = accepted;
    msg.bang_payload.session_key.funcs.encode = velnor_pb_encode_string;
    msg.bang_payload.session_key.arg = const_cast<char *>("");
    if (key_size) {
        msg.bang_payload.ecdh_pub_key.funcs.encode = velnor_pb_encode_buf;
        msg.bang_payload.ecdh_pub_key.arg = const_cast<VelnorPbBuf *>(&key_buf);
        msg.bang_payload.ecdh_sig.funcs.encode = velnor_pb_encode_buf;
        msg.bang_payload.ecdh_sig.arg = const_cast<VelnorPbBuf *>(&sig_buf);
    }
    send(msg);
}

// The launch spec must be exactly the text a client of this console kind formats from
// the values it carries.
bool StreamService::Impl::check_launch_spec(const std::string &text, uint8_t handshake_key[16]) {
    // handshake_key is written before the text is compared, so the caller may use it only when the
    // result is true.
    LaunchValues values;
    if (!read_launch_spec(text, &values)) {
        refuse("launch spec lacks a member");
        return false;
    }
    const uint32_t width = values.width, height = values.height;
    const std::string &key_b64 = values.key_b64;
    // key_size goes in as the room available and comes back as the decoded length, so a shorter
    // key that decodes well is still caught by the second test.
    size_t key_size = 16;
    if (velnor_base64_decode(key_b64.c_str(), key_b64.size(), handshake_key, &key_size) != VELNOR_ERR_SUCCESS ||
        key_size != 16) {
        refuse("launch spec handshake key is not 16 bytes");
        return false;
    }
    // The spec is filled with the values just as they were read, zeros included. Putting the
    // defaults in here would change the formatted text and make the comparison fail.
    VelnorLaunchSpec spec{};
    spec.target = config.target;
    spec.mtu = values.mtu;
    spec.rtt = values.rtt;
    memcpy(spec.handshake_key, handshake_key, 16);
    spec.width = width;
    spec.height = height;
    spec.max_fps = values.fps;
    spec.bitrate = values.bitrate;
    spec.codec = VELNOR_CODEC_H264;
    // The range matters only for HEVC: "hevc" with "HDR" selects the HDR variant, "hevc" with
    // anything else plain HEVC. Any other codec text stays H.264.
    if (values.codec == "hevc")
        spec.codec = values.range == "HDR" ? VELNOR_CODEC_HEVC_HDR : VELNOR_CODEC_HEVC;
    char expected[VELNOR_LAUNCHSPEC_SIZE_MAX];
    const int len = velnor_launchspec_format(expected, sizeof(expected), &spec);
    // Reading the JSON forgives spacing, member order and extra members; this comparison does not.
    // One added space is enough for a refusal.
    if (len < 0 || text != std::string(expected, size_t(len))) {
        refuse("launch spec differs from the text a " +
               std::string(config.kind == Kind::PS5 ? "PS5" : "PS4") + " client sends");
        return false;
    }
    // The profile changes only after the text has matched. A zero fps becomes 60 and a zero
    // bitrate 15000, so the encoder gets usable numbers. Both HEVC variants become the same
    // profile codec.
    profile.width = width;
    profile.height = height;
    profile.fps = values.fps ? values.fps : 60;
    profile.bitrate_kbps = values.bitrate ? values.bitrate : 15000;
    profile.codec = spec.codec == VELNOR_CODEC_H264 ? VideoCodec::H264 : VideoCodec::HEVC;
    mtu = values.mtu;
    return true;
}

void StreamService::Impl::handle_big(const uint8_t *data, size_t size) {
    // The text buffers are zeroed and one byte longer than the limit given to the decoder (4097
    // for 4096, 129 for 128), so they always end in a NUL.
    char launch_b64[kLaunchSpecB64Max + 1] = {};
    uint8_t client_key[kEcdhKeyMax], client_sig[kEcdhSigMax], enc_key[16];
    char session_key[129] = {};
    VelnorPbDecodeBuf launch_buf{kLaunchSpecB64Max, 0, reinterpret_cast<uint8_t *>(launch_b64)};
    VelnorPbDecodeBuf session_buf{128, 0, reinterpret_cast<uint8_t *>(session_key)};
    VelnorPbDecodeBuf key_buf{sizeof(client_key), 0, client_key}, sig_buf{sizeof(client_sig), 0, client_sig};
    VelnorPbDecodeBuf enc_buf{sizeof(enc_key), 0, enc_key};
    tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
    msg.big_payload.launch_spec = {{.decode = velnor_pb_decode_buf}, &launch_buf};
    msg.big_payload.session_key = {{.decode = velnor_pb_decode_buf}, &session_buf};
    msg.big_payload.ecdh_pub_key = {{.decode = velnor_pb_decode_buf}, &key_buf};
    msg.big_payload.ecdh_sig = {{.decode = velnor_pb_decode_buf}, &sig_buf};
    msg.big_payload.encrypted_key = {{.decode = velnor_pb_decode_buf}, &enc_buf};
    pb_istream_t stream = pb_istream_from_buffer(data, size);
    // The client's version has not been read at this point, so no BANG is sent.
    if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg) || !msg.has_big_payload) {
        refuse("BIG does not decode");
        return;
    }
    version = uint8_t(msg.big_payload.client_version);
    log.note("stream: BIG version " + std::to_string(version) + " for session " + session_key);

    // valid is false until a session has been granted. plain then stays empty and the case ends in
    // the same refusal as a spec that fails to decrypt.
    const SessionKeys keys = console.session_keys();
    uint8_t encrypted[kLaunchSpecB64Max];
    size_t encrypted_size = sizeof(encrypted);
    std::vector<uint8_t> plain;
    // Base64 shrinks when decoded, 4096 characters to at most 3072 bytes, so the output buffer is
    // large enough for the longest accepted text.
    if (keys.valid && velnor_base64_decode(launch_b64, launch_buf.size, encrypted, &encrypted_size) ==
                          VELNOR_ERR_SUCCESS) {
        plain.resize(encrypted_size);
        if (velnor_rpcrypt_decrypt(&keys.rpcrypt, 0, encrypted, plain.data(), encrypted_size) != VELNOR_ERR_SUCCESS)
            plain.clear();
    }
    if (plain.empty() || plain.back() != 0) {
        refuse("launch spec does not decrypt to a text with its NUL");
        send_bang(false, nullptr, 0, nullptr, 0, version);
        return;
    }
    // The string is built up to the first NUL, which is why the check above insists that plain
    // ends with one.
    const std::string text(reinterpret_cast<const char *>(plain.data()));
    {
        // The text is stored before it is checked, so counts() also shows a spec that is then
        // refused.
        std::lock_guard<std::mutex> lock(mutex);
        counts.launch_spec = text;
    }
    uint8_t handshake_key[16];
    // A wrong value here is recorded as the error, but the handshake carries on.
    if (enc_buf.size != 4 || memcmp(enc_key, "\0\0\0\0", 4) != 0) refuse("encrypted key is not 4 zero bytes");
    if (!check_launch_spec(text, handshake_key)) {
        send_bang(false, nullptr, 0, nullptr, 0, version);
        return;
    }

    // An earlier BIG on this association may have left keys, which must be finished before the
    // same members are initialised again. It happens only after the spec has passed, so a bad BIG
    // leaves the running keys alone.
    release_keys();
    uint8_t secret[32];
    uint8_t own_key[kEcdhKeyMax], own_sig[kEcdhSigMax];
    size_t own_key_size = sizeof(own_key), own_sig_size = sizeof(own_sig);
    // The flag is set before the steps that can still fail, so the next release_keys frees the
    // ECDH state even when the exchange below is refused.
    ecdh_made = velnor_ecdh_init(&ecdh) == VELNOR_ERR_SUCCESS;
    // The order matters: the state must exist before the secret is derived. Both signatures are
    // tied to the handshake key, the client's when it is checked and the console's own when it is
    // made.
    if (!ecdh_made ||
        velnor_ecdh_derive_secret(&ecdh, secret, client_key, key_buf.size, handshake_key, client_sig,
                                  sig_buf.size) != VELNOR_ERR_SUCCESS ||
        velnor_ecdh_get_local_pub_key(&ecdh, own_key, &own_key_size, handshake_key, own_sig, &own_sig_size) !=
            VELNOR_ERR_SUCCESS) {
        refuse("the client's ECDH key or signature is not valid");
        send_bang(false, nullptr, 0, nullptr, 0, version);
        return;
    }
    // The indices are named from the client's side: what the console sends is the client's remote
    // stream, and what it receives is the client's local one. Exchanging them would leave each
    // side with the wrong key stream.
    if (velnor_gkcrypt_init(&send_crypt, &quiet_log, kCryptChunks, VELNOR_GKCRYPT_INDEX_REMOTE, handshake_key,
                            secret) != VELNOR_ERR_SUCCESS) {
        refuse("stream cipher: " + velnor_constants_last_error());
        return;
    }
    if (velnor_gkcrypt_init(&recv_crypt, &quiet_log, 0, VELNOR_GKCRYPT_INDEX_LOCAL, handshake_key, secret) !=
        VELNOR_ERR_SUCCESS) {
        // keys_ready is still false, so release_keys would pass over the first cipher; it has to
        // be finished here.
        velnor_gkcrypt_fini(&send_crypt);
        refuse("stream cipher: " + velnor_constants_last_error());
        return;
    }
    // handle_packet ignores controller packets until this is set.
    keys_ready = true;
    uplink.reset(&recv_crypt);
    // A plain memset on a buffer that is not read again may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(secret, sizeof(secret));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // This says more than that the text matched: the key agreement and both ciphers have
        // succeeded as well.
        counts.launch_spec_ok = true;
    }

    // The encoder is opened before STREAMINFO is built, because that message carries the encoder's
    // codec header.
    auto encoder = std::make_unique<VideoEncoder>(profile);
    std::string error;
    if (!encoder->open(&error)) {
        refuse("video encoder: " + error);
        return;
    }
    // STREAMINFO: one resolution with its parameter sets, and the audio header.
    const std::vector<uint8_t> audio_header = AudioSource::stream_header();
    const VelnorPbBuf audio_buf{audio_header.size(), audio_header.data()};
    // res and audio_buf only point at their data, so the encoder and audio_header must outlive
    // both possible sends of info below.
    ResolutionArg res{profile.width, profile.height, &encoder->codec_header()};
    tkproto_TakionMessage info = tkproto_TakionMessage_init_zero;
    info.type = tkproto_TakionMessageType_STREAMINFO;
    info.has_stream_info_payload = true;
    info.stream_info_payload.resolution.funcs.encode = encode_resolution;
    info.stream_info_payload.resolution.arg = &res;
    info.stream_info_payload.audio_header.funcs.encode = velnor_pb_encode_buf;
    info.stream_info_payload.audio_header.arg = const_cast<VelnorPbBuf *>(&audio_buf);
    // The client gets the console's real key and signature, with only the version refused. No
    // STREAMINFO follows and the encoder is dropped, so the media has nothing to take over.
    if (config.stream.refuse_version) {
        refuse("refusing the client's version, as asked");
        send_bang(false, own_key, own_key_size, own_sig, own_sig_size, version);
        return;
    }
    if (config.stream.streaminfo_before_bang) send(info);
    send_bang(true, own_key, own_key_size, own_sig, own_sig_size, version);
    // BANG has to leave before the endpoint gets its cipher, since the client needs the public key
    // in it to derive the same secret. STREAMINFO normally follows under the cipher; with
    // streaminfo_before_bang it goes out ahead of both.
    endpoint->set_crypt(&send_crypt);
    if (!config.stream.streaminfo_before_bang) send(info);
    // The encoder is handed over only after the replies are sent, so a handshake that failed
    // earlier leaves no new one behind.
    pending_encoder = std::move(encoder);
    log.note("stream: BANG and STREAMINFO sent (" + std::to_string(profile.width) + "x" +
             std::to_string(profile.height) + "@" + std::to_string(profile.fps) + ", " +
             std::to_string(profile.bitrate_kbps) + " kbit/s, " +
             (profile.codec == VideoCodec::H264 ? "H.264" : "HEVC") + ")");
}

}  // namespace kxsim
