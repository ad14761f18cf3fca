// The stream connection's run on the session thread: transport, BIG, BANG, STREAMINFO,
// feedback and heartbeats, and the way out.
#include "velnor/streamconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "streamconnection_internal.h"
#include "velnor/audioreceiver.h"
#include "velnor/session.h"
#include "velnor/streammessages.h"
#include "velnor/videoreceiver.h"

namespace {
// Takes one stream from transport connect to teardown as a series of steps: send something, then
// wait on state_cond until the receive thread sets state_finished. The run holds state_mutex
// except inside waits, while the connected event goes out and from the final close on. Stop,
// remote disconnect and transport loss are flags that end a wait early. Once streaming, a loop
// sends heartbeats and watches for silence. Controller state has its own lock, which is taken
// after state_mutex where both are held.
constexpr uint8_t kVersionPs4 = 9;
constexpr uint8_t kVersionPs5 = 12;
constexpr const char *kClientDisconnecting = "Client Disconnecting";

// Predicate of the condition waits, called with state_mutex held. The three end flags count as
// done too, or a stop would have to sit out the whole step timeout; callers must check what woke
// them.
bool pred_step_done(void *user) {
    auto *c = static_cast<VelnorStreamConnection *>(user);
    return c->state_finished || c->should_stop || c->remote_disconnected || c->transport_disconnected;
}

// state_mutex held. Waits for the current step; a timeout logs `timeout_text`.
bool wait_step(VelnorStreamConnection *c, const char *timeout_text) {
    const VelnorErrorCode err = velnor_cond_timedwait_pred(&c->state_cond, &c->state_mutex,
                                                           VELNOR_STREAM_CONNECTION_STEP_TIMEOUT_MS, pred_step_done, c);
    if (err == VELNOR_ERR_TIMEOUT && timeout_text) VELNOR_LOGE(c->log, "%s", timeout_text);
    // A finished step still fails when an end flag is set as well, so a stop that arrives together
    // with the reply is not passed over.
    return c->state_finished && !c->should_stop && !c->remote_disconnected && !c->transport_disconnected;
}

// Builds the BIG from the session's values and sends it on channel 1, in pieces worked out from
// both MTUs. It reads c->takion.version, so the transport must be connected first.
VelnorErrorCode send_big(VelnorStreamConnection *c) {
    VelnorSession *s = c->session;
    VelnorLaunchSpec spec{};
    spec.target = s->target;
    spec.mtu = s->mtu_in;
    // Whole milliseconds, rounded down: 12,345 us becomes 12, and less than 1,000 us becomes 0.
    spec.rtt = uint32_t(s->rtt_us / 1000);
    memcpy(spec.handshake_key, s->handshake_key, sizeof(spec.handshake_key));
    spec.width = s->video_profile.width;
    spec.height = s->video_profile.height;
    spec.max_fps = s->video_profile.max_fps;
    spec.codec = s->video_profile.codec;
    spec.bitrate = s->video_profile.bitrate;
    const VelnorStreamBigParams params{c->takion.version, s->session_id, &spec, &s->rpcrypt, &s->ecdh};
    uint8_t msg[VELNOR_STREAM_MESSAGE_SIZE_MAX];
    size_t len = 0;
    VelnorErrorCode err = velnor_stream_big_build(c->log, &params, msg, sizeof(msg), &len);
    if (err != VELNOR_ERR_SUCCESS) return err;

    VelnorStreamFragment fragments[VELNOR_STREAM_BIG_FRAGMENTS_MAX];
    size_t count = 0;
    err = velnor_stream_big_fragments(s->mtu_in, s->mtu_out, len, fragments, VELNOR_STREAM_BIG_FRAGMENTS_MAX, &count);
    if (err != VELNOR_ERR_SUCCESS) return err;
    for (size_t i = 0; i < count; i++) {
        const VelnorStreamFragment &f = fragments[i];
        // The splitter decides which pieces continue an earlier one and which flags they carry;
        // offset and size pick the slice out of msg.
        err = f.continuation ? velnor_takion_send_message_data_cont(&c->takion, f.chunk_flags, 1, msg + f.offset,
                                                                    f.size, nullptr)
                             : velnor_takion_send_message_data(&c->takion, f.chunk_flags, 1, msg + f.offset, f.size,
                                                               nullptr);
    }
    return err;
}

VelnorErrorCode send_message(VelnorStreamConnection *c, uint16_t channel, const uint8_t *buf, size_t size) {
    return velnor_takion_send_message_data(&c->takion, VELNOR_TAKION_CHUNK_FLAGS_FINAL, channel, buf, size, nullptr);
}

VelnorErrorCode send_heartbeat(VelnorStreamConnection *c) {
    uint8_t msg[16];
    size_t len = 0;
    if (velnor_stream_encode_bare(tkproto_TakionMessageType_HEARTBEAT, msg, sizeof(msg), &len) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection heartbeat protobuf encoding failed");
        return VELNOR_ERR_UNKNOWN;
    }
    return send_message(c, 1, msg, len);
}

VelnorErrorCode send_disconnect(VelnorStreamConnection *c) {
    uint8_t msg[64];
    size_t len = 0;
    if (velnor_stream_encode_disconnect(kClientDisconnecting, msg, sizeof(msg), &len) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection disconnect protobuf encoding failed");
        return VELNOR_ERR_UNKNOWN;
    }
    VELNOR_LOGI(c->log, "StreamConnection sending Disconnect");
    return send_message(c, 1, msg, len);
}

// Feedback hooks: the sender's packets go out through the transport.
VelnorErrorCode feedback_send_state(void *user, uint16_t seq_num, const VelnorFeedbackState *state) {
    return velnor_takion_send_feedback_state(static_cast<VelnorTakion *>(user), seq_num, state);
}
VelnorErrorCode feedback_send_history(void *user, uint16_t seq_num, size_t event_count, const uint8_t *buf,
                                      size_t size) {
    return velnor_takion_send_feedback_history(static_cast<VelnorTakion *>(user), seq_num, event_count, buf, size);
}

// Under the feedback lock: start the sender with the session's current controller state.
VelnorErrorCode start_feedback(VelnorStreamConnection *c) {
    velnor_mutex_lock(&c->feedback_sender_mutex);
    VelnorErrorCode err = VELNOR_ERR_MEMORY;
    auto *sender = static_cast<VelnorFeedbackSender *>(calloc(1, sizeof(VelnorFeedbackSender)));
    if (sender) {
        VelnorFeedbackSenderHost host{};
        host.log = c->log;
        host.send_state = feedback_send_state;
        host.send_history = feedback_send_history;
        // The hooks get the transport, not the connection. They take neither state_mutex nor the
        // feedback lock, both of which are held while stop_feedback shuts the sender down.
        host.user = &c->takion;
        err = velnor_feedback_sender_init(sender, &host);
        if (err == VELNOR_ERR_SUCCESS) {
            c->feedback_sender = sender;
            c->feedback_sender_active = true;
            // Read under the same lock that velnor_stream_connection_set_controller_state writes
            // it under: input from before this point is picked up here, and later input goes
            // straight to the sender.
            velnor_feedback_sender_set_controller_state(sender, &c->session->controller_state);
        } else {
            free(sender);
        }
    }
    velnor_mutex_unlock(&c->feedback_sender_mutex);
    return err;
}

// Also works when no sender was started, as after an early failure. The pointer is cleared under
// the lock, so a controller update finds either a live sender or none.
void stop_feedback(VelnorStreamConnection *c) {
    velnor_mutex_lock(&c->feedback_sender_mutex);
    VelnorFeedbackSender *sender = c->feedback_sender;
    c->feedback_sender_active = false;
    c->feedback_sender = nullptr;
    if (sender) {
        velnor_feedback_sender_fini(sender);
        free(sender);
    }
    velnor_mutex_unlock(&c->feedback_sender_mutex);
}

// The flag makes a second call do nothing: the run stops congestion control on its way out, and
// velnor_stream_connection_fini calls here again.
void stop_congestion(VelnorStreamConnection *c) {
    if (!c->congestion_control_started) return;
    velnor_congestion_control_stop(&c->congestion_control);
    c->congestion_control_started = false;
}

// Creates all three receivers or none. The connection gets the pointers at the very end, so they
// are still null after an error. The run calls this before the transport connects, so arriving
// media finds the receivers in place.
VelnorErrorCode create_receivers(VelnorStreamConnection *c) {
    VelnorSession *s = c->session;
    auto *audio = static_cast<VelnorAudioReceiver *>(calloc(1, sizeof(VelnorAudioReceiver)));
    auto *haptics = static_cast<VelnorAudioReceiver *>(calloc(1, sizeof(VelnorAudioReceiver)));
    auto *video = static_cast<VelnorVideoReceiver *>(calloc(1, sizeof(VelnorVideoReceiver)));
    const VelnorAudioReceiverHost audio_host{c->log, &s->audio_sink, &s->haptics_sink};
    VelnorVideoReceiverHost video_host{};
    video_host.log = c->log;
    video_host.codec = s->video_profile.codec;
    video_host.request_idr_on_fec_failure = s->request_idr_on_fec_failure;
    video_host.video_cb = s->video_cb;
    video_host.video_cb_user = s->video_cb_user;
    video_host.event_cb = s->event_cb;
    video_host.event_cb_user = s->event_cb_user;
    video_host.send_corrupt_frame = [](void *user, uint16_t start, uint16_t end) {
        return stream_connection_send_corrupt_frame(static_cast<VelnorStreamConnection *>(user), start, end);
    };
    video_host.send_idr_request = [](void *user) {
        return stream_connection_send_idr_request(static_cast<VelnorStreamConnection *>(user));
    };
    video_host.connection = c;

    VelnorErrorCode err = VELNOR_ERR_MEMORY;
    // If calloc failed, the || skips the init and err keeps VELNOR_ERR_MEMORY, which is why err is
    // set again before the next tests. free accepts null, so the cleanup needs no checks.
    if (!audio || (err = velnor_audio_receiver_init(audio, &audio_host, &c->packet_stats)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to initialize Audio Receiver");
        free(audio);
        free(haptics);
        free(video);
        return err;
    }
    err = VELNOR_ERR_MEMORY;
    // Null instead of packet_stats: unlike audio and video, haptics do not get the counters that
    // congestion control is started with.
    if (!haptics || (err = velnor_audio_receiver_init(haptics, &audio_host, nullptr)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to initialize Haptics Receiver");
        velnor_audio_receiver_fini(audio);
        free(audio);
        free(haptics);
        free(video);
        return err;
    }
    err = VELNOR_ERR_MEMORY;
    if (!video || (err = velnor_video_receiver_init(video, &video_host, &c->packet_stats)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(c->log, "StreamConnection failed to initialize Video Receiver");
        velnor_audio_receiver_fini(haptics);
        velnor_audio_receiver_fini(audio);
        free(audio);
        free(haptics);
        free(video);
        return err;
    }
    c->audio_receiver = audio;
    c->haptics_receiver = haptics;
    c->video_receiver = video;
    return VELNOR_ERR_SUCCESS;
}

// Must run after the transport is closed, because handle_av uses these pointers on the receive
// thread without a lock. Takes state_mutex itself, so the caller must not hold it.
void free_receivers(VelnorStreamConnection *c) {
    velnor_mutex_lock(&c->state_mutex);
    if (c->video_receiver) velnor_video_receiver_fini(c->video_receiver);
    free(c->video_receiver);
    c->video_receiver = nullptr;
    velnor_mutex_unlock(&c->state_mutex);
    velnor_mutex_lock(&c->state_mutex);
    if (c->haptics_receiver) velnor_audio_receiver_fini(c->haptics_receiver);
    free(c->haptics_receiver);
    c->haptics_receiver = nullptr;
    velnor_mutex_unlock(&c->state_mutex);
    velnor_mutex_lock(&c->state_mutex);
    if (c->audio_receiver) velnor_audio_receiver_fini(c->audio_receiver);
    free(c->audio_receiver);
    c->audio_receiver = nullptr;
    velnor_mutex_unlock(&c->state_mutex);
}

void drop_early_streaminfo(VelnorStreamConnection *c) {
    free(c->streaminfo_early_buf);
    c->streaminfo_early_buf = nullptr;
    c->streaminfo_early_buf_size = 0;
}

// Fills params for the transport. params->sa points into addr, so the caller must keep addr alive
// as long as params is in use.
void connect_params(VelnorStreamConnection *c, VelnorTakionConnectParams *params, sockaddr_storage *addr) {
    VelnorSession *s = c->session;
    memcpy(addr, &s->host_addr, sizeof(*addr));
    if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(VELNOR_TAKION_STREAM_PORT);
    else
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(VELNOR_TAKION_STREAM_PORT);
    memset(params, 0, sizeof(*params));
    params->log = c->log;
    params->sa = reinterpret_cast<const sockaddr *>(addr);
    params->sa_len = s->host_addr_len;
    params->close_socket = true;
    params->ip_dontfrag = s->dont_fragment;
    params->disabled_media = s->media_disabled;
    params->use_crypt = true;
    params->enable_dualsense = s->enable_dualsense;
    params->protocol_version = velnor_target_is_ps5(s->target) ? kVersionPs5 : kVersionPs4;
    params->cb = velnor_stream_connection_takion_cb;
    params->cb_user = c;
}
}  // namespace

// A failure undoes the earlier steps in reverse by falling through the labels: a failed condition
// init destroys just the mutex, while a failed feedback mutex takes down the stats, the condition
// and the first mutex. Do not call fini after an error.
VelnorErrorCode velnor_stream_connection_init(VelnorStreamConnection *connection, VelnorSession *session,
                                              double packet_loss_max) {
    memset(connection, 0, sizeof(*connection));
    connection->session = session;
    connection->log = session->log;
    connection->packet_loss_max = packet_loss_max;
    connection->state = VELNOR_STREAM_CONNECTION_STATE_TAKION_CONNECT;
    velnor_pad_info_state_init(&connection->pad_info);
    VelnorErrorCode err = velnor_mutex_init(&connection->state_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_cond_init(&connection->state_cond);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    err = velnor_packet_stats_init(&connection->packet_stats);
    if (err != VELNOR_ERR_SUCCESS) goto fail_cond;
    err = velnor_mutex_init(&connection->feedback_sender_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_stats;
    return VELNOR_ERR_SUCCESS;
fail_stats:
    velnor_packet_stats_fini(&connection->packet_stats);
fail_cond:
    velnor_cond_fini(&connection->state_cond);
fail_mutex:
    velnor_mutex_fini(&connection->state_mutex);
    return err;
}

// For use once the run has returned: it takes no state lock and destroys the mutexes. The ciphers
// are freed here and not in the run because the transport borrows the same pointers and must be
// closed first. The receivers and the feedback sender are the run's to free.
void velnor_stream_connection_fini(VelnorStreamConnection *connection) {
    free(connection->remote_disconnect_reason);
    connection->remote_disconnect_reason = nullptr;
    for (VelnorGKCrypt **crypt : {&connection->gkcrypt_local, &connection->gkcrypt_remote}) {
        if (!*crypt) continue;
        velnor_gkcrypt_fini(*crypt);
        free(*crypt);
        *crypt = nullptr;
    }
    // Wipes the key material before the memory goes back to the heap; unlike a memset,
    // explicit_bzero is not optimized away.
    if (connection->ecdh_secret) explicit_bzero(connection->ecdh_secret, VELNOR_GKCRYPT_SECRET_SIZE);
    free(connection->ecdh_secret);
    connection->ecdh_secret = nullptr;
    drop_early_streaminfo(connection);
    stop_congestion(connection);
    velnor_packet_stats_fini(&connection->packet_stats);
    velnor_mutex_fini(&connection->feedback_sender_mutex);
    velnor_cond_fini(&connection->state_cond);
    velnor_mutex_fini(&connection->state_mutex);
}

// Asks the run to end and returns without waiting for it. The run does not clear should_stop when
// it starts, so a stop that comes earlier is not lost. The caller must not hold state_mutex.
VelnorErrorCode velnor_stream_connection_stop(VelnorStreamConnection *connection) {
    VelnorErrorCode err = velnor_mutex_lock(&connection->state_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    connection->should_stop = true;
    velnor_cond_signal(&connection->state_cond);
    return velnor_mutex_unlock(&connection->state_mutex);
}

// Takes the feedback lock alone, so input does not wait for state_mutex, which the run holds
// during setup. The state is stored even without a sender, and start_feedback hands it over later.
VelnorErrorCode velnor_stream_connection_set_controller_state(VelnorStreamConnection *connection,
                                                              const VelnorControllerState *state) {
    VelnorErrorCode err = velnor_mutex_lock(&connection->feedback_sender_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    connection->session->controller_state = *state;
    if (connection->feedback_sender_active && connection->feedback_sender)
        velnor_feedback_sender_set_controller_state(connection->feedback_sender, state);
    return velnor_mutex_unlock(&connection->feedback_sender_mutex);
}

// Blocks until the stream is over and takes over sock, even on failure. Once the receivers exist,
// a stop gives VELNOR_ERR_CANCELED and a remote disconnect VELNOR_ERR_DISCONNECTED; console
// silence gives VELNOR_ERR_TIMEOUT, and a transport lost while streaming VELNOR_ERR_NETWORK.
VelnorErrorCode velnor_stream_connection_run(VelnorStreamConnection *c, int sock) {
    VelnorLog *log = c->log;
    VelnorErrorCode result = VELNOR_ERR_SUCCESS;
    bool big_reached = false;
    bool takion_open = false;
    sockaddr_storage addr;
    VelnorTakionConnectParams params;
    connect_params(c, &params, &addr);

    // The transport's callback needs this mutex too, so the reply to a step is not handled until
    // wait_step lets go of it, and no signal is missed between sending and waiting.
    velnor_mutex_lock(&c->state_mutex);
    c->state_finished = false;
    c->remote_disconnected = false;
    c->transport_disconnected = false;
    c->console_silent = false;

    result = create_receivers(c);
    if (result != VELNOR_ERR_SUCCESS) {
        velnor_mutex_unlock(&c->state_mutex);
        if (sock >= 0) close(sock);  // handed over with the call, like the transport's own
        return result;
    }

    c->state = VELNOR_STREAM_CONNECTION_STATE_TAKION_CONNECT;
    result = velnor_takion_connect(&c->takion, &params, sock);
    if (result != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection connect failed");
        goto finish;
    }
    takion_open = true;
    result = velnor_congestion_control_start(&c->congestion_control, &c->takion, &c->packet_stats, c->packet_loss_max);
    if (result != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to start Congestion Control");
        goto finish;
    }
    c->congestion_control_started = true;
    if (!wait_step(c, nullptr)) {
        if (!c->should_stop) VELNOR_LOGE(log, "StreamConnection Takion connect failed");
        result = c->should_stop ? VELNOR_ERR_CANCELED : VELNOR_ERR_TIMEOUT;
        goto finish;
    }

    VELNOR_LOGI(log, "StreamConnection sending big");
    big_reached = true;
    c->state = VELNOR_STREAM_CONNECTION_STATE_EXPECT_BANG;
    // Cleared before the next step; left set from the last one, it would make wait_step return at
    // once.
    c->state_finished = false;
    result = send_big(c);
    if (result != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to send big");
        goto finish;
    }
    if (!wait_step(c, "StreamConnection bang receive timeout")) {
        // After a stop or remote disconnect, result stays VELNOR_ERR_SUCCESS here and finish picks
        // the code from the flags. A timeout or a lost transport becomes VELNOR_ERR_UNKNOWN.
        if (!c->should_stop && !c->remote_disconnected) {
            VELNOR_LOGE(log, "StreamConnection didn't receive bang or failed to handle it");
            result = VELNOR_ERR_UNKNOWN;
        }
        goto finish;
    }
    VELNOR_LOGI(log, "StreamConnection successfully received bang");

    c->state = VELNOR_STREAM_CONNECTION_STATE_EXPECT_STREAMINFO;
    c->state_finished = false;
    // A STREAMINFO that came before the BANG was saved by handle_expect_bang and is handled now,
    // on this thread. If it is accepted, state_finished is set and the wait below is skipped; if
    // not, the wait gives another one its chance.
    if (c->streaminfo_early_buf) {
        stream_connection_handle_streaminfo(c, c->streaminfo_early_buf, c->streaminfo_early_buf_size);
        drop_early_streaminfo(c);
    }
    if (!c->state_finished && !wait_step(c, "StreamConnection streaminfo receive timeout")) {
        if (!c->should_stop && !c->remote_disconnected) {
            VELNOR_LOGE(log, "StreamConnection didn't receive streaminfo");
            result = VELNOR_ERR_UNKNOWN;
        }
        goto finish;
    }
    // Needed for the early path, which skips wait_step and with it the check of the end flags.
    if (c->should_stop || c->remote_disconnected || c->transport_disconnected) goto finish;
    VELNOR_LOGI(log, "StreamConnection successfully received streaminfo");

    result = start_feedback(c);
    if (result != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection failed to start Feedback Sender");
        goto finish;
    }
    c->state = VELNOR_STREAM_CONNECTION_STATE_RUNNING;
    c->state_finished = false;

    // The event goes out unlocked, so that a handler can call velnor_stream_connection_stop, which
    // takes state_mutex. A flag set meanwhile is seen by the predicate in the loop below.
    velnor_mutex_unlock(&c->state_mutex);
    {
        VelnorEvent event;
        memset(&event, 0, sizeof(event));
        event.type = VELNOR_EVENT_CONNECTED;
        velnor_session_send_event(c->session, &event);
    }
    velnor_mutex_lock(&c->state_mutex);

    {
        const uint64_t running_since_us = velnor_time_now_monotonic_us();
        uint64_t next_heartbeat_ms = velnor_time_now_monotonic_ms() + VELNOR_STREAM_CONNECTION_HEARTBEAT_MS;
        for (;;) {
            const uint64_t now_ms = velnor_time_now_monotonic_ms();
            // Sleeps until the nearer of the two: with the heartbeat 40 ms away and a longer check
            // interval, 40. An overdue heartbeat gives 0 instead of an unsigned wrap.
            const uint64_t wait_ms =
                std::min(VELNOR_STREAM_CONNECTION_SILENCE_CHECK_MS, next_heartbeat_ms > now_ms ? next_heartbeat_ms - now_ms : 0);
            const VelnorErrorCode err =
                velnor_cond_timedwait_pred(&c->state_cond, &c->state_mutex, wait_ms, pred_step_done, c);
            if (err != VELNOR_ERR_TIMEOUT) break;
            // Silence counts from the start of this loop at the earliest, so a slow setup is not
            // held against the console. heard_us is read before now_us on purpose: in the other
            // order, a packet between the two reads could make the unsigned difference wrap to a
            // huge silence.
            const uint64_t heard_us = std::max(velnor_takion_last_valid_recv_us(&c->takion), running_since_us);
            const uint64_t now_us = velnor_time_now_monotonic_us();
            if (now_us - heard_us >= VELNOR_STREAM_CONNECTION_SILENCE_MS * 1000) {
                VELNOR_LOGE(log, "StreamConnection: %s", VELNOR_STREAM_CONNECTION_SILENCE_REASON);
                c->console_silent = true;
                result = VELNOR_ERR_TIMEOUT;
                break;
            }
            // Just the silence check was due. The division drops the fraction: 5,000,999 us counts
            // as 5,000 ms, so a heartbeat due at 5,001 waits another turn.
            if (now_us / 1000 < next_heartbeat_ms) continue;
            // Counted from now and not from the missed time, so a late wake-up does not cause a
            // burst of heartbeats.
            next_heartbeat_ms = now_us / 1000 + VELNOR_STREAM_CONNECTION_HEARTBEAT_MS;
            if (send_heartbeat(c) == VELNOR_ERR_SUCCESS) {
                c->heartbeats_sent++;
                VELNOR_LOGV(log, "StreamConnection sent heartbeat");
            } else {
                VELNOR_LOGE(log, "StreamConnection failed to send heartbeat");
            }
        }
    }

finish:
    // The feedback sender may have started before a failure.
    stop_feedback(c);
    // Once the BIG was tried, the console may have a stream to close, so it is told, unless the
    // transport is already gone. The result of the send is ignored, since teardown goes on either
    // way.
    if (big_reached) {
        VELNOR_LOGI(log, "StreamConnection is disconnecting");
        drop_early_streaminfo(c);
        if (!c->transport_disconnected) send_disconnect(c);
    }
    // A stop outranks the other causes, and both it and a remote disconnect overwrite an earlier
    // error. A lost transport sets the code only when no step has set one.
    if (c->should_stop) {
        VELNOR_LOGI(log, "StreamConnection was requested to stop");
        result = VELNOR_ERR_CANCELED;
    } else if (c->remote_disconnected) {
        VELNOR_LOGI(log, "StreamConnection closing after Remote disconnected");
        result = VELNOR_ERR_DISCONNECTED;
    } else if (c->transport_disconnected && result == VELNOR_ERR_SUCCESS) {
        // The transport's receive thread ended while streaming: no heartbeat can help now.
        VELNOR_LOGE(log, "StreamConnection lost its transport");
        result = VELNOR_ERR_NETWORK;
    }
    // Every way out stops congestion control before the transport goes.
    stop_congestion(c);
    // Released before the close, because the receive thread's callback takes state_mutex and could
    // otherwise be stuck waiting for it. free_receivers locks it again.
    velnor_mutex_unlock(&c->state_mutex);

    if (takion_open) {
        velnor_takion_close(&c->takion);
        VELNOR_LOGI(log, "StreamConnection closed takion");
    }
    free_receivers(c);
    return result;
}
