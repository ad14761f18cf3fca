// Session lifecycle and the session thread.
#include "velnor/session.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "ctrlmessage.h"
#include "sessioninternet.h"
#include "sessionrequest.h"
#include "velnor/holepunch.h"
#include "velnor/rudp.h"
#include "velnor/constants.h"
#include "velnor/senkusha.h"

namespace {
constexpr uint64_t kPostRequestPauseMs = 10;  // lets the console set up before ctrl connects
// Used for the first wait on the control channel and again after each PIN. Running into it is not
// an error in itself: the thread then goes on to the check for a session id.
constexpr uint64_t kCtrlStartupTimeoutMs = 10000;
// Used for both directions when the network test fails; session_thread_stream_steps then also
// turns dont_fragment off.
constexpr uint32_t kFallbackMtu = 1454;
constexpr uint64_t kFallbackRttUs = 1000;
// Includes the first request, so at most two are repeats.
constexpr int kMaxSessionRequests = 3;
// Compared with the whole disconnect text, so a longer text that merely contains it counts as an
// ordinary remote disconnect.
constexpr const char *kServerShuttingDown = "Server shutting down";

// The device id starts with these 10 bytes, followed by 16 random ones drawn for each session.
// Anything behind byte 25 keeps the zero from the memset in velnor_session_init.
constexpr uint8_t kDidPrefix[] = {0x00, 0x18, 0x00, 0x00, 0x00, 0x07, 0x00, 0x40, 0x00, 0x80};
constexpr size_t kDidRandomOffset = sizeof(kDidPrefix);
constexpr size_t kDidRandomSize = 16;

struct Preset {
    uint32_t width, height, bitrate;
};
// Presets are numbered from 1, so preset 3 is entry 2, with 1280x720 and a bitrate of 10000.
constexpr Preset kPresets[] = {{640, 360, 2000}, {960, 540, 6000}, {1280, 720, 10000}, {1920, 1080, 15000}};

// state_mutex held.
bool pred_stop_or_ctrl(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed;
}
// The control channel has started once it has a session id or asks for a PIN. A stop or a failure
// ends the wait too, so the caller must check those two first.
bool pred_ctrl_startup(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed || s->ctrl_session_id_received || s->ctrl_login_pin_requested;
}
// The wait for a PIN has no time limit, so stop and failure have to be part of this condition or
// the thread could not leave it.
bool pred_pin_entered(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed || s->login_pin_entered;
}

// state_mutex held. A reason the control channel already set stays.
void ctrl_failed_reason(VelnorSession *session) {
    VELNOR_LOGE(session->log, "Ctrl has failed, shutting down");
    if (session->quit_reason == VELNOR_QUIT_REASON_NONE) session->quit_reason = VELNOR_QUIT_REASON_CTRL_ERROR;
}

// The network test, on the punched data socket on the internet route. Its results go into the
// session only as far as they were measured.
VelnorErrorCode session_thread_network_test(VelnorSession *session) {
    // Runs without state_mutex, which it takes itself to publish the results; calling it with the
    // mutex held would deadlock. If init fails, the session's values stay as they are.
    VelnorSenkusha senkusha;
    VelnorErrorCode err = velnor_senkusha_init(&senkusha, session);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // The copies start with the session's current values. A test that ends early therefore writes
    // back the old value for whatever it did not measure.
    uint32_t mtu_in = session->mtu_in, mtu_out = session->mtu_out;
    uint64_t rtt_us = session->rtt_us;
    err = velnor_senkusha_run(&senkusha, &mtu_in, &mtu_out, &rtt_us, session->data_sock);
    velnor_senkusha_fini(&senkusha);
    velnor_mutex_lock(&session->state_mutex);
    session->mtu_in = mtu_in;
    session->mtu_out = mtu_out;
    // The console link reads it from another thread at any time.
    __atomic_store_n(&session->rtt_us, rtt_us, __ATOMIC_RELAXED);
    velnor_mutex_unlock(&session->state_mutex);
    return err;
}

// The stream connection with a fresh key pair, released right after it returns.
VelnorErrorCode session_thread_stream_connection(VelnorSession *session) {
    // On failure the data socket has not been handed over yet, so the session still owns it and
    // velnor_session_fini closes it.
    if (velnor_ecdh_init(&session->ecdh) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(session->log, "Session failed to initialize ECDH");
        return VELNOR_ERR_UNKNOWN;
    }
    // The stream's transport takes the punched data socket over and closes it.
    const int sock = session->data_sock;
    // Cleared before the run, so that velnor_session_fini does not close a descriptor that now
    // belongs to the transport and whose number may already be in use again.
    session->data_sock = -1;
    const VelnorErrorCode err = velnor_stream_connection_run(&session->stream_connection, sock);
    velnor_ecdh_fini(&session->ecdh);
    return err;
}

// Steps after the session id, state_mutex held on entry and exit. Every way out sets a reason.
void session_thread_stream_steps(VelnorSession *session) {
    VelnorLog *log = session->log;
    VELNOR_LOGI(log, "Starting Senkusha");
    // The test blocks for seconds and locks state_mutex at its end. Holding it here would deadlock
    // there and would also keep velnor_session_stop from setting its flag.
    velnor_mutex_unlock(&session->state_mutex);
    const VelnorErrorCode test_err = session_thread_network_test(session);
    velnor_mutex_lock(&session->state_mutex);
    // The order of these checks decides the reported reason. A stop or a control failure can make
    // the network test fail as well, so both are looked at before the test's own result.
    if (session->should_stop) {
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        return;
    }
    if (session->ctrl_failed) {
        VELNOR_LOGE(log, "Ctrl has failed since session started, exiting");
        ctrl_failed_reason(session);
        return;
    }
    // A cancellation without a stop request or a control failure ends the session, unlike other
    // test errors, which lead to the fallback values.
    if (test_err == VELNOR_ERR_CANCELED) {
        VELNOR_LOGE(log, "Senkusha was canceled");
        session->quit_reason = VELNOR_QUIT_REASON_STREAM_ERROR;
        return;
    }
    if (test_err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGW(log, "Senkusha failed, but we still try to connect with fallback values");
        // Replaces partial results too: if the round trip was measured but the MTU search failed,
        // the measured time is overwritten as well.
        session->mtu_in = kFallbackMtu;
        session->mtu_out = kFallbackMtu;
        __atomic_store_n(&session->rtt_us, kFallbackRttUs, __ATOMIC_RELAXED);
        session->dont_fragment = false;
    } else {
        VELNOR_LOGI(log, "Senkusha completed successfully");
    }

    // Only the internet route has a reliable-UDP connection at this point. Without a successful
    // switch the stream is not started.
    if (session->rudp && !session_internet_switch(session)) return;

    if (velnor_random_bytes_crypt(session->handshake_key, sizeof(session->handshake_key)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Session failed to generate handshake key");
        session->quit_reason = VELNOR_QUIT_REASON_STREAM_ERROR;
        return;
    }

    // The stream runs for most of the session's life. The mutex has to be free meanwhile for
    // velnor_session_stop and the control channel.
    velnor_mutex_unlock(&session->state_mutex);
    const VelnorErrorCode stream_err = session_thread_stream_connection(session);
    velnor_mutex_lock(&session->state_mutex);
    // A user's stop wins over a control failure, because stopping may bring the control channel
    // down as well. In that case the stream's own result decides in the branches below.
    if (session->ctrl_failed && !session->should_stop) {
        // The control channel's end stopped the stream: that is the session's failure.
        VELNOR_LOGE(log, "Ctrl has failed during the stream, exiting");
        ctrl_failed_reason(session);
    } else if (stream_err == VELNOR_ERR_SUCCESS || stream_err == VELNOR_ERR_CANCELED) {
        VELNOR_LOGI(log, "StreamConnection completed successfully");
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
    } else if (stream_err == VELNOR_ERR_DISCONNECTED) {
        VELNOR_LOGI(log, "Remote disconnected from StreamConnection");
        // The text was cleaned of control characters when it arrived.
        const char *reason = session->stream_connection.remote_disconnect_reason;
        // The session needs its own copy, since the quit event carries this pointer and the stream
        // connection keeps its text. The old text is freed first, and free accepts null.
        free(session->quit_reason_str);
        session->quit_reason_str = reason ? strdup(reason) : nullptr;
        session->quit_reason = reason && strcmp(reason, kServerShuttingDown) == 0
                                   ? VELNOR_QUIT_REASON_SERVER_SHUTDOWN
                                   : VELNOR_QUIT_REASON_REMOTE_DISCONNECTED;
    } else {
        VELNOR_LOGE(log, "StreamConnection run failed");
        session->quit_reason = VELNOR_QUIT_REASON_STREAM_ERROR;
        // Only a silent console gets a text of its own here. Other stream failures keep whatever
        // text was set before.
        if (session->stream_connection.console_silent) {
            free(session->quit_reason_str);
            session->quit_reason_str = strdup(VELNOR_STREAM_CONNECTION_SILENCE_REASON);
        }
    }
}

// The session request with up to two retries at the console's own version.
VelnorErrorCode session_thread_request_with_fallback(VelnorSession *session) {
    // Repeats only on a version mismatch for which the console named a version we know. Example:
    // the first request is refused and names a version, the second uses it and is refused with
    // another one, the third uses that one and is final. Call it without state_mutex, as
    // session_thread_run does.
    VelnorLog *log = session->log;
    VelnorTarget server_target = VELNOR_TARGET_PS4_UNKNOWN;
    VelnorErrorCode err = session_thread_request_session(session, &server_target);
    for (int attempt = 2; attempt <= kMaxSessionRequests; attempt++) {
        if (err != VELNOR_ERR_VERSION_MISMATCH || velnor_target_is_unknown(server_target)) break;
        if (attempt == 2)
            VELNOR_LOGI(log, "Attempting to re-request session with Server's RP-Version");
        else
            VELNOR_LOGI(log, "Attempting to re-request session even harder with Server's RP-Version!!!");
        // Stays in the session after success, because the key derivation that follows depends on
        // the target that was accepted.
        session->target = server_target;
        // The last request passes null instead of a place for the console's version, as no further
        // attempt could use it.
        const bool last = attempt == kMaxSessionRequests;
        err = session_thread_request_session(session, last ? nullptr : &server_target);
    }
    return err;
}

// Runs with state_mutex held from the session id wait until the end of the stream steps.
void session_thread_run(VelnorSession *session) {
    // The thread moves through registration, session request, key derivation, control channel,
    // PIN, session id and stream. Exits before the control thread runs go to report_quit; later
    // ones must go to stop_ctrl so that it gets joined. Both labels expect state_mutex held, and
    // both paths end in one quit event.
    VelnorLog *log = session->log;
    velnor_mutex_lock(&session->state_mutex);

    auto quit = [&](VelnorQuitReason reason) { session->quit_reason = reason; };

    // A stop may come between velnor_session_start and the thread's first lock, so it is checked
    // before any network work.
    if (session->should_stop) {
        quit(VELNOR_QUIT_REASON_STOPPED);
        goto report_quit;
    }

    // Internet route: reliable UDP on the punched control socket and the registration over it.
    if (session->holepunch_session && !session_internet_register(session)) goto report_quit;

    // With registration as the only goal, the session is complete here and ends with the reason of
    // a normal stop. No control channel or stream is started.
    if (session->psn_regist_only) {
        VELNOR_LOGI(log, "Console auto registered successfully");
        quit(VELNOR_QUIT_REASON_STOPPED);
        goto report_quit;
    }

    {
        VELNOR_LOGI(log, "Starting session request for %s", session->ps5 ? "PS5" : "PS4");
        // The requests are network exchanges that can take long, and a stop must be able to take
        // the mutex while they run.
        velnor_mutex_unlock(&session->state_mutex);
        const VelnorErrorCode err = session_thread_request_with_fallback(session);
        velnor_mutex_lock(&session->state_mutex);
        if (err != VELNOR_ERR_SUCCESS) {
            // A stop request outranks the error it probably caused. Otherwise a more precise
            // reason set during the request is kept, and the general one only fills the gap.
            if (session->should_stop) quit(VELNOR_QUIT_REASON_STOPPED);
            if (session->quit_reason == VELNOR_QUIT_REASON_NONE) quit(VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
            goto report_quit;
        }
    }

    VELNOR_LOGI(log, "Session request successful");
    if (velnor_rpcrypt_init_auth(&session->rpcrypt, session->target, session->nonce, session->morning) !=
        VELNOR_ERR_SUCCESS) {
        // Without keys the control channel cannot authenticate. The loader's line names the
        // constants file and the missing value; it becomes the quit text.
        const std::string why = velnor_constants_last_error();
        VELNOR_LOGE(log, "Session failed to derive the session keys: %s", why.c_str());
        // Ownership of the text lies with the session. An empty explanation becomes null, so a
        // receiver of the quit event gets either a real text or none.
        free(session->quit_reason_str);
        session->quit_reason_str = why.empty() ? nullptr : strdup(why.c_str());
        quit(VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        goto report_quit;
    }
    // A pause that a stop or a control failure cuts short, unlike a plain sleep. The wait gives up
    // the mutex, so should_stop has to be checked again afterwards.
    velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kPostRequestPauseMs, pred_stop_or_ctrl,
                               session);
    if (session->should_stop) {
        quit(VELNOR_QUIT_REASON_STOPPED);
        goto report_quit;
    }

    VELNOR_LOGI(log, "Starting ctrl");
    // If the start fails there is no thread to stop or join, hence report_quit. From the next line
    // on, leaving has to go through stop_ctrl.
    if (velnor_ctrl_start(&session->ctrl) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to start ctrl thread");
        quit(VELNOR_QUIT_REASON_CTRL_ERROR);
        goto report_quit;
    }

    velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kCtrlStartupTimeoutMs,
                               pred_ctrl_startup, session);
    if (session->should_stop) {
        quit(VELNOR_QUIT_REASON_STOPPED);
        goto stop_ctrl;
    }
    if (session->ctrl_failed) {
        VELNOR_LOGE(log, "Ctrl has failed while waiting for ctrl startup");
        ctrl_failed_reason(session);
        goto stop_ctrl;
    }

    // Skipped when no PIN is asked for. A second round means that the channel asked again after
    // receiving a PIN, which is why pin_incorrect is false in the first event and true in later
    // ones.
    for (bool first = true; session->ctrl_login_pin_requested; first = false) {
        // Cleared before the event goes out, so that a true flag at the end of the round can only
        // be a new request.
        session->ctrl_login_pin_requested = false;
        VELNOR_LOGI(log, first ? "Ctrl requested Login PIN" : "Login PIN was incorrect, requested again by Ctrl");
        VelnorEvent event = {};
        event.type = VELNOR_EVENT_LOGIN_PIN_REQUEST;
        event.login_pin_request.pin_incorrect = !first;
        // Outside the lock: a callback that answers at once calls velnor_session_set_login_pin.
        velnor_mutex_unlock(&session->state_mutex);
        velnor_session_send_event(session, &event);
        velnor_mutex_lock(&session->state_mutex);

        // Returns at once if the callback has already answered, since login_pin_entered is then
        // set. Otherwise it waits for the user without a limit.
        velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, VELNOR_TIMEOUT_INFINITE,
                                   pred_pin_entered, session);
        if (session->should_stop) {
            quit(VELNOR_QUIT_REASON_STOPPED);
            goto stop_ctrl;
        }
        if (session->ctrl_failed) {
            VELNOR_LOGE(log, "Ctrl has failed while waiting for PIN entry");
            ctrl_failed_reason(session);
            goto stop_ctrl;
        }

        VELNOR_LOGI(log, "Session received entered Login PIN, forwarding to Ctrl");
        // Takes the buffer out of the session while the mutex is held. A
        // velnor_session_set_login_pin call from now on stores a new buffer and cannot free the
        // one being forwarded.
        uint8_t *pin = session->login_pin;
        const size_t pin_size = session->login_pin_size;
        session->login_pin = nullptr;
        session->login_pin_size = 0;
        session->login_pin_entered = false;
        // Lock order: the control channel's mutex comes before state_mutex.
        velnor_mutex_unlock(&session->state_mutex);
        velnor_ctrl_set_login_pin(&session->ctrl, pin, pin_size);
        // The PIN is wiped before its memory goes back to the heap. explicit_bzero is used because
        // a plain memset before free may be optimised away.
        explicit_bzero(pin, pin_size);
        free(pin);
        velnor_mutex_lock(&session->state_mutex);

        // Three outcomes lead on from here: a session id ends the loop, a new PIN request repeats
        // it, and a timeout ends it with the missing id handled below.
        velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kCtrlStartupTimeoutMs,
                                   pred_ctrl_startup, session);
        if (session->should_stop) {
            quit(VELNOR_QUIT_REASON_STOPPED);
            goto stop_ctrl;
        }
        if (session->ctrl_failed) {
            VELNOR_LOGE(log, "Ctrl has failed while waiting for ctrl startup");
            ctrl_failed_reason(session);
            goto stop_ctrl;
        }
    }

    // Comes after the control channel is up and before the stream steps, because the network test
    // and the stream both use the data socket.
    if (session->holepunch_session && !session_internet_punch_data(session)) goto stop_ctrl;

    // Reached without an id when the startup wait timed out. A fallback id is set then, and the
    // session fails only if that does not work either.
    if (!session->ctrl_session_id_received) {
        VELNOR_LOGE(log, "Ctrl did not receive session id");
        // These calls go into the control channel, whose mutex must be taken before state_mutex,
        // so state_mutex is released around them.
        velnor_mutex_unlock(&session->state_mutex);
        const VelnorErrorCode err = ctrl_message_set_fallback_session_id(&session->ctrl);
        if (err == VELNOR_ERR_SUCCESS) ctrl_enable_features(&session->ctrl);
        velnor_mutex_lock(&session->state_mutex);
        // The flag is read again under the mutex, because success of the call alone does not show
        // that an id is now in place.
        if (err != VELNOR_ERR_SUCCESS || !session->ctrl_session_id_received) {
            ctrl_failed_reason(session);
            goto stop_ctrl;
        }
    }

    session_thread_stream_steps(session);

stop_ctrl:
    // The control thread may need state_mutex to finish, so joining it with the mutex held could
    // hang forever. Its end is awaited before the quit event, so the channel is no longer running
    // when the caller hears of it.
    velnor_mutex_unlock(&session->state_mutex);
    velnor_ctrl_stop(&session->ctrl);
    velnor_ctrl_join(&session->ctrl);
    VELNOR_LOGI(log, "Ctrl stopped");
    velnor_mutex_lock(&session->state_mutex);

report_quit:
    // Each path through the thread ends here, so there is exactly one quit event, and it is the
    // last thing the thread sends.
    VELNOR_LOGI(log, "Session has quit");
    VelnorEvent event = {};
    event.type = VELNOR_EVENT_QUIT;
    event.quit.reason = session->quit_reason;
    // The text stays owned by the session; fini frees it after the thread has ended.
    event.quit.reason_text = session->quit_reason_str;
    // The callback runs without the mutex, so it may call session functions that lock it. It must
    // not join the session thread, as it is running on it.
    velnor_mutex_unlock(&session->state_mutex);
    velnor_session_send_event(session, &event);
}

void *session_thread_func(void *arg) {
    session_thread_run(static_cast<VelnorSession *>(arg));
    return nullptr;
}

// Resetting the pointer makes a second call harmless. On the internet route the list was never
// filled and nothing is freed.
void free_addrs(VelnorSession *session) {
    if (session->host_addrs) freeaddrinfo(session->host_addrs);
    session->host_addrs = nullptr;
}
}  // namespace

// The profile is zeroed first, so a preset outside 1 to 4 leaves a width and height of 0. A frame
// rate other than 30 or 60 becomes 0, while the rest of the preset still applies.
void velnor_connect_video_profile_preset(VelnorConnectVideoProfile *profile, int preset, unsigned fps) {
    *profile = {};
    if (preset < 1 || preset > int(sizeof(kPresets) / sizeof(kPresets[0]))) return;
    const Preset &p = kPresets[preset - 1];
    profile->width = p.width;
    profile->height = p.height;
    profile->bitrate = p.bitrate;
    profile->max_fps = (fps == 30 || fps == 60) ? fps : 0;
    profile->codec = VELNOR_CODEC_H264;
}

// Sets up the parts in a fixed order, and the labels at the end undo them in reverse, each jump
// entering at the last part that succeeded. Once called, the holepunch session belongs to this
// session even on failure, so the caller must not release it again.
VelnorErrorCode velnor_session_init(VelnorSession *session, const VelnorConnectParams *params, VelnorLog *log) {
    // Everything not assigned below starts as zero, the event callback included, so a callback has
    // to be set after this call. Running it on a session in use would lose its resources.
    memset(session, 0, sizeof(*session));
    session->log = log;
    session->quit_reason = VELNOR_QUIT_REASON_NONE;
    session->target = params->ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    session->psn_regist_only = params->psn_regist_only;
    session->holepunch_session = params->holepunch_session;
    session->rudp = nullptr;
    session->data_sock = -1;
    // The optimistic default. It is taken back when the network test fails and the MTU values are
    // only assumed.
    session->dont_fragment = true;
    session->packet_loss_cap = params->packet_loss_cap;

    VelnorErrorCode err = velnor_cond_init(&session->state_cond);
    // Nothing is there to undo except the holepunch session, so this case returns directly instead
    // of using the labels.
    if (err != VELNOR_ERR_SUCCESS) {
        velnor_holepunch_session_fini(session->holepunch_session);
        session->holepunch_session = nullptr;
        return err;
    }
    err = velnor_mutex_init(&session->state_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_cond;
    err = velnor_stop_pipe_init(&session->stop_pipe);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    err = velnor_ctrl_init(&session->ctrl, session);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Ctrl init failed");
        goto fail_stop_pipe;
    }
    err = velnor_stream_connection_init(&session->stream_connection, session, params->packet_loss_cap);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "StreamConnection init failed");
        goto fail_ctrl_only;
    }

    // The internet route needs no address lookup and copies no registration keys here, since
    // session_internet_register performs the registration later. The direct route needs both right
    // away.
    if (session->holepunch_session) {
        memcpy(session->psn_account_id, params->psn_account_id, sizeof(session->psn_account_id));
    } else {
        // IPv6 literals contain colons, while IPv4 literals and host names do not. A host name is
        // therefore looked up for IPv4 only.
        const bool v6 = params->host && strchr(params->host, ':') != nullptr;
        struct addrinfo hints = {};
        hints.ai_family = v6 ? AF_INET6 : AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        if (!params->host || getaddrinfo(params->host, nullptr, &hints, &session->host_addrs) != 0) {
            // After a failed lookup the pointer is not relied on. The jump to fail_ctrl skips
            // free_addrs for the same reason.
            session->host_addrs = nullptr;
            VELNOR_LOGE(log, "Failed to resolve the console's address");
            err = VELNOR_ERR_HOST_ADDRESS;
            goto fail_ctrl;
        }
        memcpy(session->regist_key, params->regist_key, sizeof(session->regist_key));
        memcpy(session->morning, params->morning, sizeof(session->morning));
    }
    snprintf(session->host, sizeof(session->host), "unknown");

    velnor_controller_state_set_idle(&session->controller_state);
    session->ps5 = params->ps5;
    memcpy(session->did, kDidPrefix, sizeof(kDidPrefix));
    err = velnor_random_bytes_crypt(session->did + kDidRandomOffset, kDidRandomSize);
    if (err != VELNOR_ERR_SUCCESS) goto fail_addrs;

    // With video disabled the caller's profile is ignored in favour of the smallest preset,
    // 640x360 with a bitrate of 2000. The frame rate argument 0 leaves max_fps at 0.
    if (params->media_disabled & VELNOR_MEDIA_DISABLED_VIDEO) {
        velnor_connect_video_profile_preset(&session->video_profile, 1, 0);
    } else {
        session->video_profile = params->video_profile;
    }
    session->media_disabled = params->media_disabled;
    session->allow_profile_downgrade = params->allow_profile_downgrade;
    session->enable_keyboard = params->enable_keyboard;
    session->enable_dualsense = params->enable_dualsense;
    session->request_idr_on_fec_failure = params->request_idr_on_fec_failure;
    return VELNOR_ERR_SUCCESS;

fail_addrs:
    free_addrs(session);
fail_ctrl:
    velnor_stream_connection_fini(&session->stream_connection);
fail_ctrl_only:
    velnor_ctrl_fini(&session->ctrl);
fail_stop_pipe:
    velnor_stop_pipe_fini(&session->stop_pipe);
fail_mutex:
    velnor_mutex_fini(&session->state_mutex);
fail_cond:
    velnor_cond_fini(&session->state_cond);
    // The session owns the holepunch session from here on, also when init fails.
    velnor_holepunch_session_fini(session->holepunch_session);
    session->holepunch_session = nullptr;
    // The keys may have been copied before the failure, so they are wiped on this path too.
    explicit_bzero(session->regist_key, sizeof(session->regist_key));
    explicit_bzero(session->morning, sizeof(session->morning));
    return err;
}

// Needs a session that velnor_session_init has set up. If the thread cannot be created no quit
// event follows, so the error returned here is the only notice.
VelnorErrorCode velnor_session_start(VelnorSession *session) {
    VelnorErrorCode err = velnor_thread_create(&session->session_thread, session_thread_func, session);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_thread_set_name(&session->session_thread, "Velnor Session");
    return VELNOR_ERR_SUCCESS;
}

// Asks the session to end and returns without waiting for it; velnor_session_join does the
// waiting. The thread may be blocked in different places, so each kind of wait gets its own
// wake-up: stop pipe, reliable UDP, condition variable, holepunch and stream connection.
VelnorErrorCode velnor_session_stop(VelnorSession *session) {
    VelnorErrorCode err = velnor_mutex_lock(&session->state_mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // Set before the wake-ups and under the mutex, so that a woken thread finds the flag and a
    // thread about to wait cannot miss it.
    session->should_stop = true;
    velnor_stop_pipe_stop(&session->stop_pipe);
    // Internet route: the reliable-UDP waits and a running punch end too.
    if (session->rudp) velnor_rudp_stop(session->rudp);
    velnor_cond_signal(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
    if (session->holepunch_session) velnor_holepunch_main_thread_cancel(session->holepunch_session, false);
    return velnor_stream_connection_stop(&session->stream_connection);
}

VelnorErrorCode velnor_session_join(VelnorSession *session) {
    return velnor_thread_join(&session->session_thread, nullptr);
}

// Call it only after velnor_session_join, because the session thread uses everything released
// here. A null session is accepted.
void velnor_session_fini(VelnorSession *session) {
    if (!session) return;
    velnor_mutex_lock(&session->state_mutex);
    // A PIN is still here only if it was entered and never forwarded, for example because the
    // session was stopped at that moment.
    if (session->login_pin) {
        explicit_bzero(session->login_pin, session->login_pin_size);
        free(session->login_pin);
    }
    session->login_pin = nullptr;
    session->login_pin_size = 0;
    free(session->quit_reason_str);
    session->quit_reason_str = nullptr;
    velnor_mutex_unlock(&session->state_mutex);

    velnor_stream_connection_fini(&session->stream_connection);
    velnor_ctrl_fini(&session->ctrl);
    velnor_rudp_fini(session->rudp);
    session->rudp = nullptr;
    // Still open only if the stream never took the socket over. Zero is a valid descriptor, which
    // is why -1 marks the empty state.
    if (session->data_sock >= 0) close(session->data_sock);
    session->data_sock = -1;
    velnor_holepunch_session_fini(session->holepunch_session);
    session->holepunch_session = nullptr;
    // The stop pipe, condition and mutex go last, after the channels that may still refer to them
    // have been torn down.
    velnor_stop_pipe_fini(&session->stop_pipe);
    velnor_cond_fini(&session->state_cond);
    velnor_mutex_fini(&session->state_mutex);
    free_addrs(session);
    explicit_bzero(session->regist_key, sizeof(session->regist_key));
    explicit_bzero(session->morning, sizeof(session->morning));
    explicit_bzero(&session->rpcrypt, sizeof(session->rpcrypt));
}

VelnorErrorCode velnor_session_set_controller_state(VelnorSession *session, const VelnorControllerState *state) {
    return velnor_stream_connection_set_controller_state(&session->stream_connection, state);
}

VelnorErrorCode velnor_session_set_login_pin(VelnorSession *session, const uint8_t *pin, size_t size) {
    // Copied before locking, so the allocation does not hold up other threads and a failure leaves
    // an earlier PIN in place. malloc(0) may return null, so one byte is requested for an empty
    // PIN and null always means lack of memory.
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!copy) return VELNOR_ERR_MEMORY;
    if (size) memcpy(copy, pin, size);
    velnor_mutex_lock(&session->state_mutex);
    // A PIN that the session thread has not picked up yet is wiped and replaced, so the last one
    // entered counts.
    if (session->login_pin) {
        explicit_bzero(session->login_pin, session->login_pin_size);
        free(session->login_pin);
    }
    session->login_pin = copy;
    session->login_pin_size = size;
    // The flag and not the pointer ends the wait in pred_pin_entered, so an empty PIN also counts
    // as an answer.
    session->login_pin_entered = true;
    velnor_cond_signal(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_session_set_stream_connection_switch_received(VelnorSession *session) {
    velnor_mutex_lock(&session->state_mutex);
    // The flag stays set, so a waiter that checks it only after this call still sees it.
    session->stream_connection_switch_received = true;
    velnor_cond_signal(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
    return VELNOR_ERR_SUCCESS;
}

// Runs the callback on the calling thread and drops the event if none is set. Call it without
// state_mutex, since a callback may call back into the session.
void velnor_session_send_event(VelnorSession *session, VelnorEvent *event) {
    if (session->event_cb) session->event_cb(event, session->event_cb_user);
}
