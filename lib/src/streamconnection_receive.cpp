// The stream connection on the transport's receive thread: control messages, the console's
// controller messages and media packets.
#include <cstdlib>
#include <cstring>

#include "streamconnection_internal.h"
#include "velnor/audio.h"
#include "velnor/audioreceiver.h"
#include "velnor/session.h"
#include "velnor/streammessages.h"
#include "velnor/videoreceiver.h"

namespace {
// Handles what the transport delivers on its receive thread. Link changes and protobuf messages
// are handled under state_mutex, the messages according to the step the session thread has set in
// c->state; pad data and media go without that lock. A BANG yields the secret and the ciphers that
// media needs, and a STREAMINFO configures the receivers and is answered with three messages. Both
// finish by setting state_finished and signaling state_cond, which wakes the session thread; when
// they fail, the flag stays unset and the wait there runs out.
constexpr uint16_t kChannelControl = 1;
constexpr uint16_t kChannelVideoFeedback = 2;
constexpr uint16_t kChannelStreamInfoAck = 9;
constexpr uint64_t kPayloadKeyOffset = 16;  // media payloads start this far into their key stream
constexpr double kBitsPerMegabit = 1e6;

VelnorErrorCode send_small(VelnorStreamConnection *c, uint16_t channel, const uint8_t *buf, size_t size) {
    return velnor_takion_send_message_data(&c->takion, VELNOR_TAKION_CHUNK_FLAGS_FINAL, channel, buf, size, nullptr);
}

// state_mutex held.
void handle_disconnect(VelnorStreamConnection *c, const uint8_t *buf, size_t size) {
    char reason[VELNOR_STREAM_DISCONNECT_REASON_MAX + 1];
    if (!velnor_stream_decode_disconnect(c->log, buf, size, reason)) return;
    VELNOR_LOGI(c->log, "Remote disconnected from StreamConnection with reason \"%s\"", reason);
    c->remote_disconnected = true;
    // A second DISCONNECT replaces the reason, so the old string is freed first;
    // velnor_stream_connection_fini frees the last one. If strdup returns null the text is lost,
    // but the flag still ends the run.
    free(c->remote_disconnect_reason);
    c->remote_disconnect_reason = strdup(reason);
    velnor_cond_signal(&c->state_cond);
}

// state_mutex held: the two stream ciphers, stored in the transport. The local one is
// published under the transport's send lock, which the congestion and feedback threads take
// before they use it.
VelnorErrorCode init_crypt(VelnorStreamConnection *c) {
    VelnorSession *s = c->session;
    auto *local = static_cast<VelnorGKCrypt *>(calloc(1, sizeof(VelnorGKCrypt)));
    auto *remote = static_cast<VelnorGKCrypt *>(calloc(1, sizeof(VelnorGKCrypt)));
    if (!local || !remote) {
        free(local);
        free(remote);
        return VELNOR_ERR_MEMORY;
    }
    // Both ciphers come from the same handshake key and ECDH secret. The index alone sets the two
    // directions apart, so the two must not be swapped.
    VelnorErrorCode err = velnor_gkcrypt_init(local, c->log, VELNOR_STREAM_CONNECTION_KEY_STREAM_CHUNKS,
                                              VELNOR_GKCRYPT_INDEX_LOCAL, s->handshake_key, c->ecdh_secret);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to initialize local GKCrypt with index 2");
        free(local);
        free(remote);
        return err;
    }
    err = velnor_gkcrypt_init(remote, c->log, VELNOR_STREAM_CONNECTION_KEY_STREAM_CHUNKS, VELNOR_GKCRYPT_INDEX_REMOTE,
                              s->handshake_key, c->ecdh_secret);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to initialize remote GKCrypt with index 3");
        // The local cipher is complete by now and needs its fini; the one whose init failed is
        // just freed.
        velnor_gkcrypt_fini(local);
        free(local);
        free(remote);
        return err;
    }
    // The connection owns both ciphers and frees them in its fini; the transport borrows the
    // pointers. They are stored once both are ready, so a failure leaves no half-installed pair.
    c->gkcrypt_local = local;
    c->gkcrypt_remote = remote;
    // Taken while state_mutex is held, so code that holds send_mutex must not wait for
    // state_mutex.
    velnor_mutex_lock(&c->takion.send_mutex);
    c->takion.gkcrypt_local = local;
    velnor_mutex_unlock(&c->takion.send_mutex);
    c->takion.gkcrypt_remote = remote;  // read by the receive thread only: this one
    return VELNOR_ERR_SUCCESS;
}

// state_mutex held.
void handle_bang(VelnorStreamConnection *c, const VelnorStreamBang *bang) {
    // The stored secret doubles as the mark that a BANG has been taken.
    if (c->ecdh_secret) {
        // A repeated BANG would replace the ciphers the transport is using.
        VELNOR_LOGW(c->log, "StreamConnection ignoring a second bang");
        return;
    }
    auto *secret = static_cast<uint8_t *>(malloc(VELNOR_GKCRYPT_SECRET_SIZE));
    if (!secret) {
        VELNOR_LOGI(c->log, "BANG received");
        VELNOR_LOGE(c->log, "StreamConnection failed to alloc ECDH secret memory");
        return;
    }
    // A BANG that fails here leaves ecdh_secret null, so a later one can still succeed within the
    // step timeout.
    if (velnor_stream_bang_derive(c->log, bang, &c->session->ecdh, c->session->handshake_key, secret) !=
        VELNOR_ERR_SUCCESS) {
        free(secret);
        return;
    }
    // Set before init_crypt, which reads it from the connection. If the ciphers then fail, the
    // secret stays set until fini, further BANGs are ignored and the session thread's wait times
    // out.
    c->ecdh_secret = secret;
    if (init_crypt(c) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to init crypt after receiving bang");
        return;
    }
    c->state_finished = true;
    velnor_cond_signal(&c->state_cond);
}

// state_mutex held.
void handle_expect_bang(VelnorStreamConnection *c, const uint8_t *buf, size_t size) {
    uint32_t type = 0;
    bool has_bang = false;
    VelnorStreamBang bang;
    if (!velnor_stream_decode_awaiting_bang(c->log, buf, size, &type, &has_bang, &bang)) return;
    // A BANG without its payload ends up at the warning below, as does a second early STREAMINFO.
    if (type == tkproto_TakionMessageType_BANG && has_bang) {
        handle_bang(c, &bang);
    } else if (type == tkproto_TakionMessageType_STREAMINFO && !c->streaminfo_early_buf) {
        // The message is needed after this call returns, so it is copied; the run handles it once
        // the BANG is through. malloc(0) may return null, which would look like a failed
        // allocation, so an empty message asks for one byte.
        auto *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
        if (!copy) return;
        memcpy(copy, buf, size);
        c->streaminfo_early_buf = copy;
        c->streaminfo_early_buf_size = size;
        VELNOR_LOGI(c->log, "StreamConnection received streaminfo early, saving ...");
    } else if (type == tkproto_TakionMessageType_DISCONNECT) {
        handle_disconnect(c, buf, size);
    } else {
        VELNOR_LOGW(c->log, "StreamConnection expected bang payload but received something else: %d", int(type));
        velnor_log_hexdump(c->log, VELNOR_LOG_VERBOSE, buf, size);
    }
}

// state_mutex held.
void handle_running(VelnorStreamConnection *c, const uint8_t *buf, size_t size) {
    tkproto_TakionMessage msg;
    if (!velnor_stream_decode_message(c->log, buf, size, &msg)) return;
    VELNOR_LOGV(c->log, "StreamConnection received data with msg.type == %d", int(msg.type));
    velnor_log_hexdump(c->log, VELNOR_LOG_VERBOSE, buf, size);
    // Messages that arrive before the BIG is sent come here as well, through the callback's
    // default case. DISCONNECT is the one type that ends the run; unknown types are ignored.
    switch (msg.type) {
        case tkproto_TakionMessageType_CORRUPTFRAME:
            VELNOR_LOGE(c->log, "StreamConnection received corrupt frame from %d to %d", int(msg.corrupt_payload.start),
                        int(msg.corrupt_payload.end));
            break;
        case tkproto_TakionMessageType_DISCONNECT:
            handle_disconnect(c, buf, size);
            break;
        case tkproto_TakionMessageType_STREAMINFO_ACK:
            VELNOR_LOGV(c->log, "StreamConnection received streaminfo ack");
            break;
        case tkproto_TakionMessageType_CONNECTION_QUALITY: {
            const tkproto_ConnectionQualityPayload &q = msg.connection_quality_payload;
            VELNOR_LOGV(c->log,
                        "StreamConnection received connection quality: target_bitrate=%d, upstream_bitrate=%d, "
                        "upstream_loss=%.4f, disable_upstream_audio=%d, rtt=%.4f, loss=%lld",
                        int(q.target_bitrate), int(q.upstream_bitrate), double(q.upstream_loss),
                        int(q.disable_upstream_audio), q.rtt, (long long)q.loss);
            if (c->video_receiver) {
                // The stats are reset after they are read, so a reading covers the time since the
                // previous quality message. The division turns bits into megabits: 15,000,000
                // gives 15.0.
                VelnorStreamStats *stats = &c->video_receiver->frame_processor.stream_stats;
                c->measured_bitrate =
                    double(velnor_stream_stats_bitrate(stats, c->session->video_profile.max_fps)) / kBitsPerMegabit;
                VELNOR_LOGV(c->log, "StreamConnection measured bitrate: %.4f MBit/s", c->measured_bitrate);
                velnor_stream_stats_reset(stats);
            }
            break;
        }
        default:
            break;
    }
}

// Works without state_mutex, so media does not wait while the session thread holds it. This relies
// on the receivers being created before the transport connects and freed after it closes, and on
// gkcrypt_remote being set on this same thread.
void handle_av(VelnorStreamConnection *c, VelnorTakionAVPacket *packet) {
    // The transport holds media back until the keys exist; without them there is nothing to do.
    if (!c->gkcrypt_remote) return;
    // Decrypts in place, before a receiver sees the data. The payload's key stream starts 16 past
    // the packet's own position, so key_pos 4096 gives 4112. A packet that fails to decrypt is
    // dropped.
    if (velnor_gkcrypt_decrypt(c->gkcrypt_remote, packet->key_pos + kPayloadKeyOffset, packet->data,
                               packet->data_size) != VELNOR_ERR_SUCCESS)
        return;
    if (packet->is_video) {
        if (!c->video_receiver) return;
        const VelnorFrameUnit unit{packet->unit_index, packet->units_in_frame_total, packet->units_in_frame_fec, true,
                                   packet->data, packet->data_size};
        velnor_video_receiver_unit(c->video_receiver, packet->frame_index, packet->adaptive_stream_index, &unit);
        return;
    }
    VelnorAudioReceiver *rx = packet->is_haptics ? c->haptics_receiver : c->audio_receiver;
    if (!rx) return;
    const VelnorAudioUnits units{packet->frame_index,           packet->codec,
                                 packet->is_haptics,            packet->units_in_frame_total,
                                 packet->units_in_frame_fec,    packet->data,
                                 packet->data_size};
    velnor_audio_receiver_units(rx, &units);
}

// Adapter for the pad handler, which passes the event first and the user pointer second; the
// session call takes them the other way round.
void session_event(VelnorEvent *event, void *user) {
    velnor_session_send_event(static_cast<VelnorSession *>(user), event);
}
}  // namespace

// Sets up the receivers before it answers, so they know the formats by the time the console gets a
// reply. The callback calls it during the STREAMINFO step, and the run calls it with a copy saved
// earlier. A DISCONNECT in place of the expected message is taken as the end of the stream.
void stream_connection_handle_streaminfo(VelnorStreamConnection *c, const uint8_t *buf, size_t size) {
    VelnorStreamInfo info;
    uint32_t type = 0;
    if (!velnor_stream_decode_streaminfo(c->log, buf, size, &type, &info)) return;
    if (type == tkproto_TakionMessageType_DISCONNECT) {
        handle_disconnect(c, buf, size);
        return;
    }
    if (type != tkproto_TakionMessageType_STREAMINFO) {
        VELNOR_LOGW(c->log, "StreamConnection expected streaminfo payload but received something else");
        velnor_log_hexdump(c->log, VELNOR_LOG_VERBOSE, buf, size);
        return;
    }
    VELNOR_LOGI(c->log, "StreamConnection received audio header:");
    velnor_log_hexdump(c->log, VELNOR_LOG_DEBUG, info.audio_header, info.audio_header_size);
    // The loader below gets no length, so the size has to match exactly before the header reaches
    // it. A mismatch leaves the step unfinished.
    if (info.audio_header_size != VELNOR_STREAM_AUDIO_HEADER_SIZE) {
        VELNOR_LOGE(c->log, "StreamConnection received invalid audio header in streaminfo");
        velnor_stream_info_release(&info);
        return;
    }
    VelnorAudioHeader header;
    velnor_audio_header_load(&header, info.audio_header);
    if (c->audio_receiver) velnor_audio_receiver_stream_info(c->audio_receiver, &header);
    if (c->video_receiver) {
        velnor_video_receiver_stream_info(c->video_receiver, info.profiles, info.profiles_count);
        info.profiles_count = 0;  // the receiver owns them now
    }
    velnor_stream_info_release(&info);

    uint8_t msg[64];
    size_t len = 0;
    // The ack does not decide the step: whatever becomes of it, the code goes on. Failing to
    // encode or send either of the next two messages leaves the step unfinished.
    if (velnor_stream_encode_bare(tkproto_TakionMessageType_STREAMINFO_ACK, msg, sizeof(msg), &len) ==
        VELNOR_ERR_SUCCESS)
        send_small(c, kChannelStreamInfoAck, msg, len);
    else
        VELNOR_LOGE(c->log, "StreamConnection streaminfo ack protobuf encoding failed");

    VelnorErrorCode err =
        velnor_stream_encode_controller_connection(c->session->enable_dualsense, msg, sizeof(msg), &len);
    if (err != VELNOR_ERR_SUCCESS)
        VELNOR_LOGE(c->log, "StreamConnection controller connection protobuf encoding failed");
    else
        err = send_small(c, kChannelControl, msg, len);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to send controller connection");
        return;
    }
    err = velnor_stream_encode_client_streaminfo(msg, sizeof(msg), &len);
    if (err == VELNOR_ERR_SUCCESS) err = send_small(c, kChannelControl, msg, len);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to enable microphone input");
        return;
    }
    // Set last, because the session thread then starts the feedback sender and reports the session
    // as connected.
    c->state_finished = true;
    velnor_cond_signal(&c->state_cond);
}

void velnor_stream_connection_takion_cb(VelnorTakionEvent *event, void *user) {
    auto *c = static_cast<VelnorStreamConnection *>(user);
    switch (event->type) {
        case VELNOR_TAKION_EVENT_TYPE_CONNECTED:
        case VELNOR_TAKION_EVENT_TYPE_DISCONNECT:
            velnor_mutex_lock(&c->state_mutex);
            if (event->type == VELNOR_TAKION_EVENT_TYPE_CONNECTED) {
                // Counts just while that step is waited for; in a later state it would finish the
                // wrong step.
                if (c->state == VELNOR_STREAM_CONNECTION_STATE_TAKION_CONNECT) c->state_finished = true;
            } else {
                // In any state: a stream without its transport must end, not wait for heartbeats.
                c->transport_disconnected = true;
            }
            velnor_cond_signal(&c->state_cond);
            velnor_mutex_unlock(&c->state_mutex);
            return;
        case VELNOR_TAKION_EVENT_TYPE_DATA:
            // Pad data is handled without state_mutex, since it can raise session events, and a
            // handler may call functions that take this mutex, such as
            // velnor_stream_connection_stop.
            if (event->data.data_type != VELNOR_TAKION_DATA_TYPE_PROTOBUF) {
                velnor_stream_handle_pad_data(c->log, &c->pad_info, event->data.data_type, event->data.buf,
                                              event->data.buf_size, session_event, c->session);
                return;
            }
            velnor_mutex_lock(&c->state_mutex);
            // The session thread changes state under this same mutex, so a message is judged by
            // the step under way and not by one about to be replaced.
            switch (c->state) {
                case VELNOR_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO:
                    stream_connection_handle_streaminfo(c, event->data.buf, event->data.buf_size);
                    break;
                case VELNOR_STREAM_CONNECTION_STATE_EXPECT_BANG:
                    handle_expect_bang(c, event->data.buf, event->data.buf_size);
                    break;
                default:
                    handle_running(c, event->data.buf, event->data.buf_size);
                    break;
            }
            velnor_mutex_unlock(&c->state_mutex);
            return;
        case VELNOR_TAKION_EVENT_TYPE_AV:
            handle_av(c, event->av);
            return;
        case VELNOR_TAKION_EVENT_TYPE_DATA_ACK:
        default:
            return;
    }
}

// Reached through the hook set in create_receivers. Takes no state lock, because the video
// receiver can be called with state_mutex held, as in the STREAMINFO handler, or without it, as in
// handle_av.
VelnorErrorCode stream_connection_send_corrupt_frame(VelnorStreamConnection *c, uint16_t start, uint16_t end) {
    uint8_t msg[32];
    size_t len = 0;
    if (velnor_stream_encode_corrupt_frame(start, end, msg, sizeof(msg), &len) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection corrupt frame protobuf encoding failed");
        return VELNOR_ERR_UNKNOWN;
    }
    VELNOR_LOGW(c->log, "StreamConnection reporting corrupt frame(s) from %u to %u", unsigned(start), unsigned(end));
    return send_small(c, kChannelVideoFeedback, msg, len);
}

// Takes the same route and channel as the corrupt frame report, so it must not lock state_mutex
// either. The message has a type and no payload, and the result goes back through the hook.
VelnorErrorCode stream_connection_send_idr_request(VelnorStreamConnection *c) {
    uint8_t msg[16];
    size_t len = 0;
    if (velnor_stream_encode_bare(tkproto_TakionMessageType_IDR_REQUEST, msg, sizeof(msg), &len) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection IDR request protobuf encoding failed");
        return VELNOR_ERR_UNKNOWN;
    }
    VELNOR_LOGI(c->log, "StreamConnection requesting IDR frame");
    return send_small(c, kChannelVideoFeedback, msg, len);
}
