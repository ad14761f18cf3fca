// The push-notification WebSocket thread: connects, keeps the connection alive with PINGs,
// turns notifications into queue elements and acknowledges the console's OFFERs while a punch
// is under way. The acknowledgements are posted by a thread of their own, so that a slow post
// never holds up the receive loop (and its PONG).
#include <curl/curl.h>
#include <json-c/json.h>
#include <json-c/json_pointer.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "remote_internal.h"
#include "velnor/aia.h"
#include "velnor/holepunch.h"
#include "velnor/websocket.h"

#include <openssl/x509.h>

// Runs two threads for one session, a WebSocket thread that reads notifications and a poster that
// sends acknowledgements, with this queue between them. velnor_holepunch_ws_start creates the
// queue and then both threads. The WebSocket thread connects, with one retry after a certificate
// chain repair, and each frame then passes from the receive loop through the assembler and the
// JSON tokenizer to the notification queue. OFFER ids branch off into the acknowledgement queue on
// the way. Connection state is shared under state_mutex and the stop flag under cancel_mutex.
// velnor_holepunch_ws_stop joins the producer before the poster, and only then deletes the queue.
struct VelnorHolepunchAckQueue {
    std::mutex mutex;
    std::condition_variable cond;
    // Oldest first, at most kAckQueueMax entries. Guarded by mutex, as is stop.
    std::deque<uint16_t> ids;
    // Once set, the poster returns at its next look and ids still queued are dropped.
    bool stop = false;
};

namespace {

// Also the PONG deadline: if a PING is still unanswered when the next one falls due, the receive
// loop ends.
constexpr uint64_t kPingIntervalUs = 5000001;
// Upper bound of a single receive wait, so the loop gets back to its stop and PING checks even
// when nothing arrives.
constexpr uint64_t kRecvWaitMs = 5000;
constexpr size_t kAckQueueMax = 64;
constexpr const char *kProtocol = "np-pushpacket";
// One budget for the whole repair. It is turned into an absolute deadline before the first
// connect, so time spent in that attempt counts against it.
constexpr uint64_t kRepairBudgetMs = 30000;

// Holds the queue's mutex except during a post, so velnor_holepunch_queue_ack never waits for the
// network. The queue pointer is read once, which is why the queue must outlive this thread.
void *ack_thread_func(void *arg) {
    auto *session = static_cast<VelnorHolepunchSession *>(arg);
    VelnorHolepunchAckQueue *q = session->acks;
    std::unique_lock lock(q->mutex);
    for (;;) {
        // The predicate covers spurious wakeups as well as ids queued before the wait began.
        q->cond.wait(lock, [&] { return q->stop || !q->ids.empty(); });
        // Stop is tested before the ids, so a shutdown does not first work off the backlog.
        if (q->stop) return nullptr;
        const uint16_t id = q->ids.front();
        q->ids.pop_front();
        lock.unlock();
        // A failed post is logged and not queued again. A repeat of the same OFFER from the
        // console queues a new acknowledgement.
        if (velnor_holepunch_send_result(session, id) != VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(session->log, "websocket_thread_func: Failed to acknowledge OFFER %d", int(id));
        lock.lock();
    }
}

// The repaired intermediates join the configured CA file; they complete paths, never anchor them.
void apply_blob(VelnorLog *log, CURL *curl) {
    // Without repaired certificates the handle keeps the CA settings it came with.
    if (velnor_aia_blob_len() == 0) return;
    char *configured = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &configured);
    // An unset or empty CAINFO falls back to OpenSSL's default bundle path, so the joined blob
    // still carries root certificates.
    const char *file = configured && *configured ? configured : X509_get_default_cert_file();
    size_t len = 0;
    // libcurl lets a CA blob override CAINFO, so the blob has to hold the configured roots
    // together with the intermediates. With the intermediates alone no path could end at a root.
    char *joined = velnor_aia_blob_with_ca(file, &len);
    if (!joined) {
        VELNOR_LOGW(log, "websocket_thread_func: cannot preserve the configured CA bundle, skipping chain repair");
        return;
    }
    curl_blob blob{joined, len, CURL_BLOB_COPY};
    // libcurl with OpenSSL otherwise accepts a path that ends at any certificate in the CA store,
    // intermediates included. This option must take effect before the blob is set, so if it fails
    // the blob is not applied at all.
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_PARTIALCHAIN));
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    if (rc != CURLE_OK)
        VELNOR_LOGE(log, "websocket_thread_func: could not apply the repaired chain: %s", curl_easy_strerror(rc));
    // CURL_BLOB_COPY made libcurl take its own copy, so the buffer can go at once.
    free(joined);
}

// The connect and the chain repair end on the holepunch session's stop.
bool session_stopping(void *user) { return velnor_holepunch_stop_requested(static_cast<VelnorHolepunchSession *>(user)); }

// Passed to velnor_ws_connect as options.prepare, with the session as its user pointer. It adds
// the repaired chain if there is one, so the second attempt picks up what the repair stored after
// the first. False reports that a stop was requested.
bool prepare_transfer(void *curl_handle, void *user) {
    auto *session = static_cast<VelnorHolepunchSession *>(user);
    CURL *curl = static_cast<CURL *>(curl_handle);
    apply_blob(session->log, curl);
    // Makes HTTP statuses of 400 and above come back as a curl error instead of a successful
    // transfer.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Zero means no limit on the transfer as a whole, since this connection is meant to stay open.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    // Verification stays on for the retry too: the repair only supplies missing certificates. The
    // value 2 on the next line demands that the certificate matches the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    return !velnor_holepunch_stop_requested(session);
}

// The bits are only added, never cleared, while connected replaces the old value. The broadcast
// happens under state_mutex, so a thread that has just tested the state and is about to wait
// cannot miss the change.
void set_state(VelnorHolepunchSession *session, uint32_t bits, bool connected) {
    velnor_mutex_lock(&session->state_mutex);
    session->state |= bits;
    session->ws_connected = connected;
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

// Reads the flag under cancel_mutex, the lock velnor_holepunch_ws_stop sets it under.
bool ws_stop_set(VelnorHolepunchSession *session) {
    velnor_mutex_lock(&session->cancel_mutex);
    const bool stop = session->ws_stop;
    velnor_mutex_unlock(&session->cancel_mutex);
    return stop;
}

// One parsed notification: acknowledgement, deletion check, queueing. False ends the thread.
bool handle_notification(VelnorHolepunchSession *session, json_object *obj, const char *text, size_t len) {
    // This function has to dispose of obj: each early return releases it, and the path to the end
    // hands it to velnor_holepunch_notification_push without releasing it here.
    VelnorLog *log = session->log;
    // The text is masked before it reaches the log, as notifications carry session data.
    VELNOR_LOGV(log, "websocket_thread_func: %s", velnor_holepunch_mask_json(std::string(text, len)).c_str());
    const uint32_t type = velnor_holepunch_parse_notification_type(log, obj);
    if (type == VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE_CREATED) {
        // Takes one consistent snapshot and lets go of the lock before any parsing or queueing.
        velnor_mutex_lock(&session->state_mutex);
        const uint32_t st = session->state;
        const int32_t ctrl_id = session->ctrl_offer_req_id, data_id = session->data_offer_req_id;
        velnor_mutex_unlock(&session->state_mutex);
        // The control half lasts from its OFFER until the control connection is established. The
        // data half begins with its OFFER and has no end condition here, so with the data OFFER
        // received each new session message is examined.
        const bool punching = ((st & VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED) &&
                               !(st & VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED)) ||
                              (st & VELNOR_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED);
        if (punching) {
            json_object *body = velnor_holepunch_session_message_get_payload(log, obj);
            VelnorHolepunchSessionMessage *msg = nullptr;
            // A message that cannot be parsed is dropped without being queued, but the thread goes
            // on with the next one.
            if (!body || velnor_holepunch_session_message_parse(log, body, &msg) != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "websocket_thread_func: Failed to parse session message for ACKing.");
                // body may be null here, which json_object_put accepts.
                json_object_put(body);
                json_object_put(obj);
                return true;
            }
            json_object_put(body);
            // The two values are copied out because msg is freed before they are used.
            const bool offer = msg->action == VELNOR_HOLEPUNCH_ACTION_OFFER;
            const int32_t id = msg->req_id;
            velnor_holepunch_session_message_free(msg);
            if (offer) {
                // Queued before the test for a repeat, so that repeats are answered as well. If
                // the console sends OFFER 7 again while ctrl_id is 7, it gets another
                // acknowledgement but no second queue element.
                velnor_holepunch_queue_ack(session, uint16_t(id));
                // A repeat of an OFFER already taken is answered and goes no further.
                if (id == ctrl_id || id == data_id) {
                    VELNOR_LOGV(log, "websocket_thread_func: acknowledged repeated OFFER %d", int(id));
                    json_object_put(obj);
                    return true;
                }
            }
        }
    }
    bool keep = true;
    if (type == VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_DELETED) {
        json_object *sid = nullptr;
        // A deletion counts as foreign only if it names a session, ours is known and the two
        // differ. With a missing id or a non-string one, or with no session id of our own, it is
        // taken as ours and ends the thread. sid is borrowed from obj and needs no release.
        const bool other = json_pointer_get(obj, "/body/data/sessionId", &sid) == 0 &&
                           json_object_is_type(sid, json_type_string) && session->session_id[0] &&
                           strcmp(json_object_get_string(sid), session->session_id) != 0;
        if (other) {
            VELNOR_LOGI(log, "websocket_thread_func: ignoring deletion of unrelated session %s (ours is %s)",
                        json_object_get_string(sid), session->session_id);
        } else {
            keep = false;
        }
    }
    // Deletions are queued too, foreign ones included, so the queue's readers see the event even
    // when this thread ends because of it.
    velnor_holepunch_notification_push(session, obj, text, len);
    if (!keep) VELNOR_LOGI(log, "websocket_thread_func: Holepunch session was deleted on PSN server, exiting....");
    return keep;
}

// Feeds one whole message to the tokenizer that persists across messages. False ends the thread.
bool handle_message(VelnorHolepunchSession *session, json_tokener *tok, size_t *pending, const std::string &message) {
    VelnorLog *log = session->log;
    // One message may hold several JSON documents, and one document may span several messages.
    // Each pass parses a single document starting at off.
    size_t off = 0;
    while (off < message.size()) {
        const size_t len = message.size() - off;
        json_object *obj = json_tokener_parse_ex(tok, message.data() + off, int(len));
        const json_tokener_error err = json_tokener_get_error(tok);
        // The tokenizer has taken in all the input and wants more. It keeps the partial document,
        // so the next message simply continues it.
        if (err == json_tokener_continue) {
            *pending += len;
            // pending adds up over messages, which bounds a document that never completes. Past
            // the limit the partial document is discarded and parsing starts afresh with the next
            // message.
            if (*pending > VELNOR_HOLEPUNCH_NOTIFICATION_MAX_SIZE) {
                VELNOR_LOGE(log, "websocket_thread_func: notification larger than %zu bytes, dropped",
                            VELNOR_HOLEPUNCH_NOTIFICATION_MAX_SIZE);
                json_tokener_reset(tok);
                *pending = 0;
            }
            return true;
        }
        if (!obj) {
            VELNOR_LOGE(log, "websocket_thread_func: Parsing JSON from payload failed");
            VELNOR_LOGV(log, "%s", velnor_holepunch_mask_json(message).c_str());
            // A broken notification must not poison the ones after it.
            json_tokener_reset(tok);
            *pending = 0;
            // What is left of this message is given up too, as there is no telling where the next
            // document would begin.
            return true;
        }
        // Counts only the bytes taken from this call's input, so it can be added to off.
        const size_t used = size_t(json_tokener_get_parse_end(tok));
        json_tokener_reset(tok);
        *pending = 0;
        const bool keep = handle_notification(session, obj, message.data() + off, used);
        // If used is 0 the rest of the message is skipped, so the loop cannot spin in place.
        // Whitespace is skipped because a trailing newline would otherwise start another, never
        // finished document. For {"a":1}, a newline and {"b":2}, the first parse ends at 7 and the
        // second starts at 8.
        off += used ? used : len;
        while (off < message.size() && isspace(uint8_t(message[off]))) off++;
        if (!keep) return false;
    }
    return true;
}

}  // namespace

// Runs until a stop, a CLOSE, an error, a missed PONG or the deletion of our session. It neither
// closes ws nor updates the session state; websocket_thread_func does both after it returns.
void velnor_holepunch_ws_receive_loop(VelnorHolepunchSession *session, VelnorWsConnection *ws) {
    VelnorLog *log = session->log;
    json_tokener *tok = json_tokener_new();
    if (!tok) return;
    VelnorWsAssembler assembler;
    // Bytes of the unfinished JSON document held in tok, carried from one message to the next.
    size_t pending = 0;
    uint64_t last_ping = 0;
    // With ping_sent false the first pass sends a PING at once, whatever the clock reads.
    bool ping_sent = false, ping_outstanding = false;
    std::string payload, message;
    while (!ws_stop_set(session)) {
        const uint64_t now = velnor_time_now_monotonic_us();
        if (!ping_sent || now - last_ping >= kPingIntervalUs) {
            // With a PING sent at second 0 and no PONG since, the check just past second 5 ends
            // the loop here instead of sending another.
            if (ping_outstanding) {
                VELNOR_LOGE(log, "websocket_thread_func: Did not receive PONG in time.");
                break;
            }
            VELNOR_LOGV(log, "websocket_thread_func: PING.");
            if (velnor_ws_send(ws, VELNOR_WS_OP_PING, nullptr, 0) != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "websocket_thread_func: Sending WebSocket PING failed with CURL error %s.",
                            "send failed");
                break;
            }
            ping_sent = ping_outstanding = true;
            // Uses the time from before the send, so a slow send does not stretch the interval.
            last_ping = now;
        }
        // Milliseconds until the next PING, rounded up so the wait does not end just short of it.
        // With 1.2 s gone since the last PING, 3800001 / 1000 + 1 gives 3801 ms.
        const uint64_t until_ping = (last_ping + kPingIntervalUs - velnor_time_now_monotonic_us()) / 1000 + 1;
        VelnorWsFrame frame{};
        const VelnorErrorCode err =
            velnor_ws_recv(ws, &frame, &payload, until_ping < kRecvWaitMs ? until_ping : kRecvWaitMs);
        // A quiet connection is normal: go round to look at the stop flag and the PING clock
        // again.
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "websocket_thread_func: Select canceled.");
            break;
        }
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "websocket_thread_func: Receiving WebSocket frame failed with CURL error %s",
                        velnor_error_string(err));
            break;
        }
        VELNOR_LOGV(log, "websocket_thread_func: Received WebSocket frame of length %zu with flags %d", payload.size(),
                    int(frame.opcode));
        // Any PONG clears the flag; its payload is not compared, as our PINGs carry none.
        if (frame.opcode == VELNOR_WS_OP_PONG) {
            ping_outstanding = false;
            VELNOR_LOGV(log, "websocket_thread_func: Received PONG.");
            continue;
        }
        // A PONG has to return the PING's payload. Control frames are dealt with before the
        // assembler, so one that arrives between two fragments leaves the message being assembled
        // alone.
        if (frame.opcode == VELNOR_WS_OP_PING) {
            if (velnor_ws_send(ws, VELNOR_WS_OP_PONG, reinterpret_cast<const uint8_t *>(payload.data()),
                               payload.size()) != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "websocket_thread_func: Sending WebSocket PONG failed with CURL error %s",
                            "send failed");
                break;
            }
            VELNOR_LOGV(log, "websocket_thread_func: Sent PONG.");
            continue;
        }
        if (frame.opcode == VELNOR_WS_OP_CLOSE) {
            VELNOR_LOGI(log, "websocket_thread_func: WebSocket closed");
            // Echoes the two-byte status code without the reason text, or sends an empty CLOSE if
            // there was no code. The result is not checked because the loop ends either way.
            velnor_ws_send(ws, VELNOR_WS_OP_CLOSE, reinterpret_cast<const uint8_t *>(payload.data()),
                           payload.size() >= 2 ? 2 : 0);
            break;
        }
        uint8_t opcode = 0;
        const char *why = "";
        // Negative is a protocol error and 1 a complete message. Otherwise more fragments are
        // needed and the loop reads on.
        const int done = velnor_ws_assemble(&assembler, frame, reinterpret_cast<const uint8_t *>(payload.data()),
                                            &opcode, &message, &why);
        if (done < 0) {
            VELNOR_LOGE(log, "websocket_thread_func: protocol error: %s", why);
            break;
        }
        if (done == 1 && !handle_message(session, tok, &pending, message)) break;
    }
    json_tokener_free(tok);
}

namespace {

// Leaves its outcome in the session state: WS_OPEN once connected, or WS_FAILED if no attempt got
// that far. It does not reconnect after a connection that worked has ended.
void *websocket_thread_func(void *arg) {
    auto *session = static_cast<VelnorHolepunchSession *>(arg);
    VelnorLog *log = session->log;
    const std::string url = std::string("https://") + session->ws_fqdn + "/np/pushNotification";
    VelnorWsConnection ws;
    // Connects the socket waits to the pipe that velnor_holepunch_ws_stop writes to, so a blocked
    // receive ends at once.
    ws.stop = &session->stop_pipe;
    ws.log = log;
    VelnorWsConnectOptions options;
    options.url = url;
    options.protocol = kProtocol;
    options.headers = {session->auth_header,
                       "Sec-WebSocket-Protocol: np-pushpacket",
                       "User-Agent: WebSocket++/0.8.2",
                       "X-PSN-APP-TYPE: REMOTE_PLAY",
                       "X-PSN-APP-VER: RemotePlay/1.0",
                       "X-PSN-KEEP-ALIVE-STATUS-TYPE: 3",
                       "X-PSN-OS-VER: Windows/10.0",
                       "X-PSN-PROTOCOL-VERSION: 2.1",
                       "X-PSN-RECONNECTION: false"};
    options.share = session->curl_share;
    options.prepare = prepare_transfer;
    options.prepare_user = session;
    options.stop = session_stopping;
    options.stop_user = session;
    // Chain repair: the WebSocket's own libcurl build decides whether an in-memory CA bundle works.
    const curl_version_info_data *version = curl_version_info(CURLVERSION_NOW);
    const bool schannel = version && version->ssl_version && strstr(version->ssl_version, "Schannel");
    // Cleared after one successful repair, so a second certificate failure is final.
    bool repair = !schannel;
    VelnorAiaContext aia{session_stopping, session, velnor_time_now_monotonic_ms() + kRepairBudgetMs, nullptr};
    bool connected = false;
    // Only a successful repair reaches the second attempt, through the continue below; the other
    // ways through the body break out.
    for (int attempt = 0; attempt < 2 && !connected; attempt++) {
        if (velnor_holepunch_stop_requested(session)) break;
        VELNOR_LOGI(log,
                    "websocket_thread_func: connecting to %s with peer verification ENABLED (aia blob %zu bytes, gen %u)",
                    session->ws_fqdn, velnor_aia_blob_len(), velnor_aia_blob_generation());
        int curl_code = 0;
        long status = 0;
        const VelnorErrorCode err = velnor_ws_connect(&ws, options, &curl_code, &status);
        if (err == VELNOR_ERR_SUCCESS) {
            connected = true;
            break;
        }
        long verify_result = 0;
        // Has to be read before velnor_ws_close, while the handle still holds the result of the
        // failed handshake.
        if (ws.curl) curl_easy_getinfo(static_cast<CURL *>(ws.curl), CURLINFO_SSL_VERIFYRESULT, &verify_result);
        // Besides the two certificate codes, another curl error counts if the handle also recorded
        // a failed verification.
        const bool cert_problem = curl_code == CURLE_SSL_CERTPROBLEM || curl_code == CURLE_PEER_FAILED_VERIFICATION ||
                                  (curl_code && verify_result != 0);
        if (attempt == 0 && repair && curl_code && cert_problem) {
            aia.curl = ws.curl;
            uint8_t *leaf = nullptr;
            size_t leaf_size = 0;
            char *pem = nullptr;
            size_t pem_len = 0;
            if (!velnor_aia_peek_leaf(session->ws_fqdn, &leaf, &leaf_size, log, &aia)) {
                VELNOR_LOGE(log, "websocket_thread_func: %s served no certificate to walk from", session->ws_fqdn);
            } else if (velnor_aia_recover(leaf, leaf_size, &pem, &pem_len, log, &aia) != VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "websocket_thread_func: chain recovery failed for %s, failing closed", session->ws_fqdn);
            } else {
                // Recovery can succeed without yielding certificates to add; the connect is tried
                // again all the same.
                if (pem) velnor_aia_blob_add_pem(pem, pem_len);
                free(pem);
                free(leaf);
                // The same ws object is used for the next attempt, so the failed connection is
                // closed first.
                velnor_ws_close(&ws);
                repair = false;
                continue;
            }
            free(leaf);
        } else if (repair && curl_code && !cert_problem) {
            VELNOR_LOGW(log, "websocket_thread_func: %s failed with %s, not a certificate problem, not attempting chain "
                             "recovery",
                        session->ws_fqdn, curl_easy_strerror(CURLcode(curl_code)));
        } else if (!repair && cert_problem) {
            VELNOR_LOGW(log, "websocket_thread_func: %s failed; custom certificate chain repair is disabled or "
                             "unavailable, keeping the original TLS trust configuration",
                        session->ws_fqdn);
        }
        // 101 is the status of an accepted WebSocket upgrade. Another non-zero status means the
        // server answered and refused, which says more than the curl error.
        if (status && status != 101) {
            VELNOR_LOGE(log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with HTTP code %ld",
                        url.c_str(), status);
        } else {
            VELNOR_LOGE(log, "websocket_thread_func: Connecting to push notification WebSocket %s failed with CURL error %s",
                        url.c_str(), curl_code ? curl_easy_strerror(CURLcode(curl_code)) : velnor_error_string(err));
        }
        velnor_ws_close(&ws);
        break;
    }
    if (connected) {
        VELNOR_LOGV(log, "websocket_thread_func: Connected to push notification WebSocket %s", url.c_str());
        // Published before the receive loop starts, so threads waiting for the WebSocket can go on
        // while this one reads.
        set_state(session, VELNOR_HOLEPUNCH_STATE_WS_OPEN, true);
        velnor_holepunch_log_state(session);
        velnor_holepunch_ws_receive_loop(session, &ws);
    }
    velnor_ws_close(&ws);
    velnor_mutex_lock(&session->state_mutex);
    session->ws_connected = false;
    // WS_OPEN stays set after a connection that worked, so a later drop shows as ws_connected
    // being false and not as WS_FAILED.
    if (!(session->state & VELNOR_HOLEPUNCH_STATE_WS_OPEN)) session->state |= VELNOR_HOLEPUNCH_STATE_WS_FAILED;
    velnor_cond_broadcast(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
    return nullptr;
}

}  // namespace

// Does nothing when there is no queue, that is before the start or after the stop. When 64 ids are
// waiting, the new one is dropped and the older ones keep their places.
void velnor_holepunch_queue_ack(VelnorHolepunchSession *session, uint16_t id) {
    VelnorHolepunchAckQueue *q = session->acks;
    if (!q) return;
    std::lock_guard lock(q->mutex);
    if (q->ids.size() >= kAckQueueMax) {
        VELNOR_LOGW(session->log, "websocket_thread_func: too many acknowledgements pending, dropping one");
        return;
    }
    q->ids.push_back(id);
    q->cond.notify_one();
}

// The queue and the poster come first because the WebSocket thread may queue an id as soon as it
// runs. If a thread cannot be created, what was set up stays in the session: another call reuses
// it and velnor_holepunch_ws_stop removes it.
VelnorErrorCode velnor_holepunch_ws_start(VelnorHolepunchSession *session) {
    if (!session->acks) session->acks = new (std::nothrow) VelnorHolepunchAckQueue;
    if (!session->acks) return VELNOR_ERR_MEMORY;
    if (!session->ack_thread_running) {
        VelnorErrorCode err = velnor_thread_create(&session->ack_thread, ack_thread_func, session);
        if (err != VELNOR_ERR_SUCCESS) return err;
        session->ack_thread_running = true;
    }
    VelnorErrorCode err = velnor_thread_create(&session->ws_thread, websocket_thread_func, session);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_thread_set_name(&session->ws_thread, "Velnor Holepunch WS");
    session->ws_thread_running = true;
    return VELNOR_ERR_SUCCESS;
}

// Must not be called from either of the two threads, since it joins them. The running flags let it
// clean up after a start that failed halfway, or one that never happened.
void velnor_holepunch_ws_stop(VelnorHolepunchSession *session) {
    if (session->ws_thread_running) {
        velnor_mutex_lock(&session->cancel_mutex);
        // The flag is for the check at the top of the receive loop and the pipe wakes a wait
        // already under way; one without the other could leave the join waiting for a time-out.
        session->ws_stop = true;
        velnor_stop_pipe_stop(&session->stop_pipe);
        velnor_mutex_unlock(&session->cancel_mutex);
        velnor_thread_join(&session->ws_thread, nullptr);
        session->ws_thread_running = false;
    }
    if (session->ack_thread_running) {
        {
            // Setting stop under the queue's mutex keeps it from falling between the poster's test
            // and its wait, where the notification would be lost.
            std::lock_guard lock(session->acks->mutex);
            session->acks->stop = true;
            session->acks->cond.notify_all();
        }
        // Waits for a post in progress to return. After this no thread uses the queue, so it can
        // be deleted.
        velnor_thread_join(&session->ack_thread, nullptr);
        session->ack_thread_running = false;
    }
    delete session->acks;
    session->acks = nullptr;
}
