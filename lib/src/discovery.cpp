// LAN discovery: the UDP socket, SRCH and WAKEUP requests, the receive thread and the parse
// of the consoles' answers, and the one-shot wake-up.
#include "velnor/discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velnor/http.h"

namespace {
constexpr size_t kRecvBufSize = VELNOR_DISCOVERY_PACKET_MAX + 1;  // room for the terminating NUL
constexpr int kStatusReady = 200;
constexpr int kStatusStandby = 620;
// Largest value that fits the uint16_t parse_port returns; anything above it is refused before the
// cast.
constexpr unsigned long kPortMax = 65535;

// Lines end in a bare \n, and %s takes the protocol version of the console generation being
// searched for.
constexpr char kSrchFormat[] = "SRCH * HTTP/1.1\ndevice-discovery-protocol-version:%s\n";
// The credential goes out as an unsigned decimal number, so %llu has to be fed an unsigned long
// long.
constexpr char kWakeupFormat[] =
    "WAKEUP * HTTP/1.1\nclient-type:vr\nauth-type:R\nmodel:w\napp-type:r\nuser-credential:%llu\n"
    "device-discovery-protocol-version:%s\n";

// Stores the port in network byte order. An address of another family is left untouched, with no
// error reported.
void set_port(struct sockaddr_storage *addr, uint16_t port) {
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
    else if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
}

// Every family other than AF_INET gets the IPv6 length, so callers must have narrowed the family
// to these two first.
socklen_t family_len(sa_family_t family) {
    return family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
}

// The any-address of the family; port set by the caller.
void any_address(struct sockaddr_storage *addr, sa_family_t family) {
    // Zeroing everything first also clears the port and, for IPv6, the flow info and scope id.
    memset(addr, 0, sizeof(*addr));
    addr->ss_family = family;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_addr.s_addr = htonl(INADDR_ANY);
    else
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr = in6addr_any;
}

// Writes the port into local_addr before binding, so a failed try leaves its port there until the
// next call overwrites it. After a bind to port 0, local_addr still says 0, not the port the
// system picked.
bool try_bind(VelnorDiscovery *discovery, uint16_t port) {
    set_port(&discovery->local_addr, port);
    return bind(discovery->sock, reinterpret_cast<sockaddr *>(&discovery->local_addr),
                family_len(discovery->local_addr.ss_family)) == 0;
}

// A port written as a C integer literal (decimal, 0x-hex, 0-octal); 0 when it is not a whole
// number from 0 to 65535 (a wrapped value would name another port).
uint16_t parse_port(const char *text) {
    // strtoul would itself accept leading blanks and a sign, and a minus sign wraps the value
    // around, so the text has to start with a digit.
    if (!text || !(text[0] >= '0' && text[0] <= '9')) return 0;
    char *end = nullptr;
    // strtoul signals overflow through errno and does not reset it on success, so a stale value
    // would look like a failure.
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    // The end check refuses trailing text: "9302x" gives 0, and so does "08", where octal parsing
    // stops before the 8. The range check stops 65537 from turning into port 1 in the cast.
    // Accepted examples: "9302" gives 9302, "0x10" gives 16.
    if (errno != 0 || *end != '\0' || v > kPortMax) return 0;
    return uint16_t(v);
}

// Exact-case lookup; the header list holds the last occurrence first.
const char *header_exact(const VelnorHttpHeader *headers, const char *key) {
    // The first match ends the walk, so when a header is repeated the value sent last wins. A
    // missing key gives null, which callers pass on as "not reported".
    for (; headers; headers = headers->next)
        if (strcmp(headers->key, key) == 0) return headers->value;
    return nullptr;
}

// Runs until the stop pipe cancels the wait, or until waiting or reading fails for good. Both
// buffers sit on this thread's stack and are reused for each packet.
void *discovery_thread_func(void *arg) {
    auto *thread = static_cast<VelnorDiscoveryThread *>(arg);
    VelnorDiscovery *discovery = thread->discovery;
    VelnorLog *log = discovery->log;
    char buf[kRecvBufSize];
    char addr_buf[VELNOR_DISCOVERY_ADDRESS_MAX];

    for (;;) {
        // There is no timeout, so an idle thread wakes for a stop only through the stop pipe.
        const VelnorErrorCode err =
            velnor_stop_pipe_select_single(&thread->stop_pipe, discovery->sock, false, VELNOR_TIMEOUT_INFINITE);
        if (err == VELNOR_ERR_CANCELED) break;
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Discovery thread failed to select");
            break;
        }
        struct sockaddr_storage sender;
        socklen_t sender_len = sizeof(sender);
        // Reads one byte less than the buffer holds, which keeps index n valid for the NUL below.
        // A longer datagram is cut off at the limit.
        const ssize_t n = recvfrom(discovery->sock, buf, VELNOR_DISCOVERY_PACKET_MAX, 0,
                                   reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (n < 0) {
            // These are passing conditions, such as a signal or a packet that is gone by the time
            // it is read, so the thread goes back to waiting.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            VELNOR_LOGE(log, "Discovery thread failed to read from socket");
            break;
        }
        // An empty datagram is legal in UDP and does not mean the peer closed, so it must not end
        // the loop.
        if (n == 0) continue;
        buf[n] = '\0';

        VelnorDiscoveryHost host;
        if (velnor_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&sender), addr_buf,
                                                 sizeof(addr_buf), buf, size_t(n)) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGI(log, "Discovery Response invalid");
            // Anyone on the network can send to this port, so a malformed answer costs only that
            // packet.
            continue;
        }
        // Called on this thread, so no packet is read until it returns. The strings in host point
        // into buf and addr_buf, so a callback must copy what it wants to keep.
        if (thread->cb) thread->cb(&host, thread->cb_user);
    }
    return nullptr;
}
}  // namespace

// Binds to the first free port of the local range, or to any free port if all are taken. On every
// failure sock ends up negative, so a later velnor_discovery_fini closes nothing.
VelnorErrorCode velnor_discovery_init(VelnorDiscovery *discovery, VelnorLog *log, sa_family_t family) {
    discovery->log = log;
    discovery->sock = -1;
    if (family != AF_INET && family != AF_INET6) return VELNOR_ERR_INVALID_DATA;
    any_address(&discovery->local_addr, family);

    discovery->sock = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (discovery->sock < 0) {
        VELNOR_LOGE(log, "Discovery failed to create socket");
        return VELNOR_ERR_NETWORK;
    }

    bool bound = false;
    // The range is inclusive: the end test comes after the attempt, so the highest port is tried
    // too and the counter never steps past it.
    for (uint16_t port = VELNOR_DISCOVERY_PORT_LOCAL_MIN;; port++) {
        if (try_bind(discovery, port)) {
            bound = true;
            break;
        }
        if (port == VELNOR_DISCOVERY_PORT_LOCAL_MAX) break;
        VELNOR_LOGI(log, "Discovery failed to bind port %u, trying one higher", unsigned(port + 1));
    }
    if (!bound) {
        VELNOR_LOGI(log, "Discovery failed to bind port %u, trying random", 0u);
        // Port 0 asks the system to choose a free port.
        if (!try_bind(discovery, 0)) {
            VELNOR_LOGE(log, "Discovery failed to bind");
            close(discovery->sock);
            discovery->sock = -1;
            return VELNOR_ERR_NETWORK;
        }
    }

    const int one = 1;
    // IPv4 sends to a broadcast address are refused without this option. Failure is only logged,
    // because sends to a single host still work.
    if (setsockopt(discovery->sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0)
        VELNOR_LOGE(log, "Discovery failed to setsockopt SO_BROADCAST");
    return VELNOR_ERR_SUCCESS;
}

// Can be called twice, as sock is reset to -1. Stop a running receive thread first, since it waits
// on this socket.
void velnor_discovery_fini(VelnorDiscovery *discovery) {
    if (discovery->sock >= 0) close(discovery->sock);
    discovery->sock = -1;
}

VelnorErrorCode velnor_discovery_request_format(const VelnorDiscoveryRequest *request, char *buf, size_t buf_size,
                                                size_t *out_size) {
    *out_size = 0;
    // Passing null to %s is undefined, so it is refused before formatting.
    if (!request->protocol_version) return VELNOR_ERR_UNKNOWN;
    int len;
    switch (request->cmd) {
        case VELNOR_DISCOVERY_CMD_SRCH: len = snprintf(buf, buf_size, kSrchFormat, request->protocol_version); break;
        case VELNOR_DISCOVERY_CMD_WAKEUP:
            len = snprintf(buf, buf_size, kWakeupFormat, static_cast<unsigned long long>(request->user_credential),
                           request->protocol_version);
            break;
        default: return VELNOR_ERR_UNKNOWN;
    }
    if (len < 0) return VELNOR_ERR_UNKNOWN;
    // snprintf returns the length the full text needs, so a value equal to buf_size already means
    // the last character was lost to the NUL. With a length of 100, a 100-byte buffer fails and
    // 101 bytes suffice.
    if (size_t(len) > VELNOR_DISCOVERY_PACKET_MAX || size_t(len) >= buf_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
    *out_size = size_t(len) + 1;  // the NUL goes on the wire too
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_discovery_send(VelnorDiscovery *discovery, const VelnorDiscoveryRequest *request,
                                      const struct sockaddr *address, socklen_t address_len) {
    // The socket serves one family, fixed at init, and local_addr remembers which.
    if (address->sa_family != discovery->local_addr.ss_family) return VELNOR_ERR_INVALID_DATA;
    char buf[VELNOR_DISCOVERY_PACKET_MAX + 1];
    size_t size = 0;
    const VelnorErrorCode err = velnor_discovery_request_format(request, buf, sizeof(buf), &size);
    if (err != VELNOR_ERR_SUCCESS) return err;

    ssize_t r;
    do {
        r = sendto(discovery->sock, buf, size, 0, address, address_len);
    } while (r < 0 && errno == EINTR);
    // Both families: a send that did not go out is a failure, never a silent success.
    if (r < 0 || size_t(r) != size) {
        VELNOR_LOGE(discovery->log, "Discovery failed to send: %s", r < 0 ? strerror(errno) : "short send");
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

// The caller keeps thread and discovery alive until velnor_discovery_thread_stop returns, since
// the new thread uses both pointers. The fields are filled in before the thread is created because
// it reads them at once. After an error there is nothing to stop.
VelnorErrorCode velnor_discovery_thread_start(VelnorDiscoveryThread *thread, VelnorDiscovery *discovery,
                                              VelnorDiscoveryCb cb, void *cb_user) {
    thread->discovery = discovery;
    thread->cb = cb;
    thread->cb_user = cb_user;
    if (velnor_stop_pipe_init(&thread->stop_pipe) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(discovery->log, "Discovery (thread) failed to create pipe");
        return VELNOR_ERR_UNKNOWN;
    }
    if (velnor_thread_create(&thread->thread, discovery_thread_func, thread) != VELNOR_ERR_SUCCESS) {
        velnor_stop_pipe_fini(&thread->stop_pipe);
        return VELNOR_ERR_THREAD;
    }
    velnor_thread_set_name(&thread->thread, "Velnor Discovery");
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_discovery_thread_stop(VelnorDiscoveryThread *thread) {
    // The order matters: signal, join, then release the pipe, which the thread may be waiting on
    // until it has ended. Because of the join, this must not be called from the discovery
    // callback.
    velnor_stop_pipe_stop(&thread->stop_pipe);
    const VelnorErrorCode err = velnor_thread_join(&thread->thread, nullptr);
    velnor_stop_pipe_fini(&thread->stop_pipe);
    return err;
}

VelnorErrorCode velnor_discovery_srch_response_parse(VelnorDiscoveryHost *host, const struct sockaddr *sender_address,
                                                     char *address_buf, size_t address_buf_size, char *data,
                                                     size_t size) {
    // Cleared first, so a failed parse leaves null strings and port 0 instead of stale values.
    memset(host, 0, sizeof(*host));
    VelnorHttpResponse response;
    const VelnorErrorCode err = velnor_http_response_parse(&response, data, size);
    if (err != VELNOR_ERR_SUCCESS) return err;

    switch (response.code) {
        case kStatusReady: host->state = VELNOR_DISCOVERY_HOST_STATE_READY; break;
        case kStatusStandby: host->state = VELNOR_DISCOVERY_HOST_STATE_STANDBY; break;
        // An unfamiliar status code is still a valid answer: the host is reported with an unknown
        // state.
        default: host->state = VELNOR_DISCOVERY_HOST_STATE_UNKNOWN; break;
    }

    // NI_NUMERICHOST yields the address as digits and avoids a name lookup that could block the
    // receive thread. If the sender is absent or cannot be formatted, host_addr stays null and
    // parsing goes on.
    if (sender_address && address_buf && address_buf_size > 0 &&
        (sender_address->sa_family == AF_INET || sender_address->sa_family == AF_INET6) &&
        getnameinfo(sender_address, family_len(sender_address->sa_family), address_buf, socklen_t(address_buf_size),
                    nullptr, 0, NI_NUMERICHOST) == 0)
        host->host_addr = address_buf;

    const VelnorHttpHeader *h = response.headers;
    host->host_request_port = parse_port(header_exact(h, "host-request-port"));
    host->system_version = header_exact(h, "system-version");
    host->device_discovery_protocol_version = header_exact(h, "device-discovery-protocol-version");
    host->host_name = header_exact(h, "host-name");
    host->host_type = header_exact(h, "host-type");
    host->host_id = header_exact(h, "host-id");
    host->running_app_titleid = header_exact(h, "running-app-titleid");
    host->running_app_name = header_exact(h, "running-app-name");
    // Keys and values live in `data`; only the list nodes go.
    velnor_http_response_fini(&response);
    return VELNOR_ERR_SUCCESS;
}

// Compares the whole version string; a host that sent no version counts as not a PS5.
bool velnor_discovery_host_is_ps5(const VelnorDiscoveryHost *host) {
    return host->device_discovery_protocol_version &&
           strcmp(host->device_discovery_protocol_version, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5) == 0;
}

VelnorErrorCode velnor_discovery_wakeup(VelnorLog *log, VelnorDiscovery *discovery, const char *host,
                                        uint64_t user_credential, bool ps5) {
    struct addrinfo hints = {};
    // A colon occurs in IPv6 literals but not in host names or IPv4 addresses, so "fe80::1"
    // selects IPv6 while names are resolved to IPv4 only.
    hints.ai_family = (host && strchr(host, ':')) ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *addrs = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &addrs) != 0) {
        VELNOR_LOGE(log, "DiscoveryManager failed to getaddrinfo for wakeup");
        return VELNOR_ERR_NETWORK;
    }
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    for (const struct addrinfo *ai = addrs; ai; ai = ai->ai_next) {
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) && ai->ai_addrlen <= sizeof(addr)) {
            // Copied out because freeaddrinfo releases the list; addr_len staying 0 marks that no
            // entry was usable.
            memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
            addr_len = socklen_t(ai->ai_addrlen);
            break;
        }
    }
    freeaddrinfo(addrs);
    if (addr_len == 0) {
        VELNOR_LOGE(log, "DiscoveryManager failed to get suitable address from getaddrinfo for wakeup");
        return VELNOR_ERR_UNKNOWN;
    }
    // The lookup was made without a service, so the port still has to be set, and it differs
    // between the two console generations.
    set_port(&addr, ps5 ? VELNOR_DISCOVERY_PORT_PS5 : VELNOR_DISCOVERY_PORT_PS4);

    VelnorDiscoveryRequest request = {};
    request.cmd = VELNOR_DISCOVERY_CMD_WAKEUP;
    request.protocol_version = ps5 ? VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5 : VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4;
    request.user_credential = user_credential;

    // A caller's own socket is used as is, so its family must match the resolved address or the
    // send returns VELNOR_ERR_INVALID_DATA.
    if (discovery) return velnor_discovery_send(discovery, &request, reinterpret_cast<sockaddr *>(&addr), addr_len);

    VelnorDiscovery temp;
    // The temporary socket takes the family of the resolved address, so the family check in
    // velnor_discovery_send passes.
    const VelnorErrorCode err = velnor_discovery_init(&temp, log, addr.ss_family);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to init temporary discovery for wakeup: %s", velnor_error_string(err));
        return err;
    }
    // The result is held so that the temporary socket is closed whether or not the send worked.
    const VelnorErrorCode send_err = velnor_discovery_send(&temp, &request, reinterpret_cast<sockaddr *>(&addr), addr_len);
    velnor_discovery_fini(&temp);
    return send_err;
}
