// The control channel's thread: connect, the opening request, and the receive loop.
#include "velnor/ctrl.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ctrlmessage.h"
#include "sessionrequest.h"
#include "velnor/base64.h"
#include "velnor/byteorder.h"
#include "velnor/holepunch.h"
#include "velnor/http.h"
#include "velnor/rudp.h"
#include "velnor/session.h"

namespace {
// Runs the control channel on its own thread: ctrl_connect opens it over TCP, or over reliable UDP
// when the session has a rudp, and a receive loop then fills rx_buf for ctrl_process_rx. The
// thread holds ctrl->mutex except around blocking calls and sends; send_mutex guards the socket
// and the send counter, and the session's state_mutex is taken inside ctrl->mutex. Other threads
// step in through the PIN and stop functions, which wake it through stop pipes. The order is init,
// start, stop, join, fini.
constexpr uint64_t kConnectTimeoutMs = 5000;
constexpr uint64_t kResponseTimeoutMs = 5000;
constexpr size_t kResponseBufSize = VELNOR_CTRL_RX_BUF_SIZE;
// A decoded server type of any other length is not decrypted, and the video profile then stays as
// it was.
constexpr size_t kServerTypeSize = 16;
// Wider than the 16 bytes expected, so a somewhat longer value still decodes and is turned down
// for its length, not reported as bad Base64.
constexpr size_t kServerTypeDecodeCapacity = 64;
constexpr uint32_t kDowngradeHeight = 1080;
constexpr int kDowngradePreset = 3;  // 1280x720, 10000 kbit/s
// A "200 OK" that no console sends: the log line and the quit text.
constexpr char kServerTypeMissing[] = "The console's answer to the control request (200) lacks the RP-Server-Type header";
constexpr char kServerTypeNotBase64[] =
    "The console's answer to the control request (200) has an RP-Server-Type that is not Base64";

// Internet route.
constexpr size_t kRudpTries = 3;
// What follows these first 8 bytes of the init response is sent back in the cookie request.
constexpr size_t kRudpCookieOffset = 8;
constexpr uint64_t kHeartbeatIntervalMs = 4950;
// Works with the retry pause below: after the first failed receive the loop keeps trying, and
// gives up once failures have lasted this long without a success between them.
constexpr uint64_t kRudpRecvGiveUpMs = 10000;
constexpr uint64_t kRudpRecvRetryMs = 50;
// Enough for the 16-bit counter that ctrl_rudp_take reads at bytes 2 and 3 of a frame.
constexpr size_t kRudpMinFrame = 4;
constexpr size_t kRudpUnknownOffset = 4;

// While the control channel's opening runs over reliable UDP, its own stop pipe ends the
// exchange's waits as well.
struct RudpBorrow {
    // The destructor takes the pointer back on each way out of the scope, so the shared rudp does
    // not keep pointing at a pipe that velnor_ctrl_fini destroys.
    VelnorRudp *rudp;
    RudpBorrow(VelnorRudp *r, VelnorStopPipe *pipe) : rudp(r) { rudp->borrower_stop_pipe = pipe; }
    ~RudpBorrow() { rudp->borrower_stop_pipe = nullptr; }
};

// Replaces the socket under send_mutex, so a sender never sees a closed descriptor.
void ctrl_set_socket(VelnorCtrl *ctrl, int sock, bool connected) {
    velnor_mutex_lock(&ctrl->send_mutex);
    const int old = ctrl->sock;
    ctrl->sock = sock;
    ctrl->connected = connected;
    velnor_mutex_unlock(&ctrl->send_mutex);
    // Closed after the lock is dropped, when no new sender can pick the old descriptor up. Passing
    // the current socket again changes just the connected flag, as ctrl_connect does at its end.
    if (old >= 0 && old != sock) close(old);
}

// mutex held; released around the blocking connect.
VelnorErrorCode ctrl_connect_socket(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    struct sockaddr_storage addr;
    // A private copy, so that setting the port leaves the session's address alone.
    memcpy(&addr, &session->host_addr, sizeof(addr));
    const socklen_t addr_len = session->host_addr_len;
    if (addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(VELNOR_CTRL_PORT);
    } else if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port = htons(VELNOR_CTRL_PORT);
    } else {
        VELNOR_LOGE(log, "Ctrl got invalid sockaddr");
        return VELNOR_ERR_INVALID_DATA;
    }

    const int sock = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        VELNOR_LOGE(log, "Session ctrl socket creation failed.");
        return VELNOR_ERR_NETWORK;
    }
    // Non-blocking, so connect() returns at once and the waiting is left to the stop pipe's call,
    // which has a time limit and can be cancelled.
    if (velnor_socket_set_nonblock(sock, true) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to set ctrl socket to non-blocking: %s", strerror(errno));
        close(sock);
        return VELNOR_ERR_NETWORK;
    }
    // Stored before the connect, so ctrl owns the socket whatever happens next, and a socket from
    // an earlier try is closed here. connected stays false until the console's answer has been
    // accepted.
    ctrl_set_socket(ctrl, sock, false);

    // The connect may take up to 5 s, and velnor_ctrl_stop and velnor_ctrl_set_login_pin need the
    // mutex meanwhile.
    velnor_mutex_unlock(&ctrl->mutex);
    const VelnorErrorCode err = velnor_stop_pipe_connect(&ctrl->connect_stop_pipe, sock,
                                                         reinterpret_cast<sockaddr *>(&addr), addr_len,
                                                         kConnectTimeoutMs);
    velnor_mutex_lock(&ctrl->mutex);
    if (err == VELNOR_ERR_SUCCESS) {
        VELNOR_LOGI(log, "Ctrl connected to %s:%d", session->host, VELNOR_CTRL_PORT);
    } else if (err == VELNOR_ERR_CANCELED) {
        // The pipe alone does not prove a stop; the flag does, so the two cases are logged apart.
        // Both return VELNOR_ERR_CANCELED.
        if (ctrl_should_stop(ctrl))
            VELNOR_LOGI(log, "Ctrl requested to stop while connecting");
        else
            VELNOR_LOGE(log, "Ctrl notif pipe signaled without should_stop during connect");
    } else {
        VELNOR_LOGE(log, "Ctrl connect failed: %s", velnor_error_string(err));
    }
    return err;
}

// mutex held; released around the send and the receive.
VelnorErrorCode ctrl_exchange_request(VelnorCtrl *ctrl, const char *request, size_t request_len, char *buf,
                                      size_t *header_size, size_t *received) {
    VelnorLog *log = ctrl->session->log;
    velnor_mutex_unlock(&ctrl->mutex);
    VelnorErrorCode err =
        velnor_send_fully(&ctrl->connect_stop_pipe, ctrl->sock, reinterpret_cast<const uint8_t *>(request), request_len);
    if (err != VELNOR_ERR_SUCCESS) {
        // The caller counts on holding the mutex again on each return, this early one included.
        velnor_mutex_lock(&ctrl->mutex);
        VELNOR_LOGE(log, "Failed to send ctrl request");
        return err;
    }
    err = velnor_recv_http_header(ctrl->sock, buf, kResponseBufSize, header_size, received, &ctrl->connect_stop_pipe,
                                  kResponseTimeoutMs);
    velnor_mutex_lock(&ctrl->mutex);
    return err;
}

// mutex held; released around the exchanges. The init and cookie exchange of the control
// channel's own reliable-UDP session; *remote_counter gets the console's counter.
VelnorErrorCode ctrl_rudp_open(VelnorCtrl *ctrl, uint16_t *remote_counter) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    VelnorRudp *rudp = session->rudp;
    VELNOR_LOGI(log, "CTRL - Starting RUDP session");
    velnor_mutex_unlock(&ctrl->mutex);
    VelnorErrorCode err;
    {
        // The inner scope gives the pipe back before the mutex is taken again.
        RudpBorrow borrow(rudp, &ctrl->connect_stop_pipe);
        VelnorRudpMessage *init = nullptr;
        err = velnor_rudp_send_recv(rudp, &init, nullptr, 0, 0, VELNOR_RUDP_INIT_REQUEST, VELNOR_RUDP_INIT_RESPONSE,
                                    kRudpCookieOffset, kRudpTries);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "CTRL - Failed to init rudp");
        } else {
            VelnorRudpMessage *cookie = nullptr;
            // Echoes the init response without its first 8 bytes: of 40 bytes received, 32 go
            // back. init must therefore stay allocated until this exchange is over.
            err = velnor_rudp_send_recv(rudp, &cookie, init->data + kRudpCookieOffset,
                                        init->data_size - kRudpCookieOffset, 0, VELNOR_RUDP_COOKIE_REQUEST,
                                        VELNOR_RUDP_COOKIE_RESPONSE, 0, kRudpTries);
            if (err != VELNOR_ERR_SUCCESS)
                VELNOR_LOGE(log, "CTRL - Failed to pass rudp cookie");
            else
                *remote_counter = cookie->remote_counter;
            // Freed after a failed exchange as well, which is why the pointer starts as null.
            velnor_rudp_message_pointers_free(cookie);
        }
        velnor_rudp_message_pointers_free(init);
    }
    velnor_mutex_lock(&ctrl->mutex);
    return err;
}

// mutex held; released around the exchange.
VelnorErrorCode ctrl_rudp_exchange(VelnorCtrl *ctrl, uint16_t *remote_counter, const char *request, size_t request_len,
                                   char *buf, size_t *header_size, size_t *received) {
    VelnorSession *session = ctrl->session;
    velnor_mutex_unlock(&ctrl->mutex);
    VelnorErrorCode err;
    {
        // Lets velnor_ctrl_stop end this exchange through the connect pipe, although the rudp
        // belongs to the session.
        RudpBorrow borrow(session->rudp, &ctrl->connect_stop_pipe);
        err = velnor_send_recv_http_header_psn(session->rudp, session->log, remote_counter, request, request_len, buf,
                                               kResponseBufSize, header_size, received);
    }
    velnor_mutex_lock(&ctrl->mutex);
    return err;
}

// state_mutex is taken inside (lock order: ctrl mutex first).
void ctrl_apply_server_type(VelnorCtrl *ctrl, unsigned server_type) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    // Other types leave the profile untouched. Type 0 may cost resolution and codec, type 1 the
    // codec alone: 1080p at 60 with H265 becomes 720p at 60 with H264 for type 0 when downgrading
    // is allowed, and 1080p with H264 for type 1.
    if (server_type != 0 && server_type != 1) return;
    velnor_mutex_lock(&session->state_mutex);
    VelnorConnectVideoProfile *profile = &session->video_profile;
    if (server_type == 0 && session->allow_profile_downgrade && profile->height == kDowngradeHeight) {
        VELNOR_LOGI(log, "1080p was selected but server would not support it. Downgrading.");
        const VelnorCodec codec = profile->codec;
        // Rates other than 60 become 30. The codec is set aside and put back around the preset, so
        // the choice of codec is left to the test below.
        velnor_connect_video_profile_preset(profile, kDowngradePreset, profile->max_fps == 60 ? 60 : 30);
        profile->codec = codec;
    }
    if (profile->codec != VELNOR_CODEC_H264) {
        VELNOR_LOGI(log, "A codec other than H264 was selected but server would not support it. Downgrading.");
        profile->codec = VELNOR_CODEC_H264;
    }
    velnor_mutex_unlock(&session->state_mutex);
}

// The first failure's own words become the quit text (the quit reason alone says only that
// the channel failed). Takes the state lock: ctrl's mutex may be held, as everywhere.
void ctrl_set_quit_text(VelnorCtrl *ctrl, const char *text) {
    VelnorSession *session = ctrl->session;
    velnor_mutex_lock(&session->state_mutex);
    // The first text wins, and none is set once the session is stopping, since what fails then is
    // a result of the stop. strdup gives the session a copy of its own.
    if (!session->should_stop && !session->quit_reason_str) session->quit_reason_str = strdup(text);
    velnor_mutex_unlock(&session->state_mutex);
}

// The whole opening procedure; mutex held. On success rx_buf holds what followed the header.
VelnorErrorCode ctrl_connect(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    // The counter starts anew with each channel; the server type in the response is the first
    // thing deciphered with it.
    ctrl->recv_counter = 0;

    VelnorRudp *rudp = session->rudp;
    uint16_t remote_counter = 0;
    VelnorErrorCode err = rudp ? ctrl_rudp_open(ctrl, &remote_counter) : ctrl_connect_socket(ctrl);
    if (err != VELNOR_ERR_SUCCESS) return err;

    char request[VELNOR_CTRL_REQUEST_MAX + 1];
    size_t request_len = 0;
    // Over reliable UDP the request names the control port found in the hole-punching session in
    // place of the fixed one.
    const uint16_t port = rudp ? session->holepunch_session->console_ctrl_port : VELNOR_CTRL_PORT;
    // send_counter is shared with senders, so it is reset and advanced under their lock. The
    // formatter moves it on through the pointer it gets.
    velnor_mutex_lock(&ctrl->send_mutex);
    ctrl->send_counter = 0;
    err = velnor_ctrl_request_format(&session->rpcrypt, session->target, session->host, port, session->regist_key,
                                     session->did, session->video_profile.codec, request, sizeof(request),
                                     &request_len, &ctrl->send_counter);
    // On this route a PS5 session goes on one past the value the formatter left: 4 becomes 5.
    if (err == VELNOR_ERR_SUCCESS && rudp && session->ps5) ctrl->send_counter++;
    velnor_mutex_unlock(&ctrl->send_mutex);
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to build ctrl request");
        return err;
    }
    VELNOR_LOGI(log, "Sending ctrl request");
    // The request carries the registration key only enciphered, so it may be dumped.
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(request), request_len);

    char buf[kResponseBufSize];
    size_t header_size = 0;
    size_t received = 0;
    if (rudp) {
        err = ctrl_rudp_exchange(ctrl, &remote_counter, request, request_len, buf, &header_size, &received);
        // An exchange whose tries all went unanswered is how a time-out shows here.
        if (err == VELNOR_ERR_INVALID_RESPONSE || err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGW(log, "Initial ctrl startup request timed out, resending ...");
            // One more try with the same text. The request is not built again, so its enciphered
            // fields still match send_counter.
            err = ctrl_rudp_exchange(ctrl, &remote_counter, request, request_len, buf, &header_size, &received);
        }
        // A lost acknowledgement is logged and does not fail the opening, as the response is
        // already here.
        if (err == VELNOR_ERR_SUCCESS && velnor_rudp_send_ack_message(rudp, remote_counter) != VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(log, "CTRL - Failed to send rudp ctrl request response ack message");
    } else {
        err = ctrl_exchange_request(ctrl, request, request_len, buf, &header_size, &received);
        if (err == VELNOR_ERR_TIMEOUT) {
            VELNOR_LOGW(log, "Initial ctrl startup request timed out, resending ...");
            // The retry uses a fresh connection, so a late answer to the first request cannot mix
            // with the second. ctrl_set_socket closes the old one on the way.
            err = ctrl_connect_socket(ctrl);
            if (err == VELNOR_ERR_SUCCESS)
                err = ctrl_exchange_request(ctrl, request, request_len, buf, &header_size, &received);
        }
    }
    if (err != VELNOR_ERR_SUCCESS) {
        if (err == VELNOR_ERR_CANCELED) {
            VELNOR_LOGI(log, "Ctrl canceled while receiving ctrl request response");
        } else {
            VELNOR_LOGE(log, "Failed to receive ctrl request response: %s", velnor_error_string(err));
            if (err == VELNOR_ERR_NETWORK) VELNOR_LOGE(log, "Ctrl request response network error: %s", strerror(errno));
        }
        return err;
    }

    VELNOR_LOGI(log, "Ctrl received http header as response");
    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(buf), header_size);
    // What followed the header starts the message stream; keep it before parsing changes buf.
    const size_t extra = received - header_size;
    // buf and rx_buf have the same size, so the remainder fits: 300 bytes received with a header
    // of 260 leave 40. ctrl_process_rx gets them on the first turn of the receive loop.
    memcpy(ctrl->rx_buf, buf + header_size, extra);
    ctrl->rx_buf_size = extra;

    VelnorHttpResponse response;
    // Once this succeeds, each return below has to release response. The header values found next
    // are used until then, so the release comes last.
    if (velnor_http_response_parse(&response, buf, header_size) != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Failed to parse ctrl request response");
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    VELNOR_LOGI(log, "Ctrl received ctrl request http response");

    const char *server_type_b64 = velnor_http_header_find(response.headers, "RP-Server-Type");
    const char *prohibit = velnor_http_header_find(response.headers, "RP-Prohibit");
    uint8_t server_type[kServerTypeDecodeCapacity];
    // Holds the buffer's capacity going in and the decoded length coming out.
    size_t server_type_size = sizeof(server_type);
    const bool server_type_b64_ok =
        server_type_b64 && velnor_base64_decode(server_type_b64, strlen(server_type_b64), server_type,
                                                &server_type_size) == VELNOR_ERR_SUCCESS;
    // Checked before the server type, so a refusal is reported by its HTTP code and not as a
    // missing header.
    if (response.code != 200) {
        VELNOR_LOGE(log, "Ctrl http response was not successful. HTTP code was %d", response.code);
        velnor_http_response_fini(&response);
        return VELNOR_ERR_INVALID_RESPONSE;
    }
    if (!server_type_b64_ok) {
        // A 200 without a usable server type is no console's answer: say what it lacked.
        const char *why = server_type_b64 ? kServerTypeNotBase64 : kServerTypeMissing;
        VELNOR_LOGE(log, "%s", why);
        ctrl_set_quit_text(ctrl, why);
        velnor_http_response_fini(&response);
        return VELNOR_ERR_INVALID_RESPONSE;
    }

    if (server_type_size == kServerTypeSize) {
        // Deciphered in place. A failure is logged but not fatal: the channel opens with the video
        // profile unchanged.
        if (velnor_rpcrypt_decrypt(&session->rpcrypt, ctrl->recv_counter, server_type, server_type, kServerTypeSize) !=
            VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Ctrl failed to decrypt RP-Server-Type");
        } else {
            // Moves on only after a successful decryption; the next enciphered item from the
            // console uses the following counter.
            ctrl->recv_counter++;
            VELNOR_LOGI(log, "Ctrl got Server Type: %u", unsigned(server_type[0]));
            ctrl_apply_server_type(ctrl, server_type[0]);
        }
    } else {
        VELNOR_LOGE(log, "No valid Server Type in ctrl response");
    }

    // The callback runs on this thread with ctrl->mutex held, so calling velnor_ctrl_stop or
    // velnor_ctrl_set_login_pin from it would wait for a lock its own thread holds.
    if (prohibit && strtol(prohibit, nullptr, 10) == 1 && ctrl->session->display_cb.cb)
        ctrl->session->display_cb.cb(true, ctrl->session->display_cb.user);
    velnor_http_response_fini(&response);

    // Same socket, so nothing is closed; this only declares the channel ready for senders. Over
    // reliable UDP the socket stays -1.
    ctrl_set_socket(ctrl, ctrl->sock, true);
    return VELNOR_ERR_SUCCESS;
}

// mutex held: sends a PIN waiting from the session as message 0x8004. The PIN is never logged.
void ctrl_send_waiting_pin(VelnorCtrl *ctrl) {
    VELNOR_LOGI(ctrl->session->log, "Ctrl received entered Login PIN, sending to console");
    // The buffer changes hands before the mutex is released. A new PIN that arrives during the
    // send is stored afresh, sets the flag again and goes out on the next turn of the loop.
    uint8_t *pin = ctrl->login_pin;
    const size_t pin_size = ctrl->login_pin_size;
    ctrl->login_pin = nullptr;
    ctrl->login_pin_size = 0;
    ctrl->login_pin_entered = false;
    velnor_mutex_unlock(&ctrl->mutex);
    ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP, pin, pin_size);
    velnor_mutex_lock(&ctrl->mutex);
    if (pin) {
        // explicit_bzero is not optimised away, unlike a memset just before free.
        explicit_bzero(pin, pin_size);
        free(pin);
    }
}

// The channel ended without a failure of its own (the console closed it, or the wait broke).
// That leaves the session without a channel, before the session id or after it: it is a
// failure either way, never a quiet end (the session thread looks at it between its steps).
void ctrl_end_quietly(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    // After a requested stop the end of the channel is expected and must not be marked as a
    // failure.
    if (ctrl_should_stop(ctrl)) return;
    velnor_mutex_lock(&session->state_mutex);
    // Copied out so that state_mutex is free again: ctrl_set_quit_text takes it itself.
    const bool has_id = session->ctrl_session_id_received;
    velnor_mutex_unlock(&session->state_mutex);
    VELNOR_LOGE(session->log, has_id ? "Ctrl closed after the session was set up"
                                     : "Ctrl closed before the session was set up");
    // Mid-session this is how a console that died shows first: say so in the quit text.
    if (has_id) ctrl_set_quit_text(ctrl, "The console closed the control connection");
    ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
}

// Entered and left with the mutex held. A turn consumes what is buffered, waits, then reads once;
// consuming comes first because bytes that arrived with the HTTP response may already form a
// message, and no further data would wake the wait for them.
void ctrl_receive_loop(VelnorCtrl *ctrl) {
    VelnorLog *log = ctrl->session->log;
    for (;;) {
        if (ctrl_process_rx(ctrl) != VELNOR_ERR_SUCCESS) {
            ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
            return;
        }

        // Stands when the wait is skipped because a stop or a PIN is already pending, and leads to
        // the same branch as a wake-up through the pipe.
        VelnorErrorCode err = VELNOR_ERR_CANCELED;
        if (!ctrl_should_stop(ctrl) && !ctrl->login_pin_entered) {
            // Drained under the mutex, after the flags were looked at. Both writers of this pipe
            // set their flag first and write under the mutex, so a request cannot slip in between
            // the test and the drain and be lost.
            velnor_stop_pipe_reset(&ctrl->notif_stop_pipe);
            velnor_mutex_unlock(&ctrl->mutex);
            err = velnor_stop_pipe_select_single(&ctrl->notif_stop_pipe, ctrl->sock, false, VELNOR_TIMEOUT_INFINITE);
            velnor_mutex_lock(&ctrl->mutex);
        }

        if (err == VELNOR_ERR_CANCELED) {
            // The PIN is served first; a stop that came along with it is noticed on the next turn,
            // which skips the wait.
            if (ctrl->login_pin_entered) {
                ctrl_send_waiting_pin(ctrl);
            } else if (ctrl_should_stop(ctrl)) {
                VELNOR_LOGI(log, "Ctrl requested to stop");
                return;
            }
            continue;
        }
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Ctrl select error: %s", velnor_error_string(err));
            ctrl_end_quietly(ctrl);
            return;
        }

        // rx_buf never holds a whole message here, so there is always room for at least one byte.
        const size_t room = VELNOR_CTRL_RX_BUF_SIZE - ctrl->rx_buf_size;
        velnor_mutex_unlock(&ctrl->mutex);
        const ssize_t r = recv(ctrl->sock, ctrl->rx_buf + ctrl->rx_buf_size, room, 0);
        // Saved at once, because locking the mutex may change errno.
        const int recv_errno = errno;
        velnor_mutex_lock(&ctrl->mutex);
        // Zero is an orderly close by the other side, not an error of this socket.
        if (r == 0) {
            VELNOR_LOGI(log, "Ctrl connection closed by the console");
            ctrl_end_quietly(ctrl);
            return;
        }
        if (r < 0) {
            // An interrupted call, or nothing to read after all: go back to the wait.
            if (recv_errno == EINTR || recv_errno == EAGAIN || recv_errno == EWOULDBLOCK) continue;
            VELNOR_LOGE(log, "Ctrl failed to recv: %s", strerror(recv_errno));
            ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
            return;
        }
        VELNOR_LOGI(log, "CTRL RECEIVED");
        // Still enciphered here: the dump shows no message contents.
        velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, ctrl->rx_buf + ctrl->rx_buf_size, size_t(r));
        ctrl->rx_buf_size += size_t(r);
    }
}

// mutex held: one message of a datagram from the console. False when the channel must end.
bool ctrl_rudp_take(VelnorCtrl *ctrl, const VelnorRudpMessage *m) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    VelnorRudp *rudp = session->rudp;
    // The cases below read bytes 2 and 3, so shorter frames are dropped. The finish frame 0xC0 is
    // exempt, since its payload is not looked at.
    if (m->data_size < kRudpMinFrame && m->subtype != 0xC0) {
        VELNOR_LOGW(log, "Rudp ctrl frame too small, skipping it");
        velnor_rudp_print_message(rudp, m);
        return true;
    }
    size_t offset = 0;
    switch (m->subtype) {
        case 0x12:
        case 0x26:
        case 0x36:
            // These carry the console's acknowledgement of our packet as well.
            velnor_rudp_ack_packet(rudp, velnor_load_be16(m->data + 2));
            [[fallthrough]];
        case 0x02:
            // Acknowledged before the content is judged, so a frame that is skipped further down
            // has been answered too.
            velnor_rudp_send_ack_message(rudp, m->remote_counter);
            // Where the control message starts inside the frame: 8 for 0x12, 6 for 0x26, and 2 for
            // 0x36 and 0x02.
            offset = m->subtype == 0x12 ? 8 : m->subtype == 0x26 ? 6 : 2;
            break;
        // A bare acknowledgement: it carries nothing to copy and gets no answer.
        case 0x24: velnor_rudp_ack_packet(rudp, velnor_load_be16(m->data + 2)); return true;
        case 0xC0:
            VELNOR_LOGE(log, "Received rudp finish message, stopping ctrl.");
            ctrl_set_quit_text(ctrl, "The console finished the control connection");
            // The receive loop turns false into a failed channel, and velnor_ctrl_receive_rudp
            // turns it into VELNOR_ERR_DISCONNECTED.
            return false;
        default:
            VELNOR_LOGW(log, "Received message of unknown type: 0x%04x", unsigned(m->type));
            velnor_rudp_send_ack_message(rudp, m->remote_counter);
            // For an unknown subtype the offset is an assumption, and the length test below
            // decides whether a control message really starts there.
            offset = kRudpUnknownOffset;
            break;
    }
    // Taken only when the length field at the offset accounts for the rest exactly: a whole
    // control message (its 8-byte header and payload).
    if (m->data_size < offset + 4) return true;
    // Held in 64 bits so that adding the header size cannot wrap: 0xFFFFFFFF + 8 stays larger than
    // any frame.
    const uint64_t length = velnor_load_be32(m->data + offset);
    // A 0x02 frame of 26 bytes has 24 left after its offset of 2, so the length field must say 16.
    // Anything else is skipped and the channel goes on.
    if (m->data_size - offset != length + VELNOR_CTRL_MESSAGE_HEADER_SIZE) return true;
    const size_t take = m->data_size - offset;
    if (take > VELNOR_CTRL_RX_BUF_SIZE - ctrl->rx_buf_size) {
        // Never past the buffer: a message that cannot fit ends the channel.
        VELNOR_LOGE(log, "Ctrl buffer overflow!");
        return false;
    }
    // The message is appended as it came, header included, so ctrl_process_rx sees the same stream
    // as on the TCP route.
    memcpy(ctrl->rx_buf + ctrl->rx_buf_size, m->data + offset, take);
    ctrl->rx_buf_size += take;
    return true;
}

// Stops at the first message that ends the channel. The chain still belongs to the caller, who
// frees it in both cases.
bool ctrl_rudp_take_chain(VelnorCtrl *ctrl, const VelnorRudpMessage *chain) {
    for (const VelnorRudpMessage *m = chain; m; m = m->next)
        if (!ctrl_rudp_take(ctrl, m)) return false;
    return true;
}

// The receive loop over reliable UDP (internet route). mutex held.
void ctrl_receive_loop_rudp(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    VelnorRudp *rudp = session->rudp;
    // 0 means that the last receive worked; otherwise it is the time of the first failure in the
    // current run.
    uint64_t failing_since_ms = 0;
    for (;;) {
        if (ctrl_process_rx(ctrl) != VELNOR_ERR_SUCCESS) {
            ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
            return;
        }

        VelnorErrorCode err = VELNOR_ERR_CANCELED;
        if (!ctrl_should_stop(ctrl) && !ctrl->login_pin_entered) {
            // Without a heartbeat to send there is no reason to wake up. last_heartbeat_ms stays 0
            // until the console has asked for one.
            uint64_t timeout = VELNOR_TIMEOUT_INFINITE;
            if (ctrl->last_heartbeat_ms) {
                const uint64_t due = ctrl->last_heartbeat_ms + kHeartbeatIntervalMs;
                const uint64_t now = velnor_time_now_monotonic_ms();
                // With the last heartbeat at 10000 and now at 12000, the next is due at 14950 and
                // the wait lasts 2950 ms. When it is overdue the wait is 0, since the unsigned
                // difference would wrap to a huge value.
                timeout = due > now ? due - now : 0;
            }
            velnor_stop_pipe_reset(&ctrl->notif_stop_pipe);
            velnor_mutex_unlock(&ctrl->mutex);
            err = velnor_rudp_stop_pipe_select_single(rudp, &ctrl->notif_stop_pipe, timeout);
            velnor_mutex_lock(&ctrl->mutex);
        }

        // Once the console asked for one, a heartbeat goes out at least every 4950 ms.
        if (ctrl->last_heartbeat_ms && !ctrl_should_stop(ctrl) &&
            velnor_time_now_monotonic_ms() - ctrl->last_heartbeat_ms >= kHeartbeatIntervalMs) {
            // Done before err is examined, so steady traffic or wake-ups through the pipe cannot
            // put the heartbeat off. The mutex is released because the send may block.
            velnor_mutex_unlock(&ctrl->mutex);
            ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_HEARTBEAT_REP, nullptr, 0);
            velnor_mutex_lock(&ctrl->mutex);
            // Taken after the send, so the next interval counts from its end.
            ctrl->last_heartbeat_ms = velnor_time_now_monotonic_ms();
        }

        if (err == VELNOR_ERR_CANCELED) {
            if (ctrl->login_pin_entered) {
                ctrl_send_waiting_pin(ctrl);
            } else if (ctrl_should_stop(ctrl)) {
                VELNOR_LOGI(log, "Ctrl requested to stop");
                return;
            }
            continue;
        }
        // The usual end of a wait that ran until the heartbeat was due, which has been sent above.
        if (err == VELNOR_ERR_TIMEOUT) continue;
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Ctrl select error: %s", velnor_error_string(err));
            ctrl_end_quietly(ctrl);
            return;
        }

        // A whole datagram is read (no truncation); what it adds must fit rx_buf (checked per message).
        VelnorRudpMessage *chain = nullptr;
        velnor_mutex_unlock(&ctrl->mutex);
        err = velnor_rudp_recv_only(rudp, VELNOR_RUDP_RECV_BUFFER_SIZE, &chain);
        velnor_mutex_lock(&ctrl->mutex);
        if (err != VELNOR_ERR_SUCCESS) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            // The first failure is only noted and the loop tries again at once; from the second on
            // it pauses between tries.
            if (!failing_since_ms) {
                VELNOR_LOGW(log, "Failed to receive Rudp ctrl packet, skipping it");
                failing_since_ms = now;
                continue;
            }
            // With the first failure at 5000, a failure at 15000 or later ends the channel,
            // provided nothing was received in between.
            if (now - failing_since_ms >= kRudpRecvGiveUpMs) {
                VELNOR_LOGE(log, "Failed to receive Rudp ctrl packets for %d ms, giving up", int(kRudpRecvGiveUpMs));
                ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
                return;
            }
            // A wake-up drained here is not lost: the flags are read again at the top of the loop,
            // after a pause of at most about 50 ms.
            velnor_stop_pipe_reset(&ctrl->notif_stop_pipe);
            velnor_mutex_unlock(&ctrl->mutex);
            velnor_stop_pipe_sleep(&ctrl->notif_stop_pipe, kRudpRecvRetryMs);
            velnor_mutex_lock(&ctrl->mutex);
            continue;
        }
        failing_since_ms = 0;
        const bool ok = ctrl_rudp_take_chain(ctrl, chain);
        // Messages were copied into rx_buf, so the chain can go before the result is acted on.
        velnor_rudp_message_pointers_free(chain);
        if (!ok) {
            ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_ERROR);
            return;
        }
    }
}

void *ctrl_thread_func(void *arg) {
    auto *ctrl = static_cast<VelnorCtrl *>(arg);
    // Held from here to the end of the thread; the helpers release it around their blocking calls
    // and take it back before they return.
    velnor_mutex_lock(&ctrl->mutex);
    const VelnorErrorCode err = ctrl_connect(ctrl);
    if (err != VELNOR_ERR_SUCCESS) {
        // Failures of the opening share this one quit reason; more exact words come from
        // ctrl_set_quit_text where it was called.
        ctrl_mark_failed(ctrl, VELNOR_QUIT_REASON_CTRL_CONNECT_FAILED);
    } else if (ctrl->session->rudp) {
        ctrl_receive_loop_rudp(ctrl);
    } else {
        ctrl_receive_loop(ctrl);
    }
    // Success, failure and stop all end here. Once this returns, senders find no socket and
    // connected false.
    ctrl_set_socket(ctrl, -1, false);
    // Leftover protocol data is wiped here, while the mutex is still held.
    explicit_bzero(ctrl->rx_buf, sizeof(ctrl->rx_buf));
    ctrl->rx_buf_size = 0;
    velnor_mutex_unlock(&ctrl->mutex);
    return nullptr;
}
}  // namespace

VelnorErrorCode velnor_ctrl_init(VelnorCtrl *ctrl, VelnorSession *session) {
    // The zeroes matter: no stop asked, no thread to join, no PIN waiting and no heartbeat due.
    memset(ctrl, 0, sizeof(*ctrl));
    ctrl->session = session;
    // 0 is a valid descriptor, so the absence of a socket needs -1.
    ctrl->sock = -1;
    VelnorErrorCode err = velnor_mutex_init(&ctrl->mutex, false);
    if (err != VELNOR_ERR_SUCCESS) return err;
    err = velnor_mutex_init(&ctrl->send_mutex, false);
    if (err != VELNOR_ERR_SUCCESS) goto fail_mutex;
    err = velnor_stop_pipe_init(&ctrl->connect_stop_pipe);
    if (err != VELNOR_ERR_SUCCESS) goto fail_send_mutex;
    err = velnor_stop_pipe_init(&ctrl->notif_stop_pipe);
    if (err != VELNOR_ERR_SUCCESS) goto fail_connect_pipe;
    return VELNOR_ERR_SUCCESS;

// The labels run into each other and undo, in reverse order, the steps that had succeeded before
// the failing one.
fail_connect_pipe:
    velnor_stop_pipe_fini(&ctrl->connect_stop_pipe);
fail_send_mutex:
    velnor_mutex_fini(&ctrl->send_mutex);
fail_mutex:
    velnor_mutex_fini(&ctrl->mutex);
    return err;
}

VelnorErrorCode velnor_ctrl_start(VelnorCtrl *ctrl) {
    const VelnorErrorCode err = velnor_thread_create(&ctrl->thread, ctrl_thread_func, ctrl);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_thread_set_name(&ctrl->thread, "Velnor Ctrl");
    // Set only once a thread exists, so velnor_ctrl_join after a failed start returns at once
    // instead of joining nothing.
    ctrl->thread_started = true;
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_ctrl_stop(VelnorCtrl *ctrl) {
    // The flag goes first, so whatever the pipes cancel sees that a stop was asked for. The
    // connect pipe is never drained, so it is written without the mutex: a send blocked while
    // the control thread holds the mutex ends at once. The notification pipe is drained under
    // the mutex before every wait, so it is written under the mutex.
    __atomic_store_n(&ctrl->should_stop, true, __ATOMIC_RELEASE);
    velnor_stop_pipe_stop(&ctrl->connect_stop_pipe);
    // May wait for a moment, but not for a whole connect or receive, because the thread gives the
    // mutex up around those.
    const VelnorErrorCode err = velnor_mutex_lock(&ctrl->mutex);
    if (err != VELNOR_ERR_SUCCESS) return err;
    velnor_stop_pipe_stop(&ctrl->notif_stop_pipe);
    return velnor_mutex_unlock(&ctrl->mutex);
}

VelnorErrorCode velnor_ctrl_join(VelnorCtrl *ctrl) {
    if (!ctrl->thread_started) return VELNOR_ERR_SUCCESS;
    // Cleared before the join, so a second call does not join the same thread again. The join
    // returns only when the thread ends, which normally needs velnor_ctrl_stop first.
    ctrl->thread_started = false;
    return velnor_thread_join(&ctrl->thread, nullptr);
}

// Call it after velnor_ctrl_join: it destroys the mutexes and pipes that a running thread would
// still use.
void velnor_ctrl_fini(VelnorCtrl *ctrl) {
    if (ctrl->sock >= 0) close(ctrl->sock);
    ctrl->sock = -1;
    if (ctrl->login_pin) {
        // A PIN that was stored but not sent is wiped here.
        explicit_bzero(ctrl->login_pin, ctrl->login_pin_size);
        free(ctrl->login_pin);
    }
    ctrl->login_pin = nullptr;
    ctrl->login_pin_size = 0;
    velnor_stop_pipe_fini(&ctrl->notif_stop_pipe);
    velnor_stop_pipe_fini(&ctrl->connect_stop_pipe);
    velnor_mutex_fini(&ctrl->send_mutex);
    velnor_mutex_fini(&ctrl->mutex);
}

VelnorErrorCode velnor_ctrl_set_login_pin(VelnorCtrl *ctrl, const uint8_t *pin, size_t size) {
    // malloc(0) may return null, so an empty PIN asks for one byte and null then means only lack
    // of memory. The copy is made before the lock, and the caller keeps its own buffer.
    uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
    if (!copy) return VELNOR_ERR_SUCCESS;  // dropped: the console asks again
    if (size) memcpy(copy, pin, size);
    velnor_mutex_lock(&ctrl->mutex);
    // An earlier PIN still waiting is wiped and replaced, so just the latest one is sent.
    if (ctrl->login_pin) {
        explicit_bzero(ctrl->login_pin, ctrl->login_pin_size);
        free(ctrl->login_pin);
    }
    ctrl->login_pin = copy;
    ctrl->login_pin_size = size;
    ctrl->login_pin_entered = true;
    // Written after the flag and under the mutex, to match the drain before the waits in the
    // receive loops.
    velnor_stop_pipe_stop(&ctrl->notif_stop_pipe);
    velnor_mutex_unlock(&ctrl->mutex);
    return VELNOR_ERR_SUCCESS;
}

// Feeds one raw datagram through the same steps as the reliable-UDP loop, without waiting or
// reading a socket. It does not take ctrl->mutex itself, although ctrl_rudp_take expects it to be
// held.
VelnorErrorCode velnor_ctrl_receive_rudp(VelnorCtrl *ctrl, const uint8_t *datagram, size_t size) {
    VelnorRudpMessage *chain = nullptr;
    VelnorErrorCode err = velnor_rudp_message_parse(datagram, size, &chain);
    if (err != VELNOR_ERR_SUCCESS) return err;
    const bool ok = ctrl_rudp_take_chain(ctrl, chain);
    velnor_rudp_message_pointers_free(chain);
    // Covers a finish frame as well as a message that does not fit into rx_buf.
    if (!ok) return VELNOR_ERR_DISCONNECTED;
    return ctrl_process_rx(ctrl);
}
