// A small RFC 6455 client over a libcurl connect-only connection (the system's libcurl has no
// WebSocket calls): the upgrade with its checks, masked frames out, strict frame parsing in,
// fragment reassembly with a size cap. One thread uses a connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/stoppipe.h"
#include "velnor/transfer.h"

enum : uint8_t {
    VELNOR_WS_OP_CONTINUATION = 0x0,
    VELNOR_WS_OP_TEXT = 0x1,
    VELNOR_WS_OP_BINARY = 0x2,
    VELNOR_WS_OP_CLOSE = 0x8,
    VELNOR_WS_OP_PING = 0x9,
    VELNOR_WS_OP_PONG = 0xA,
};

constexpr size_t VELNOR_WS_MAX_MESSAGE = 1 << 20;  // a whole message, fragments together
constexpr size_t VELNOR_WS_MAX_HEADER = 8192;      // the upgrade response's header

struct VelnorWsFrame {
    uint8_t opcode;
    bool fin;
    size_t header_size;
    uint64_t payload_size;
};

// Parses one server frame at buf: >0 its whole size, 0 more bytes needed, <0 a protocol error
// (*why names it): a masked frame, reserved bits, an unknown opcode, a long or fragmented
// control frame, or a payload above max_payload.
long velnor_ws_frame_parse(const uint8_t *buf, size_t len, size_t max_payload, VelnorWsFrame *out, const char **why);
// Appends one frame; a client frame carries the mask (null: unmasked, for test servers).
void velnor_ws_frame_build(uint8_t opcode, bool fin, const uint8_t *payload, size_t len, const uint8_t *mask,
                           std::string *out);
// The Sec-WebSocket-Accept value of a key.
std::string velnor_ws_accept_key(const std::string &key);
// The upgrade request: GET path, Host, the upgrade headers, then the given header lines.
std::string velnor_ws_upgrade_request(const std::string &host, const std::string &path, const std::string &key,
                                      const std::vector<std::string> &headers);
// Checks a whole response header (ending with an empty line): status 101, the upgrade, the
// accept key and the subprotocol. VELNOR_ERR_HTTP_STATUS with *status for another status,
// VELNOR_ERR_INVALID_RESPONSE for the rest (*why names it).
VelnorErrorCode velnor_ws_check_upgrade_response(const std::string &header, const std::string &key,
                                                 const std::string &protocol, long *status, const char **why);

// Reassembles data messages from frames; control frames pass through between fragments.
struct VelnorWsAssembler {
    bool active = false;
    uint8_t opcode = 0;
    std::string data;
};
// Feeds one data frame: 1 a message is complete (*opcode, *message), 0 more fragments follow,
// -1 a protocol error (a continuation without a start, a new start inside a message, too long).
int velnor_ws_assemble(VelnorWsAssembler *a, const VelnorWsFrame &frame, const uint8_t *payload, uint8_t *opcode,
                       std::string *message, const char **why);

struct VelnorWsConnection {
    void *curl = nullptr;  // CURL, connect-only
    VelnorTransfer transfer;  // keeps the connection of a connect made with a stop check
    int sock = -1;
    std::string rx;  // received bytes not yet parsed
    VelnorStopPipe *stop = nullptr;
    VelnorLog *log = nullptr;
};

struct VelnorWsConnectOptions {
    std::string url;  // https://host/path (http:// for test peers)
    std::vector<std::string> headers;
    std::string protocol;  // the subprotocol that must come back
    long connect_timeout_s = 30;
    uint64_t upgrade_timeout_ms = 30000;
    void *share = nullptr;  // CURLSH
    // Called on the libcurl handle before the transfer (TLS options); false aborts.
    bool (*prepare)(void *curl, void *user) = nullptr;
    void *prepare_user = nullptr;
    // Asked while the connection is made; true ends the connect with VELNOR_ERR_CANCELED.
    VelnorCheckPred stop = nullptr;
    void *stop_user = nullptr;
};

// Connects and upgrades. On failure *curl_code holds libcurl's code (0 when it was the
// upgrade that failed) and *status the HTTP status when there was one; the connection is
// left for the caller to look at and close. VELNOR_ERR_CANCELED when the stop check said so.
VelnorErrorCode velnor_ws_connect(VelnorWsConnection *ws, const VelnorWsConnectOptions &options, int *curl_code,
                                  long *status);
// Sends one whole frame (masked), waiting for writability through the stop pipe.
VelnorErrorCode velnor_ws_send(VelnorWsConnection *ws, uint8_t opcode, const uint8_t *payload, size_t len);
// Receives one frame within timeout_ms: VELNOR_ERR_SUCCESS with the frame and its payload,
// VELNOR_ERR_TIMEOUT, VELNOR_ERR_CANCELED (stop pipe), VELNOR_ERR_DISCONNECTED (closed),
// VELNOR_ERR_INVALID_DATA (a protocol error, logged), VELNOR_ERR_NETWORK.
VelnorErrorCode velnor_ws_recv(VelnorWsConnection *ws, VelnorWsFrame *frame, std::string *payload,
                               uint64_t timeout_ms);
void velnor_ws_close(VelnorWsConnection *ws);
