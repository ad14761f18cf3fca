// The session request: one HTTP exchange on TCP port 9295 that yields the session nonce.
// The request carries the registration key in clear, so it is never logged or dumped.
#include "sessionrequest.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velnor/base64.h"
#include "velnor/holepunch.h"
#include "velnor/http.h"
#include "velnor/rudp.h"

namespace {
// Builds the session request, sends it over one of two transports and turns the reply into a nonce
// or a quit reason. session_thread_request_session picks reliable UDP when session->rudp is set
// and otherwise connects by TCP; both paths share the formatter and end in judge_response. Parsing
// and formatting work on their arguments alone, while the functions around them write to the
// session. Quit reasons are stored under state_mutex, which is locked here for short moments, so
// callers must not hold it. A non-null server_target asks for version detection, so that the
// caller can try again with the console's version.
constexpr uint64_t kConnectTimeoutMs = 5000;
constexpr uint64_t kResponseTimeoutMs = 5000;
// The limit for the whole response header on both transports.
constexpr size_t kResponseBufSize = 512;
constexpr size_t kNonceDecodeCapacity = 64;  // room to see that a nonce is too long
constexpr uint32_t kReasonVersionAlt = 0x80108bff;
constexpr const char kVersionNonsense[] = "5.0";
// Applied separately to the init, cookie and finish exchanges.
constexpr size_t kRudpTries = 3;
constexpr size_t kRudpCookieOffset = 8;  // the init reply's body from here on is the cookie

// Only the 8.0 and 9.0 PS4 targets use the older path. Any other target that is not a PS5, an
// unknown PS4 included, falls through to the last one.
const char *request_path(VelnorTarget target) {
    if (target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0) return "/sce/rp/session";
    if (velnor_target_is_ps5(target)) return "/sie/ps5/rp/sess/init";
    return "/sie/ps4/rp/sess/init";
}

// The registration key up to its first zero byte, two lower-case hex digits per byte.
void regist_key_hex(const uint8_t key[VELNOR_SESSION_KEY_SIZE], char out[2 * VELNOR_SESSION_KEY_SIZE + 1]) {
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    // Bytes 3a 07 00 give "3a07": the zero ends the key and is not written. A key without a zero
    // byte fills the whole output except its last place, which is kept for the terminator.
    for (size_t i = 0; i < VELNOR_SESSION_KEY_SIZE && key[i] != 0; i++) {
        out[n++] = kHex[key[i] >> 4];
        out[n++] = kHex[key[i] & 0xf];
    }
    out[n] = '\0';
}

// Header lookup with exact case (the console's RP-Nonce and RP-Application-Reason).
const char *header_exact(const VelnorHttpHeader *headers, const char *key) {
    // The first match wins if a header is repeated. The value belongs to the header list, so it
    // must be used before the response is released.
    for (; headers; headers = headers->next)
        if (strcmp(headers->key, key) == 0) return headers->value;
    return nullptr;
}

// Takes state_mutex, so it must not be called with the lock held.
bool quit_is_stopping(VelnorSession *session) {
    velnor_mutex_lock(&session->state_mutex);
    const bool stopping = session->should_stop;
    velnor_mutex_unlock(&session->state_mutex);
    return stopping;
}

// Connects to the first resolved address that answers; -1 when none did.
int connect_console(VelnorSession *session) {
    VelnorLog *log = session->log;
    VelnorQuitReason reason = VELNOR_QUIT_REASON_NONE;
    for (const struct addrinfo *ai = session->host_addrs; ai; ai = ai->ai_next) {
        // Only these two families have the port field that is filled in below.
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        // Bounds the copy into session->host_addr that follows a successful connect.
        if (ai->ai_addrlen > sizeof(session->host_addr)) continue;
        struct sockaddr_storage addr;
        // The port is set in a copy, which leaves the resolved list unchanged.
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (ai->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(VELNOR_SESSION_PORT);
        else
            reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(VELNOR_SESSION_PORT);

        // The host text is rewritten for each attempt, so after a success it names the address
        // that answered, and the request's Host header uses it. A failed conversion costs only the
        // readable name; the connect still goes ahead.
        if (!session_numeric_host(reinterpret_cast<sockaddr *>(&addr), ai->ai_addrlen, session->host,
                                  sizeof(session->host))) {
            VELNOR_LOGE(log, "getnameinfo failed with %s, filling the hostname with fallback", strerror(errno));
            snprintf(session->host, sizeof(session->host), "unknown");
        }
        VELNOR_LOGI(log, "Trying to request session from %s:%d", session->host, VELNOR_SESSION_PORT);

        const int sock = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (sock < 0) {
            VELNOR_LOGE(log, "Failed to create socket to request session: %s", strerror(errno));
            continue;
        }
        // A blocking connect could not be interrupted; non-blocking mode lets the next call watch
        // the stop pipe and the timeout as well.
        if (velnor_socket_set_nonblock(sock, true) != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Failed to set session socket to non-blocking: %s", strerror(errno));
            close(sock);
            continue;
        }
        // The timeout counts per address, so three silent addresses can take 15 seconds.
        const VelnorErrorCode err = velnor_stop_pipe_connect(&session->stop_pipe, sock,
                                                             reinterpret_cast<sockaddr *>(&addr),
                                                             socklen_t(ai->ai_addrlen), kConnectTimeoutMs);
        if (err == VELNOR_ERR_SUCCESS) {
            // Stored only for the address that answered. The socket now belongs to the caller,
            // which must close it.
            memcpy(&session->host_addr, &addr, ai->ai_addrlen);
            session->host_addr_len = socklen_t(ai->ai_addrlen);
            VELNOR_LOGI(log, "Connected to %s:%d", session->host, VELNOR_SESSION_PORT);
            return sock;
        }
        close(sock);
        // A stop ends the whole search, while other errors move on to the next address.
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "Session stopped while connecting for session request");
            session_set_quit_reason(session, VELNOR_QUIT_REASON_STOPPED);
            return -1;
        }
        VELNOR_LOGE(log, "Session request connect failed: %s", velnor_error_string(err));
        // The last failed connect decides. Refused and then timed out ends as
        // SESSION_REQUEST_ERROR; timed out and then refused ends as SESSION_REQUEST_REFUSED.
        reason = err == VELNOR_ERR_CONNECTION_REFUSED ? VELNOR_QUIT_REASON_SESSION_REQUEST_REFUSED
                                                      : VELNOR_QUIT_REASON_NONE;
    }
    // An empty address list, or one with no usable entry, also ends here and gives
    // SESSION_REQUEST_ERROR.
    VELNOR_LOGE(log, "Session request connect failed eventually.");
    session_set_quit_reason(session,
                            reason == VELNOR_QUIT_REASON_NONE ? VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR : reason);
    return -1;
}
}  // namespace

// The numeric flag makes this a plain conversion with no name lookup. On false the caller must
// fill the buffer itself.
bool session_numeric_host(const struct sockaddr *addr, socklen_t len, char *out, size_t out_size) {
    return getnameinfo(addr, len, out, socklen_t(out_size), nullptr, 0, NI_NUMERICHOST) == 0;
}

// Locks state_mutex itself, unlike session_quit_with_text, which expects it to be held. It leaves
// the quit text alone.
void session_set_quit_reason(VelnorSession *session, VelnorQuitReason reason) {
    velnor_mutex_lock(&session->state_mutex);
    session->quit_reason = reason;
    velnor_mutex_unlock(&session->state_mutex);
}

VelnorErrorCode velnor_session_request_format(VelnorTarget target, const char *host, uint16_t port,
                                              const uint8_t regist_key[VELNOR_SESSION_KEY_SIZE], char *out,
                                              size_t out_size, size_t *out_len) {
    *out_len = 0;
    // Checked before the key is written anywhere, so a target without a version string leaves
    // nothing to wipe.
    const char *version = velnor_rp_version_string(target);
    if (!version) return VELNOR_ERR_INVALID_DATA;
    char key_hex[2 * VELNOR_SESSION_KEY_SIZE + 1];
    regist_key_hex(regist_key, key_hex);
    // An IPv6 address needs brackets, or its colons run into the port.
    const bool v6 = strchr(host, ':') != nullptr;
    // The return value is the length the full text needs, even when the buffer cuts it short,
    // which is how the check below notices a truncated request.
    const int n = snprintf(out, out_size,
                           "GET %s HTTP/1.1\r\n"
                           "Host: %s%s%s:%d\r\n"
                           "User-Agent: remoteplay Windows\r\n"
                           "Connection: close\r\n"
                           "Content-Length: 0\r\n"
                           "RP-Registkey: %s\r\n"
                           "Rp-Version: %s\r\n"
                           "\r\n",
                           request_path(target), v6 ? "[" : "", host, v6 ? "]" : "", port, key_hex, version);
    // Wiped before the length check, so success and failure both clear the hex copy.
    explicit_bzero(key_hex, sizeof(key_hex));
    // The length excludes the terminator. With the callers' buffers of VELNOR_SESSION_REQUEST_MAX
    // + 1 bytes, a request of exactly the maximum fits, and one character more is rejected.
    if (n < 0 || size_t(n) > VELNOR_SESSION_REQUEST_MAX || size_t(n) >= out_size) {
        // Even a truncated request can already contain the key.
        explicit_bzero(out, out_size);
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    *out_len = size_t(n);
    return VELNOR_ERR_SUCCESS;
}

// There are three kinds of result: success with a nonce; VERSION_MISMATCH with server_target set
// and no quit reason, which invites another try; or an error with a quit reason. The output is
// cleared first, so fields that do not apply stay zero.
VelnorErrorCode velnor_session_response_evaluate(VelnorLog *log, char *buf, size_t size, VelnorTarget target,
                                                 bool ps5, bool want_version, VelnorSessionResponse *out) {
    memset(out, 0, sizeof(*out));
    VelnorHttpResponse response;
    if (velnor_http_response_parse(&response, buf, size) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to parse session request response");
        out->quit_reason = VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR;
        return VELNOR_ERR_NETWORK;
    }

    const char *nonce = header_exact(response.headers, "RP-Nonce");
    const char *server_version = velnor_http_header_find(response.headers, "RP-Version");
    const char *reason_text = header_exact(response.headers, "RP-Application-Reason");
    // The header is read as hex without needing a prefix: "80108bff" becomes 0x80108bff and
    // matches kReasonVersionAlt. A missing header, or text that is not hex, gives 0.
    const uint32_t reason = reason_text ? uint32_t(strtoul(reason_text, nullptr, 16)) : 0;

    VelnorErrorCode result;
    // Both conditions are needed. A 200 without a nonce is handled as a refusal below.
    if (response.code == 200 && nonce) {
        uint8_t decoded[kNonceDecodeCapacity];
        size_t decoded_size = sizeof(decoded);
        // The decoded length must match exactly, because the copy below reads
        // VELNOR_SESSION_KEY_SIZE bytes; a short nonce would leave part of it undefined.
        if (velnor_base64_decode(nonce, strlen(nonce), decoded, &decoded_size) != VELNOR_ERR_SUCCESS ||
            decoded_size != VELNOR_SESSION_KEY_SIZE) {
            VELNOR_LOGE(log, "Nonce invalid");
            out->quit_reason = VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR;
            result = VELNOR_ERR_UNKNOWN;
        } else {
            memcpy(out->nonce, decoded, VELNOR_SESSION_KEY_SIZE);
            result = VELNOR_ERR_SUCCESS;
        }
        // Runs for valid and invalid nonces alike, before the response they were read from is
        // released.
        explicit_bzero(decoded, sizeof(decoded));
        velnor_http_response_fini(&response);
        return result;
    }

    // Version detection needs a caller that wants it, a version reason and a server version that
    // differs from ours. If the versions are equal, another try would change nothing, so the reply
    // is treated as a plain refusal. A target with no version string counts as different.
    const char *our_version = velnor_rp_version_string(target);
    if (want_version && (reason == VELNOR_RP_APPLICATION_REASON_RP_VERSION || reason == kReasonVersionAlt) &&
        server_version && (!our_version || strcmp(server_version, our_version) != 0)) {
        VELNOR_LOGI(log, "Reported RP-Version mismatch. ours = %s, server = %s", our_version ? our_version : "",
                    server_version);
        const VelnorTarget parsed = velnor_rp_version_parse(server_version, ps5);
        if (!velnor_target_is_unknown(parsed)) {
            VELNOR_LOGI(log, "Detected Server RP-Version %s", server_version);
            // No quit reason is set here or in the next branch, which leaves the session free to
            // try again with this target.
            out->server_target = parsed;
        } else if (strcmp(server_version, kVersionNonsense) == 0) {
            VELNOR_LOGI(log, "Reported Server RP-Version is 5.0. This is probably nonsense, let's try with 9.0");
            out->server_target = VELNOR_TARGET_PS4_9_0;
        } else {
            VELNOR_LOGE(log, "Server RP-Version is unknown");
            out->quit_reason = VELNOR_QUIT_REASON_VERSION_MISMATCH;
        }
        velnor_http_response_fini(&response);
        // Returned for a usable and an unknown version alike; only the unknown one carries a quit
        // reason.
        return VELNOR_ERR_VERSION_MISMATCH;
    }

    VELNOR_LOGE(log, "Reported Application Reason: %#x (%s)", reason, velnor_rp_application_reason_string(reason));
    result = VELNOR_ERR_UNKNOWN;
    // The version case is reached when detection was not wanted or could not help, and it is the
    // only one that changes the error code.
    switch (reason) {
        case VELNOR_RP_APPLICATION_REASON_CRASH: out->quit_reason = VELNOR_QUIT_REASON_CONSOLE_CRASHED; break;
        case VELNOR_RP_APPLICATION_REASON_IN_USE: out->quit_reason = VELNOR_QUIT_REASON_CONSOLE_IN_USE; break;
        case VELNOR_RP_APPLICATION_REASON_RP_VERSION:
            out->quit_reason = VELNOR_QUIT_REASON_VERSION_MISMATCH;
            result = VELNOR_ERR_VERSION_MISMATCH;
            break;
        default: out->quit_reason = VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR; break;
    }
    velnor_http_response_fini(&response);
    return result;
}

namespace {
// The response header in buf: the nonce into the session, or the reason of the refusal.
VelnorErrorCode judge_response(VelnorSession *session, char *buf, size_t header_size, VelnorTarget *server_target) {
    VelnorLog *log = session->log;
    VELNOR_LOGV(log, "Session Response Header:");
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);

    VelnorSessionResponse response;
    // A null server_target turns detection off, so a version refusal is then final and sets a quit
    // reason.
    const VelnorErrorCode err = velnor_session_response_evaluate(log, buf, header_size, session->target, session->ps5,
                                                                 server_target != nullptr, &response);
    if (err == VELNOR_ERR_SUCCESS) {
        memcpy(session->nonce, response.nonce, sizeof(session->nonce));
    } else {
        if (server_target) *server_target = response.server_target;
        // A mismatch that can be tried again carries no reason, so nothing is recorded against a
        // session that may still succeed.
        if (response.quit_reason != VELNOR_QUIT_REASON_NONE) session_set_quit_reason(session, response.quit_reason);
    }
    // The struct holds a copy of the nonce.
    explicit_bzero(&response, sizeof(response));
    return err;
}

// A canceled exchange is the session's stop; anything else fails the request.
VelnorErrorCode rudp_failed(VelnorSession *session, VelnorErrorCode err, const char *what) {
    // A stop can surface as some other error, so the flag is checked as well as the code, and both
    // give CANCELED. Other errors are returned unchanged, with no quit reason set here.
    if (err == VELNOR_ERR_CANCELED || quit_is_stopping(session)) {
        VELNOR_LOGI(session->log, "Session stopped during the session request over rudp");
        session_set_quit_reason(session, VELNOR_QUIT_REASON_STOPPED);
        return VELNOR_ERR_CANCELED;
    }
    VELNOR_LOGE(session->log, "%s", what);
    return err;
}

// The internet route: the same request over reliable UDP on the punched control socket.
VelnorErrorCode request_session_rudp(VelnorSession *session, VelnorTarget *server_target) {
    VelnorLog *log = session->log;
    VelnorRudp *rudp = session->rudp;
    VELNOR_LOGI(log, "SESSION START THREAD - Starting RUDP session");
    VelnorRudpMessage *init = nullptr;
    // The cookie length below is an unsigned subtraction, so the body must have at least 8 bytes,
    // the count passed here. A 40-byte body would leave a 32-byte cookie.
    VelnorErrorCode err = velnor_rudp_send_recv(rudp, &init, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST,
                                                VELNOR_RUDP_INIT_RESPONSE, kRudpCookieOffset, kRudpTries);
    if (err != VELNOR_ERR_SUCCESS) return rudp_failed(session, err, "SESSION START THREAD - Failed to init rudp");
    VelnorRudpMessage *cookie = nullptr;
    // The cookie is sent straight from the init message, which must therefore live until this call
    // returns. It is freed before the error check, so both outcomes release it.
    err = velnor_rudp_send_recv(rudp, &cookie, init->data + kRudpCookieOffset, init->data_size - kRudpCookieOffset, 0,
                                VELNOR_RUDP_COOKIE_REQUEST, VELNOR_RUDP_COOKIE_RESPONSE, 0, kRudpTries);
    velnor_rudp_message_pointers_free(init);
    if (err != VELNOR_ERR_SUCCESS) return rudp_failed(session, err, "SESSION START THREAD - Failed to pass rudp cookie");
    // Copied out before the message is freed; the HTTP exchange and the closing ack both need it.
    uint16_t remote_counter = cookie->remote_counter;
    velnor_rudp_message_pointers_free(cookie);

    char request[VELNOR_SESSION_REQUEST_MAX + 1];
    size_t request_len = 0;
    // The Host header gets the punched control port here instead of the fixed TCP one.
    err = velnor_session_request_format(session->target, session->host,
                                        session->holepunch_session->console_ctrl_port, session->regist_key, request,
                                        sizeof(request), &request_len);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_INVALID_DATA)
            VELNOR_LOGE(log, "Failed to get version for target, probably invalid target value");
        else
            VELNOR_LOGE(log, "Session request would be longer than %zu characters", VELNOR_SESSION_REQUEST_MAX);
        session_set_quit_reason(session, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        return err == VELNOR_ERR_INVALID_DATA ? err : VELNOR_ERR_UNKNOWN;
    }
    VELNOR_LOGI(log, "Sending session request");
    char buf[kResponseBufSize];
    size_t header_size = 0, received = 0;
    err = velnor_send_recv_http_header_psn(rudp, log, &remote_counter, request, request_len, buf, sizeof(buf),
                                           &header_size, &received);
    // Wiped before the result is looked at, so a failed exchange clears the key too.
    explicit_bzero(request, sizeof(request));
    if (err != VELNOR_ERR_SUCCESS) {
        // For a stop, rudp_failed has already recorded STOPPED, which must not be overwritten. The
        // return value is the same either way, so quit_reason tells the two apart.
        if (rudp_failed(session, err, "Failed to receive session request response") != VELNOR_ERR_CANCELED)
            session_set_quit_reason(session, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        return VELNOR_ERR_NETWORK;
    }
    // The response is already in buf, so a failed finish is only a warning. A cancel still ends
    // the request before the response is judged.
    const VelnorErrorCode fin = velnor_rudp_send_recv(rudp, nullptr, nullptr, 0, remote_counter, VELNOR_RUDP_ACK,
                                                      VELNOR_RUDP_FINISH, 0, kRudpTries);
    if (fin == VELNOR_ERR_CANCELED) return rudp_failed(session, fin, "");
    if (fin != VELNOR_ERR_SUCCESS) VELNOR_LOGW(log, "SESSION START THREAD - Failed to finish rudp, continuing...");
    return judge_response(session, buf, header_size, server_target);
}
}  // namespace

VelnorErrorCode session_thread_request_session(VelnorSession *session, VelnorTarget *server_target) {
    VelnorLog *log = session->log;
    // Set first, so a failure before any response leaves the caller with a defined target.
    if (server_target) *server_target = VELNOR_TARGET_PS4_UNKNOWN;
    if (session->rudp) return request_session_rudp(session, server_target);

    const int sock = connect_console(session);
    // connect_console has already recorded the quit reason, whether for a stop or a failure.
    if (sock < 0) return VELNOR_ERR_NETWORK;

    // The request holds the registration key in clear: wiped after use.
    char request[VELNOR_SESSION_REQUEST_MAX + 1];
    size_t request_len = 0;
    // Must follow the connect, which puts the numeric address used in the Host header into
    // session->host.
    VelnorErrorCode err = velnor_session_request_format(session->target, session->host, VELNOR_SESSION_PORT,
                                                        session->regist_key, request, sizeof(request), &request_len);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_INVALID_DATA)
            VELNOR_LOGE(log, "Failed to get version for target, probably invalid target value");
        else
            VELNOR_LOGE(log, "Session request would be longer than %zu characters", VELNOR_SESSION_REQUEST_MAX);
        session_set_quit_reason(session, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        close(sock);
        // A request that is too long is reported as UNKNOWN; only an invalid target keeps its own
        // code.
        return err == VELNOR_ERR_INVALID_DATA ? err : VELNOR_ERR_UNKNOWN;
    }

    VELNOR_LOGI(log, "Sending session request");
    // The stop pipe lets a stop interrupt the send, which then comes back as CANCELED.
    err = velnor_send_fully(&session->stop_pipe, sock, reinterpret_cast<const uint8_t *>(request), request_len);
    explicit_bzero(request, sizeof(request));
    if (err != VELNOR_ERR_SUCCESS) {
        close(sock);
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "Session stopped while sending session request");
            session_set_quit_reason(session, VELNOR_QUIT_REASON_STOPPED);
            return VELNOR_ERR_CANCELED;
        }
        VELNOR_LOGE(log, "Failed to send session request");
        session_set_quit_reason(session, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        // A timeout keeps its own code, and other send errors become NETWORK.
        return err == VELNOR_ERR_TIMEOUT ? VELNOR_ERR_TIMEOUT : VELNOR_ERR_NETWORK;
    }

    char buf[kResponseBufSize];
    size_t header_size = 0;
    size_t received = 0;
    err = velnor_recv_http_header(sock, buf, sizeof(buf), &header_size, &received, &session->stop_pipe,
                                  kResponseTimeoutMs);
    close(sock);  // the control channel opens its own connection
    if (err != VELNOR_ERR_SUCCESS) {
        // A stopped receive returns NETWORK just as a failed one does, so the caller has to read
        // quit_reason to tell them apart.
        if (err == VELNOR_ERR_CANCELED || quit_is_stopping(session)) {
            VELNOR_LOGI(log, "Session stopped while receiving session request response");
            session_set_quit_reason(session, VELNOR_QUIT_REASON_STOPPED);
        } else {
            VELNOR_LOGE(log, "Failed to receive session request response");
            session_set_quit_reason(session, VELNOR_QUIT_REASON_SESSION_REQUEST_ERROR);
        }
        return VELNOR_ERR_NETWORK;
    }

    // The socket is already closed, so judging needs only the bytes in buf.
    return judge_response(session, buf, header_size, server_target);
}
