// The holepunch session record: init, the UPnP discovery step, cancel and the end.
#include <curl/curl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "remote_internal.h"
#include "velnor/holepunch.h"

namespace {
constexpr uint64_t kUpnpWaitMs = 7000;
constexpr uint64_t kLeaveWaitMs = 3000;
constexpr size_t kUuidSize = 36;

void close_once(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// A version-4 UUID from the cryptographic generator: the push context names our WebSocket
// to the service, so it must not be guessable from the clock.
bool make_uuid(char out[VELNOR_HOLEPUNCH_SESSION_ID_SIZE]) {
    static const char hex[] = "0123456789abcdef";
    uint8_t random[kUuidSize];
    if (velnor_random_bytes_crypt(random, sizeof(random)) != VELNOR_ERR_SUCCESS) return false;
    for (size_t i = 0; i < kUuidSize; i++) out[i] = hex[random[i] & 15];
    out[8] = out[13] = out[18] = out[23] = '-';
    out[14] = '4';
    out[19] = "89ab"[random[19] & 3];
    out[kUuidSize] = '\0';
    OPENSSL_cleanse(random, sizeof(random));
    return true;
}

// The share handle is used by the punching thread and the acknowledgement thread at once.
struct ShareLocks {
    VelnorMutex mutexes[CURL_LOCK_DATA_LAST];
};

void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *user) {
    auto *locks = static_cast<ShareLocks *>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) velnor_mutex_lock(&locks->mutexes[data]);
}

void share_unlock(CURL *, curl_lock_data data, void *user) {
    auto *locks = static_cast<ShareLocks *>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) velnor_mutex_unlock(&locks->mutexes[data]);
}

// The gateway lookup, shared by its thread and the session. A session that ends while the
// lookup still waits for answers lets go of it instead of waiting out miniupnpc's delay: the
// thread then logs nothing more, touches no session, and frees the record itself.
struct UpnpLookup {
    VelnorMutex mutex;
    VelnorHolepunchSession *session;  // null once the session let go
    VelnorLog log;                    // the thread's; lines reach the session's log while it holds on
    UPNPUrls urls;
    IGDdatas data;
    bool done;
};

void upnp_lookup_log(uint32_t level, const char *message, void *user) {
    auto *lookup = static_cast<UpnpLookup *>(user);
    velnor_mutex_lock(&lookup->mutex);
    if (lookup->session) velnor_log(lookup->session->log, level, "%s", message);
    velnor_mutex_unlock(&lookup->mutex);
}

void upnp_lookup_free(UpnpLookup *lookup) {
    FreeUPNPUrls(&lookup->urls);
    velnor_mutex_fini(&lookup->mutex);
    free(lookup);
}

void *upnp_discover_thread_func(void *arg) {
    auto *lookup = static_cast<UpnpLookup *>(arg);
    char lan[VELNOR_HOLEPUNCH_ADDR_SIZE] = {};
    const bool found = velnor_remote_upnp_get_gateway_info(&lookup->log, &lookup->urls, &lookup->data, lan,
                                                           sizeof(lan)) == VELNOR_ERR_SUCCESS;
    velnor_mutex_lock(&lookup->mutex);
    VelnorHolepunchSession *session = lookup->session;
    lookup->done = true;
    if (session) {
        velnor_mutex_lock(&session->state_mutex);
        // A caller that stopped waiting has settled on "no gateway"; the records stay for fini.
        if (!session->upnp_gave_up) {
            session->upnp_state = found ? VELNOR_HOLEPUNCH_UPNP_FOUND : VELNOR_HOLEPUNCH_UPNP_NONE;
            if (found) memcpy(session->upnp_lan_addr, lan, sizeof(lan));
        }
        session->upnp_thread_running = false;
        velnor_cond_broadcast(&session->state_cond);
        velnor_mutex_unlock(&session->state_mutex);
    }
    velnor_mutex_unlock(&lookup->mutex);
    if (!session) upnp_lookup_free(lookup);
    return nullptr;
}
}  // namespace

VelnorHolepunchSession *velnor_holepunch_session_init(const char *token, VelnorLog *log) {
    auto *s = static_cast<VelnorHolepunchSession *>(calloc(1, sizeof(VelnorHolepunchSession)));
    if (!s) return nullptr;
    s->log = log;
    s->offer_sock_ipv4 = s->offer_sock_ipv6 = s->ctrl_sock = s->data_sock = -1;
    s->stop_pipe.fds[0] = s->stop_pipe.fds[1] = -1;
    s->next_request_id = 1;
    s->ctrl_offer_req_id = s->data_offer_req_id = -1;
    s->notification_wait_ms = 30000;
    s->upnp_state = VELNOR_HOLEPUNCH_UPNP_UNKNOWN;
    s->stun_allocation_increment = -1;
    s->random_guess_count = VELNOR_HOLEPUNCH_RANDOM_GUESSES;
    s->random_socket_count = VELNOR_HOLEPUNCH_RANDOM_SOCKETS;
    const size_t len = strlen("Authorization: Bearer ") + (token ? strlen(token) : 0) + 1;
    s->auth_header = static_cast<char *>(malloc(len));
    if (!s->auth_header) {
        free(s);
        return nullptr;
    }
    snprintf(s->auth_header, len, "Authorization: Bearer %s", token ? token : "");
    bool ok = velnor_stop_pipe_init(&s->stop_pipe) == VELNOR_ERR_SUCCESS;
    ok = ok && velnor_mutex_init(&s->state_mutex, false) == VELNOR_ERR_SUCCESS;
    ok = ok && velnor_mutex_init(&s->cancel_mutex, false) == VELNOR_ERR_SUCCESS;
    ok = ok && velnor_cond_init(&s->state_cond) == VELNOR_ERR_SUCCESS;
    ok = ok && velnor_mutex_init(&s->notif_mutex, false) == VELNOR_ERR_SUCCESS;
    ok = ok && velnor_cond_init(&s->notif_cond) == VELNOR_ERR_SUCCESS;
    auto *locks = ok ? static_cast<ShareLocks *>(calloc(1, sizeof(ShareLocks))) : nullptr;
    if (locks) {
        for (auto &m : locks->mutexes) velnor_mutex_init(&m, false);
        s->curl_share_locks = locks;
    }
    s->curl_share = locks ? curl_share_init() : nullptr;
    if (s->curl_share) {
        curl_share_setopt(static_cast<CURLSH *>(s->curl_share), CURLSHOPT_LOCKFUNC, share_lock);
        curl_share_setopt(static_cast<CURLSH *>(s->curl_share), CURLSHOPT_UNLOCKFUNC, share_unlock);
        curl_share_setopt(static_cast<CURLSH *>(s->curl_share), CURLSHOPT_USERDATA, locks);
    }
    ok = ok && s->curl_share && make_uuid(s->push_context_id);
    if (!ok) {
        velnor_holepunch_session_fini(s);
        return nullptr;
    }
    velnor_mutex_lock(&s->state_mutex);
    s->state = VELNOR_HOLEPUNCH_STATE_INIT;
    velnor_mutex_unlock(&s->state_mutex);
    VELNOR_LOGV(log, "Holepunch session state: %d = [ \u2705INIT ]", int(VELNOR_HOLEPUNCH_STATE_INIT));
    uint32_t sid = 0;
    velnor_random_bytes_crypt(reinterpret_cast<uint8_t *>(&sid), sizeof(sid));
    s->sid_local = uint16_t(sid);
    velnor_random_bytes_crypt(s->hashed_id_local, sizeof(s->hashed_id_local));
    velnor_random_bytes_crypt(s->data1, sizeof(s->data1));
    velnor_random_bytes_crypt(s->data2, sizeof(s->data2));
    return s;
}

void velnor_holepunch_session_force_port_guessing(VelnorHolepunchSession *session, bool force) {
    session->force_port_guessing = force;
}

bool velnor_holepunch_session_get_stun_allocation(VelnorHolepunchSession *session, int32_t *increment, bool *random) {
    if (!session) return false;
    if (increment) *increment = session->stun_allocation_increment;
    if (random) *random = session->stun_random_allocation;
    return true;
}

void velnor_holepunch_main_thread_cancel(VelnorHolepunchSession *session, bool stop_websocket) {
    velnor_mutex_lock(&session->cancel_mutex);
    if (stop_websocket) {
        session->ws_stop = true;
        velnor_stop_pipe_stop(&session->stop_pipe);
    } else {
        VELNOR_LOGI(session->log, "Canceling establishing connection over PSN");
    }
    session->canceled = true;
    velnor_mutex_unlock(&session->cancel_mutex);
    // Each condition is signalled under its own mutex: a waiter checks the flag under that
    // mutex before it sleeps, so it either sees the flag or is asleep when the signal comes.
    velnor_mutex_lock(&session->notif_mutex);
    velnor_cond_broadcast(&session->notif_cond);
    velnor_mutex_unlock(&session->notif_mutex);
    velnor_mutex_lock(&session->state_mutex);
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

VelnorErrorCode velnor_holepunch_upnp_discover(VelnorHolepunchSession *session) {
    if (session->upnp_lookup) return VELNOR_ERR_UNKNOWN;  // one lookup per session
    auto *lookup = static_cast<UpnpLookup *>(calloc(1, sizeof(UpnpLookup)));
    if (!lookup) return VELNOR_ERR_MEMORY;
    if (velnor_mutex_init(&lookup->mutex, false) != VELNOR_ERR_SUCCESS) {
        free(lookup);
        return VELNOR_ERR_MEMORY;
    }
    lookup->session = session;
    velnor_log_init(&lookup->log, session->log ? session->log->level_mask : ~0u, upnp_lookup_log, lookup);
    session->upnp_lookup = lookup;
    session->upnp_urls = &lookup->urls;
    session->upnp_data = &lookup->data;
    velnor_mutex_lock(&session->state_mutex);
    session->upnp_thread_running = true;
    session->upnp_gave_up = false;
    velnor_mutex_unlock(&session->state_mutex);
    if (velnor_thread_create(&session->upnp_thread, upnp_discover_thread_func, lookup) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGW(session->log, "Failed to create UPnP discovery thread, falling back to synchronous");
        upnp_discover_thread_func(lookup);
        return VELNOR_ERR_SUCCESS;
    }
    session->upnp_thread_joinable = true;
    velnor_mutex_lock(&session->state_mutex);
    while (session->upnp_thread_running) {
        // A cancel signals state_cond under state_mutex after setting its flag, so checking the
        // flag here, before each sleep, never misses it. The thread is joined at the end.
        if (velnor_holepunch_stop_requested(session)) {
            session->upnp_gave_up = true;
            velnor_mutex_unlock(&session->state_mutex);
            VELNOR_LOGI(session->log, "UPnP discovery canceled");
            return VELNOR_ERR_CANCELED;
        }
        if (velnor_cond_timedwait(&session->state_cond, &session->state_mutex, kUpnpWaitMs) == VELNOR_ERR_TIMEOUT &&
            session->upnp_thread_running) {
            VELNOR_LOGW(session->log, "UPnP discovery timed out after %d ms, skipping", int(kUpnpWaitMs));
            session->upnp_state = VELNOR_HOLEPUNCH_UPNP_NONE;
            session->upnp_gave_up = true;
            velnor_mutex_unlock(&session->state_mutex);
            return VELNOR_ERR_SUCCESS;  // joined at the end of the session
        }
    }
    velnor_mutex_unlock(&session->state_mutex);
    velnor_thread_join(&session->upnp_thread, nullptr);
    session->upnp_thread_joinable = false;
    return VELNOR_ERR_SUCCESS;
}

void velnor_holepunch_session_fini(VelnorHolepunchSession *session) {
    if (!session) return;
    VelnorLog *log = session->log;
    velnor_mutex_lock(&session->state_mutex);
    const bool connected = session->ws_connected;
    velnor_mutex_unlock(&session->state_mutex);
    // Without a remote-play session there is nothing to leave and no deletion to wait for.
    if (connected && session->ws_thread_running && velnor_holepunch_uuid_valid(session->session_id)) {
        velnor_holepunch_http_leave(session);
        // A cancel that stopped the WebSocket leaves nothing to bring the deletion notice: a
        // wait would only run out its 3 s inside the user's close.
        velnor_mutex_lock(&session->cancel_mutex);
        const bool ws_stopping = session->ws_stop;
        velnor_mutex_unlock(&session->cancel_mutex);
        VelnorHolepunchNotification *n = nullptr;
        const VelnorErrorCode err =
            ws_stopping ? VELNOR_ERR_CANCELED
                        : velnor_holepunch_wait_for_notification(
                              session, &n,
                              VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_DELETED | VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_DELETED,
                              kLeaveWaitMs);
        if (err == VELNOR_ERR_SUCCESS) {
            velnor_mutex_lock(&session->state_mutex);
            session->state |= VELNOR_HOLEPUNCH_STATE_DELETED;
            velnor_mutex_unlock(&session->state_mutex);
            VELNOR_LOGI(log, "velnor_holepunch_session_fini: Holepunch session deleted.");
            velnor_holepunch_clear_notification(session, n);
        } else if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGE(log, "velnor_holepunch_session_fini: Timed out waiting for holepunch session deletion notifications.");
        }
    }
    velnor_holepunch_ws_stop(session);
    auto *lookup = static_cast<UpnpLookup *>(session->upnp_lookup);
    if (session->upnp_thread_joinable) {
        // A lookup still waiting for answers has found nothing this session uses (upnp_state
        // was settled without it), so it is let go rather than waited for.
        velnor_mutex_lock(&lookup->mutex);
        const bool searching = !lookup->done;
        if (searching) lookup->session = nullptr;
        velnor_mutex_unlock(&lookup->mutex);
        if (searching) {
            VELNOR_LOGI(log, "UPnP discovery left to end on its own");
            pthread_detach(session->upnp_thread.thread);
            lookup = nullptr;
            session->upnp_urls = nullptr;
            session->upnp_data = nullptr;
        } else {
            VELNOR_LOGI(log, "Waiting for UPnP discovery thread to finish...");
            velnor_thread_join(&session->upnp_thread, nullptr);
        }
        session->upnp_thread_joinable = false;
    }
    if (session->upnp_urls) {
        // Mappings exist only where the offer found a gateway in time.
        if (session->upnp_state == VELNOR_HOLEPUNCH_UPNP_FOUND) {
            const struct {
                uint16_t port;
                const char *ok, *failed;
            } mappings[] = {
                {session->upnp_ctrl_port, "Deleted UPNP local port ctrl mapping", "Couldn't delete UPNP local port ctrl mapping"},
                {session->upnp_data_port, "Deleted UPNP local port data mapping", "Couldn't delete UPNP local port data mapping"},
            };
            for (const auto &m : mappings) {
                if (!m.port) continue;
                if (velnor_remote_upnp_delete_udp_port_mapping(log, session->upnp_urls, session->upnp_data, m.port))
                    VELNOR_LOGI(log, "%s", m.ok);
                else
                    VELNOR_LOGE(log, "%s", m.failed);
            }
        }
        session->upnp_urls = nullptr;
        session->upnp_data = nullptr;
    }
    if (lookup) upnp_lookup_free(lookup);
    session->upnp_lookup = nullptr;
    // The chosen sockets are among the offer sockets: each descriptor is closed once.
    int *socks[] = {&session->offer_sock_ipv4, &session->offer_sock_ipv6, &session->ctrl_sock, &session->data_sock};
    for (size_t i = 0; i < 4; i++) {
        if (*socks[i] < 0) continue;
        for (size_t j = i + 1; j < 4; j++)
            if (*socks[j] == *socks[i]) *socks[j] = -1;
        close_once(socks[i]);
    }
    velnor_holepunch_session_message_free(session->offer);
    free(session->local_candidates);
    free(session->auth_header);
    free(session->session_id_header);
    free(session->online_id);
    if (session->curl_share) curl_share_cleanup(static_cast<CURLSH *>(session->curl_share));
    if (auto *locks = static_cast<ShareLocks *>(session->curl_share_locks)) {
        for (auto &m : locks->mutexes) velnor_mutex_fini(&m);
        free(locks);
    }
    free(session->ws_fqdn);
    free(session->ws_fqdn_override);
    velnor_holepunch_notifications_free(session);
    velnor_cond_fini(&session->notif_cond);
    velnor_mutex_fini(&session->notif_mutex);
    velnor_stun_servers_free(session->stun_servers, session->stun_server_count);
    velnor_stop_pipe_fini(&session->stop_pipe);
    velnor_cond_fini(&session->state_cond);
    velnor_mutex_fini(&session->cancel_mutex);
    velnor_mutex_fini(&session->state_mutex);
    OPENSSL_cleanse(session, sizeof(*session));
    free(session);
}

int *velnor_get_holepunch_sock(VelnorHolepunchSession *session, VelnorHolepunchPortType type) {
    if (type == VELNOR_HOLEPUNCH_PORT_TYPE_CTRL) return &session->ctrl_sock;
    if (type == VELNOR_HOLEPUNCH_PORT_TYPE_DATA) return &session->data_sock;
    VELNOR_LOGE(session->log, "chose an invalid holepunch port type!");
    return nullptr;
}

VelnorHolepunchRegistInfo velnor_get_regist_info(VelnorHolepunchSession *session) {
    VelnorHolepunchRegistInfo info;
    memcpy(info.data1, session->data1, sizeof(info.data1));
    memcpy(info.data2, session->data2, sizeof(info.data2));
    memcpy(info.custom_data1, session->custom_data1, sizeof(info.custom_data1));
    memcpy(info.regist_local_addr, session->regist_local_addr, sizeof(info.regist_local_addr));
    return info;
}

void velnor_holepunch_session_message_free(VelnorHolepunchSessionMessage *message) {
    if (!message) return;
    if (message->conn_request) free(message->conn_request->candidates);
    free(message->conn_request);
    free(message);
}

void velnor_holepunch_print_candidate(VelnorLog *log, const VelnorHolepunchCandidate *c) {
    static const char *const kTitles[] = {
        "--------------REMOTE CANDIDATE--------------------", "--------------LOCAL CANDIDATE---------------------",
        "--------------STUN CANDIDATE--------------------", "--------------DERIVED CANDIDATE--------------------"};
    VELNOR_LOGV(log, "%s", c->type <= 3 ? kTitles[c->type] : "--------------CANDIDATE TYPE UNKNOWN--------------");
    VELNOR_LOGV(log, "Address: %s", c->addr);
    VELNOR_LOGV(log, "Mapped Address: %s", c->mapped_addr);
    VELNOR_LOGV(log, "Port: %u", c->port);
    VELNOR_LOGV(log, "Mapped Port: %u", c->mapped_port);
}
