// Helpers shared by the internet route's sources (not part of the library's interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/log.h"

struct UPNPUrls;
struct IGDdatas;

// UPnP through miniupnpc (upnp.cpp).
VelnorErrorCode velnor_remote_upnp_get_gateway_info(VelnorLog *log, UPNPUrls *urls, IGDdatas *data, char *lan_addr,
                                                    size_t lan_addr_size);
bool velnor_remote_upnp_add_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             const char *lan_addr, uint16_t internal_port, uint16_t external_port);
bool velnor_remote_upnp_get_external_address(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             char *address);
bool velnor_remote_upnp_delete_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                                uint16_t port);

// The account service's HTTPS requests (psn_http.cpp): one blocking libcurl transfer each.
#include <string>
#include <vector>

struct VelnorHolepunchSession;

// What a cancel does to a transfer. Only the step that ends on it takes the one-shot flag: a
// transfer whose failure its caller passes over, or that runs on another thread, must leave the
// flag for the step's next check, else that step waits out its time-out.
enum VelnorCancelUse {
    VELNOR_CANCEL_IGNORED,  // runs to its end or its time-out
    VELNOR_CANCEL_TAKES,    // aborted by a cancel, which it takes: its failure ends the step
    VELNOR_CANCEL_LEAVES,   // aborted by a cancel or a WebSocket stop, leaving the flag set
};

enum VelnorPsnHost { VELNOR_PSN_HOST_API, VELNOR_PSN_HOST_PUSH, VELNOR_PSN_HOST_COMMUNITY };

struct VelnorHolepunchRequest {
    const char *name = "";           // the operation, for log lines
    VelnorPsnHost host = VELNOR_PSN_HOST_API;
    std::string url;                 // a whole URL instead of host and path
    std::string path;
    std::string body;
    bool has_body = false;           // POST with the JSON content type
    bool del = false;                // DELETE
    bool session_id_header = false;  // adds the session-id header
    VelnorCancelUse cancel = VELNOR_CANCEL_TAKES;
    long timeout_s = 10;
    std::vector<std::string> headers;  // after the bearer (and content type)
};

struct VelnorHolepunchResponse {
    long status = 0;
    std::string body;
};

// The host name of the account service's part from the protocol constants (logged when missing).
bool velnor_holepunch_psn_host(VelnorLog *log, VelnorPsnHost host, std::string *out);
VelnorErrorCode velnor_holepunch_http_request(VelnorHolepunchSession *session, const VelnorHolepunchRequest &request,
                                              VelnorHolepunchResponse *response);

// Frees every queued notification (the session's end).
void velnor_holepunch_notifications_free(VelnorHolepunchSession *session);
