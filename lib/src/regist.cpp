// Console registration: the registration thread with its UDP search and its TCP exchange.
// The deciphered response holds the console's keys: it is parsed in place (registmessage.cpp)
// and wiped after use.
#include "velnor/regist.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velnor/constants.h"
#include "velnor/ctrl.h"
#include "velnor/http.h"
#include "velnor/rudp.h"

namespace {
constexpr uint64_t kSearchTimeoutMs = 3000;
constexpr uint64_t kConnectTimeoutMs = 3000;
constexpr uint64_t kSendTimeoutMs = 3000;
constexpr uint64_t kResponseTimeoutMs = 3000;
constexpr uint64_t kPauseBeforeConnectMs = 100;

constexpr size_t kBodyBufSize = 1024;
constexpr size_t kHeaderBufSize = VELNOR_REGIST_HEADER_MAX + 1;
constexpr size_t kResponseBufSize = 1500;  // header and body together
constexpr size_t kSearchRecvMax = 255;
constexpr size_t kSearchPacketSize = 5;  // "SRC2" or "SRC3" and its NUL
constexpr size_t kSearchAnswerPrefixSize = 4;
constexpr size_t kAddressTextSize = 64;
constexpr size_t kRudpTries = 3;
constexpr size_t kRudpCookieOffset = 8;  // the init reply's body from here on is the cookie


// OPENSSL_cleanse is used because a plain memset on an object that is about to die may be
// optimized away.
void wipe_rpcrypt(VelnorRPCrypt *rpcrypt) {
    OPENSSL_cleanse(rpcrypt, sizeof(*rpcrypt));
    rpcrypt->ready = false;
}


// NI_NUMERICHOST avoids a reverse name lookup, which could block. The buffer receives text in both
// cases, "unknown" on failure, so callers can log it without looking at the result.
bool numeric_address(const struct sockaddr *addr, socklen_t len, char *out, size_t out_size) {
    if (getnameinfo(addr, len, out, socklen_t(out_size), nullptr, 0, NI_NUMERICHOST) == 0) return true;
    snprintf(out, out_size, "unknown");
    return false;
}

// Any family other than AF_INET is treated as IPv6, so the caller must have ruled out the others,
// as the search loop does.
void set_port(struct sockaddr_storage *addr, uint16_t port) {
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons(port);
}

// Key material on the stack, wiped when the scope ends.
template <size_t N>
struct WipedBytes {
    uint8_t bytes[N];
    ~WipedBytes() { OPENSSL_cleanse(bytes, N); }
};

// Closes a socket when the owning scope ends (before the callback runs).
struct SocketHolder {
    // -1 means that no socket is held. Assigning fd does not close an earlier socket, so code that
    // retries has to call reset first; regist_search also reads a negative fd after its loop as
    // "no address worked".
    int fd = -1;
    ~SocketHolder() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};


// ---- search ----

// Sends the search datagram and waits for the console's answer; its sender is where the
// request goes.
VelnorErrorCode regist_search(VelnorRegist *regist, const struct addrinfo *addrs, struct sockaddr_storage *out_addr,
                              socklen_t *out_len) {
    VelnorLog *log = regist->log;
    const bool ps5 = velnor_target_is_ps5(regist->info.target);
    VELNOR_LOGI(log, "Regist starting search");

    SocketHolder sock;
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    for (const struct addrinfo *ai = addrs; ai; ai = ai->ai_next) {
        // set_port handles just these two families, and the length test keeps the copy below
        // within addr.
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(addr)) continue;
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        addr_len = socklen_t(ai->ai_addrlen);
        // The addresses were resolved without a service name and so carry no port; it is filled in
        // before the address is used for connect or sendto.
        set_port(&addr, VELNOR_REGIST_PORT);

        sock.fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (sock.fd < 0) {
            VELNOR_LOGE(log, "Regist failed to create socket for search");
            continue;
        }
        // For a broadcast the socket stays unconnected, since the answer comes from the console's
        // own address and not from the one the packet was sent to. Otherwise connect restricts the
        // socket to the given host and lets a refusal be reported as ECONNREFUSED.
        if (regist->info.broadcast) {
            struct sockaddr_storage local = {};
            local.ss_family = sa_family_t(ai->ai_family);
            if (ai->ai_family == AF_INET) {
                const int one = 1;
                if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
                    VELNOR_LOGE(log, "Regist failed to setsockopt SO_BROADCAST");
                    sock.reset();
                    continue;
                }
                reinterpret_cast<sockaddr_in *>(&local)->sin_addr.s_addr = htonl(INADDR_ANY);
            } else {
                reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr = in6addr_any;
            }
            // The local port is left at 0, so the system picks a free one. addr_len is right for
            // local too, because both have the same family.
            if (bind(sock.fd, reinterpret_cast<sockaddr *>(&local), addr_len) != 0) {
                VELNOR_LOGE(log, "Regist failed to bind socket, trying next address...");
                sock.reset();
                continue;
            }
        } else if (connect(sock.fd, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0) {
            VELNOR_LOGE(log, "Regist connect failed, error: %s. Trying next address...", strerror(errno));
            sock.reset();
            continue;
        }
        break;
    }
    // Reached without a socket when the list was empty, every entry was skipped or every attempt
    // failed.
    if (sock.fd < 0) {
        VELNOR_LOGE(log, "Regist connect failed: tried all addresses");
        VELNOR_LOGE(log, "Regist eventually failed to connect for search");
        return VELNOR_ERR_NETWORK;
    }

    VELNOR_LOGI(log, "Regist sending search packet");
    // The packet goes out with its NUL, 5 bytes in all, while only the first 4 bytes of the answer
    // are compared.
    const char *packet = ps5 ? "SRC3" : "SRC2";
    const char *answer = ps5 ? "RES3" : "RES2";
    ssize_t sent;
    do {
        sent = regist->info.broadcast
                   ? sendto(sock.fd, packet, kSearchPacketSize, 0, reinterpret_cast<sockaddr *>(&addr), addr_len)
                   : send(sock.fd, packet, kSearchPacketSize, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(kSearchPacketSize)) {
        VELNOR_LOGE(log, "Regist failed to send search: %s", sent < 0 ? strerror(errno) : "short send");
        return VELNOR_ERR_NETWORK;
    }

    // One deadline covers the whole wait, so unrelated datagrams cannot extend it: after one that
    // arrives at 1000 ms, the next wait lasts at most 2000 ms.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + kSearchTimeoutMs;
    uint8_t buf[kSearchRecvMax];
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        VelnorErrorCode err = now >= deadline ? VELNOR_ERR_TIMEOUT
                                              : velnor_stop_pipe_select_single(&regist->stop_pipe, sock.fd, false,
                                                                               deadline - now);
        // Cancellation is passed on without an error line here; the registration thread logs it
        // once at the end.
        if (err == VELNOR_ERR_CANCELED) return err;
        if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGE(log, "Regist timed out waiting for search response");
            return err;
        }
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Regist failed to receive search response: %s", velnor_error_string(err));
            return VELNOR_ERR_NETWORK;
        }
        struct sockaddr_storage sender;
        socklen_t sender_len = sizeof(sender);
        const ssize_t n = recvfrom(sock.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (n < 0) {
            // An interrupted call, or a wake-up with nothing to read, goes back to the wait and
            // its deadline check.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            // errno is saved first because the logging call may change it before the comparison
            // below.
            const int e = errno;
            VELNOR_LOGE(log, "Regist failed to receive search response: %s", strerror(e));
            if (e == ECONNREFUSED)
                VELNOR_LOGE(log,
                            "The console refused the registration search, keep its Link Device (PS5) or Add Device "
                            "(PS4) screen with the code open while registering");
            return VELNOR_ERR_NETWORK;
        }
        if (n == 0) {
            VELNOR_LOGE(log, "Regist failed to receive search response");
            return VELNOR_ERR_NETWORK;
        }
        VELNOR_LOGV(log, "Regist received packet: %zd >= %zu", n, kSearchAnswerPrefixSize);
        velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, size_t(n));
        // The length is tested before the compare so that a short datagram is not matched against
        // leftover bytes in buf. Anything that does not match is dropped and the wait goes on.
        if (size_t(n) >= kSearchAnswerPrefixSize && memcmp(buf, answer, kSearchAnswerPrefixSize) == 0 &&
            sender_len <= sizeof(*out_addr)) {
            char text[kAddressTextSize];
            numeric_address(reinterpret_cast<sockaddr *>(&sender), sender_len, text, sizeof(text));
            VELNOR_LOGI(log, "Regist received search response from %s", text);
            // The sender's address is copied with its port, and regist_lan opens its TCP
            // connection to exactly that pair. After a broadcast search this is how the console's
            // own address becomes known.
            memcpy(out_addr, &sender, sender_len);
            *out_len = sender_len;
            return VELNOR_ERR_SUCCESS;
        }
    }
}

// ---- request and response over TCP ----

VelnorErrorCode send_part(VelnorRegist *regist, int sock, const uint8_t *data, size_t size, const char *canceled_msg,
                          const char *failed_msg) {
    // failed_msg is used as a format and must contain exactly one %s, for the error text;
    // canceled_msg is printed as plain text. Each call gets its own send timeout, so header and
    // body do not share one.
    const VelnorErrorCode err = velnor_send_fully_timeout(&regist->stop_pipe, sock, data, size, kSendTimeoutMs);
    if (err == VELNOR_ERR_CANCELED)
        VELNOR_LOGI(regist->log, "%s", canceled_msg);
    else if (err != VELNOR_ERR_SUCCESS)
        VELNOR_LOGE(regist->log, failed_msg, velnor_error_string(err));
    return err;
}

// Reads the header, then the rest of the body, and deciphers and parses it in the same buffer. The
// console is meaningful only when this returns success.
VelnorErrorCode regist_recv_response(VelnorRegist *regist, int sock, const VelnorRPCrypt *rpcrypt,
                                     VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    char buf[kResponseBufSize];
    size_t header_size = 0, received = 0;
    // This call may already take in part of the body. received counts those bytes, and the loop
    // below continues after them.
    VelnorErrorCode err =
        velnor_recv_http_header(sock, buf, sizeof(buf), &header_size, &received, &regist->stop_pipe, kResponseTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err != VELNOR_ERR_CANCELED) VELNOR_LOGE(log, "Regist failed to receive response HTTP header");
        return err;
    }
    size_t content_length = 0;
    // The loop below writes up to header_size + content_length bytes into buf, so the sum has to
    // stay within the buffer size passed here.
    err = velnor_regist_response_header_evaluate(log, buf, header_size, sizeof(buf), &content_length);
    if (err != VELNOR_ERR_SUCCESS) return err;

    // With a header of 200 bytes, a body of 128 and 260 bytes already received, 68 bytes are still
    // to be read.
    const size_t total = header_size + content_length;
    // The body gets a fresh time budget, independent of how long the header took.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + kResponseTimeoutMs;
    while (received < total) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        err = now >= deadline ? VELNOR_ERR_TIMEOUT
                              : velnor_stop_pipe_select_single(&regist->stop_pipe, sock, false, deadline - now);
        if (err == VELNOR_ERR_CANCELED) return err;
        if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGE(log, "Regist timed out receiving response content");
            return err;
        }
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Regist failed to receive response content");
            return VELNOR_ERR_NETWORK;
        }
        const ssize_t n = recv(sock, buf + received, total - received, 0);
        // The request socket is non-blocking, so finding no data is normal and leads back to the
        // wait. A return of 0 means that the peer closed before the announced length and is
        // handled as an error below.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            VELNOR_LOGE(log, "Regist failed to receive response content");
            return VELNOR_ERR_NETWORK;
        }
        received += size_t(n);
    }

    // Deciphered in place, so from here on buf holds plain keys. There is no return between this
    // point and the wipe, and success and failure both reach it.
    auto *payload = reinterpret_cast<uint8_t *>(buf + header_size);
    err = velnor_rpcrypt_decrypt(rpcrypt, 0, payload, payload, content_length);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to decrypt response payload");
    } else {
        err = velnor_regist_response_payload_parse(log, regist->info.target, reinterpret_cast<char *>(payload),
                                                   content_length, console);
    }
    // Whatever the console record is to keep must have been copied out of buf by now.
    OPENSSL_cleanse(buf, sizeof(buf));
    return err;
}

// Finds the console by UDP search first, then sends the request over TCP to the address that
// answered. The socket holder closes the connection on every return path.
VelnorErrorCode regist_lan(VelnorRegist *regist, const char *header, size_t header_len, const uint8_t *body,
                           size_t body_size, const VelnorRPCrypt *rpcrypt, VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    const char *host = regist->info.host;

    struct addrinfo hints = {};
    // IPv4 addresses and host names contain no colon, so one in the text marks an IPv6 address.
    // Setting a socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_family = strchr(host, ':') ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *addrs = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &addrs) != 0) {
        VELNOR_LOGE(log, "Regist failed to getaddrinfo on %s", host);
        return VELNOR_ERR_NETWORK;
    }
    struct sockaddr_storage addr;
    socklen_t addr_len = 0;
    VelnorErrorCode err = regist_search(regist, addrs, &addr, &addr_len);
    // The list can go before the result is examined, because the answering address was copied into
    // addr.
    freeaddrinfo(addrs);
    if (err == VELNOR_ERR_CANCELED) return err;
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist search failed");
        return err;
    }

    // The pause ends early on a stop request. Only cancellation is acted on; any other result just
    // continues to the connection.
    err = velnor_stop_pipe_sleep(&regist->stop_pipe, kPauseBeforeConnectMs);
    if (err == VELNOR_ERR_CANCELED) return err;

    SocketHolder sock;
    sock.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock.fd < 0) {
        VELNOR_LOGE(log, "Regist failed to create socket for request: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
    // Has to happen before the connect, which would otherwise block in the kernel where neither
    // the stop pipe nor the timeout could end it.
    if (velnor_socket_set_nonblock(sock.fd, true) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to set request socket non-blocking: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
    err = velnor_stop_pipe_connect(&regist->stop_pipe, sock.fd, reinterpret_cast<sockaddr *>(&addr), addr_len,
                                   kConnectTimeoutMs);
    if (err == VELNOR_ERR_CANCELED) {
        VELNOR_LOGI(log, "Regist canceled while connecting request socket");
        return err;
    }
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist connect failed: %s", velnor_error_string(err));
        VELNOR_LOGE(log, "Regist eventually failed to connect for request");
        return err;
    }

    char text[kAddressTextSize];
    numeric_address(reinterpret_cast<sockaddr *>(&addr), addr_len, text, sizeof(text));
    VELNOR_LOGI(log, "Regist connected to %s, sending request", text);
    // Header and body are sent separately, but TCP carries them as one stream, so the console sees
    // a single request. A failure in the first part skips the second.
    err = send_part(regist, sock.fd, reinterpret_cast<const uint8_t *>(header), header_len,
                    "Regist canceled while sending request header", "Regist failed to send request header: %s");
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = send_part(regist, sock.fd, body, body_size, "Regist canceled while sending payload",
                    "Regist failed to send payload: %s");
    if (err != VELNOR_ERR_SUCCESS) return err;
    VELNOR_LOGI(log, "Regist waiting for response");

    err = regist_recv_response(regist, sock.fd, rpcrypt, console);
    if (err == VELNOR_ERR_SUCCESS)
        VELNOR_LOGI(log, "Regist successfully received response");
    else if (err != VELNOR_ERR_CANCELED)
        VELNOR_LOGE(log, "Regist eventually failed");
    return err;
}

// The internet route: the same request over reliable UDP, keyed from the account service's
// values; the whole response must come in the one reply.
VelnorErrorCode regist_rudp(VelnorRegist *regist, const char *header, size_t header_len, const uint8_t *body,
                            size_t body_size, const VelnorRPCrypt *rpcrypt, VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    // The session is borrowed from the caller: it is used here but not freed, so it must stay
    // valid until the registration thread has ended.
    VelnorRudp *rudp = regist->info.rudp;
    if (!rudp) {
        VELNOR_LOGE(log, "REGIST - Failed to init rudp");
        return VELNOR_ERR_UNINITIALIZED;
    }
    VELNOR_LOGI(log, "REGIST - Starting RUDP session");
    // The destructor runs on every return path and takes the stop pipe pointer out of the session
    // again, so the session is not left pointing into regist after the exchange.
    struct Borrow {
        VelnorRudp *rudp;
        ~Borrow() { rudp->borrower_stop_pipe = nullptr; }
    } borrow{rudp};
    rudp->borrower_stop_pipe = &regist->stop_pipe;
    VelnorRudpMessage *init = nullptr;
    VelnorErrorCode err = velnor_rudp_send_recv(rudp, &init, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST,
                                                VELNOR_RUDP_INIT_RESPONSE, kRudpCookieOffset, kRudpTries);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err != VELNOR_ERR_CANCELED) VELNOR_LOGE(log, "REGIST - Failed to init rudp");
        return err;
    }
    VelnorRudpMessage *cookie = nullptr;
    // The cookie is whatever follows the first 8 bytes of the init reply: a 40-byte reply yields
    // 32 bytes. A shorter reply would break the subtraction; the same constant is also passed to
    // the request that fetched it.
    err = velnor_rudp_send_recv(rudp, &cookie, init->data + kRudpCookieOffset, init->data_size - kRudpCookieOffset, 0,
                                VELNOR_RUDP_COOKIE_REQUEST, VELNOR_RUDP_COOKIE_RESPONSE, 0, kRudpTries);
    // init can be freed only now, because the request above sent data straight from it. Doing so
    // before the error check covers both outcomes.
    velnor_rudp_message_pointers_free(init);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err != VELNOR_ERR_CANCELED) VELNOR_LOGE(log, "REGIST - Failed to pass rudp cookie");
        return err;
    }
    // The counter is copied because the message that holds it is freed on the next line. The copy
    // is used for the request and again for the closing exchange.
    uint16_t remote_counter = cookie->remote_counter;
    velnor_rudp_message_pointers_free(cookie);

    // Header and body are joined because they go out as one message here, unlike the two sends on
    // the LAN route.
    std::vector<char> request(header_len + body_size);
    memcpy(request.data(), header, header_len);
    memcpy(request.data() + header_len, body, body_size);
    char buf[kResponseBufSize];
    size_t header_size = 0, received = 0;
    err = velnor_send_recv_http_header_psn(rudp, log, &remote_counter, request.data(), request.size(), buf,
                                           sizeof(buf), &header_size, &received);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err != VELNOR_ERR_CANCELED) {
            VELNOR_LOGE(log, "Regist failed to receive response HTTP header");
            VELNOR_LOGE(log, "Regist eventually failed");
        }
        OPENSSL_cleanse(buf, sizeof(buf));
        return err;
    }
    const VelnorErrorCode fin = velnor_rudp_send_recv(rudp, nullptr, nullptr, 0, remote_counter, VELNOR_RUDP_ACK,
                                                      VELNOR_RUDP_FINISH, 0, kRudpTries);
    // Only cancellation stops the work at this point. The response is already in buf, so a failed
    // closing exchange is logged as a warning and the response is still evaluated.
    if (fin == VELNOR_ERR_CANCELED) {
        OPENSSL_cleanse(buf, sizeof(buf));
        return fin;
    }
    if (fin != VELNOR_ERR_SUCCESS) VELNOR_LOGW(log, "REGIST - Failed to finish rudp, continuing...");

    size_t content_length = 0;
    err = velnor_regist_response_header_evaluate(log, buf, header_size, sizeof(buf), &content_length);
    // Nothing more is read on this route, so a short response is an error: a 200-byte header with
    // a 128-byte body needs 328 bytes, and 300 would be refused.
    if (err == VELNOR_ERR_SUCCESS && received < header_size + content_length) {
        VELNOR_LOGE(log, "Received %zu which is less than content + header of size %zu", received,
                    header_size + content_length);
        err = VELNOR_ERR_NETWORK;
    }
    if (err == VELNOR_ERR_SUCCESS) {
        auto *payload = reinterpret_cast<uint8_t *>(buf + header_size);
        err = velnor_rpcrypt_decrypt(rpcrypt, 0, payload, payload, content_length);
        if (err != VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(log, "Regist failed to decrypt response payload");
        else
            err = velnor_regist_response_payload_parse(log, regist->info.target, reinterpret_cast<char *>(payload),
                                                       content_length, console);
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    if (err == VELNOR_ERR_SUCCESS)
        VELNOR_LOGI(log, "Regist successfully received response");
    else
        VELNOR_LOGE(log, "Regist eventually failed");
    return err;
}

// Builds the request, sends it by one of the two routes and fills console on success. The body is
// formatted first, because the header needs its length and the same call prepares the cipher that
// later deciphers the response.
VelnorErrorCode regist_run(VelnorRegist *regist, VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    const VelnorRegistInfo &info = regist->info;

    WipedBytes<VELNOR_REGIST_AMBASSADOR_SIZE> ambassador;
    if (velnor_random_bytes_crypt(ambassador.bytes, sizeof(ambassador.bytes)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to generate random ambassador");
        return VELNOR_ERR_UNKNOWN;
    }

    uint8_t body[kBodyBufSize];
    // Holds the buffer's capacity going in and the length of the formatted body afterwards; the
    // header and both routes use the second value.
    size_t body_size = sizeof(body);
    VelnorRPCrypt rpcrypt;
    VelnorErrorCode err = velnor_regist_request_payload_format(info.target, ambassador.bytes, body, &body_size, &rpcrypt,
                                                               info.psn_online_id, info.psn_account_id, info.pin,
                                                               info.holepunch_info);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to format payload");
        const std::string why = velnor_constants_last_error();
        if (!why.empty()) VELNOR_LOGE(log, "%s", why.c_str());
        return err;
    }

    std::string host_header;
    // With hole punching the Host text is the local address supplied with that data; otherwise it
    // comes from the loaded constants.
    if (info.holepunch_info) {
        host_header = info.holepunch_info->regist_local_addr;
    } else {
        err = velnor_constants_text(log, "regist_host_address", &host_header);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Regist failed to format request");
            // The cipher state has been filled by the payload step, so this return and the later
            // ones wipe it first.
            wipe_rpcrypt(&rpcrypt);
            return err;
        }
    }
    char header[kHeaderBufSize];
    size_t header_len = 0;
    err = velnor_regist_request_header_format(info.target, host_header.c_str(), body_size, header, sizeof(header),
                                              &header_len);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to format request");
        wipe_rpcrypt(&rpcrypt);
        return err;
    }
    VELNOR_LOGV(log, "Regist formatted request header:");
    // Just the header is dumped to the log, not the body.
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(header), header_len);

    // The presence of hole-punching data alone selects the route. regist->info.host may be null
    // then, which regist_lan could not handle.
    err = info.holepunch_info ? regist_rudp(regist, header, header_len, body, body_size, &rpcrypt, console)
                              : regist_lan(regist, header, header_len, body, body_size, &rpcrypt, console);
    wipe_rpcrypt(&rpcrypt);
    return err;
}

// Runs the registration and reports one result through the callback. The callback runs on this
// thread, so it must not call velnor_regist_fini, which would make the thread wait for itself.
void *regist_thread_func(void *arg) {
    auto *regist = static_cast<VelnorRegist *>(arg);
    VelnorRegisteredConsole console;
    memset(&console, 0, sizeof(console));
    const VelnorErrorCode err = regist_run(regist, &console);

    VelnorRegistResult result = {};
    if (err == VELNOR_ERR_SUCCESS) {
        // Taken over from the caller's settings into the record, after the exchange has succeeded.
        console.pass_through = regist->info.pass_through;
        result.type = VELNOR_REGIST_RESULT_SUCCESS;
        result.registered_console = &console;
    } else if (err == VELNOR_ERR_CANCELED) {
        VELNOR_LOGI(regist->log, "Regist canceled");
        result.type = VELNOR_REGIST_RESULT_CANCELED;
    } else {
        result.type = VELNOR_REGIST_RESULT_FAILED;
    }
    // All sockets are closed by now and the RUDP session is released. registered_console points to
    // a local that is wiped right after the call, so the callback must copy what it wants to keep;
    // for other outcomes the pointer is null.
    if (regist->cb) regist->cb(&result, regist->cb_user);
    OPENSSL_cleanse(&console, sizeof(console));
    return nullptr;
}

// The casts are needed because the fields are const, although they point to copies made by strdup.
// Null pointers are fine for free, so this also works when start fails halfway, and clearing the
// fields makes a repeated call harmless.
void free_copies(VelnorRegist *regist) {
    free(const_cast<char *>(regist->info.host));
    free(const_cast<char *>(regist->info.psn_online_id));
    regist->info.host = nullptr;
    regist->info.psn_online_id = nullptr;
    OPENSSL_cleanse(&regist->holepunch_info, sizeof(regist->holepunch_info));
    regist->info.holepunch_info = nullptr;
}
}  // namespace

// Copies the strings and hole-punching data it needs, so the caller's originals may go away
// afterwards; the RUDP session is shared by pointer. On failure the copies made so far are
// released and no thread is running.
VelnorErrorCode velnor_regist_start(VelnorRegist *regist, VelnorLog *log, const VelnorRegistInfo *info,
                                    VelnorRegistCb cb, void *cb_user) {
    memset(regist, 0, sizeof(*regist));
    regist->log = log;
    regist->cb = cb;
    regist->cb_user = cb_user;
    regist->info = *info;
    // The struct copy above also took the caller's pointers. They are cleared at once so that
    // free_copies on an error path cannot free memory that belongs to the caller.
    regist->info.host = nullptr;
    regist->info.psn_online_id = nullptr;
    regist->info.holepunch_info = nullptr;
    // The memset left 0 here, which is a valid descriptor number; -1 marks the pipe as not opened.
    regist->stop_pipe.fds[0] = regist->stop_pipe.fds[1] = -1;

    if (info->holepunch_info) {
        regist->holepunch_info = *info->holepunch_info;
        // The address is later used as a C string for the Host text, so it is terminated even if
        // the caller filled the whole array.
        regist->holepunch_info.regist_local_addr[VELNOR_REGIST_LOCAL_ADDR_SIZE - 1] = '\0';
        regist->info.holepunch_info = &regist->holepunch_info;
    } else {
        if (!info->host) return VELNOR_ERR_INVALID_DATA;  // the LAN needs an address to search
        regist->info.host = strdup(info->host);
        if (!regist->info.host) return VELNOR_ERR_MEMORY;
    }
    if (info->psn_online_id) {
        regist->info.psn_online_id = strdup(info->psn_online_id);
        if (!regist->info.psn_online_id) {
            free_copies(regist);
            return VELNOR_ERR_MEMORY;
        }
    }
    if (velnor_stop_pipe_init(&regist->stop_pipe) != VELNOR_ERR_SUCCESS) {
        free_copies(regist);
        return VELNOR_ERR_UNKNOWN;
    }
    // Comes last because the new thread reads the copied info and the stop pipe at once. If it
    // fails, the earlier steps are undone in reverse order.
    if (velnor_thread_create(&regist->thread, regist_thread_func, regist) != VELNOR_ERR_SUCCESS) {
        velnor_stop_pipe_fini(&regist->stop_pipe);
        free_copies(regist);
        return VELNOR_ERR_THREAD;
    }
    velnor_thread_set_name(&regist->thread, "Velnor Regist");
    return VELNOR_ERR_SUCCESS;
}

// Only signals and does not wait. The thread notices at its next wait on the pipe, and the
// callback still runs, normally with the canceled result.
void velnor_regist_stop(VelnorRegist *regist) { velnor_stop_pipe_stop(&regist->stop_pipe); }

// Waits for the thread to finish by itself, so call velnor_regist_stop first to cut a running
// registration short. The join must precede the rest, because the thread uses the pipe and the
// copies until it ends. Call this only after a successful start; a failed one has already cleaned
// up.
void velnor_regist_fini(VelnorRegist *regist) {
    velnor_thread_join(&regist->thread, nullptr);
    velnor_stop_pipe_fini(&regist->stop_pipe);
    free_copies(regist);
}
