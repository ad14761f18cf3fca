// The simulated console's stream: handshake, media threads and controller feedback.
#include "kxsim/stream.h"

#include <chrono>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "kxsim/console.h"
#include "kxsim/uplink.h"
#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/ecdh.h"
#include "velnor/gkcrypt.h"
#include "velnor/launchrequest.h"
#include "velnor/rpcrypt.h"
#include "velnor/tkproto.h"

namespace kxsim {
namespace {
constexpr uint16_t kStreamPort = 9296;
constexpr uint16_t kChannelControl = 1;
constexpr size_t kMessageMax = 4096;
constexpr size_t kLaunchSpecB64Max = 4096;
constexpr size_t kEcdhKeyMax = 128;
constexpr size_t kEcdhSigMax = 32;
constexpr size_t kCryptChunks = 64;
constexpr unsigned kMinUnitPayload = 500;
constexpr unsigned kMtuOverhead = 80;  // IP, UDP and video headers, with room to spare
constexpr uint64_t kIdrMinIntervalMs = 100;
constexpr int kAudioPeriodMs = 10;
constexpr float kTone = 440.0f, kToneHigh = 880.0f;
constexpr uint8_t kDataTypeRumble = 7, kDataTypePadInfo = 9, kDataTypeTriggerEffects = 11;

using Clock = std::chrono::steady_clock;


std::vector<uint8_t> encode(const tkproto_TakionMessage &msg) {
    std::vector<uint8_t> out(kMessageMax);
    pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
    if (!pb_encode(&stream, tkproto_TakionMessage_fields, &msg)) return {};
    out.resize(stream.bytes_written);
    return out;
}

// The values the launch spec carries, read from its JSON.
struct LaunchValues {
    uint32_t width = 0, height = 0, fps = 0, bitrate = 0, mtu = 0, rtt = 0;
    std::string key_b64, codec, range;  // codec and range only from a PS5 client
};

// False when the text is not JSON or lacks one of the values every client sends.
bool read_launch_spec(const std::string &text, LaunchValues *out) {
    const nlohmann::json spec = nlohmann::json::parse(text, nullptr, false);
    if (spec.is_discarded() || !spec.is_object()) return false;
    auto find = [&](const char *path) -> const nlohmann::json * {
        const nlohmann::json::json_pointer pointer(path);
        return spec.contains(pointer) ? &spec.at(pointer) : nullptr;
    };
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
    string("/videoCodec", &out->codec);
    string("/dynamicRange", &out->range);
    return true;
}

struct ResolutionArg {
    uint32_t width, height;
    const std::vector<uint8_t> *header;
};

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

struct StreamService::Impl {
    Console &console;
    const Config config;
    RecordLog &log;
    std::unique_ptr<TakionEndpoint> endpoint;

    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    StreamCounts counts;
    std::vector<InputArrival> arrivals;
    std::map<uint32_t, size_t> message_types;

    // Keys and stream set-up; changed on the endpoint's thread while no media thread runs.
    bool keys_ready = false;
    VelnorGKCrypt send_crypt{}, recv_crypt{};
    VelnorECDH ecdh{};
    bool ecdh_made = false;
    UplinkDecoder uplink;  // endpoint thread only
    uint8_t version = 12;
    VideoProfile profile;
    unsigned mtu = 1454;

    // Guarded by mutex.
    PictureInput input;
    bool force_idr = false;
    uint64_t last_idr_forced_ms = 0;
    uint64_t outage_until_us = 0;
    uint64_t streaming_since_us = 0;

    std::thread video_thread, audio_thread;
    std::atomic<bool> media_stop{false};
    std::atomic<bool> media_running{false};  // set by the endpoint thread, cleared by the owner

    VelnorLog quiet_log{};  // the ciphers' own lines: errors only

    explicit Impl(Console &c) : console(c), config(c.config()), log(c.log()) {
        velnor_log_init(&quiet_log, VELNOR_LOG_ERROR, nullptr, nullptr);
    }

    bool in_outage() {
        std::lock_guard<std::mutex> lock(mutex);
        return velnor_time_now_monotonic_us() < outage_until_us;
    }

    void refuse(const std::string &why) {
        log.note("stream: " + why);
        std::lock_guard<std::mutex> lock(mutex);
        if (counts.error.empty()) counts.error = why;
        cond.notify_all();
    }

    void release_keys() {
        if (endpoint) endpoint->set_crypt(nullptr);
        uplink.reset(nullptr);
        if (keys_ready) {
            velnor_gkcrypt_fini(&send_crypt);
            velnor_gkcrypt_fini(&recv_crypt);
            keys_ready = false;
        }
        if (ecdh_made) velnor_ecdh_fini(&ecdh);
        ecdh_made = false;
    }

    void stop_media() {
        media_stop = true;
        if (video_thread.joinable()) video_thread.join();
        if (audio_thread.joinable()) audio_thread.join();
        media_running = false;
        std::lock_guard<std::mutex> lock(mutex);
        counts.streaming = false;
    }

    void on_connected() {
        stop_media();
        release_keys();
        std::lock_guard<std::mutex> lock(mutex);
        input = PictureInput{};
        uplink.reset(nullptr);
    }

    void send(const tkproto_TakionMessage &msg) {
        const std::vector<uint8_t> bytes = encode(msg);
        if (!bytes.empty()) endpoint->send_message(kChannelControl, bytes);
    }

    void send_bang(bool accepted, const uint8_t *key, size_t key_size, const uint8_t *sig, size_t sig_size,
                   uint32_t client_version) {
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
    bool check_launch_spec(const std::string &text, uint8_t handshake_key[16]) {
        LaunchValues values;
        if (!read_launch_spec(text, &values)) {
            refuse("launch spec lacks a member");
            return false;
        }
        const uint32_t width = values.width, height = values.height;
        const std::string &key_b64 = values.key_b64;
        size_t key_size = 16;
        if (velnor_base64_decode(key_b64.c_str(), key_b64.size(), handshake_key, &key_size) != VELNOR_ERR_SUCCESS ||
            key_size != 16) {
            refuse("launch spec handshake key is not 16 bytes");
            return false;
        }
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
        if (values.codec == "hevc")
            spec.codec = values.range == "HDR" ? VELNOR_CODEC_HEVC_HDR : VELNOR_CODEC_HEVC;
        char expected[VELNOR_LAUNCHSPEC_SIZE_MAX];
        const int len = velnor_launchspec_format(expected, sizeof(expected), &spec);
        if (len < 0 || text != std::string(expected, size_t(len))) {
            refuse("launch spec differs from the text a " +
                   std::string(config.kind == Kind::PS5 ? "PS5" : "PS4") + " client sends");
            return false;
        }
        profile.width = width;
        profile.height = height;
        profile.fps = values.fps ? values.fps : 60;
        profile.bitrate_kbps = values.bitrate ? values.bitrate : 15000;
        profile.codec = spec.codec == VELNOR_CODEC_H264 ? VideoCodec::H264 : VideoCodec::HEVC;
        mtu = values.mtu;
        return true;
    }

    void handle_big(const uint8_t *data, size_t size) {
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
        if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg) || !msg.has_big_payload) {
            refuse("BIG does not decode");
            return;
        }
        version = uint8_t(msg.big_payload.client_version);
        log.note("stream: BIG version " + std::to_string(version) + " for session " + session_key);

        const SessionKeys keys = console.session_keys();
        uint8_t encrypted[kLaunchSpecB64Max];
        size_t encrypted_size = sizeof(encrypted);
        std::vector<uint8_t> plain;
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
        const std::string text(reinterpret_cast<const char *>(plain.data()));
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts.launch_spec = text;
        }
        uint8_t handshake_key[16];
        if (enc_buf.size != 4 || memcmp(enc_key, "\0\0\0\0", 4) != 0) refuse("encrypted key is not 4 zero bytes");
        if (!check_launch_spec(text, handshake_key)) {
            send_bang(false, nullptr, 0, nullptr, 0, version);
            return;
        }

        release_keys();
        uint8_t secret[32];
        uint8_t own_key[kEcdhKeyMax], own_sig[kEcdhSigMax];
        size_t own_key_size = sizeof(own_key), own_sig_size = sizeof(own_sig);
        ecdh_made = velnor_ecdh_init(&ecdh) == VELNOR_ERR_SUCCESS;
        if (!ecdh_made ||
            velnor_ecdh_derive_secret(&ecdh, secret, client_key, key_buf.size, handshake_key, client_sig,
                                      sig_buf.size) != VELNOR_ERR_SUCCESS ||
            velnor_ecdh_get_local_pub_key(&ecdh, own_key, &own_key_size, handshake_key, own_sig, &own_sig_size) !=
                VELNOR_ERR_SUCCESS) {
            refuse("the client's ECDH key or signature is not valid");
            send_bang(false, nullptr, 0, nullptr, 0, version);
            return;
        }
        if (velnor_gkcrypt_init(&send_crypt, &quiet_log, kCryptChunks, VELNOR_GKCRYPT_INDEX_REMOTE, handshake_key,
                                secret) != VELNOR_ERR_SUCCESS) {
            refuse("stream cipher: " + velnor_constants_last_error());
            return;
        }
        if (velnor_gkcrypt_init(&recv_crypt, &quiet_log, 0, VELNOR_GKCRYPT_INDEX_LOCAL, handshake_key, secret) !=
            VELNOR_ERR_SUCCESS) {
            velnor_gkcrypt_fini(&send_crypt);
            refuse("stream cipher: " + velnor_constants_last_error());
            return;
        }
        keys_ready = true;
        uplink.reset(&recv_crypt);
        explicit_bzero(secret, sizeof(secret));
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts.launch_spec_ok = true;
        }

        auto encoder = std::make_unique<VideoEncoder>(profile);
        std::string error;
        if (!encoder->open(&error)) {
            refuse("video encoder: " + error);
            return;
        }
        // STREAMINFO: one resolution with its parameter sets, and the audio header.
        const std::vector<uint8_t> audio_header = AudioSource::stream_header();
        const VelnorPbBuf audio_buf{audio_header.size(), audio_header.data()};
        ResolutionArg res{profile.width, profile.height, &encoder->codec_header()};
        tkproto_TakionMessage info = tkproto_TakionMessage_init_zero;
        info.type = tkproto_TakionMessageType_STREAMINFO;
        info.has_stream_info_payload = true;
        info.stream_info_payload.resolution.funcs.encode = encode_resolution;
        info.stream_info_payload.resolution.arg = &res;
        info.stream_info_payload.audio_header.funcs.encode = velnor_pb_encode_buf;
        info.stream_info_payload.audio_header.arg = const_cast<VelnorPbBuf *>(&audio_buf);
        if (config.stream.refuse_version) {
            refuse("refusing the client's version, as asked");
            send_bang(false, own_key, own_key_size, own_sig, own_sig_size, version);
            return;
        }
        if (config.stream.streaminfo_before_bang) send(info);
        send_bang(true, own_key, own_key_size, own_sig, own_sig_size, version);
        endpoint->set_crypt(&send_crypt);
        if (!config.stream.streaminfo_before_bang) send(info);
        pending_encoder = std::move(encoder);
        log.note("stream: BANG and STREAMINFO sent (" + std::to_string(profile.width) + "x" +
                 std::to_string(profile.height) + "@" + std::to_string(profile.fps) + ", " +
                 std::to_string(profile.bitrate_kbps) + " kbit/s, " +
                 (profile.codec == VideoCodec::H264 ? "H.264" : "HEVC") + ")");
    }

    std::unique_ptr<VideoEncoder> pending_encoder;

    void start_media() {
        if (media_running || !keys_ready || !pending_encoder) return;
        media_stop = false;
        media_running = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            counts.streaming = true;
            streaming_since_us = velnor_time_now_monotonic_us();
            force_idr = false;
            cond.notify_all();
        }
        send_pad_info();
        std::shared_ptr<VideoEncoder> encoder(std::move(pending_encoder));
        video_thread = std::thread([this, encoder] { video_loop(*encoder); });
        audio_thread = std::thread([this] { audio_loop(); });
        log.note("stream: media started");
    }

    void send_pad_info() {
        // Player 1, a blue light bar, strong haptics and triggers.
        std::vector<uint8_t> pad(17, 0);
        pad[0] = 1;
        pad[3] = 0xff;
        pad[12] = 1;
        pad[13] = 1;
        endpoint->send_message(kChannelControl, pad, kDataTypePadInfo);
    }

    void send_media_packet(std::vector<uint8_t> &packet) {
        const size_t payload = packet.size() - media_payload_offset(version, packet);
        const uint64_t key_pos = endpoint->reserve_key_pos(payload);
        if (!encrypt_media(&send_crypt, version, &packet, key_pos)) return;
        endpoint->send_media(packet.data(), packet.size(), key_pos);
    }

    void video_loop(VideoEncoder &encoder) {
        const auto period = std::chrono::microseconds(1000000 / std::max(1u, profile.fps));
        const unsigned payload = std::max(kMinUnitPayload, mtu > kMtuOverhead ? mtu - kMtuOverhead : 0);
        VideoPacketizer packetizer(payload, config.stream.fec_ratio);
        std::vector<uint8_t> frame;
        std::vector<std::vector<uint8_t>> packets;
        uint16_t frame_index = 1;
        auto next = Clock::now();
        bool outage_done = false;
        bool disconnect_done = false;
        int disconnect_ms = -1;
        std::string disconnect_reason;
        if (!config.stream.disconnect_after.empty()) {
            const size_t colon = config.stream.disconnect_after.find(':');
            disconnect_ms = atoi(config.stream.disconnect_after.c_str());
            disconnect_reason = colon == std::string::npos ? "" : config.stream.disconnect_after.substr(colon + 1);
        }
        while (!media_stop) {
            std::this_thread::sleep_until(next);
            next += period;
            if (Clock::now() > next + period) next = Clock::now();  // fell behind: no burst
            PictureInput snapshot;
            bool idr = false;
            uint64_t since_ms = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                snapshot = input;
                snapshot.still = config.stream.still_picture;
                idr = force_idr;
                force_idr = false;
                since_ms = (velnor_time_now_monotonic_us() - streaming_since_us) / 1000;
            }
            if (!outage_done && config.stream.outage_at_ms >= 0 && since_ms >= uint64_t(config.stream.outage_at_ms)) {
                outage_done = true;
                outage(config.stream.outage_ms);
            }
            if (!disconnect_done && disconnect_ms >= 0 && since_ms >= uint64_t(disconnect_ms)) {
                disconnect_done = true;
                send_disconnect(disconnect_reason);
                break;
            }
            bool is_idr = false;
            std::string error;
            if (!encoder.encode(snapshot, idr, &frame, &is_idr, &error)) {
                refuse("video encoder: " + error);
                break;
            }
            const uint16_t index = frame_index++;
            if (in_outage()) continue;
            packetizer.packetize(index, frame.data(), frame.size(), &packets);
            for (auto &packet : packets) send_media_packet(packet);
            const uint64_t sent_us = velnor_time_now_monotonic_us();
            std::lock_guard<std::mutex> lock(mutex);
            // The first frame that shows a state the console received: its time of leaving.
            for (auto it = arrivals.rbegin(); it != arrivals.rend() && it->shown_us == 0; ++it)
                if (it->signature == snapshot.strip_word) it->shown_us = sent_us;
            counts.frames_sent++;
            counts.video_packets += packets.size();
            if (is_idr) counts.idr_frames++;
            cond.notify_all();
        }
    }

    void audio_loop() {
        AudioSource audio;
        std::string error;
        if (!audio.open(&error)) {
            refuse(error);
            return;
        }
        uint16_t frame_index = 1;
        std::vector<uint8_t> packet;
        auto next = Clock::now();
        while (!media_stop) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(kAudioPeriodMs);
            if (Clock::now() > next + std::chrono::milliseconds(kAudioPeriodMs)) next = Clock::now();
            float pitch;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pitch = input.buttons & 1 ? kToneHigh : kTone;
            }
            if (!audio.next_packet(version, frame_index++, pitch, &packet, &error)) {
                refuse(error);
                return;
            }
            if (in_outage()) continue;
            send_media_packet(packet);
            std::lock_guard<std::mutex> lock(mutex);
            counts.audio_packets++;
        }
    }

    void outage(int ms) {
        std::lock_guard<std::mutex> lock(mutex);
        outage_until_us = velnor_time_now_monotonic_us() + uint64_t(ms) * 1000;
        counts.outages++;
        log.note("stream: outage of " + std::to_string(ms) + " ms");
    }

    bool send_disconnect(const std::string &reason) {
        tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
        msg.type = tkproto_TakionMessageType_DISCONNECT;
        msg.has_disconnect_payload = true;
        msg.disconnect_payload.reason.funcs.encode = velnor_pb_encode_string;
        msg.disconnect_payload.reason.arg = const_cast<char *>(reason.c_str());
        const std::vector<uint8_t> bytes = encode(msg);
        log.note("stream: DISCONNECT \"" + reason + "\"");
        return !bytes.empty() && endpoint->send_message(kChannelControl, bytes);
    }

    void handle_message(const uint8_t *data, size_t size) {
        if (in_outage()) return;
        tkproto_TakionMessage msg = tkproto_TakionMessage_init_zero;
        pb_istream_t stream = pb_istream_from_buffer(data, size);
        if (!pb_decode(&stream, tkproto_TakionMessage_fields, &msg)) {
            log.note("stream: a message that does not decode");
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            message_types[msg.type]++;
            cond.notify_all();
        }
        switch (msg.type) {
            case tkproto_TakionMessageType_BIG:
                handle_big(data, size);
                break;
            case tkproto_TakionMessageType_CONTROLLER_CONNECTION:
            case tkproto_TakionMessageType_STREAMINFO_ACK:
                start_media();
                break;
            case tkproto_TakionMessageType_HEARTBEAT: {
                std::lock_guard<std::mutex> lock(mutex);
                counts.heartbeats++;
                break;
            }
            case tkproto_TakionMessageType_IDR_REQUEST:
            case tkproto_TakionMessageType_CORRUPTFRAME: {
                std::lock_guard<std::mutex> lock(mutex);
                (msg.type == tkproto_TakionMessageType_IDR_REQUEST ? counts.idr_requests : counts.corrupt_reports)++;
                const uint64_t now = velnor_time_now_monotonic_ms();
                if (now - last_idr_forced_ms >= kIdrMinIntervalMs) {
                    force_idr = true;
                    last_idr_forced_ms = now;
                }
                break;
            }
            case tkproto_TakionMessageType_DISCONNECT: {
                char reason[256] = {};
                VelnorPbDecodeBuf buf{sizeof(reason) - 1, 0, reinterpret_cast<uint8_t *>(reason)};
                tkproto_TakionMessage d = tkproto_TakionMessage_init_zero;
                d.disconnect_payload.reason = {{.decode = velnor_pb_decode_buf}, &buf};
                pb_istream_t s2 = pb_istream_from_buffer(data, size);
                pb_decode(&s2, tkproto_TakionMessage_fields, &d);
                log.note(std::string("stream: client disconnected: ") + reason);
                media_stop = true;  // the threads end; they are joined on the next association or stop
                std::lock_guard<std::mutex> lock(mutex);
                counts.client_disconnect_reason = reason;
                counts.streaming = false;
                break;
            }
            default:
                break;
        }
    }

    void record_arrival_locked(uint64_t now_us) {
        input.strip_word = controller_signature(input.buttons, input.l2, input.r2, input.left_x, input.left_y,
                                                input.right_x, input.right_y);
        InputArrival a;
        a.at_us = now_us;
        a.buttons = input.buttons;
        a.l2 = input.l2;
        a.r2 = input.r2;
        a.left_x = input.left_x;
        a.left_y = input.left_y;
        a.right_x = input.right_x;
        a.right_y = input.right_y;
        a.signature = input.strip_word;
        arrivals.push_back(a);
        cond.notify_all();
    }

    void handle_packet(const uint8_t *data, size_t size) {
        if (!keys_ready || in_outage()) return;
        const uint64_t now_us = velnor_time_now_monotonic_us();
        UplinkDecoder::Packet packet;
        bool mac_failed = false;
        if (!uplink.open(data, size, &packet, &mac_failed)) {
            if (mac_failed) {
                std::lock_guard<std::mutex> lock(mutex);
                counts.mac_failures++;
            }
            return;
        }
        uint32_t pressed = 0, released = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            switch (packet.kind) {
                case UplinkDecoder::Kind::Congestion: counts.congestion_reports++; return;
                case UplinkDecoder::Kind::FeedbackState: counts.feedback_states++; break;
                case UplinkDecoder::Kind::FeedbackHistory: counts.feedback_histories++; break;
                default: return;
            }
            if (uplink.apply(packet, &input, &pressed, &released)) record_arrival_locked(now_us);
        }
        // R1 rumbles while held; L1 sets a trigger effect.
        if (pressed & 0x200) endpoint->send_message(kChannelControl, {0, 200, 100}, kDataTypeRumble);
        if (released & 0x200) endpoint->send_message(kChannelControl, {0, 0, 0}, kDataTypeRumble);
        if (pressed & 0x100) {
            std::vector<uint8_t> effect(25, 0);
            effect[1] = 0x21;
            effect[2] = 0x25;
            for (size_t i = 5; i < 25; i++) effect[i] = uint8_t(i);
            endpoint->send_message(kChannelControl, effect, kDataTypeTriggerEffects);
        }
    }
};

StreamService::StreamService(Console &console) : impl_(std::make_unique<Impl>(console)) {}

StreamService::~StreamService() { stop(); }

bool StreamService::start(Console &, std::string *error) {
    Impl &s = *impl_;
    TakionEndpointConfig config;
    config.address = s.config.address;
    config.port = kStreamPort;
    config.impairment = s.config.network.impairment;
    config.name = "stream";
    TakionEndpoint::Handlers handlers;
    handlers.on_connected = [&s] { s.on_connected(); };
    handlers.on_message = [&s](const uint8_t *d, size_t n) { s.handle_message(d, n); };
    handlers.on_packet = [&s](const uint8_t *d, size_t n) { s.handle_packet(d, n); };
    s.endpoint = std::make_unique<TakionEndpoint>(config, s.log, std::move(handlers));
    if (!s.endpoint->start(error)) {
        s.endpoint.reset();
        return false;
    }
    return true;
}

void StreamService::stop() {
    Impl &s = *impl_;
    if (!s.endpoint) return;
    s.stop_media();
    s.endpoint->stop();
    s.release_keys();
    s.endpoint.reset();
}

StreamCounts StreamService::counts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counts;
}

std::vector<InputArrival> StreamService::input_arrivals() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->arrivals;
}

bool StreamService::wait_streaming(int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [this] { return impl_->counts.streaming || !impl_->counts.error.empty(); }) &&
           impl_->counts.streaming;
}

bool StreamService::wait_frames(uint64_t frames, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->cond.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return impl_->counts.frames_sent >= frames; });
}

bool StreamService::disconnect(const std::string &reason) {
    if (!impl_->endpoint) return false;
    const bool sent = impl_->send_disconnect(reason);
    impl_->stop_media();
    return sent;
}

void StreamService::outage(int ms) { impl_->outage(ms); }

StreamService *register_stream_service(Console &console) {
    if (!console.config().stream.enabled) return nullptr;
    auto service = std::make_unique<StreamService>(console);
    StreamService *raw = service.get();
    console.add_service(std::move(service));
    return raw;
}

size_t StreamService::messages_of_type(uint32_t type) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->message_types.find(type);
    return it == impl_->message_types.end() ? 0 : it->second;
}

}  // namespace kxsim
