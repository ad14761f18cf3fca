// Console registration ("regist"): pairs the client with a console once. On the LAN the
// console shows an 8-digit PIN; the registration thread finds the console with a UDP search
// on port 9295, posts an enciphered request over TCP 9295 and receives, enciphered, the
// console's registration key, session key material, MAC address and nickname. It reports
// exactly once through its callback, on its own thread "Velnor Regist".
#pragma once

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/rpcrypt.h"
#include "velnor/stoppipe.h"
#include "velnor/thread.h"

constexpr uint16_t VELNOR_REGIST_PORT = 9295;
constexpr size_t VELNOR_REGIST_AMBASSADOR_SIZE = 16;
constexpr size_t VELNOR_REGIST_ACCOUNT_ID_SIZE = 8;
constexpr size_t VELNOR_REGIST_PAYLOAD_HEAD_SIZE = 480;  // filler and aeropause before the client text
constexpr size_t VELNOR_REGIST_HEADER_MAX = 255;         // characters of the request header
constexpr size_t VELNOR_REGIST_LOCAL_ADDR_SIZE = 46;     // text with its NUL

// What the account service hands over for registration on the internet route.
struct VelnorHolepunchRegistInfo {
    uint8_t data1[16];
    uint8_t data2[16];
    uint8_t custom_data1[16];
    char regist_local_addr[VELNOR_REGIST_LOCAL_ADDR_SIZE];
};

struct VelnorRudp;  // the internet route's reliable-UDP state

struct VelnorRegistInfo {
    VelnorTarget target;
    const char *host;  // console address, or a broadcast address with `broadcast`; null on the internet route
    bool broadcast;
    const char *psn_online_id;  // may be null; PS4 below 10.0 only
    uint8_t psn_account_id[VELNOR_REGIST_ACCOUNT_ID_SIZE];
    uint32_t pin;
    uint32_t pass_through;  // copied unchanged into the result
    const VelnorHolepunchRegistInfo *holepunch_info;  // internet route only, else null
    VelnorRudp *rudp;                                 // internet route only, else null
};

enum VelnorRegistResultType : uint32_t {
    VELNOR_REGIST_RESULT_CANCELED = 0,
    VELNOR_REGIST_RESULT_FAILED = 1,
    VELNOR_REGIST_RESULT_SUCCESS = 2,
};

// Texts are NUL-terminated within their fields.
struct VelnorRegisteredConsole {
    VelnorTarget target;
    char ap_ssid[48];
    char ap_bssid[32];
    char ap_key[80];
    char ap_name[32];
    uint8_t console_mac[6];
    char console_nickname[32];
    uint8_t regist_key[16];
    uint32_t rp_key_type;
    uint8_t rp_key[16];  // the session key material a session uses as `morning`
    uint32_t pass_through;
};

struct VelnorRegistResult {
    VelnorRegistResultType type;
    VelnorRegisteredConsole *registered_console;  // success only; valid during the callback
};

// Called exactly once, on the registration thread.
typedef void (*VelnorRegistCb)(VelnorRegistResult *result, void *user);

struct VelnorRegist {
    VelnorLog *log;
    VelnorRegistInfo info;  // host and online id point at copies owned by the registration
    VelnorHolepunchRegistInfo holepunch_info;  // info.holepunch_info points here when present
    VelnorRegistCb cb;
    void *cb_user;
    VelnorThread thread;
    VelnorStopPipe stop_pipe;
};

// Caller's thread. Copies the info, creates the stop pipe and starts the thread; on failure
// releases what it made (VELNOR_ERR_MEMORY, VELNOR_ERR_UNKNOWN, VELNOR_ERR_THREAD).
VelnorErrorCode velnor_regist_start(VelnorRegist *regist, VelnorLog *log, const VelnorRegistInfo *info,
                                    VelnorRegistCb cb, void *cb_user);
// Any thread: the registration ends with CANCELED at its next wait.
void velnor_regist_stop(VelnorRegist *regist);
// Caller's thread, after a successful start, once the callback ran or after stop: joins and
// releases everything.
void velnor_regist_fini(VelnorRegist *regist);

// Registration thread (and tests): the request body, 480 bytes of filler and aeropause and
// then the enciphered client text; leaves the registration cipher in `rpcrypt`.
// inout_size: capacity in, body size out. VELNOR_ERR_BUFFER_TOO_SMALL below 480 bytes or
// when the text does not fit; VELNOR_ERR_INVALID_DATA when the account id is needed but
// null; a missing protocol constant gives the loader's error.
VelnorErrorCode velnor_regist_request_payload_format(VelnorTarget target, const uint8_t ambassador[16], uint8_t *body,
                                                     size_t *inout_size, VelnorRPCrypt *rpcrypt,
                                                     const char *online_id, const uint8_t *account_id, uint32_t pin,
                                                     const VelnorHolepunchRegistInfo *holepunch_info);
// Registration thread (and tests): the request header for a body of body_size bytes;
// `host` is the HOST header's value. VELNOR_ERR_BUFFER_TOO_SMALL beyond 255 characters or
// out_size; VELNOR_ERR_INVALID_DATA for a target without a path.
VelnorErrorCode velnor_regist_request_header_format(VelnorTarget target, const char *host, size_t body_size,
                                                    char *out, size_t out_size, size_t *out_len);

// Registration thread (and the fuzzer): judges the response header block of header_size
// bytes in buf (parsed in place). Success gives the body size; a status other than 200 gives
// VELNOR_ERR_UNKNOWN, a missing or zero Content-Length VELNOR_ERR_INVALID_RESPONSE, a body
// that cannot follow the header within buf_capacity bytes VELNOR_ERR_BUFFER_TOO_SMALL.
VelnorErrorCode velnor_regist_response_header_evaluate(VelnorLog *log, char *buf, size_t header_size,
                                                       size_t buf_capacity, size_t *out_content_length);
// Registration thread (and the fuzzer): parses the deciphered body (changed in place) into
// `console` for `target`. It logs the keys it saw but never a secret value.
// VELNOR_ERR_INVALID_RESPONSE when the registration key, the key or the MAC address is
// missing or invalid, VELNOR_ERR_INVALID_DATA when the lines cannot be parsed.
VelnorErrorCode velnor_regist_response_payload_parse(VelnorLog *log, VelnorTarget target, char *buf, size_t size,
                                                     VelnorRegisteredConsole *console);
