// The internet route's connection state (VelnorHolepunchSession): UPnP and STUN results, the
// connection offers with their candidates, the probing that punches a UDP connection through
// two NATs, and the punched sockets. The console link's connect thread runs the steps in
// order; the engine session's thread takes the session over afterwards. Nothing here is
// called from two threads at once except the UPnP discovery thread and a cancel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/regist.h"
#include "velnor/stoppipe.h"
#include "velnor/stun.h"
#include "velnor/thread.h"

struct UPNPUrls;
struct IGDdatas;

constexpr size_t VELNOR_HOLEPUNCH_ADDR_SIZE = 46;
constexpr size_t VELNOR_HOLEPUNCH_HASHED_ID_SIZE = 20;
constexpr size_t VELNOR_HOLEPUNCH_DUID_SIZE = 32;
constexpr size_t VELNOR_HOLEPUNCH_SESSION_ID_SIZE = 37;  // 36 characters and a NUL
constexpr size_t VELNOR_HOLEPUNCH_PROBE_SIZE = 88;
constexpr size_t VELNOR_HOLEPUNCH_LEARNED_MAX = 3;  // candidates learned while probing
constexpr int32_t VELNOR_HOLEPUNCH_RANDOM_GUESSES = 75;
constexpr int32_t VELNOR_HOLEPUNCH_RANDOM_SOCKETS = 10;
constexpr size_t VELNOR_HOLEPUNCH_STEP_GUESSES = 8;
constexpr uint64_t VELNOR_HOLEPUNCH_STUN_BUDGET_MS = 20000;  // all STUN work of one offer

enum VelnorHolepunchCandidateType : uint32_t {
    VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC = 0,
    VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL = 1,
    VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN = 2,
    VELNOR_HOLEPUNCH_CANDIDATE_TYPE_DERIVED = 3,
};

struct VelnorHolepunchCandidate {
    VelnorHolepunchCandidateType type;
    char addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
    char mapped_addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
    uint16_t port;
    uint16_t mapped_port;
};

enum VelnorHolepunchMessageAction : uint32_t {
    VELNOR_HOLEPUNCH_ACTION_OFFER = 1,
    VELNOR_HOLEPUNCH_ACTION_RESULT = 4,
    VELNOR_HOLEPUNCH_ACTION_ACCEPT = 8,
    VELNOR_HOLEPUNCH_ACTION_TERMINATE = 16,
};

struct VelnorHolepunchConnRequest {
    uint32_t sid;
    uint32_t peer_sid;
    uint8_t skey[16];
    uint8_t nat_type;
    VelnorHolepunchCandidate *candidates;  // heap
    uint64_t candidate_count;
    uint8_t default_route_mac[6];
    uint8_t local_hashed_id[VELNOR_HOLEPUNCH_HASHED_ID_SIZE];
};

struct VelnorHolepunchSessionMessage {
    uint32_t action;
    uint16_t req_id;
    uint16_t error;
    VelnorHolepunchConnRequest *conn_request;  // may be null
};

enum VelnorHolepunchPortType : uint32_t {
    VELNOR_HOLEPUNCH_PORT_TYPE_CTRL = 0,
    VELNOR_HOLEPUNCH_PORT_TYPE_DATA = 1,
};

enum VelnorHolepunchConsoleType : uint32_t {
    VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS4 = 0,
    VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5 = 1,
};

enum VelnorHolepunchUpnpState : int32_t {
    VELNOR_HOLEPUNCH_UPNP_UNKNOWN = 1,
    VELNOR_HOLEPUNCH_UPNP_FOUND = 2,
    VELNOR_HOLEPUNCH_UPNP_NONE = 4,
};

// State bits (only ever added).
enum : uint32_t {
    VELNOR_HOLEPUNCH_STATE_INIT = 0x1,
    VELNOR_HOLEPUNCH_STATE_WS_OPEN = 0x2,
    VELNOR_HOLEPUNCH_STATE_CREATED = 0x4,
    VELNOR_HOLEPUNCH_STATE_STARTED = 0x8,
    VELNOR_HOLEPUNCH_STATE_CLIENT_JOINED = 0x10,
    VELNOR_HOLEPUNCH_STATE_DATA_SENT = 0x20,
    VELNOR_HOLEPUNCH_STATE_CONSOLE_JOINED = 0x40,
    VELNOR_HOLEPUNCH_STATE_CUSTOMDATA1_RECEIVED = 0x80,
    VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_RECEIVED = 0x100,
    VELNOR_HOLEPUNCH_STATE_CTRL_OFFER_SENT = 0x200,
    VELNOR_HOLEPUNCH_STATE_CTRL_CONSOLE_ACCEPTED = 0x400,
    VELNOR_HOLEPUNCH_STATE_CTRL_CLIENT_ACCEPTED = 0x800,
    VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED = 0x1000,
    VELNOR_HOLEPUNCH_STATE_DATA_OFFER_RECEIVED = 0x2000,
    VELNOR_HOLEPUNCH_STATE_DATA_OFFER_SENT = 0x4000,
    VELNOR_HOLEPUNCH_STATE_DATA_CONSOLE_ACCEPTED = 0x8000,
    VELNOR_HOLEPUNCH_STATE_DATA_CLIENT_ACCEPTED = 0x10000,
    VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED = 0x20000,
    VELNOR_HOLEPUNCH_STATE_DELETED = 0x40000,
    VELNOR_HOLEPUNCH_STATE_WS_FAILED = 0x80000,
};

// Push notifications (bits, so that a wait can accept several).
enum VelnorHolepunchNotificationType : uint32_t {
    VELNOR_HOLEPUNCH_NOTIFICATION_UNKNOWN = 0,
    VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_CREATED = 1,
    VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_CREATED = 2,
    VELNOR_HOLEPUNCH_NOTIFICATION_MEMBER_DELETED = 4,
    VELNOR_HOLEPUNCH_NOTIFICATION_CUSTOM_DATA1_UPDATED = 8,
    VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_MESSAGE_CREATED = 16,
    VELNOR_HOLEPUNCH_NOTIFICATION_SESSION_DELETED = 32,
};

struct json_object;

struct VelnorHolepunchNotification {
    VelnorHolepunchNotification *next;
    uint32_t type;
    json_object *json;  // owned
    char *text;         // heap copy of the received bytes
    size_t text_len;
};

// A notification's text is capped, and so is the queue: a flood drops the oldest elements.
constexpr size_t VELNOR_HOLEPUNCH_NOTIFICATION_MAX_SIZE = 1 << 20;
constexpr size_t VELNOR_HOLEPUNCH_NOTIFICATION_QUEUE_MAX = 256;

struct VelnorHolepunchNotificationQueue {
    VelnorHolepunchNotification *first;
    VelnorHolepunchNotification *last;
    size_t count;
};

struct VelnorHolepunchAckQueue;  // RESULT posts made off the WebSocket's receive loop

struct VelnorHolepunchSession {
    char *auth_header;  // "Authorization: Bearer ..."
    char *session_id_header;
    uint8_t console_duid[VELNOR_HOLEPUNCH_DUID_SIZE];
    VelnorHolepunchConsoleType console_type;
    VelnorHolepunchCandidate *local_candidates;  // two records: LOCAL, then the offer's first
    VelnorHolepunchSessionMessage *offer;        // the prepared OFFER, null when none is pending
    int64_t account_id;
    char *online_id;
    char session_id[VELNOR_HOLEPUNCH_SESSION_ID_SIZE];
    char push_context_id[VELNOR_HOLEPUNCH_SESSION_ID_SIZE];
    uint16_t sid_local;
    uint16_t sid_console;
    uint8_t hashed_id_local[VELNOR_HOLEPUNCH_HASHED_ID_SIZE];
    uint8_t hashed_id_console[VELNOR_HOLEPUNCH_HASHED_ID_SIZE];
    uint64_t next_request_id;
    uint16_t upnp_ctrl_port;
    uint16_t upnp_data_port;
    int32_t stun_allocation_increment;  // -1 until measured
    bool stun_random_allocation;
    bool force_port_guessing;
    int32_t random_guess_count;
    int32_t random_socket_count;
    VelnorStunServer stun_servers[VELNOR_STUN_SERVERS_MAX];
    size_t stun_server_count;
    char upnp_lan_addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
    UPNPUrls *upnp_urls;  // both in the gateway lookup's record
    IGDdatas *upnp_data;
    void *upnp_lookup;    // the gateway lookup, shared with its thread
    int32_t upnp_state;
    VelnorThread upnp_thread;
    bool upnp_thread_running;
    bool upnp_thread_joinable;  // started and not yet joined
    bool upnp_gave_up;          // the caller stopped waiting: a late thread leaves upnp_state alone
    uint8_t data1[16];
    uint8_t data2[16];
    uint8_t custom_data1[16];
    char console_addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
    uint16_t console_ctrl_port;
    char regist_local_addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
    void *curl_share;  // CURLSH, with lock functions
    void *curl_share_locks;  // one mutex per libcurl lock kind
    char *ws_fqdn;
    char *ws_fqdn_override;  // nothing in the program sets it
    VelnorThread ws_thread;
    bool ws_thread_running;
    VelnorThread ack_thread;
    bool ack_thread_running;
    VelnorHolepunchAckQueue *acks;
    VelnorHolepunchNotificationQueue notifications;
    // Request ids of the console's OFFERs taken by the punches (-1: none yet); a repeat of one
    // is acknowledged again and never taken for the next connection's OFFER.
    int32_t ctrl_offer_req_id;
    int32_t data_offer_req_id;
    // How long each wait for a notification or session message lasts (30 s; tests shorten it).
    uint64_t notification_wait_ms;
    VelnorMutex notif_mutex;
    VelnorCond notif_cond;
    bool ws_stop;
    bool ws_connected;
    bool canceled;
    VelnorStopPipe stop_pipe;
    VelnorMutex state_mutex;
    VelnorCond state_cond;
    VelnorMutex cancel_mutex;
    uint32_t state;
    int offer_sock_ipv4;
    int offer_sock_ipv6;
    int ctrl_sock;
    int data_sock;
    VelnorLog *log;
};

// Connect thread. Null when an allocation fails.
VelnorHolepunchSession *velnor_holepunch_session_init(const char *token, VelnorLog *log);
void velnor_holepunch_session_force_port_guessing(VelnorHolepunchSession *session, bool force);
// Any thread: the STUN results to the outputs that are given; false only for a null session.
bool velnor_holepunch_session_get_stun_allocation(VelnorHolepunchSession *session, int32_t *increment, bool *random);
// Owner's thread: joins the late UPnP thread, deletes the port mappings, closes every socket
// it still holds exactly once and frees the session.
void velnor_holepunch_session_fini(VelnorHolepunchSession *session);
// Any thread: ends the STUN and probe waits of a running step.
void velnor_holepunch_main_thread_cancel(VelnorHolepunchSession *session, bool stop_websocket);

// Connect thread, step 0: looks for a UPnP gateway (at most 7 s; it succeeds either way).
VelnorErrorCode velnor_holepunch_upnp_discover(VelnorHolepunchSession *session);

// Connect or session thread: prepares the OFFER with its candidates and its sockets.
VelnorErrorCode velnor_holepunch_session_create_offer(VelnorHolepunchSession *session);
// Punching thread: probes the console's candidates; on success *out_sock is connected to the
// chosen console candidate and belongs to the caller.
VelnorErrorCode velnor_check_candidates(VelnorHolepunchSession *session, VelnorHolepunchCandidate *local_candidates,
                                        const VelnorHolepunchCandidate *console_candidates, size_t count,
                                        int *out_sock, VelnorHolepunchCandidate *out_candidate);
// Punching thread: answers the console's probes on the chosen, connected socket.
VelnorErrorCode velnor_receive_request_send_response_ps(VelnorHolepunchSession *session, int *sock,
                                                        const VelnorHolepunchCandidate *candidate);

// Any thread: pointer to ctrl_sock or data_sock; null (logged) for another port type.
int *velnor_get_holepunch_sock(VelnorHolepunchSession *session, VelnorHolepunchPortType type);
VelnorHolepunchRegistInfo velnor_get_regist_info(VelnorHolepunchSession *session);
void velnor_holepunch_session_message_free(VelnorHolepunchSessionMessage *message);
void velnor_holepunch_print_candidate(VelnorLog *log, const VelnorHolepunchCandidate *candidate);

// Offer thread: the external address for an offer (the allocation test on the first call).
bool velnor_get_client_addr_remote_stun(VelnorHolepunchSession *session, char *address, uint16_t *port, int *sock,
                                        const VelnorStunBudget *budget);

// Pure helpers of the offer and the probing (tests and fuzzers).
// Fills out (room for VELNOR_HOLEPUNCH_STEP_GUESSES) with the stepped guesses after x.
void velnor_holepunch_step_guesses(uint16_t x, int32_t increment, uint16_t *out);
// The k-th random guess around x (k = 0 is x), folded into the port range.
uint16_t velnor_holepunch_random_guess(uint16_t x, int32_t k);
// A probe message (type 6 request or 7 response) from the session's ids.
void velnor_holepunch_probe_write(const VelnorHolepunchSession *session, uint32_t type,
                                  const uint8_t request_id[5], const char *peer_addr, uint16_t peer_port,
                                  uint8_t out[VELNOR_HOLEPUNCH_PROBE_SIZE]);
// How a received datagram is taken: 6 a request (answered whatever ids and sids it carries),
// 7 a response to our request (request_id), -1 a size other than 88, -2 an unknown type,
// -3 a response to another request id.
int velnor_holepunch_probe_classify(const VelnorHolepunchSession *session, const uint8_t *buf, size_t size,
                                    const uint8_t request_id[5]);
bool velnor_holepunch_addr_is_private(const char *addr);

// --- Session messages (JSON built and read by json-c) ---
// The message's JSON text; a short form carries an empty connection request.
VelnorErrorCode velnor_holepunch_message_to_json(VelnorLog *log, int64_t account_id,
                                                 const VelnorHolepunchSessionMessage *message, bool short_form,
                                                 std::string *out);
// The envelope posted to the account service, the message inside it as one JSON string.
VelnorErrorCode velnor_holepunch_message_envelope(const VelnorHolepunchSession *session, const std::string &message,
                                                  std::string *out);
VelnorErrorCode velnor_holepunch_http_send_session_message(VelnorHolepunchSession *session,
                                                           const VelnorHolepunchSessionMessage *message,
                                                           bool short_form);
VelnorErrorCode velnor_holepunch_send_accept(VelnorHolepunchSession *session, uint16_t req_id,
                                             const VelnorHolepunchCandidate *candidate);
// The acknowledgement of a console message: RESULT with its request id, short form.
VelnorErrorCode velnor_holepunch_send_result(VelnorHolepunchSession *session, uint16_t req_id);
// The message body of a sessionMessage notification (a new reference), or null.
json_object *velnor_holepunch_session_message_get_payload(VelnorLog *log, json_object *notification);
VelnorErrorCode velnor_holepunch_session_message_parse(VelnorLog *log, json_object *body,
                                                       VelnorHolepunchSessionMessage **out);
VelnorErrorCode velnor_holepunch_session_message_parse_text(VelnorLog *log, const char *text, size_t len,
                                                            VelnorHolepunchSessionMessage **out);
// Punching thread: the next message whose action is in the mask (30 s per notification).
VelnorErrorCode velnor_holepunch_wait_for_session_message(VelnorHolepunchSession *session,
                                                          VelnorHolepunchSessionMessage **out, uint32_t action_mask);

// --- Notifications ---
// Any thread: the first queued notification of a type in the mask (left queued), waiting up to
// timeout_ms for new ones; VELNOR_ERR_CANCELED (flag cleared) after a cancel.
VelnorErrorCode velnor_holepunch_wait_for_notification(VelnorHolepunchSession *session,
                                                       VelnorHolepunchNotification **out, uint32_t type_mask,
                                                       uint64_t timeout_ms);
void velnor_holepunch_clear_notification(VelnorHolepunchSession *session, VelnorHolepunchNotification *element);
uint32_t velnor_holepunch_parse_notification_type(VelnorLog *log, json_object *json);
// Appends a notification (takes the JSON reference); the text is copied.
VelnorErrorCode velnor_holepunch_notification_push(VelnorHolepunchSession *session, json_object *json,
                                                   const char *text, size_t len);
// True (and cleared) when a cancel is pending.
bool velnor_holepunch_take_canceled(VelnorHolepunchSession *session);
// True when the WebSocket must stop or a cancel is pending (the flag is left as it is).
bool velnor_holepunch_stop_requested(VelnorHolepunchSession *session);

// --- JSON helpers ---
// The compact text of a value (plain values byte for byte, the rest escaped).
std::string velnor_holepunch_json_text(json_object *obj);
// A whole JSON value from the bytes, or null.
json_object *velnor_holepunch_json_parse(const char *text, size_t len);
// The text with the values of customData1, data1 and data2 starred out (for log lines).
std::string velnor_holepunch_mask_json(const std::string &text);
// "Holepunch session state: %d = [ ... ]" at verbose level.
void velnor_holepunch_log_state(VelnorHolepunchSession *session);

// --- Account-service requests ---
struct VelnorHolepunchDevice {
    int32_t type;
    char name[32];  // not NUL-terminated when full
    uint8_t duid[VELNOR_HOLEPUNCH_DUID_SIZE];
    bool remote_play_enabled;
};

VelnorErrorCode velnor_holepunch_list_devices(const char *token, VelnorHolepunchConsoleType console_type,
                                              VelnorHolepunchDevice **out, size_t *count, VelnorLog *log);
// The same request, ended early with VELNOR_ERR_CANCELED once stop(user) returns true; it is
// asked on the requesting thread at least every 10 ms.
VelnorErrorCode velnor_holepunch_list_devices_until(const char *token, VelnorHolepunchConsoleType console_type,
                                                    VelnorHolepunchDevice **out, size_t *count, VelnorLog *log,
                                                    VelnorCheckPred stop, void *stop_user);
void velnor_holepunch_free_device_list(VelnorHolepunchDevice **devices);
VelnorErrorCode velnor_holepunch_generate_client_device_uid(char *buffer, size_t *size);
// The device list's body: the array and its length, or VELNOR_ERR_UNKNOWN (logged).
VelnorErrorCode velnor_holepunch_parse_device_list(VelnorLog *log, const char *body, size_t len,
                                                   VelnorHolepunchDevice **out, size_t *count);
// Strict: pairs of hexadecimal digits, at most 64 characters; *written gets the bytes converted.
VelnorErrorCode velnor_holepunch_hex_to_bytes(const char *text, uint8_t out[VELNOR_HOLEPUNCH_DUID_SIZE],
                                              size_t *written);
// A UUID text: 8-4-4-4-12 hexadecimal digits.
bool velnor_holepunch_uuid_valid(const char *text);
// customData1: 32 characters, Base64 twice, 16 to 20 bytes; the first 16 to out.
VelnorErrorCode velnor_holepunch_decode_custom_data1(VelnorLog *log, const char *text, uint8_t out[16]);
// The profile base URL of a PS4 wake-up: https, under the domain; *host gets its host.
VelnorErrorCode velnor_holepunch_check_profile_url(VelnorLog *log, const char *url, const std::string &domain,
                                                   std::string *host);
// Bodies of the session requests.
std::string velnor_holepunch_create_session_body(const VelnorHolepunchSession *session);
VelnorErrorCode velnor_holepunch_ps5_command_body(const VelnorHolepunchSession *session, std::string *out);
VelnorErrorCode velnor_holepunch_ps4_wakeup_body(const VelnorHolepunchSession *session, std::string *out);

VelnorErrorCode velnor_holepunch_ws_fqdn_lookup(VelnorHolepunchSession *session);
VelnorErrorCode velnor_holepunch_http_create_session(VelnorHolepunchSession *session);
void velnor_holepunch_http_check_session(VelnorHolepunchSession *session, bool view);
// Connect thread, step 3: asks the console to join and waits until it has.
VelnorErrorCode velnor_holepunch_session_start(VelnorHolepunchSession *session, const uint8_t *console_duid,
                                               VelnorHolepunchConsoleType console_type);
void velnor_holepunch_http_leave(VelnorHolepunchSession *session);

// --- Push WebSocket and the session flow ---
// Starts the WebSocket thread "Velnor Holepunch WS" (and its acknowledgement poster).
VelnorErrorCode velnor_holepunch_ws_start(VelnorHolepunchSession *session);
// The WebSocket thread's receive loop on a connected WebSocket (keep-alive, notifications,
// acknowledgements); returns when the connection ends or must stop.
struct VelnorWsConnection;
void velnor_holepunch_ws_receive_loop(VelnorHolepunchSession *session, VelnorWsConnection *ws);
// Stops and joins both threads when they run.
void velnor_holepunch_ws_stop(VelnorHolepunchSession *session);
// WebSocket thread: hands the RESULT for a console OFFER to the acknowledgement poster (dropped,
// logged, when 64 are pending). Its post ends early on a cancel or a stop and leaves the cancel
// for the punch.
void velnor_holepunch_queue_ack(VelnorHolepunchSession *session, uint16_t id);
// Connect thread, step 1: the push address, the WebSocket, the session and both memberships.
VelnorErrorCode velnor_holepunch_session_create(VelnorHolepunchSession *session);
// Steps 4 and the data punch: the console's OFFER, our OFFER, probing, ACCEPTs.
VelnorErrorCode velnor_holepunch_session_punch_hole(VelnorHolepunchSession *session, VelnorHolepunchPortType type);
