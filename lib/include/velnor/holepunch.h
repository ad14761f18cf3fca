// The internet route's connection state (VelnorHolepunchSession): UPnP and STUN results, the
// connection offers with their candidates, the probing that punches a UDP connection through
// two NATs, and the punched sockets. The console link's connect thread runs the steps in
// order; the engine session's thread takes the session over afterwards. Nothing here is
// called from two threads at once except the UPnP discovery thread and a cancel.
#pragma once

#include <cstddef>
#include <cstdint>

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
    VELNOR_HOLEPUNCH_STATE_CTRL_ESTABLISHED = 0x1000,
    VELNOR_HOLEPUNCH_STATE_DATA_ESTABLISHED = 0x20000,
};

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
    UPNPUrls *upnp_urls;
    IGDdatas *upnp_data;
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
    void *curl_share;  // CURLSH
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
// How a received datagram is taken: 0 ignore, 6 a request for us, 7 a response to our request
// (request_id), -1 a size other than 88, -2 an unknown type.
int velnor_holepunch_probe_classify(const VelnorHolepunchSession *session, const uint8_t *buf, size_t size,
                                    const uint8_t request_id[5]);
bool velnor_holepunch_addr_is_private(const char *addr);
