// The state of the simulated console's stream, shared by its three parts: the handshake
// (stream_handshake.cpp: BIG, the launch spec, the keys, BANG and STREAMINFO), the media
// (stream_media.cpp: the video and audio threads, outages, DISCONNECT) and the feedback
// (stream_feedback.cpp: the client's controller packets and the console's answers to them).
// stream.cpp holds the service itself and the dispatch of the client's messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/stream.h"
#include "kxsim/uplink.h"
#include "velnor/ecdh.h"
#include "velnor/gkcrypt.h"
#include "velnor/tkproto.h"

namespace kxsim {

namespace stream_detail {
constexpr uint16_t kStreamPort = 9296;
constexpr uint16_t kChannelControl = 1;
constexpr uint8_t kDataTypeRumble = 7, kDataTypePadInfo = 9, kDataTypeTriggerEffects = 11;

// The message's bytes, or none when it does not encode.
std::vector<uint8_t> encode(const tkproto_TakionMessage &msg);
}  // namespace stream_detail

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
    std::unique_ptr<VideoEncoder> pending_encoder;  // made by the handshake, taken by the media

    // Guarded by mutex.
    PictureInput input;
    bool force_idr = false;
    uint64_t last_idr_forced_ms = 0;
    uint64_t outage_until_us = 0;
    uint64_t streaming_since_us = 0;

    // The media threads are started on the endpoint's thread and stopped on it (a new
    // association) or on the owner's (stop, disconnect): media_mutex orders the two, and once
    // the service stops no message starts them again. The media threads never take it.
    std::mutex media_mutex;
    bool media_closed = false;  // guarded by media_mutex
    std::thread video_thread, audio_thread;  // guarded by media_mutex
    std::atomic<bool> media_stop{false};
    bool media_running = false;  // guarded by media_mutex

    VelnorLog quiet_log{};  // the ciphers' own lines: errors only

    explicit Impl(Console &c);

    // stream.cpp
    void refuse(const std::string &why);
    void release_keys();
    void on_connected();
    void send(const tkproto_TakionMessage &msg);
    void handle_message(const uint8_t *data, size_t size);

    // stream_handshake.cpp
    void send_bang(bool accepted, const uint8_t *key, size_t key_size, const uint8_t *sig, size_t sig_size,
                   uint32_t client_version);
    bool check_launch_spec(const std::string &text, uint8_t handshake_key[16]);
    void handle_big(const uint8_t *data, size_t size);

    // stream_media.cpp
    bool in_outage();
    void start_media();
    void stop_media();
    void close_media();  // stops the media for good: no message starts it again
    void send_pad_info();
    void send_media_packet(std::vector<uint8_t> &packet);
    void video_loop(VideoEncoder &encoder);
    void audio_loop();
    void outage(int ms);
    bool send_disconnect(const std::string &reason);

    // stream_feedback.cpp
    void record_arrival_locked(uint64_t now_us);
    void handle_packet(const uint8_t *data, size_t size);
};

}  // namespace kxsim
