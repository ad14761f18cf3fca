// The internet route's steps of the session thread: reliable UDP and the registration on the
// punched control socket, the data punch, and the switch to the stream connection. Keys the
// registration delivers are copied into the session and never logged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sessioninternet.h"
#include "velnor/holepunch.h"
#include "velnor/regist.h"
#include "velnor/rudp.h"

namespace {
// Drives the three session-thread steps, each entered and left with state_mutex held and releasing
// it around blocking calls, so every step reads the session's flags again after relocking.
// Registration must come first: it creates session->rudp, which the switch message later travels
// on, and waits for the registration thread to put the keys into the session. The data punch moves
// a socket from the holepunch session into the session. Results pass between threads through flags
// guarded by state_mutex and signalled on state_cond. When a step fails, a user's stop is reported
// ahead of the step's own error.
constexpr uint64_t kRegistTimeoutMs = 10000;
constexpr uint64_t kAfterPunchWaitMs = 5000;
constexpr uint64_t kSwitchAckTimeoutMs = 5000;

// Like the other predicates, this reads flags that change under state_mutex, so the waiter must
// hold it. A failed control channel also ends the wait, though it says nothing about the
// registration.
bool pred_regist(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed || s->psn_regist_succeeded || s->psn_regist_failed;
}
// A login PIN request counts as startup just as a session id does, so the wait does not run its
// full 5000 ms while the control channel is asking for a PIN.
bool pred_stop_or_ctrl_startup(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed || s->ctrl_session_id_received || s->ctrl_login_pin_requested;
}
bool pred_switch(void *user) {
    auto *s = static_cast<VelnorSession *>(user);
    return s->should_stop || s->ctrl_failed || s->stream_connection_switch_received;
}

// The registration thread, once.
void regist_cb(VelnorRegistResult *result, void *user) {
    // Entered without state_mutex, which is taken below only to publish the outcome.
    auto *session = static_cast<VelnorSession *>(user);
    VelnorLog *log = session->log;
    if (result->type != VELNOR_REGIST_RESULT_SUCCESS) {
        VELNOR_LOGE(log, result->type == VELNOR_REGIST_RESULT_CANCELED ? "PSN regist was canceled, exiting..."
                                                                       : "PSN regist failed, exiting...");
        velnor_mutex_lock(&session->state_mutex);
        // A cancel that the user's stop caused is that stop, not a failed registration.
        if (!session->should_stop) {
            // The failed flag and should_stop change under one lock. That lets
            // session_internet_register tell this stop from the user's: should_stop with
            // psn_regist_failed set is a failure, should_stop alone is the user.
            session->quit_reason = VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED;
            session->psn_regist_failed = true;
        }
        session->should_stop = true;
        velnor_cond_signal(&session->state_cond);
        velnor_mutex_unlock(&session->state_mutex);
        return;
    }
    const VelnorRegisteredConsole *console = result->registered_console;
    VELNOR_LOGI(log, "%s successfully registered for Remote Play", console->console_nickname);
    if (session->psn_regist_only) {
        // Events go out before the success flag is set and without state_mutex, so the session
        // thread is still waiting while they are sent. A registration-only session gets the whole
        // console record.
        VelnorEvent event = {};
        event.type = VELNOR_EVENT_PSN_REGISTERED;
        event.psn_registered = *console;
        velnor_session_send_event(session, &event);
        // The event holds a copy of the console's keys, so the stack copy is wiped once it has
        // been sent.
        explicit_bzero(&event, sizeof(event));
    } else if (!session->ps5) {
        VelnorEvent event = {};
        event.type = VELNOR_EVENT_CONSOLE_NICKNAME;
        // The memcpy takes its length from the destination, so both nickname arrays must stay the
        // same size or it would read past the source.
        static_assert(sizeof(event.console_nickname.nickname) == sizeof(console->console_nickname));
        memcpy(event.console_nickname.nickname, console->console_nickname, sizeof(event.console_nickname.nickname));
        velnor_session_send_event(session, &event);
    }
    velnor_mutex_lock(&session->state_mutex);
    // Both keys are written before the flag and under the same lock, so a thread that sees
    // psn_regist_succeeded also sees complete keys.
    memcpy(session->morning, console->rp_key, sizeof(session->morning));
    memcpy(session->regist_key, console->regist_key, sizeof(session->regist_key));
    session->psn_regist_succeeded = true;
    velnor_cond_signal(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

// state_mutex held: stopping wins over the step's own failure.
bool end_step(VelnorSession *session, const char *text) {
    // Three cases in order: a stop gives STOPPED; a control failure that has recorded a reason
    // keeps it; everything else becomes STREAM_ERROR with the text. With ctrl_failed set but
    // quit_reason still NONE, the last case applies. The result is false in each case, so callers
    // can return it directly.
    if (session->should_stop)
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
    else if (session->ctrl_failed && session->quit_reason != VELNOR_QUIT_REASON_NONE)
        return false;  // the control channel's own reason says more
    else
        session_quit_with_text(session, VELNOR_QUIT_REASON_STREAM_ERROR, text);
    return false;
}
}  // namespace

void session_quit_with_text(VelnorSession *session, VelnorQuitReason reason, const char *text) {
    session->quit_reason = reason;
    // The text is duplicated because callers may pass a stack buffer, as
    // session_internet_punch_data does. The first text stays, while the reason is replaced on each
    // call.
    if (text && !session->quit_reason_str) session->quit_reason_str = strdup(text);
}

VelnorErrorCode velnor_holepunch_session_set_punched(VelnorHolepunchSession *holepunch, int ctrl_sock, int data_sock,
                                                     const char *console_addr, uint16_t console_ctrl_port,
                                                     const VelnorHolepunchRegistInfo *regist_info) {
    // Ownership of both sockets passes to this call even when it fails, so the caller must not
    // close them afterwards. A negative data_sock is accepted and means the data connection is not
    // punched yet. The address must be shorter than its array to leave room for the terminator.
    if (!holepunch || ctrl_sock < 0 || !console_addr || strlen(console_addr) >= sizeof(holepunch->console_addr)) {
        if (ctrl_sock >= 0) close(ctrl_sock);
        if (data_sock >= 0) close(data_sock);
        return VELNOR_ERR_INVALID_DATA;
    }
    velnor_mutex_lock(&holepunch->state_mutex);
    // A repeated call closes the sockets it replaces, so they do not leak.
    for (int *fd : {&holepunch->ctrl_sock, &holepunch->data_sock})
        if (*fd >= 0) close(*fd);
    holepunch->ctrl_sock = ctrl_sock;
    holepunch->data_sock = data_sock;
    snprintf(holepunch->console_addr, sizeof(holepunch->console_addr), "%s", console_addr);
    holepunch->console_ctrl_port = console_ctrl_port;
    // Without registration info, the values from an earlier call stay in place.
    if (regist_info) {
        memcpy(holepunch->data1, regist_info->data1, sizeof(holepunch->data1));
        memcpy(holepunch->data2, regist_info->data2, sizeof(holepunch->data2));
        memcpy(holepunch->custom_data1, regist_info->custom_data1, sizeof(holepunch->custom_data1));
        static_assert(sizeof(holepunch->regist_local_addr) == sizeof(regist_info->regist_local_addr));
        memcpy(holepunch->regist_local_addr, regist_info->regist_local_addr, sizeof(holepunch->regist_local_addr));
        // The array was copied whole and might have no terminator, so the last byte is forced to
        // zero before it is used as a string.
        holepunch->regist_local_addr[sizeof(holepunch->regist_local_addr) - 1] = '\0';
    }
    holepunch->state |= VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED | VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED;
    // session_internet_punch_data reads this bit to decide whether it must punch, so it is set
    // only with a real socket.
    if (data_sock >= 0) holepunch->state |= VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED;
    velnor_cond_broadcast(&holepunch->state_cond);
    velnor_mutex_unlock(&holepunch->state_mutex);
    return VELNOR_ERR_SUCCESS;
}

bool session_internet_register(VelnorSession *session) {
    VelnorLog *log = session->log;
    VelnorHolepunchSession *holepunch = session->holepunch_session;
    // This is also the host the session request over reliable UDP later puts into its Host header.
    snprintf(session->host, sizeof(session->host), "%s", holepunch->console_addr[0] ? holepunch->console_addr : "unknown");

    velnor_mutex_unlock(&session->state_mutex);
    int *ctrl_sock = velnor_get_holepunch_sock(holepunch, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL);
    // The slot's pointer is passed, not the descriptor's value. A negative descriptor skips the
    // init and ends in the same failure branch as a failed init.
    VelnorRudp *rudp = *ctrl_sock >= 0 ? velnor_rudp_init(ctrl_sock, log) : nullptr;
    velnor_mutex_lock(&session->state_mutex);
    if (!rudp) {
        VELNOR_LOGE(log, "Initializing rudp failed");
        // Without it there is no registration, and a session request would go out with no key.
        if (session->should_stop) {
            session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        } else {
            session_quit_with_text(session, VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED,
                                   "No reliable UDP on the punched control connection, so no registration");
        }
        return false;
    }
    // From here on session_thread_request_session takes the reliable UDP route, because it chooses
    // by this pointer.
    session->rudp = rudp;
    if (session->should_stop) velnor_rudp_stop(rudp);  // a stop that came before it existed

    VelnorRegistInfo info = {};
    info.target = session->target;
    memcpy(info.psn_account_id, session->psn_account_id, sizeof(info.psn_account_id));
    // The info struct points at this local, so it must outlive the registration. It does, because
    // velnor_regist_stop and velnor_regist_fini run before the function returns.
    const VelnorHolepunchRegistInfo regist_info = velnor_get_regist_info(holepunch);
    info.holepunch_info = &regist_info;
    info.rudp = rudp;
    VelnorRegist regist;
    velnor_mutex_unlock(&session->state_mutex);
    // The callback may run before the lock is taken again. Nothing is lost then, since the flags
    // keep its outcome.
    const VelnorErrorCode err = velnor_regist_start(&regist, log, &info, regist_cb, session);
    velnor_mutex_lock(&session->state_mutex);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "PSN regist failed to start: %s", velnor_error_string(err));
        if (session->should_stop)
            session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        else
            session_quit_with_text(session, VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED,
                                   "The registration through the account service could not start");
        return false;
    }
    // The wait's own result is not needed: after at most 10000 ms the flags tell success, failure,
    // stop and timeout apart.
    velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kRegistTimeoutMs, pred_regist, session);
    // The user's stop, as opposed to the stop the registration's own failure sets.
    const bool user_stop = session->should_stop && !session->psn_regist_failed;
    // The callback locks state_mutex, so holding it while the registration is stopped could leave
    // both threads waiting for each other.
    velnor_mutex_unlock(&session->state_mutex);
    velnor_regist_stop(&regist);
    velnor_regist_fini(&regist);
    velnor_mutex_lock(&session->state_mutex);

    if (user_stop) {
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        return false;
    }
    // The flag is read after the registration has ended, so a success that lands during the stop
    // still counts.
    if (!session->psn_regist_succeeded) {
        session_quit_with_text(session, VELNOR_QUIT_REASON_PSN_REGISTRATION_FAILED,
                               session->psn_regist_failed
                                   ? "The console refused the registration through the account service"
                                   : "The registration through the account service timed out");
        return false;
    }
    return true;
}

bool session_internet_punch_data(VelnorSession *session) {
    VelnorLog *log = session->log;
    VelnorHolepunchSession *holepunch = session->holepunch_session;

    // The holepunch session has a mutex of its own, taken here inside the session's. Code that
    // needs both must keep this order to avoid a deadlock.
    velnor_mutex_lock(&holepunch->state_mutex);
    const bool punched = holepunch->state & VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED;
    velnor_mutex_unlock(&holepunch->state_mutex);

    VelnorEvent event = {};
    event.type = VELNOR_EVENT_HOLEPUNCH;
    if (!punched) {
        velnor_mutex_unlock(&session->state_mutex);
        VelnorErrorCode err = velnor_holepunch_session_create_offer(holepunch);
        velnor_mutex_lock(&session->state_mutex);
        // A failed offer ends the step only when the session is stopping. Otherwise the punch is
        // still tried, and its result decides.
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "!! Failed to create offer msg for data connection");
            if (session->should_stop) {
                session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
                return false;
            }
        }
        VELNOR_LOGI(log, "Punching hole for data connection");
        event.holepunch.finished = false;
        velnor_session_send_event(session, &event);
        velnor_mutex_unlock(&session->state_mutex);
        err = velnor_holepunch_session_punch_hole(holepunch, VELNOR_HOLEPUNCH_PORT_TYPE_DATA);
        velnor_mutex_lock(&session->state_mutex);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "!! Failed to punch hole for data connection.");
            char text[128];
            snprintf(text, sizeof(text), "Failed to punch hole for data connection: %s", velnor_error_string(err));
            return end_step(session, text);
        }
        VELNOR_LOGI(log, ">> Punched hole for data connection!");
    }
    int *data_sock = velnor_get_holepunch_sock(holepunch, VELNOR_HOLEPUNCH_PORT_TYPE_DATA);
    // The socket moves rather than being shared: with the slot at -1, a later
    // velnor_holepunch_session_set_punched cannot close the descriptor the session is using.
    session->data_sock = *data_sock;
    *data_sock = -1;  // the session owns it now
    if (session->data_sock < 0) return end_step(session, "The punched data connection has no socket");
    event.holepunch.finished = true;
    velnor_session_send_event(session, &event);
    // Running out the 5000 ms is not a failure. Only should_stop makes the step return false after
    // this wait.
    velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kAfterPunchWaitMs,
                               pred_stop_or_ctrl_startup, session);
    if (session->should_stop) {
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        return false;
    }
    return true;
}

bool session_internet_switch(VelnorSession *session) {
    VelnorLog *log = session->log;
    velnor_mutex_unlock(&session->state_mutex);
    // Sent without the lock, so an ack that arrives quickly can be recorded before the wait
    // begins.
    const VelnorErrorCode err = velnor_rudp_send_switch_to_stream_connection_message(session->rudp);
    velnor_mutex_lock(&session->state_mutex);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to send switch to stream connection message");
        return end_step(session, "Failed to send switch to stream connection message");
    }
    velnor_cond_timedwait_pred(&session->state_cond, &session->state_mutex, kSwitchAckTimeoutMs, pred_switch,
                               session);
    // Tested before the ack flag, so a stop wins even when the ack has arrived too.
    if (session->should_stop) {
        session->quit_reason = VELNOR_QUIT_REASON_STOPPED;
        return false;
    }
    // Reached by a timeout and by a control failure alike; end_step keeps the control channel's
    // reason if it has one.
    if (!session->stream_connection_switch_received) {
        VELNOR_LOGE(log, "Failed to receive switch to stream connection ack!");
        return end_step(session, "The console did not acknowledge the switch to the stream connection");
    }
    VELNOR_LOGI(log, "Received Switch to Stream Connection Ack... Switching to Stream Connection now");
    return true;
}
