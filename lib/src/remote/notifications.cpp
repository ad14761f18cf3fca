// The holepunch session's notification queue: the WebSocket thread appends, the steps wait for
// a type and remove what they handled. Cancel flags and the state log live here too.
#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "velnor/holepunch.h"

namespace {

// Push calls this with `dropped`, which stays null unless a full queue gave up an element, so null
// has to be accepted.
void free_element(VelnorHolepunchNotification *n) {
    if (!n) return;
    json_object_put(n->json);
    free(n->text);
    free(n);
}

}  // namespace

// Reads and clears the flag under one lock, so a cancel is consumed by the first caller that sees
// it and does not end the next wait as well.
bool velnor_holepunch_take_canceled(VelnorHolepunchSession *session) {
    velnor_mutex_lock(&session->cancel_mutex);
    const bool canceled = session->canceled;
    session->canceled = false;
    velnor_mutex_unlock(&session->cancel_mutex);
    return canceled;
}

// Looks without consuming: a pending cancel stays set for velnor_holepunch_take_canceled, so this
// can be asked repeatedly.
bool velnor_holepunch_stop_requested(VelnorHolepunchSession *session) {
    velnor_mutex_lock(&session->cancel_mutex);
    const bool stop = session->ws_stop || session->canceled;
    velnor_mutex_unlock(&session->cancel_mutex);
    return stop;
}

// The result is a bit that velnor_holepunch_wait_for_notification tests against its mask. The
// whole "dataType" string has to match a table entry, case included; anything else gives UNKNOWN.
uint32_t velnor_holepunch_parse_notification_type(VelnorLog *log, json_object *json) {
    static const struct {
        const char *text;
        uint32_t type;
    } kTypes[] = {
        {"psn:sessionManager:sys:remotePlaySession:created", VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_CREATED},
        {"psn:sessionManager:sys:rps:members:created", VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED},
        {"psn:sessionManager:sys:rps:customData1:updated", VELNOR_HOLEPUNCH_NOTIFICATION_CUSTOM_DATA1_UPDATED},
        {"psn:sessionManager:sys:rps:sessionMessage:created", VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE_CREATED},
        {"psn:sessionManager:sys:rps:members:deleted", VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_DELETED},
        {"psn:sessionManager:sys:remotePlaySession:deleted", VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_DELETED},
    };
    json_object *v = nullptr;
    // The type test goes first, so an array or a null object never reaches the key lookup. v is
    // borrowed from json and must not be put.
    if (!json_object_is_type(json, json_type_object) || !json_object_object_get_ex(json, "dataType", &v)) {
        VELNOR_LOGE(log, "parse_notification_type: JSON does not contain \"datatype\" field\n");
        return VELNOR_HOLEPUNCH_NOTIFICATION_UNKNOWN;
    }
    if (!json_object_is_type(v, json_type_string)) {
        VELNOR_LOGE(log, "parse_notification_type: JSON \"datatype\" field is not a string\n");
        return VELNOR_HOLEPUNCH_NOTIFICATION_UNKNOWN;
    }
    const char *text = json_object_get_string(v);
    for (const auto &t : kTypes)
        if (!strcmp(text, t.text)) return t.type;
    VELNOR_LOGW(log, "parse_notification_type: Unknown notification type \"%s\"", text);
    VELNOR_LOGV(log, "%s", velnor_holepunch_mask_json(velnor_holepunch_json_text(json)).c_str());
    return VELNOR_HOLEPUNCH_NOTIFICATION_UNKNOWN;
}

// Takes over the caller's reference to json whatever the result: a queued element keeps it, and
// the memory and overflow paths drop it, so the caller must not put it again. text is copied and
// stays the caller's.
VelnorErrorCode velnor_holepunch_notification_push(VelnorHolepunchSession *session, json_object *json,
                                                   const char *text, size_t len) {
    // Zeroed memory matters: next must be null in an element that becomes the tail.
    auto *n = static_cast<VelnorHolepunchNotification *>(calloc(1, sizeof(VelnorHolepunchNotification)));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!n || !copy) {
        free(n);
        free(copy);
        json_object_put(json);
        return VELNOR_ERR_MEMORY;
    }
    // text need not end in a NUL: len bytes are copied and the terminator is added, so len 5 takes
    // 6 bytes.
    memcpy(copy, text, len);
    copy[len] = '\0';
    n->json = json;
    n->text = copy;
    n->text_len = len;
    n->type = velnor_holepunch_parse_notification_type(session->log, json);
    VELNOR_LOGV(session->log, "Received notification of type %d", int(n->type));
    VelnorHolepunchNotification *dropped = nullptr;
    bool refused = false;
    velnor_mutex_lock(&session->notif_mutex);
    VelnorHolepunchNotificationQueue &q = session->notifications;
    if (q.count >= VELNOR_HOLEPUNCH_NOTIFICATION_QUEUE_MAX) {
        // A flood must not grow without bound. An element of unknown type is never handed to a
        // waiter, so the oldest of those can go; otherwise the new one is not queued.
        VelnorHolepunchNotification *prev = nullptr;
        for (VelnorHolepunchNotification *e = q.first; e; prev = e, e = e->next) {
            if (e->type != VELNOR_HOLEPUNCH_NOTIFICATION_UNKNOWN) continue;
            if (prev) {
                prev->next = e->next;
            } else {
                q.first = e->next;
            }
            // Removing the tail moves last back to prev, which is null if the element was the only
            // one; the append below then sees an empty queue.
            if (q.last == e) q.last = prev;
            q.count--;
            dropped = e;
            break;
        }
        refused = !dropped;
    }
    if (!refused) {
        if (q.last) {
            q.last->next = n;
        } else {
            q.first = n;
        }
        q.last = n;
        q.count++;
        // Waiters can have different masks, so all are woken and each scans the queue for itself.
        velnor_cond_broadcast(&session->notif_cond);
    }
    velnor_mutex_unlock(&session->notif_mutex);
    // Already unlinked, so it can be freed outside the lock. After a successful append n is not
    // touched again, because a waiter may have handled and freed it by now.
    free_element(dropped);
    if (refused) {
        VELNOR_LOGE(session->log, "Notification queue full, dropping a notification of type %d", int(n->type));
        free_element(n);
        return VELNOR_ERR_OVERFLOW;
    }
    return VELNOR_ERR_SUCCESS;
}

// Hands out the oldest element whose type is in type_mask but leaves it queued and owned by the
// queue. The caller passes it to velnor_holepunch_clear_notification when done; until then another
// wait with the same mask returns it again.
VelnorErrorCode velnor_holepunch_wait_for_notification(VelnorHolepunchSession *session,
                                                       VelnorHolepunchNotification **out, uint32_t type_mask,
                                                       uint64_t timeout_ms) {
    *out = nullptr;
    const uint64_t start = velnor_time_now_monotonic_ms();
    velnor_mutex_lock(&session->notif_mutex);
    for (;;) {
        // Elements seen before did not match and never change type: walking from the front
        // again finds the same answer as a cursor would, and survives a dropped front.
        for (VelnorHolepunchNotification *n = session->notifications.first; n; n = n->next) {
            // The queue is searched before cancel and time are checked, so a match already queued
            // wins over both, and a timeout of 0 still gets one full search.
            if (n->type & type_mask) {
                VELNOR_LOGV(session->log, "wait_for_notification: Found notification of type %d", int(n->type));
                *out = n;
                velnor_mutex_unlock(&session->notif_mutex);
                return VELNOR_ERR_SUCCESS;
            }
        }
        // Checked under the queue's mutex, which a cancel takes to signal: never slept through.
        if (velnor_holepunch_take_canceled(session)) {
            velnor_mutex_unlock(&session->notif_mutex);
            return VELNOR_ERR_CANCELED;
        }
        const uint64_t elapsed = velnor_time_now_monotonic_ms() - start;
        if (elapsed >= timeout_ms) {
            velnor_mutex_unlock(&session->notif_mutex);
            VELNOR_LOGE(session->log, "wait_for_notification: Timed out waiting for holepunch session messages");
            return VELNOR_ERR_TIMEOUT;
        }
        // Sleeps for the time that is left: with 5000 ms allowed and 1200 gone, at most 3800. The
        // check above keeps the unsigned subtraction from wrapping, and an early wakeup just leads
        // to another pass.
        velnor_cond_timedwait(&session->notif_cond, &session->notif_mutex, timeout_ms - elapsed);
    }
}

// Looks the element up by address and reads or frees it only if it is in the list, so null or an
// address that is not queued changes nothing. After a successful call the pointer and its text are
// gone.
void velnor_holepunch_clear_notification(VelnorHolepunchSession *session, VelnorHolepunchNotification *element) {
    if (!element) return;
    bool found = false;
    velnor_mutex_lock(&session->notif_mutex);
    VelnorHolepunchNotificationQueue &q = session->notifications;
    VelnorHolepunchNotification *prev = nullptr;
    for (VelnorHolepunchNotification *n = q.first; n; prev = n, n = n->next) {
        if (n != element) continue;
        if (prev) {
            prev->next = n->next;
        } else {
            q.first = n->next;
        }
        if (q.last == n) q.last = prev;
        q.count--;
        found = true;
        break;
    }
    velnor_mutex_unlock(&session->notif_mutex);
    if (found) free_element(element);
}

// Takes no lock, so it must run when no other thread can still push, wait or clear.
void velnor_holepunch_notifications_free(VelnorHolepunchSession *session) {
    VelnorHolepunchNotification *n = session->notifications.first;
    while (n) {
        VelnorHolepunchNotification *next = n->next;
        free_element(n);
        n = next;
    }
    session->notifications = {};
}

void velnor_holepunch_log_state(VelnorHolepunchSession *session) {
    // kNames and kBits are paired by index and must keep the same length and order. The order is
    // that of printing, not of value: DELETED stands third with bit 0x40000. State 0x7 prints
    // INIT, WS_OPEN and CREATED.
    static const char *const kNames[] = {
        "INIT", "WS_OPEN", "DELETED", "CREATED", "STARTED", "CLIENT_JOINED", "DATA_SENT", "CONSOLE_JOINED",
        "CUSTOMDATA1_RECEIVED", "CTRL_OFFER_RECEIVED", "CTRL_OFFER_SENT", "CTRL_CONSOLE_ACCEPTED",
        "CTRL_CLIENT_ACCEPTED", "CTRL_ESTABLISHED", "DATA_OFFER_RECEIVED", "DATA_OFFER_SENT", "DATA_CONSOLE_ACCEPTED",
        "DATA_CLIENT_ACCEPTED", "DATA_ESTABLISHED"};
    static const uint32_t kBits[] = {0x1, 0x2, 0x40000, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100,
                                     0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000};
    velnor_mutex_lock(&session->state_mutex);
    const uint32_t state = session->state;
    velnor_mutex_unlock(&session->state_mutex);
    std::string text = "[";
    for (size_t i = 0; i < sizeof(kBits) / sizeof(kBits[0]); i++)
        if (state & kBits[i]) text += std::string(" \u2705") + kNames[i];
    text += " ]";
    if (text.size() > 1023) text.resize(1023);
    VELNOR_LOGV(session->log, "Holepunch session state: %d = %s", int(state), text.c_str());
}
