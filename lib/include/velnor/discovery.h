// LAN discovery and wake-up. Consoles answer a SRCH datagram with an HTTP-like status
// (200 awake, 620 in rest mode) and key:value lines about themselves; a WAKEUP datagram that
// carries the pairing credential wakes a console from rest mode. PS4 consoles listen on UDP
// 987 and speak discovery protocol "00020020", PS5 consoles on UDP 9302 with "00030010".
// The console link owns the socket and the receive thread and sends the searches itself.
#pragma once

#include <sys/socket.h>

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/stoppipe.h"
#include "velnor/thread.h"

constexpr uint16_t VELNOR_DISCOVERY_PORT_PS4 = 987;
constexpr uint16_t VELNOR_DISCOVERY_PORT_PS5 = 9302;
constexpr uint16_t VELNOR_DISCOVERY_PORT_LOCAL_MIN = 9303;  // first local port tried
constexpr uint16_t VELNOR_DISCOVERY_PORT_LOCAL_MAX = 9319;  // last one before any free port
constexpr const char VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4[] = "00020020";
constexpr const char VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5[] = "00030010";
constexpr size_t VELNOR_DISCOVERY_PACKET_MAX = 511;  // characters of a request, bytes of an answer
constexpr size_t VELNOR_DISCOVERY_ADDRESS_MAX = 64;  // the sender's numeric address with its NUL

struct VelnorDiscovery {
    VelnorLog *log;
    int sock;                            // -1 when closed
    struct sockaddr_storage local_addr;  // the bound address; its family is the socket's
};

enum VelnorDiscoveryCmd : uint32_t {
    VELNOR_DISCOVERY_CMD_SRCH = 0,
    VELNOR_DISCOVERY_CMD_WAKEUP = 1,
};

struct VelnorDiscoveryRequest {
    VelnorDiscoveryCmd cmd;
    const char *protocol_version;
    uint64_t user_credential;  // WAKEUP only
};

enum VelnorDiscoveryHostState : uint32_t {
    VELNOR_DISCOVERY_HOST_STATE_UNKNOWN = 0,
    VELNOR_DISCOVERY_HOST_STATE_READY = 1,    // status 200
    VELNOR_DISCOVERY_HOST_STATE_STANDBY = 2,  // status 620
};

// One parsed answer. Texts point into the received datagram or the address buffer and are
// valid only during the callback; absent keys are null.
struct VelnorDiscoveryHost {
    VelnorDiscoveryHostState state;
    uint16_t host_request_port;  // 0 when absent or not a port number
    const char *host_addr;
    const char *system_version;
    const char *device_discovery_protocol_version;
    const char *host_name;
    const char *host_type;
    const char *host_id;
    const char *running_app_titleid;
    const char *running_app_name;
};

// Called on the discovery thread for every answer; must copy what it keeps.
typedef void (*VelnorDiscoveryCb)(VelnorDiscoveryHost *host, void *user);

struct VelnorDiscoveryThread {
    VelnorDiscovery *discovery;
    VelnorThread thread;
    VelnorStopPipe stop_pipe;
    VelnorDiscoveryCb cb;
    void *cb_user;
};

// Caller's thread. family is AF_INET or AF_INET6 (else VELNOR_ERR_INVALID_DATA). Binds the
// any-address on port 9303, then one higher up to 9319, then any free port.
VelnorErrorCode velnor_discovery_init(VelnorDiscovery *discovery, VelnorLog *log, sa_family_t family);
// Caller's thread, after the receive thread (if any) was stopped.
void velnor_discovery_fini(VelnorDiscovery *discovery);

// The request text with its terminating NUL counted in out_size (what goes on the wire).
// VELNOR_ERR_UNKNOWN for a missing protocol version or an unknown command,
// VELNOR_ERR_BUFFER_TOO_SMALL above VELNOR_DISCOVERY_PACKET_MAX characters or beyond buf_size.
VelnorErrorCode velnor_discovery_request_format(const VelnorDiscoveryRequest *request, char *buf, size_t buf_size,
                                                size_t *out_size);
// Any thread, also while the receive thread runs. A failed send is reported for IPv4 and
// IPv6 alike ("Discovery failed to send: %s", VELNOR_ERR_NETWORK).
VelnorErrorCode velnor_discovery_send(VelnorDiscovery *discovery, const VelnorDiscoveryRequest *request,
                                      const struct sockaddr *address, socklen_t address_len);

// Caller's thread: starts the receive thread, which calls cb for every valid answer.
VelnorErrorCode velnor_discovery_thread_start(VelnorDiscoveryThread *thread, VelnorDiscovery *discovery,
                                              VelnorDiscoveryCb cb, void *cb_user);
// Caller's thread: ends the receive thread promptly and joins it.
VelnorErrorCode velnor_discovery_thread_stop(VelnorDiscoveryThread *thread);

// Receive thread (and the fuzzer): parses one answer of `size` bytes in `data`, which it
// changes in place. VELNOR_ERR_INVALID_DATA when it is not an HTTP/1.1 response.
VelnorErrorCode velnor_discovery_srch_response_parse(VelnorDiscoveryHost *host, const struct sockaddr *sender_address,
                                                     char *address_buf, size_t address_buf_size, char *data,
                                                     size_t size);
// Any thread: the answer came from a PS5 ("00030010").
bool velnor_discovery_host_is_ps5(const VelnorDiscoveryHost *host);

// Caller's thread: sends one WAKEUP with the credential to the console at `host` (port 9302
// for a PS5, 987 for a PS4), through `discovery` or, when that is null, a temporary socket.
VelnorErrorCode velnor_discovery_wakeup(VelnorLog *log, VelnorDiscovery *discovery, const char *host,
                                        uint64_t user_credential, bool ps5);
