// Console registration: the request (filler, aeropause and enciphered client text), the
// registration thread with its UDP search and TCP exchange, and the response parse.
// The deciphered response holds the console's keys: it is parsed in place, logged only as
// key names and non-secret values, and wiped after use.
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

#include "velnor/base64.h"
#include "velnor/constants.h"
#include "velnor/ctrl.h"
#include "velnor/http.h"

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

// Layout of the 480-byte head of the body.
constexpr uint8_t kFiller = 'A';
constexpr size_t kAeropausePre10Offset = 284;
constexpr size_t kAeropauseFirstHalfOffset = 401;   // aeropause bytes 0..7
constexpr size_t kAeropauseSecondHalfOffset = 199;  // aeropause bytes 8..15
constexpr size_t kKeyColumnOffset = 397;
constexpr size_t kAeropauseColumnOffset = 0;
constexpr size_t kAeropauseHalf = 8;

constexpr int kStatusOk = 200;
constexpr size_t kApSsidSize = sizeof(VelnorRegisteredConsole::ap_ssid);
constexpr size_t kApBssidSize = sizeof(VelnorRegisteredConsole::ap_bssid);
constexpr size_t kApKeySize = sizeof(VelnorRegisteredConsole::ap_key);
constexpr size_t kApNameSize = sizeof(VelnorRegisteredConsole::ap_name);
constexpr size_t kNicknameSize = sizeof(VelnorRegisteredConsole::console_nickname);
constexpr size_t kRegistKeySize = sizeof(VelnorRegisteredConsole::regist_key);
constexpr size_t kRpKeySize = sizeof(VelnorRegisteredConsole::rp_key);
constexpr size_t kMacSize = sizeof(VelnorRegisteredConsole::console_mac);

bool target_is_pre10(VelnorTarget target) { return target < VELNOR_TARGET_PS4_10_0; }

const char *request_path(VelnorTarget target) {
    if (target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0) return "/sce/rp/regist";
    if (velnor_target_is_ps5(target)) return "/sie/ps5/rp/sess/rgst";
    return "/sie/ps4/rp/sess/rgst";
}

void wipe_rpcrypt(VelnorRPCrypt *rpcrypt) {
    OPENSSL_cleanse(rpcrypt, sizeof(*rpcrypt));
    rpcrypt->ready = false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes `len` hex digits (even) into out; false on any non-hex digit.
bool hex_decode(const char *text, size_t len, uint8_t *out) {
    for (size_t i = 0; i < len / 2; i++) {
        const int hi = hex_digit(text[2 * i]);
        const int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool numeric_address(const struct sockaddr *addr, socklen_t len, char *out, size_t out_size) {
    if (getnameinfo(addr, len, out, socklen_t(out_size), nullptr, 0, NI_NUMERICHOST) == 0) return true;
    snprintf(out, out_size, "unknown");
    return false;
}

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
    int fd = -1;
    ~SocketHolder() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Reverses the parser's last-first list so that keys are handled in the order they came.
VelnorHttpHeader *reverse_headers(VelnorHttpHeader *list) {
    VelnorHttpHeader *out = nullptr;
    while (list) {
        VelnorHttpHeader *next = list->next;
        list->next = out;
        out = list;
        list = next;
    }
    return out;
}

// Stores a text value that must be shorter than its field.
void store_text(VelnorLog *log, const char *key, const char *value, char *field, size_t field_size) {
    const size_t len = strlen(value);
    if (len >= field_size) {
        VELNOR_LOGW(log, "Regist value for %s in response is too long", key);
        return;
    }
    memcpy(field, value, len + 1);
}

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
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || ai->ai_addrlen > sizeof(addr)) continue;
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        addr_len = socklen_t(ai->ai_addrlen);
        set_port(&addr, VELNOR_REGIST_PORT);

        sock.fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (sock.fd < 0) {
            VELNOR_LOGE(log, "Regist failed to create socket for search");
            continue;
        }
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
    if (sock.fd < 0) {
        VELNOR_LOGE(log, "Regist connect failed: tried all addresses");
        VELNOR_LOGE(log, "Regist eventually failed to connect for search");
        return VELNOR_ERR_NETWORK;
    }

    VELNOR_LOGI(log, "Regist sending search packet");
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

    const uint64_t deadline = velnor_time_now_monotonic_ms() + kSearchTimeoutMs;
    uint8_t buf[kSearchRecvMax];
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        VelnorErrorCode err = now >= deadline ? VELNOR_ERR_TIMEOUT
                                              : velnor_stop_pipe_select_single(&regist->stop_pipe, sock.fd, false,
                                                                               deadline - now);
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
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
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
        if (size_t(n) >= kSearchAnswerPrefixSize && memcmp(buf, answer, kSearchAnswerPrefixSize) == 0 &&
            sender_len <= sizeof(*out_addr)) {
            char text[kAddressTextSize];
            numeric_address(reinterpret_cast<sockaddr *>(&sender), sender_len, text, sizeof(text));
            VELNOR_LOGI(log, "Regist received search response from %s", text);
            memcpy(out_addr, &sender, sender_len);
            *out_len = sender_len;
            return VELNOR_ERR_SUCCESS;
        }
    }
}

// ---- request and response over TCP ----

VelnorErrorCode send_part(VelnorRegist *regist, int sock, const uint8_t *data, size_t size, const char *canceled_msg,
                          const char *failed_msg) {
    const VelnorErrorCode err = velnor_send_fully_timeout(&regist->stop_pipe, sock, data, size, kSendTimeoutMs);
    if (err == VELNOR_ERR_CANCELED)
        VELNOR_LOGI(regist->log, "%s", canceled_msg);
    else if (err != VELNOR_ERR_SUCCESS)
        VELNOR_LOGE(regist->log, failed_msg, velnor_error_string(err));
    return err;
}

VelnorErrorCode regist_recv_response(VelnorRegist *regist, int sock, const VelnorRPCrypt *rpcrypt,
                                     VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    char buf[kResponseBufSize];
    size_t header_size = 0, received = 0;
    VelnorErrorCode err =
        velnor_recv_http_header(sock, buf, sizeof(buf), &header_size, &received, &regist->stop_pipe, kResponseTimeoutMs);
    if (err != VELNOR_ERR_SUCCESS) {
        if (err != VELNOR_ERR_CANCELED) VELNOR_LOGE(log, "Regist failed to receive response HTTP header");
        return err;
    }
    size_t content_length = 0;
    err = velnor_regist_response_header_evaluate(log, buf, header_size, sizeof(buf), &content_length);
    if (err != VELNOR_ERR_SUCCESS) return err;

    const size_t total = header_size + content_length;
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
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            VELNOR_LOGE(log, "Regist failed to receive response content");
            return VELNOR_ERR_NETWORK;
        }
        received += size_t(n);
    }

    auto *payload = reinterpret_cast<uint8_t *>(buf + header_size);
    err = velnor_rpcrypt_decrypt(rpcrypt, 0, payload, payload, content_length);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to decrypt response payload");
    } else {
        err = velnor_regist_response_payload_parse(log, regist->info.target, reinterpret_cast<char *>(payload),
                                                   content_length, console);
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    return err;
}

VelnorErrorCode regist_lan(VelnorRegist *regist, const char *header, size_t header_len, const uint8_t *body,
                           size_t body_size, const VelnorRPCrypt *rpcrypt, VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    const char *host = regist->info.host;

    struct addrinfo hints = {};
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
    freeaddrinfo(addrs);
    if (err == VELNOR_ERR_CANCELED) return err;
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist search failed");
        return err;
    }

    err = velnor_stop_pipe_sleep(&regist->stop_pipe, kPauseBeforeConnectMs);
    if (err == VELNOR_ERR_CANCELED) return err;

    SocketHolder sock;
    sock.fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock.fd < 0) {
        VELNOR_LOGE(log, "Regist failed to create socket for request: %s", strerror(errno));
        return VELNOR_ERR_NETWORK;
    }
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

// The internet route carries the same request over reliable UDP, keyed from the account
// service's values; that transport comes with the internet route.
VelnorErrorCode regist_rudp(VelnorRegist *regist) {
    VELNOR_LOGE(regist->log, "Regist over reliable UDP is not available in this build");
    return VELNOR_ERR_UNINITIALIZED;
}

VelnorErrorCode regist_run(VelnorRegist *regist, VelnorRegisteredConsole *console) {
    VelnorLog *log = regist->log;
    const VelnorRegistInfo &info = regist->info;

    WipedBytes<VELNOR_REGIST_AMBASSADOR_SIZE> ambassador;
    if (velnor_random_bytes_crypt(ambassador.bytes, sizeof(ambassador.bytes)) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to generate random ambassador");
        return VELNOR_ERR_UNKNOWN;
    }

    uint8_t body[kBodyBufSize];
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
    if (info.holepunch_info) {
        host_header = info.holepunch_info->regist_local_addr;
    } else {
        err = velnor_constants_text(log, "regist_host_address", &host_header);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Regist failed to format request");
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
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(header), header_len);

    err = info.holepunch_info ? regist_rudp(regist)
                              : regist_lan(regist, header, header_len, body, body_size, &rpcrypt, console);
    wipe_rpcrypt(&rpcrypt);
    return err;
}

void *regist_thread_func(void *arg) {
    auto *regist = static_cast<VelnorRegist *>(arg);
    VelnorRegisteredConsole console;
    memset(&console, 0, sizeof(console));
    const VelnorErrorCode err = regist_run(regist, &console);

    VelnorRegistResult result = {};
    if (err == VELNOR_ERR_SUCCESS) {
        console.pass_through = regist->info.pass_through;
        result.type = VELNOR_REGIST_RESULT_SUCCESS;
        result.registered_console = &console;
    } else if (err == VELNOR_ERR_CANCELED) {
        VELNOR_LOGI(regist->log, "Regist canceled");
        result.type = VELNOR_REGIST_RESULT_CANCELED;
    } else {
        result.type = VELNOR_REGIST_RESULT_FAILED;
    }
    if (regist->cb) regist->cb(&result, regist->cb_user);
    OPENSSL_cleanse(&console, sizeof(console));
    return nullptr;
}

void free_copies(VelnorRegist *regist) {
    free(const_cast<char *>(regist->info.host));
    free(const_cast<char *>(regist->info.psn_online_id));
    regist->info.host = nullptr;
    regist->info.psn_online_id = nullptr;
    OPENSSL_cleanse(&regist->holepunch_info, sizeof(regist->holepunch_info));
    regist->info.holepunch_info = nullptr;
}
}  // namespace

VelnorErrorCode velnor_regist_start(VelnorRegist *regist, VelnorLog *log, const VelnorRegistInfo *info,
                                    VelnorRegistCb cb, void *cb_user) {
    memset(regist, 0, sizeof(*regist));
    regist->log = log;
    regist->cb = cb;
    regist->cb_user = cb_user;
    regist->info = *info;
    regist->info.host = nullptr;
    regist->info.psn_online_id = nullptr;
    regist->info.holepunch_info = nullptr;
    regist->stop_pipe.fds[0] = regist->stop_pipe.fds[1] = -1;

    if (info->holepunch_info) {
        regist->holepunch_info = *info->holepunch_info;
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
    if (velnor_thread_create(&regist->thread, regist_thread_func, regist) != VELNOR_ERR_SUCCESS) {
        velnor_stop_pipe_fini(&regist->stop_pipe);
        free_copies(regist);
        return VELNOR_ERR_THREAD;
    }
    velnor_thread_set_name(&regist->thread, "Velnor Regist");
    return VELNOR_ERR_SUCCESS;
}

void velnor_regist_stop(VelnorRegist *regist) { velnor_stop_pipe_stop(&regist->stop_pipe); }

void velnor_regist_fini(VelnorRegist *regist) {
    velnor_thread_join(&regist->thread, nullptr);
    velnor_stop_pipe_fini(&regist->stop_pipe);
    free_copies(regist);
}

VelnorErrorCode velnor_regist_request_payload_format(VelnorTarget target, const uint8_t ambassador[16], uint8_t *body,
                                                     size_t *inout_size, VelnorRPCrypt *rpcrypt,
                                                     const char *online_id, const uint8_t *account_id, uint32_t pin,
                                                     const VelnorHolepunchRegistInfo *holepunch_info) {
    const size_t capacity = *inout_size;
    *inout_size = 0;
    wipe_rpcrypt(rpcrypt);
    if (capacity < VELNOR_REGIST_PAYLOAD_HEAD_SIZE) return VELNOR_ERR_BUFFER_TOO_SMALL;
    const bool pre10 = target_is_pre10(target);
    const bool with_online_id = pre10 && online_id;
    if (!with_online_id && !account_id) return VELNOR_ERR_INVALID_DATA;

    memset(body, kFiller, VELNOR_REGIST_PAYLOAD_HEAD_SIZE);
    uint8_t aeropause[VELNOR_RPCRYPT_KEY_SIZE];
    VelnorErrorCode err;
    if (pre10) {
        err = velnor_rpcrypt_init_regist_ps4_pre10(rpcrypt, ambassador, pin);
        if (err == VELNOR_ERR_SUCCESS) err = velnor_rpcrypt_aeropause_ps4_pre10(aeropause, ambassador);
        if (err == VELNOR_ERR_SUCCESS) memcpy(body + kAeropausePre10Offset, aeropause, sizeof(aeropause));
    } else {
        // Both columns come from the filler, read before anything is written.
        const size_t key_column = body[kKeyColumnOffset] & (VELNOR_RPCRYPT_REGIST_COLUMNS - 1);
        const size_t aeropause_column = body[kAeropauseColumnOffset] >> 3;
        if (holepunch_info) {
            err = velnor_rpcrypt_init_regist_psn(rpcrypt, target, ambassador, key_column, holepunch_info->custom_data1,
                                                 holepunch_info->data1, holepunch_info->data2);
            if (err == VELNOR_ERR_SUCCESS)
                err = velnor_rpcrypt_aeropause_psn(target, aeropause_column, aeropause, ambassador);
        } else {
            err = velnor_rpcrypt_init_regist(rpcrypt, target, ambassador, key_column, pin);
            if (err == VELNOR_ERR_SUCCESS) err = velnor_rpcrypt_aeropause(target, aeropause_column, aeropause, ambassador);
        }
        if (err == VELNOR_ERR_SUCCESS) {
            memcpy(body + kAeropauseFirstHalfOffset, aeropause, kAeropauseHalf);
            memcpy(body + kAeropauseSecondHalfOffset, aeropause + kAeropauseHalf, kAeropauseHalf);
        }
    }
    if (err != VELNOR_ERR_SUCCESS) {
        wipe_rpcrypt(rpcrypt);
        return err;
    }

    char *text = reinterpret_cast<char *>(body + VELNOR_REGIST_PAYLOAD_HEAD_SIZE);
    const size_t room = capacity - VELNOR_REGIST_PAYLOAD_HEAD_SIZE;
    int len;
    if (with_online_id) {
        len = snprintf(text, room, "Client-Type: Windows\r\nNp-Online-Id: %s\r\n", online_id);
    } else {
        char account_b64[velnor_base64_encoded_size(VELNOR_REGIST_ACCOUNT_ID_SIZE)];
        velnor_base64_encode(account_id, VELNOR_REGIST_ACCOUNT_ID_SIZE, account_b64, sizeof(account_b64));
        std::string client_type = "Windows";
        if (!pre10) {
            err = velnor_constants_text(nullptr, "regist_client_id", &client_type);
            if (err != VELNOR_ERR_SUCCESS) {
                wipe_rpcrypt(rpcrypt);
                return err;
            }
        }
        len = snprintf(text, room, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type.c_str(), account_b64);
    }
    if (len < 0 || size_t(len) >= room) {
        wipe_rpcrypt(rpcrypt);
        return len < 0 ? VELNOR_ERR_UNKNOWN : VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    err = velnor_rpcrypt_encrypt(rpcrypt, 0, reinterpret_cast<uint8_t *>(text), reinterpret_cast<uint8_t *>(text),
                                 size_t(len));
    if (err != VELNOR_ERR_SUCCESS) {
        wipe_rpcrypt(rpcrypt);
        return err;
    }
    *inout_size = VELNOR_REGIST_PAYLOAD_HEAD_SIZE + size_t(len);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_regist_request_header_format(VelnorTarget target, const char *host, size_t body_size,
                                                    char *out, size_t out_size, size_t *out_len) {
    *out_len = 0;
    char version_line[32] = "";
    if (target >= VELNOR_TARGET_PS4_9_0) {
        // A target without a version text would put a broken RP-Version line on the wire.
        const char *version = velnor_rp_version_string(target);
        if (!version) return VELNOR_ERR_INVALID_DATA;
        snprintf(version_line, sizeof(version_line), "RP-Version: %s\r\n", version);
    }
    const int len = snprintf(out, out_size,
                             "POST %s HTTP/1.1\r\n HTTP/1.1\r\nHOST: %s\r\nUser-Agent: remoteplay Windows\r\n"
                             "Connection: close\r\nContent-Length: %llu\r\n%s\r\n",
                             request_path(target), host, static_cast<unsigned long long>(body_size), version_line);
    if (len < 0) return VELNOR_ERR_UNKNOWN;
    if (size_t(len) > VELNOR_REGIST_HEADER_MAX || size_t(len) >= out_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
    *out_len = size_t(len);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_regist_response_header_evaluate(VelnorLog *log, char *buf, size_t header_size,
                                                       size_t buf_capacity, size_t *out_content_length) {
    *out_content_length = 0;
    VELNOR_LOGV(log, "Regist response HTTP header:");
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);

    VelnorHttpResponse response;
    VelnorErrorCode err = velnor_http_response_parse(&response, buf, header_size);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to pare response HTTP header");
        return err;
    }
    if (response.code != kStatusOk) {
        VELNOR_LOGE(log, "Regist received HTTP code %d", response.code);
        if (const char *reason = velnor_http_header_find(response.headers, "RP-Application-Reason")) {
            const uint32_t value = uint32_t(strtoul(reason, nullptr, 16));
            VELNOR_LOGE(log, "Reported Application Reason: %#x (%s)", value,
                        velnor_rp_application_reason_string(value));
        }
        velnor_http_response_fini(&response);
        return VELNOR_ERR_UNKNOWN;
    }

    const char *length_text = velnor_http_header_find(response.headers, "Content-Length");
    unsigned long long length = 0;
    if (length_text && length_text[0] >= '0' && length_text[0] <= '9') {
        char *end = nullptr;
        errno = 0;
        length = strtoull(length_text, &end, 0);
        if (errno != 0 || *end != '\0') length = 0;
    }
    velnor_http_response_fini(&response);
    if (length == 0) {
        VELNOR_LOGE(log, "Regist response does not contain or contains invalid Content-Length");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (header_size > buf_capacity || length > buf_capacity - header_size) {
        VELNOR_LOGE(log, "Regist response content too big");
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    *out_content_length = size_t(length);
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_regist_response_payload_parse(VelnorLog *log, VelnorTarget target, char *buf, size_t size,
                                                     VelnorRegisteredConsole *console) {
    memset(console, 0, sizeof(*console));
    console->target = target;
    VELNOR_LOGI(log, "Regist response payload (decrypted):");

    VelnorHttpHeader *headers = nullptr;
    if (velnor_http_header_parse(&headers, buf, size) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Regist failed to parse response payload HTTP header");
        VELNOR_LOGE(log, "Regist failed to parse response payload");
        return VELNOR_ERR_INVALID_DATA;
    }
    headers = reverse_headers(headers);

    const bool ps5 = velnor_target_is_ps5(target);
    const char *nickname_key = ps5 ? "PS5-Nickname" : "PS4-Nickname";
    const char *regist_key_key = ps5 ? "PS5-RegistKey" : "PS4-RegistKey";
    const char *mac_key = ps5 ? "PS5-Mac" : "PS4-Mac";
    bool regist_key_ok = false, rp_key_ok = false, mac_ok = false;

    for (const VelnorHttpHeader *h = headers; h; h = h->next) {
        const char *key = h->key;
        const char *value = h->value;
        const size_t len = strlen(value);
        bool secret = false;
        bool known = true;
        if (strcmp(key, "AP-Ssid") == 0) {
            store_text(log, key, value, console->ap_ssid, kApSsidSize);
        } else if (strcmp(key, "AP-Bssid") == 0) {
            store_text(log, key, value, console->ap_bssid, kApBssidSize);
        } else if (strcmp(key, "AP-Key") == 0) {
            secret = true;
            store_text(log, key, value, console->ap_key, kApKeySize);
        } else if (strcmp(key, "AP-Name") == 0) {
            store_text(log, key, value, console->ap_name, kApNameSize);
        } else if (strcmp(key, nickname_key) == 0) {
            store_text(log, key, value, console->console_nickname, kNicknameSize);
        } else if (strcmp(key, regist_key_key) == 0) {
            secret = true;
            memset(console->regist_key, 0, kRegistKeySize);
            regist_key_ok = len % 2 == 0 && len <= 2 * kRegistKeySize && hex_decode(value, len, console->regist_key);
            if (!regist_key_ok) {
                VELNOR_LOGE(log, "Regist received invalid RegistKey in response");
                memset(console->regist_key, 0, kRegistKeySize);
            }
        } else if (strcmp(key, "RP-KeyType") == 0) {
            console->rp_key_type = uint32_t(strtoul(value, nullptr, 0));
        } else if (strcmp(key, "RP-Key") == 0) {
            secret = true;
            rp_key_ok = len == 2 * kRpKeySize && hex_decode(value, len, console->rp_key);
            if (!rp_key_ok) {
                VELNOR_LOGE(log, "Regist received invalid key in response");
                memset(console->rp_key, 0, kRpKeySize);
            }
        } else if (strcmp(key, mac_key) == 0) {
            mac_ok = len == 2 * kMacSize && hex_decode(value, len, console->console_mac);
            if (!mac_ok) {
                VELNOR_LOGE(log, "Regist received invalid MAC Address in response");
                memset(console->console_mac, 0, kMacSize);
            }
        } else if (strcmp(key, "RP-SupportCmd") == 0) {
            VELNOR_LOGI(log, "RP-Support Cmd: %u", unsigned(strtoul(value, nullptr, 0)));
            continue;  // already in the log
        } else {
            known = false;
            VELNOR_LOGI(log, "Regist received unknown key %s in response payload", key);
        }
        // The redacted form of the payload: names and public values, never a key.
        if (known && secret)
            VELNOR_LOGI(log, "  %s: (%zu characters, not shown)", key, len);
        else if (known)
            VELNOR_LOGI(log, "  %s: %s", key, value);
    }
    velnor_http_header_free(headers);

    if (!regist_key_ok) {
        VELNOR_LOGE(log, "Regist response is missing RegistKey (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (!mac_ok) {
        VELNOR_LOGE(log, "Regist response is missing MAC Adress (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (!rp_key_ok) {
        VELNOR_LOGE(log, "Regist response is missing key (or it was invalid)");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    return VELNOR_ERR_SUCCESS;
}
