// The holepunch session's steps after UPnP: session creation (push address, WebSocket, the
// remote-play session and both memberships) and the punch of one connection. The state mutex
// is only held to read or change state bits, never across a request or a wait.
#include <json-c/json.h>
#include <json-c/json_pointer.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "remote_internal.h"
#include "velnor/base64.h"
#include "velnor/holepunch.h"

namespace {

constexpr uint64_t kWsOpenWaitMs = 30000;

uint32_t state_of(VelnorHolepunchSession *session) {
    velnor_mutex_lock(&session->state_mutex);
    const uint32_t s = session->state;
    velnor_mutex_unlock(&session->state_mutex);
    return s;
}

void add_state(VelnorHolepunchSession *session, uint32_t bits) {
    velnor_mutex_lock(&session->state_mutex);
    session->state |= bits;
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

bool canceled(VelnorHolepunchSession *session, const char *where) {
    if (!velnor_holepunch_take_canceled(session)) return false;
    VELNOR_LOGI(session->log, "%s: canceled", where);
    return true;
}

}  // namespace

VelnorErrorCode velnor_holepunch_session_create(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    static const char *const kWhere = "velnor_holepunch_session_create";
    VelnorErrorCode err = velnor_holepunch_ws_fqdn_lookup(session);
    if (err != VELNOR_ERR_SUCCESS) return err;
    if (canceled(session, kWhere)) return VELNOR_ERR_CANCELED;
    err = velnor_holepunch_ws_start(session);
    if (err != VELNOR_ERR_SUCCESS) return err;

    const uint64_t start = velnor_time_now_monotonic_ms();
    velnor_mutex_lock(&session->state_mutex);
    for (;;) {
        // Checked under the state mutex, which a cancel takes to signal: never slept through.
        // And before the WebSocket's own end: a cancel that stops the WebSocket makes it fail,
        // and that failure is the cancel's.
        if (velnor_holepunch_take_canceled(session)) {
            velnor_mutex_unlock(&session->state_mutex);
            VELNOR_LOGI(log, "%s: canceled", kWhere);
            return VELNOR_ERR_CANCELED;
        }
        if (session->state & (VELNOR_HOLEPUNCH_STATE_WS_OPEN | VELNOR_HOLEPUNCH_STATE_WS_FAILED)) break;
        const uint64_t elapsed = velnor_time_now_monotonic_ms() - start;
        if (elapsed >= kWsOpenWaitMs) {
            velnor_mutex_unlock(&session->state_mutex);
            VELNOR_LOGE(log,
                        "velnor_holepunch_session_create: Timed out after %d seconds waiting for the push notification "
                        "websocket to open",
                        int(kWsOpenWaitMs / 1000));
            velnor_holepunch_ws_stop(session);
            return VELNOR_ERR_TIMEOUT;
        }
        VELNOR_LOGI(log, "velnor_holepunch_session_create: Waiting for websocket to open...");
        velnor_cond_timedwait(&session->state_cond, &session->state_mutex, kWsOpenWaitMs - elapsed);
    }
    const bool open = session->state & VELNOR_HOLEPUNCH_STATE_WS_OPEN;
    velnor_mutex_unlock(&session->state_mutex);
    if (!open) {
        VELNOR_LOGE(log, "velnor_holepunch_session_create: Push notification websocket failed to open");
        return VELNOR_ERR_NETWORK;
    }

    err = velnor_holepunch_http_create_session(session);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const uint32_t done = VELNOR_HOLEPUNCH_STATE_CREATED | VELNOR_HOLEPUNCH_STATE_CLIENT_JOINED;
    while ((state_of(session) & done) != done) {
        VelnorHolepunchNotification *n = nullptr;
        err = velnor_holepunch_wait_for_notification(
            session, &n, VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_CREATED | VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED,
            session->notification_wait_ms);
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "%s: canceled", kWhere);
            return err;
        }
        if (err != VELNOR_ERR_SUCCESS) return err;
        if (n->type == VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_CREATED) {
            json_object *id = nullptr;
            if (json_pointer_get(n->json, "/to/onlineId", &id) != 0 || !json_object_is_type(id, json_type_string)) {
                VELNOR_LOGE(log, "velnor_holepunch_session_create: JSON does not contain member with online Id of user");
                velnor_holepunch_clear_notification(session, n);
                return VELNOR_ERR_UNKNOWN;
            }
            free(session->online_id);
            session->online_id = strdup(json_object_get_string(id));
            add_state(session, VELNOR_HOLEPUNCH_STATE_CREATED);
        } else if (n->type == VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED) {
            add_state(session, VELNOR_HOLEPUNCH_STATE_CLIENT_JOINED);
        } else {
            VELNOR_LOGE(log, "velnor_holepunch_session_create: Got unexpected notification of type %d", int(n->type));
            velnor_holepunch_clear_notification(session, n);
            return VELNOR_ERR_UNKNOWN;
        }
        velnor_holepunch_clear_notification(session, n);
        if (canceled(session, kWhere)) return VELNOR_ERR_CANCELED;
        velnor_holepunch_http_check_session(session, true);
        velnor_holepunch_log_state(session);
    }
    return VELNOR_ERR_SUCCESS;
}

namespace {

constexpr const char *kPunch = "velnor_holepunch_session_punch_holes";

VelnorErrorCode wait_result(VelnorHolepunchSession *session, VelnorErrorCode err, const char *timeout_line) {
    if (err == VELNOR_ERR_TIMEOUT) VELNOR_LOGE(session->log, "%s", timeout_line);
    if (err == VELNOR_ERR_CANCELED) VELNOR_LOGI(session->log, "%s: canceled", kPunch);
    return err;
}

void log_conn_request(VelnorLog *log, const VelnorHolepunchConnRequest *r) {
    VELNOR_LOGV(log, "-----------------CONNECTION REQUEST---------------------");
    VELNOR_LOGV(log, "sid: %u", r->sid);
    VELNOR_LOGV(log, "peer_sid: %u", r->peer_sid);
    VELNOR_LOGV(log, "nat type: %u", r->nat_type);
    bool mac = false, hashed = false;
    for (uint8_t b : r->default_route_mac) mac = mac || b;
    for (uint8_t b : r->local_hashed_id) hashed = hashed || b;
    if (mac)
        VELNOR_LOGV(log, "default route mac: %02x:%02x:%02x:%02x:%02x:%02x", r->default_route_mac[0],
                    r->default_route_mac[1], r->default_route_mac[2], r->default_route_mac[3], r->default_route_mac[4],
                    r->default_route_mac[5]);
    if (hashed) {
        char text[velnor_base64_encoded_size(VELNOR_HOLEPUNCH_HASHED_ID_SIZE)];
        if (velnor_base64_encode(r->local_hashed_id, sizeof(r->local_hashed_id), text, sizeof text) ==
            VELNOR_ERR_SUCCESS)
            VELNOR_LOGV(log, "local hashed id: %s", text);
    }
}

}  // namespace

VelnorErrorCode velnor_holepunch_session_punch_hole(VelnorHolepunchSession *session, VelnorHolepunchPortType type) {
    VelnorLog *log = session->log;
    const bool ctrl = type == VELNOR_HOLEPUNCH_PORT_TYPE_CTRL;
    if (type != VELNOR_HOLEPUNCH_PORT_TYPE_CTRL && type != VELNOR_HOLEPUNCH_PORT_TYPE_DATA) return VELNOR_ERR_INVALID_DATA;
    const uint32_t st = state_of(session);
    if (ctrl && !(st & VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED)) {
        VELNOR_LOGE(log, "velnor_holepunch_session_punch_holes: customData1 not received yet.");
        return VELNOR_ERR_UNKNOWN;
    }
    if (!ctrl && !(st & VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED)) {
        VELNOR_LOGE(log, "velnor_holepunch_session_punch_holes: Control port not open yet.");
        return VELNOR_ERR_UNKNOWN;
    }
    VelnorHolepunchSessionMessage *console_offer = nullptr, *msg = nullptr;
    int sock = -1;
    VelnorHolepunchCandidate chosen{};
    VelnorErrorCode err;

    // 2-3: the console's OFFER, acknowledged. A repeat of the control OFFER is not this one.
    for (;;) {
        err = velnor_holepunch_wait_for_session_message(session, &console_offer, VELNOR_HOLEPUNCH_ACTION_OFFER);
        if (err != VELNOR_ERR_SUCCESS) {
            wait_result(session, err,
                        "velnor_holepunch_session_punch_holes: Timed out waiting for OFFER holepunch session message.");
            goto done;
        }
        if (!ctrl && int32_t(console_offer->req_id) == session->ctrl_offer_req_id) {
            VELNOR_LOGV(log, "%s: repeated control OFFER %d acknowledged again", kPunch, int(console_offer->req_id));
            velnor_holepunch_send_result(session, console_offer->req_id);
            velnor_holepunch_session_message_free(console_offer);
            console_offer = nullptr;
            continue;
        }
        break;
    }
    if (!console_offer->conn_request) {
        VELNOR_LOGE(log, "%s: the console's OFFER carries no connection request", kPunch);
        err = VELNOR_ERR_UNKNOWN;
        goto done;
    }
    memcpy(session->hashed_id_console, console_offer->conn_request->local_hashed_id, VELNOR_HOLEPUNCH_HASHED_ID_SIZE);
    velnor_mutex_lock(&session->state_mutex);
    session->sid_console = uint16_t(console_offer->conn_request->sid);
    if (ctrl) {
        session->ctrl_offer_req_id = console_offer->req_id;
        session->state |= VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED;
    } else {
        session->data_offer_req_id = console_offer->req_id;
        session->state |= VELNOR_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED;
    }
    velnor_mutex_unlock(&session->state_mutex);
    VELNOR_LOGV(log, "%s: console nat type %u", kPunch, console_offer->conn_request->nat_type);
    velnor_holepunch_send_result(session, console_offer->req_id);

    // 4: our OFFER.
    if (canceled(session, kPunch)) {
        err = VELNOR_ERR_CANCELED;
        goto done;
    }
    if (!session->offer || !session->local_candidates) {
        VELNOR_LOGE(log, "%s: no offer prepared", kPunch);
        err = VELNOR_ERR_UNINITIALIZED;
        goto done;
    }
    session->offer->req_id = uint16_t(session->next_request_id++);
    if (session->offer->conn_request) log_conn_request(log, session->offer->conn_request);
    if (velnor_holepunch_http_send_session_message(session, session->offer, false) != VELNOR_ERR_SUCCESS)
        VELNOR_LOGE(log, "send_offer: Sending session message failed");

    // 5: the RESULT of our offer.
    for (;;) {
        err = velnor_holepunch_wait_for_session_message(session, &msg, VELNOR_HOLEPUNCH_ACTION_RESULT);
        if (err != VELNOR_ERR_SUCCESS) {
            wait_result(session, err,
                        "velnor_holepunch_session_punch_holes: Timed out waiting for ACK of our connection offer.");
            goto done;
        }
        const bool ours = msg->req_id == session->offer->req_id;
        if (!ours) VELNOR_LOGW(log, "wait_for_session_message_ack: Got ACK for unexpected request ID %d", int(msg->req_id));
        velnor_holepunch_session_message_free(msg);
        msg = nullptr;
        if (ours) break;
    }

    // 6: probing.
    velnor_holepunch_http_check_session(session, true);
    for (uint64_t i = 0; i < console_offer->conn_request->candidate_count; i++)
        velnor_holepunch_print_candidate(log, &console_offer->conn_request->candidates[i]);
    err = velnor_check_candidates(session, session->local_candidates, console_offer->conn_request->candidates,
                                  size_t(console_offer->conn_request->candidate_count), &sock, &chosen);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "velnor_holepunch_session_punch_holes: Failed to find reachable candidate for %s connection.",
                    ctrl ? "control" : "data");
        goto done;
    }

    // 7-8: ACCEPTs.
    if (canceled(session, kPunch)) {
        err = VELNOR_ERR_CANCELED;
        goto done;
    }
    velnor_holepunch_send_accept(session, uint16_t(session->next_request_id), &chosen);
    session->next_request_id++;
    err = velnor_holepunch_wait_for_session_message(session, &msg, VELNOR_HOLEPUNCH_ACTION_ACCEPT);
    if (err != VELNOR_ERR_SUCCESS) {
        wait_result(session, err,
                    "velnor_holepunch_session_punch_holes: Timed out waiting for ACCEPT holepunch session message.");
        goto done;
    }
    velnor_holepunch_send_result(session, msg->req_id);
    velnor_holepunch_session_message_free(msg);
    msg = nullptr;

    // 9: established.
    if (canceled(session, kPunch)) {
        err = VELNOR_ERR_CANCELED;
        goto done;
    }
    memcpy(session->console_addr, chosen.addr, sizeof(session->console_addr));
    velnor_mutex_lock(&session->state_mutex);
    if (ctrl) {
        session->state |= VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED;
        session->ctrl_sock = sock;
        session->console_ctrl_port = chosen.port;
    } else {
        session->state |= VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED;
        session->data_sock = sock;
    }
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
    VELNOR_LOGI(log, ctrl ? "velnor_holepunch_session_punch_holes: Control connection established."
                          : "velnor_holepunch_session_punch_holes: Data connection established.");

    // 10: the console's own probe on the chosen socket.
    if (canceled(session, kPunch)) {
        err = VELNOR_ERR_CANCELED;
        goto done;
    }
    err = velnor_receive_request_send_response_ps(session, ctrl ? &session->ctrl_sock : &session->data_sock, &chosen);
    if (err == VELNOR_ERR_TIMEOUT) err = VELNOR_ERR_SUCCESS;
    if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(log, "Sending extra request to ps failed");
    velnor_holepunch_log_state(session);

done:
    velnor_holepunch_session_message_free(console_offer);
    velnor_holepunch_session_message_free(msg);
    velnor_holepunch_session_message_free(session->offer);
    session->offer = nullptr;
    free(session->local_candidates);
    session->local_candidates = nullptr;
    if (err != VELNOR_ERR_SUCCESS) {
        // The chosen socket, when there was one, is among the offer sockets or ours to close.
        const int chosen_sock = sock;
        for (int *fd : {&session->offer_sock_ipv4, &session->offer_sock_ipv6}) {
            if (*fd >= 0 && *fd != (ctrl ? session->ctrl_sock : session->data_sock)) close(*fd);
            if (*fd == chosen_sock) sock = -1;
            *fd = -1;
        }
        if (sock >= 0 && sock != (ctrl ? session->ctrl_sock : session->data_sock)) close(sock);
    }
    return err;
}
