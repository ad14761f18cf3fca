// Control-channel messages: the opening request, framing, the handlers of console messages,
// sending, the fallback session id and the feature set-up. Deciphered payloads may hold what
// the user typed (keyboard text can be a password): they are never logged or dumped.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctrlmessage.h"
#include "velnor/base64.h"
#include "velnor/byteorder.h"
#include "velnor/rudp.h"

namespace {
// This budget covers one velnor_send_fully call, however many partial writes it takes. Over TCP,
// ctrl_message_send makes two such calls for a message with a payload, so a blocked peer can hold
// it for up to about 10 seconds.
constexpr uint64_t kSendTimeoutMs = 5000;
// ctrl_message_send builds header and payload in a stack array of VELNOR_CTRL_RX_BUF_SIZE bytes,
// so this is the largest payload that still fits behind the header.
constexpr size_t kMaxPayload = VELNOR_CTRL_RX_BUF_SIZE - VELNOR_CTRL_MESSAGE_HEADER_SIZE;

constexpr uint8_t kOsType[] = "Win10.0.0";  // sent with its NUL: 10 bytes
// Also sizes the scratch buffer in encipher_b64, so a longer request field needs that buffer
// enlarged or it is refused with VELNOR_ERR_BUFFER_TOO_SMALL.
constexpr size_t kDidSize = 32;
constexpr size_t kStartBitrateSize = 4;
constexpr size_t kStreamingTypeSize = 4;

// Session id bounds: the id is the payload after its first byte.
constexpr size_t kSessionIdMin = 24;
// handle_session_id writes a NUL at index id_len, so at this maximum the session's array needs at
// least 79 bytes.
constexpr size_t kSessionIdMax = 78;
constexpr uint8_t kSessionIdMarker = 0x4a;

// The length is a big-endian 32-bit value that ends where the text starts (28 + 4 = 32). The
// minimum must not drop below the text offset, because handle_keyboard_text subtracts that offset
// from the payload size without a further check.
constexpr size_t kKeyboardOpenMin = 32;
constexpr size_t kKeyboardOpenLenOffset = 28;
constexpr size_t kKeyboardOpenTextOffset = 32;
constexpr size_t kKeyboardChangeMin = 40;
constexpr size_t kKeyboardChangeLenOffset = 8;
constexpr size_t kKeyboardChangeTextOffset = 40;

// A multiple of three, so the Base64 text needs no padding: 48 bytes become 64 characters.
constexpr size_t kFallbackRandomSize = 48;
constexpr uint64_t kRudpCounterSpan = 65536;

// Feature messages: fixed payloads.
constexpr uint8_t kDualSenseEnable[] = {0x00, 0x40, 0x00};
constexpr uint8_t kDualSenseFeatures[] = {0xa0, 0xab, 0x51, 0xbd, 0xd1, 0x7e, 0x00, 0x00,
                                          0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00};
constexpr uint8_t kKeyboardEnable[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x05, 0xae,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kKeyboardEnableToggle[] = {0x01};
constexpr uint8_t kMicMute[] = {0x00, 0x01, 0x01, 0x59};
constexpr uint8_t kFeaturesDone[] = {0x00, 0x00, 0x00, 0x00};
constexpr int kMicMuteToggles = 2;

// The two older PS4 targets are tested first because they share a path of their own. Any other
// target that is not a PS5 gets the last path, including values this function does not know.
const char *ctrl_path(VelnorTarget target) {
    if (target == VELNOR_TARGET_PS4_8_0 || target == VELNOR_TARGET_PS4_9_0) return "/sce/rp/session/ctrl";
    if (velnor_target_is_ps5(target)) return "/sie/ps5/rp/sess/ctrl";
    return "/sie/ps4/rp/sess/ctrl";
}

// Enciphers `size` bytes with the next counter value and writes their Base64 text.
VelnorErrorCode encipher_b64(const VelnorRPCrypt *rpcrypt, uint64_t *counter, const uint8_t *data, size_t size,
                             char *out, size_t out_size) {
    // Holds the enciphered bytes between the two steps. A size above it is refused before the
    // counter is touched, so such a call uses up no counter value.
    uint8_t buf[kDidSize];
    if (size > sizeof(buf)) return VELNOR_ERR_BUFFER_TOO_SMALL;
    // The counter advances even if the encryption or the Base64 step then fails, so a failed call
    // still uses up its value.
    VelnorErrorCode err = velnor_rpcrypt_encrypt(rpcrypt, (*counter)++, data, buf, size);
    if (err == VELNOR_ERR_SUCCESS) err = velnor_base64_encode(buf, size, out, out_size);
    explicit_bzero(buf, sizeof(buf));
    return err;
}

// Calls out to the console link's display callback, when installed.
void ctrl_display(VelnorCtrl *ctrl, bool cant_display) {
    // Handlers call this with the ctrl mutex held, so the callback must not wait for that mutex or
    // for a thread that needs it.
    const VelnorDisplayCb &cb = ctrl->session->display_cb;
    if (cb.cb) cb.cb(cant_display, cb.user);
}

// mutex held; released around the send so that a stop or a PIN hand-over never waits for it.
void ctrl_send_unlocked(VelnorCtrl *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
    // The caller must hold the mutex exactly once. Other threads may change ctrl while it is
    // released, so state read before this call has to be read again afterwards. The result of the
    // send is dropped; ctrl_message_send logs its failures.
    velnor_mutex_unlock(&ctrl->mutex);
    ctrl_message_send(ctrl, type, payload, size);
    velnor_mutex_lock(&ctrl->mutex);
}

// Same hand-over as ctrl_send_unlocked, but the mutex stays released across the whole series of
// feature messages.
void ctrl_enable_features_unlocked(VelnorCtrl *ctrl) {
    velnor_mutex_unlock(&ctrl->mutex);
    ctrl_enable_features(ctrl);
    velnor_mutex_lock(&ctrl->mutex);
}

// State 1 arms display_guard, without which handle_cant_display reports nothing. State 0 disarms
// it and tells the callback that display is possible again, but is ignored while cant_display is
// set. A full round is: state 1, a can't-display message (callback with true), bytes 01 ff (flag
// cleared), state 0 (callback with false).
void handle_display_state(VelnorCtrl *ctrl, const uint8_t *p, size_t size) {
    if (size < 1) return;
    if (p[0] == 1) {
        ctrl->display_guard = true;
    } else if (p[0] == 0 && !ctrl->cant_display) {
        ctrl->display_guard = false;
        VELNOR_LOGI(ctrl->session->log, "Ctrl received message that the stream can now display.");
        ctrl_display(ctrl, false);
    }
}

// The pair 01 ff means allowed; any other pair means the content can't be shown. Allowing just
// clears the flag, and the callback hears of it with the next display state 0. The other branch
// fires once per blocked period, since cant_display then stays set until 01 ff arrives. Without
// the guard the message leaves no trace.
void handle_cant_display(VelnorCtrl *ctrl, const uint8_t *p, size_t size) {
    if (size < 2) return;
    const bool allowed = p[0] == 0x01 && p[1] == 0xff;
    if (allowed) {
        ctrl->cant_display = false;
    } else if (ctrl->display_guard && !ctrl->cant_display) {
        ctrl_display(ctrl, true);
        VELNOR_LOGI(ctrl->session->log,
                    "Ctrl received message that the stream can't display due to displaying some content that can't "
                    "be streamed.");
        ctrl->cant_display = true;
    }
}

void handle_login_pin_request(VelnorCtrl *ctrl, size_t size) {
    VelnorSession *session = ctrl->session;
    if (size) VELNOR_LOGW(session->log, "Ctrl received Login PIN request with non-empty payload");
    VELNOR_LOGI(session->log, "Ctrl received Login PIN request");
    ctrl->login_pin_requested = true;
    // state_mutex is taken here while the ctrl mutex is already held. Code that needs both must
    // keep this order, or two threads can deadlock.
    velnor_mutex_lock(&session->state_mutex);
    if (session->ctrl_session_id_received) {
        // A PIN after the session is set up is a protocol error.
        if (!session->should_stop) session->quit_reason = VELNOR_QUIT_REASON_CTRL_ERROR;
        // Set even when the session is already stopping; in that case the quit reason stays as it
        // was.
        session->ctrl_failed = true;
    } else {
        session->ctrl_login_pin_requested = true;
    }
    // Signalled in both cases, so that a thread waiting on state_cond wakes for the failure as
    // well as for the PIN request.
    velnor_cond_signal(&session->state_cond);
    velnor_mutex_unlock(&session->state_mutex);
}

void handle_login(VelnorCtrl *ctrl, const uint8_t *p, size_t size) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    // An odd size is tolerated as long as there is a first byte to read; the bytes after it are
    // ignored. An empty payload has to leave here, because the switch reads p[0].
    if (size != 1) {
        VELNOR_LOGW(log, "Ctrl received Login message with payload of size %#llx", (unsigned long long)size);
        if (size == 0) return;
    }
    switch (p[0]) {
        case 0:
            VELNOR_LOGI(log, "Ctrl received Login message: success");
            ctrl->login_pin_requested = false;
            break;
        case 1:
            VELNOR_LOGI(log, "Ctrl received Login message: PIN incorrect");
            // login_pin_requested stays true after a wrong PIN, so each further wrong attempt asks
            // the session again. Success clears it, after which a late "incorrect" message is just
            // logged.
            if (ctrl->login_pin_requested) {
                VELNOR_LOGI(log, "Ctrl requesting PIN from Session again");
                velnor_mutex_lock(&session->state_mutex);
                session->ctrl_login_pin_requested = true;
                velnor_cond_signal(&session->state_cond);
                velnor_mutex_unlock(&session->state_mutex);
            } else {
                VELNOR_LOGW(log, "Ctrl Login PIN incorrect message, but PIN was not requested");
            }
            break;
        default: VELNOR_LOGI(log, "Ctrl received Login message with state: %#x", unsigned(p[0])); break;
    }
}

// Keyboard open and text change: the text goes to the event only, in a buffer wiped afterwards.
void handle_keyboard_text(VelnorCtrl *ctrl, VelnorEventType type, const uint8_t *p, size_t size, size_t min_size,
                          size_t len_offset, size_t text_offset) {
    VelnorLog *log = ctrl->session->log;
    if (size < min_size) {
        if (type == VELNOR_EVENT_KEYBOARD_OPEN)
            VELNOR_LOGE(log,
                        "Ctrl received invalid message keyboard open with payload size %zu while expected size is at "
                        "least %zu",
                        size, min_size);
        else
            VELNOR_LOGE(log,
                        "Ctrl received invalid message keyboard text change with payload size %zu while expected "
                        "size is at least %zu",
                        size, min_size);
        return;
    }
    // Widened to 64 bits, so that adding one for the terminator cannot wrap even for a length of
    // 0xffffffff.
    const uint64_t len = velnor_load_be32(p + len_offset);
    char *text = nullptr;
    // Both callers pass a min_size equal to text_offset, so the subtraction cannot go below zero.
    // For a keyboard open of 40 bytes the text has 40 - 32 = 8 bytes of room: a length of 8 is
    // taken, 9 is not. An empty text, a length that doesn't fit and a failed allocation all leave
    // text null, and the event is still sent.
    if (len > 0 && len <= size - text_offset) {
        text = static_cast<char *>(malloc(size_t(len) + 1));
        if (text) {
            memcpy(text, p + text_offset, size_t(len));
            text[len] = '\0';
        }
    }
    VelnorEvent event = {};
    event.type = type;
    event.keyboard.text = text;
    // The text pointer in the event is valid just for the duration of this call, because the
    // buffer is wiped and freed right after it. A receiver that needs the text later must copy it.
    velnor_session_send_event(ctrl->session, &event);
    if (text) {
        explicit_bzero(text, size_t(len));
        free(text);
    }
}

void handle_heartbeat(VelnorCtrl *ctrl, size_t size) {
    VelnorLog *log = ctrl->session->log;
    if (size) VELNOR_LOGW(log, "Ctrl received Heartbeat request with non-empty payload");
    VELNOR_LOGI(log, "Ctrl received Heartbeat, sending reply");
    ctrl_send_unlocked(ctrl, VELNOR_CTRL_MESSAGE_HEARTBEAT_REP, nullptr, 0);
    // Written after the mutex is held again, and whether or not the reply went out: it records
    // that the console's request arrived.
    ctrl->last_heartbeat_ms = velnor_time_now_monotonic_ms();
}

void handle_switch_ack(VelnorCtrl *ctrl, size_t size) {
    VelnorSession *session = ctrl->session;
    if (size) VELNOR_LOGW(session->log, "Ctrl received Switch to Stream Connection Ack with non-empty payload");
    // state_mutex is held just for reading the flag and is released before the session call below.
    velnor_mutex_lock(&session->state_mutex);
    const bool already = session->stream_connection_switch_received;
    velnor_mutex_unlock(&session->state_mutex);
    if (already) {
        VELNOR_LOGW(session->log, "Received an extra stream connection switch ACK, ignoring...");
        return;
    }
    velnor_session_set_stream_connection_switch_received(session);
}

void handle_session_id(VelnorCtrl *ctrl, const uint8_t *p, size_t size) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    velnor_mutex_lock(&session->state_mutex);
    const bool already = session->ctrl_session_id_received;
    velnor_mutex_unlock(&session->state_mutex);
    // The first id stays in force, whether it came from the console or was the fallback. A repeat
    // leaves it untouched and just sends the feature messages again.
    if (already) {
        VELNOR_LOGW(log, "Received another Session Id Message");
        ctrl_enable_features_unlocked(ctrl);
        return;
    }

    bool valid = false;
    if (size < 2) {
        // The payload is no NUL-terminated text: it is printed with its length (here 0).
        const size_t id_len = size > 0 ? size - 1 : 0;
        VELNOR_LOGE(log, "Invalid Session Id \"%.*s\" received", int(id_len), reinterpret_cast<const char *>(p));
    } else {
        // A wrong first byte is no reason to refuse the id: it is logged, and the rest is still
        // judged by length and characters.
        if (p[0] != kSessionIdMarker)
            VELNOR_LOGW(log, "Received presumably invalid Session Id: first byte %#x", unsigned(p[0]));
        const uint8_t *id = p + 1;
        const size_t id_len = size - 1;
        bool chars_ok = true;
        // The bytes come from the network and end up in a C string, so just ASCII letters and
        // digits pass; this also rules out an embedded NUL that would cut the id short. The result
        // is reported after the length checks, so an id with both faults is logged for its length.
        for (size_t i = 0; i < id_len; i++) {
            const uint8_t c = id[i];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                chars_ok = false;
                break;
            }
        }
        // The bounds exclude the marker byte: payloads of 25 to 79 bytes give ids of 24 to 78
        // characters and pass, while 80 bytes give 79 and are too long.
        if (id_len > kSessionIdMax) {
            VELNOR_LOGE(log, "Received Session Id is too long");
        } else if (id_len < kSessionIdMin) {
            VELNOR_LOGE(log, "Received Session Id is too short");
        } else if (!chars_ok) {
            VELNOR_LOGE(log, "Ctrl received Session Id contains invalid characters");
        } else {
            valid = true;
            // Id, terminator and flag are written under one lock, so a thread that sees the flag
            // set under state_mutex also sees the complete id.
            velnor_mutex_lock(&session->state_mutex);
            memcpy(session->session_id, id, id_len);
            session->session_id[id_len] = '\0';
            session->ctrl_session_id_received = true;
            VELNOR_LOGI(log, "Ctrl received valid Session Id: %.*s", int(id_len), session->session_id);
            velnor_cond_signal(&session->state_cond);
            velnor_mutex_unlock(&session->state_mutex);
        }
    }
    // A bad id does not end the session: a generated one takes its place. The call must come after
    // state_mutex is released, since the fallback takes that mutex itself.
    if (!valid) ctrl_message_set_fallback_session_id(ctrl);
    ctrl_enable_features_unlocked(ctrl);
}

// mutex held: one whole, deciphered message.
void ctrl_handle_message(VelnorCtrl *ctrl, uint16_t type, const uint8_t *p, size_t size) {
    // The payload lies inside rx_buf and is wiped once the handler returns, so no handler may keep
    // a pointer to it. Handlers that read payload bytes check the size themselves, since a message
    // can arrive with any size that fits the buffer, including zero.
    switch (type) {
        case VELNOR_CTRL_MESSAGE_DISPLAY_STATE: handle_display_state(ctrl, p, size); break;
        case VELNOR_CTRL_MESSAGE_CANT_DISPLAY: handle_cant_display(ctrl, p, size); break;
        case VELNOR_CTRL_MESSAGE_LOGIN_PIN_REQUEST: handle_login_pin_request(ctrl, size); break;
        case VELNOR_CTRL_MESSAGE_LOGIN: handle_login(ctrl, p, size); break;
        case VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN:
            handle_keyboard_text(ctrl, VELNOR_EVENT_KEYBOARD_OPEN, p, size, kKeyboardOpenMin, kKeyboardOpenLenOffset,
                                 kKeyboardOpenTextOffset);
            break;
        case VELNOR_CTRL_MESSAGE_KEYBOARD_TEXT_CHANGE:
            handle_keyboard_text(ctrl, VELNOR_EVENT_KEYBOARD_TEXT_CHANGE, p, size, kKeyboardChangeMin,
                                 kKeyboardChangeLenOffset, kKeyboardChangeTextOffset);
            break;
        case VELNOR_CTRL_MESSAGE_KEYBOARD_CLOSE_REMOTE: {
            VelnorEvent event = {};
            event.type = VELNOR_EVENT_KEYBOARD_CLOSED;
            velnor_session_send_event(ctrl->session, &event);
            break;
        }
        case VELNOR_CTRL_MESSAGE_HEARTBEAT_REQ: handle_heartbeat(ctrl, size); break;
        case VELNOR_CTRL_MESSAGE_STREAM_CONNECTION_SWITCH_ACK: handle_switch_ack(ctrl, size); break;
        case VELNOR_CTRL_MESSAGE_SESSION_ID: handle_session_id(ctrl, p, size); break;
        // An unknown type is not an error: its bytes are already framed, so ctrl_process_rx can
        // drop it and carry on with the next message.
        default:
            VELNOR_LOGW(ctrl->session->log, "Ctrl received message of unknown type %#x, size %zu, ignoring",
                        unsigned(type), size);
            break;
    }
}
}  // namespace

// Enciphers each secret or variable field with its own counter value, then prints the request in
// one go. send_counter is advanced in place, by three for the basic fields, one more for the start
// bitrate and one more for a PS5, so the caller must carry on from the new value. On failure
// *out_len stays 0, though the counter may already have moved.
VelnorErrorCode velnor_ctrl_request_format(const VelnorRPCrypt *rpcrypt, VelnorTarget target, const char *host,
                                           uint16_t port, const uint8_t regist_key[16], const uint8_t did[32],
                                           VelnorCodec codec, char *out, size_t out_size, size_t *out_len,
                                           uint64_t *send_counter) {
    *out_len = 0;
    char auth[velnor_base64_encoded_size(16)];
    char did_b64[velnor_base64_encoded_size(kDidSize)];
    char os_type[velnor_base64_encoded_size(sizeof(kOsType))];
    // These two start as empty strings because they are passed to snprintf even when their header
    // is left out.
    char bitrate[velnor_base64_encoded_size(kStartBitrateSize)] = "";
    char streaming[velnor_base64_encoded_size(kStreamingTypeSize)] = "";
    const bool ps5 = velnor_target_is_ps5(target);
    const bool has_bitrate = target >= VELNOR_TARGET_PS4_10_0;

    // The order of these calls decides which counter value each field gets. Starting at c, the
    // auth field uses c, the device id c+1 and the OS type c+2; start bitrate and streaming type
    // follow when present. Reordering the calls would change the ciphertext of the fields.
    VelnorErrorCode err = encipher_b64(rpcrypt, send_counter, regist_key, 16, auth, sizeof(auth));
    if (err == VELNOR_ERR_SUCCESS) err = encipher_b64(rpcrypt, send_counter, did, kDidSize, did_b64, sizeof(did_b64));
    if (err == VELNOR_ERR_SUCCESS)
        err = encipher_b64(rpcrypt, send_counter, kOsType, sizeof(kOsType), os_type, sizeof(os_type));
    if (err == VELNOR_ERR_SUCCESS && has_bitrate) {
        const uint8_t zeros[kStartBitrateSize] = {};
        err = encipher_b64(rpcrypt, send_counter, zeros, sizeof(zeros), bitrate, sizeof(bitrate));
    }
    if (err == VELNOR_ERR_SUCCESS && ps5) {
        // HDR HEVC gives 3, plain HEVC 2, and any other codec falls back to 1. The value goes into
        // the first of four bytes.
        const uint8_t t = codec == VELNOR_CODEC_HEVC_HDR ? 3 : codec == VELNOR_CODEC_HEVC ? 2 : 1;
        const uint8_t streaming_type[kStreamingTypeSize] = {t, 0, 0, 0};
        err = encipher_b64(rpcrypt, send_counter, streaming_type, sizeof(streaming_type), streaming,
                           sizeof(streaming));
    }
    if (err != VELNOR_ERR_SUCCESS) return err;

    const char *version = velnor_rp_version_string(target);
    // A colon marks an IPv6 literal, which needs brackets in the Host header to keep the address
    // apart from the port: "::1" with port 80 becomes "[::1]:80".
    const bool v6 = strchr(host, ':') != nullptr;
    // Optional headers are built from separate name, value and line-end strings that are all empty
    // when the header is left out. A stray line end would make a blank line, which ends the header
    // block in HTTP; the intended blank line comes from the final line end of the format.
    const int n = snprintf(out, out_size,
                           "GET %s HTTP/1.1\r\n"
                           "Host: %s%s%s:%d\r\n"
                           "User-Agent: remoteplay Windows\r\n"
                           "Connection: keep-alive\r\n"
                           "Content-Length: 0\r\n"
                           "RP-Auth: %s\r\n"
                           "RP-Version: %s\r\n"
                           "RP-Did: %s\r\n"
                           "RP-ControllerType: 3\r\n"
                           "RP-ClientType: 11\r\n"
                           "RP-OSType: %s\r\n"
                           "RP-ConPath: 1\r\n"
                           "%s%s%s%s%s%s%s\r\n",
                           ctrl_path(target), v6 ? "[" : "", host, v6 ? "]" : "", port, auth, version ? version : "",
                           did_b64, os_type, ps5 ? "RP-PadProcNo: 3\r\n" : "", has_bitrate ? "RP-StartBitrate: " : "",
                           bitrate, has_bitrate ? "\r\n" : "", ps5 ? "RP-StreamingType: " : "", streaming,
                           ps5 ? "\r\n" : "");
    // snprintf returns the length the full text would have had, without the NUL, so a value equal
    // to out_size already means the text was cut. In that case out holds a partial request and
    // *out_len stays 0.
    if (n < 0 || size_t(n) > VELNOR_CTRL_REQUEST_MAX || size_t(n) >= out_size) return VELNOR_ERR_BUFFER_TOO_SMALL;
    *out_len = size_t(n);
    return VELNOR_ERR_SUCCESS;
}

void ctrl_mark_failed(VelnorCtrl *ctrl, VelnorQuitReason reason) {
    // A channel that closes because it was told to stop is no failure, so nothing is recorded.
    if (ctrl_should_stop(ctrl)) return;
    VelnorSession *session = ctrl->session;
    velnor_mutex_lock(&session->state_mutex);
    // Decided under state_mutex so that a requested stop keeps its own quit reason. The result is
    // kept in a local so that the stream can be stopped after the mutex is released.
    const bool failed = !session->should_stop;
    if (failed) {
        session->quit_reason = reason;
        session->ctrl_failed = true;
        velnor_cond_signal(&session->state_cond);
    }
    velnor_mutex_unlock(&session->state_mutex);
    // A session without its control channel is over (a console that died closes it first):
    // a stream that is coming up or running ends now, and the session reports the channel.
    if (failed) velnor_stream_connection_stop(&session->stream_connection);
}

// Handles as many whole messages as the buffer holds and leaves an incomplete one for the next
// call. The ctrl mutex must be held, since some handlers release and retake it. Just an impossible
// length ends it with an error; a message that fails to decipher is dropped and the loop goes on.
VelnorErrorCode ctrl_process_rx(VelnorCtrl *ctrl) {
    VelnorLog *log = ctrl->session->log;
    while (ctrl->rx_buf_size >= VELNOR_CTRL_MESSAGE_HEADER_SIZE) {
        const uint64_t payload_size = velnor_load_be32(ctrl->rx_buf);
        const uint16_t type = velnor_load_be16(ctrl->rx_buf + 4);
        // The sum is done in 64 bits, so a length of 0xffffffff cannot wrap past the check. A
        // message larger than the buffer could never become complete, so it has to be refused here
        // rather than waited for.
        if (VELNOR_CTRL_MESSAGE_HEADER_SIZE + payload_size > VELNOR_CTRL_RX_BUF_SIZE) {
            VELNOR_LOGE(log, "Ctrl buffer overflow!");
            return VELNOR_ERR_BUFFER_TOO_SMALL;
        }
        const size_t message_size = VELNOR_CTRL_MESSAGE_HEADER_SIZE + size_t(payload_size);
        if (ctrl->rx_buf_size < message_size) break;

        uint8_t *payload = ctrl->rx_buf + VELNOR_CTRL_MESSAGE_HEADER_SIZE;
        bool ok = true;
        if (payload_size > 0) {
            // Empty messages use no counter value, matching ctrl_message_send, which also counts
            // just messages with a payload. The counter moves on even if deciphering fails, so
            // that one bad message does not put the following ones out of step.
            const uint64_t counter = ctrl->recv_counter++;
            if (velnor_rpcrypt_decrypt(&ctrl->session->rpcrypt, counter, payload, payload, size_t(payload_size)) !=
                VELNOR_ERR_SUCCESS) {
                VELNOR_LOGE(log, "Failed to decrypt payload for Ctrl Message type %#x", unsigned(type));
                ok = false;
            }
        }
        if (ok) {
            VELNOR_LOGV(log, "Ctrl received message of type %#x, size %#llx", unsigned(type),
                        (unsigned long long)payload_size);
            // A handler may release the ctrl mutex while it sends, yet the lines below still rely
            // on rx_buf and rx_buf_size being unchanged. No other thread may therefore add or
            // remove received bytes meanwhile.
            ctrl_handle_message(ctrl, type, payload, size_t(payload_size));
        }
        // Wipe the deciphered bytes before the rest moves down over them.
        explicit_bzero(ctrl->rx_buf, message_size);
        memmove(ctrl->rx_buf, ctrl->rx_buf + message_size, ctrl->rx_buf_size - message_size);
        ctrl->rx_buf_size -= message_size;
        // The move leaves a second copy of the tail behind, which is wiped too. With 30 bytes
        // buffered and a 20-byte message, the last 10 move to the front, and bytes 10 to 29 are
        // cleared.
        explicit_bzero(ctrl->rx_buf + ctrl->rx_buf_size, message_size);
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode velnor_ctrl_receive_bytes(VelnorCtrl *ctrl, const uint8_t *data, size_t size) {
    // rx_buf_size never exceeds the capacity, so the subtraction cannot wrap. A chunk that doesn't
    // fit is refused as a whole, with nothing copied. Chunks may split messages at any point, even
    // inside a header.
    if (size > VELNOR_CTRL_RX_BUF_SIZE - ctrl->rx_buf_size) {
        VELNOR_LOGE(ctrl->session->log, "Ctrl buffer overflow!");
        return VELNOR_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(ctrl->rx_buf + ctrl->rx_buf_size, data, size);
    ctrl->rx_buf_size += size;
    return ctrl_process_rx(ctrl);
}

uint64_t velnor_ctrl_pin_counter_rudp(uint64_t send_counter) {
    // Steps back by one within 0 to 65535: 5 gives 4, 0 gives 65535, and 65537 gives 0.
    return (send_counter % kRudpCounterSpan + kRudpCounterSpan - 1) % kRudpCounterSpan;
}

VelnorErrorCode velnor_send_fully(VelnorStopPipe *stop_pipe, int sock, const uint8_t *data, size_t size) {
    return velnor_send_fully_timeout(stop_pipe, sock, data, size, kSendTimeoutMs);
}

VelnorErrorCode velnor_send_fully_timeout(VelnorStopPipe *stop_pipe, int sock, const uint8_t *data, size_t size,
                                          uint64_t timeout_ms) {
    if (size == 0) return VELNOR_ERR_SUCCESS;
    // One deadline for the whole transfer, not for each wait, so a peer that drains a few bytes at
    // a time cannot extend it. It is checked just when the socket would block.
    const uint64_t deadline = velnor_time_now_monotonic_ms() + timeout_ms;
    size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would by default end the process.
        const ssize_t r = send(sock, data + sent, size - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        if (r == 0) return VELNOR_ERR_NETWORK;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return VELNOR_ERR_NETWORK;
        // Without a stop pipe there is nothing to wait on, so a full socket buffer counts as a
        // network error at once.
        if (!stop_pipe) return VELNOR_ERR_NETWORK;
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now >= deadline) return VELNOR_ERR_TIMEOUT;
        // The check above guarantees a remaining time of at least 1 ms. An error here, as on the
        // other error paths, may come after part of the data has gone out, so the caller can't
        // simply send the same buffer again.
        const VelnorErrorCode err = velnor_stop_pipe_select_single(stop_pipe, sock, true, deadline - now);
        if (err != VELNOR_ERR_SUCCESS) return err;
    }
    return VELNOR_ERR_SUCCESS;
}

VelnorErrorCode ctrl_message_send(VelnorCtrl *ctrl, uint16_t type, const uint8_t *payload, size_t size) {
    VelnorLog *log = ctrl->session->log;
    if (size > 0 && !payload) return VELNOR_ERR_INVALID_DATA;
    if (size > kMaxPayload) return VELNOR_ERR_INVALID_DATA;

    uint8_t message[VELNOR_CTRL_RX_BUF_SIZE];
    velnor_store_be32(message, uint32_t(size));
    velnor_store_be16(message + 4, type);
    message[6] = 0;
    message[7] = 0;
    uint8_t *enc = message + VELNOR_CTRL_MESSAGE_HEADER_SIZE;

    // Held from the counter to the last byte sent. Otherwise two threads could send in a different
    // order than they took their counters, or mix one message's header with another's payload. The
    // connected flag is read under it as well.
    velnor_mutex_lock(&ctrl->send_mutex);
    if (!ctrl->connected) {
        velnor_mutex_unlock(&ctrl->send_mutex);
        VELNOR_LOGE(log, "Failed to send Ctrl Message: not connected");
        return VELNOR_ERR_DISCONNECTED;
    }
    VELNOR_LOGV(log, "Ctrl sending message type %x, size %llx\n", unsigned(type), (unsigned long long)size);
    if (size > 0 && type != VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP) velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, payload, size);

    VelnorRudp *rudp = ctrl->session->rudp;
    VelnorErrorCode err = VELNOR_ERR_SUCCESS;
    if (size > 0) {
        // Over reliable UDP the PIN takes the counter before this one; the counter advances all the same.
        const uint64_t counter = rudp && type == VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP
                                     ? velnor_ctrl_pin_counter_rudp(ctrl->send_counter)
                                     : ctrl->send_counter;
        // Advanced before the result of the encryption is known, so a failure skips a value
        // instead of leaving it for the next message.
        ctrl->send_counter++;
        err = velnor_rpcrypt_encrypt(&ctrl->session->rpcrypt, counter, payload, enc, size);
        if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(log, "Ctrl failed to encrypt payload");
    }
    if (rudp) {
        // Header and payload go as one reliable-UDP control message, resent until acknowledged.
        if (err == VELNOR_ERR_SUCCESS) {
            err = velnor_rudp_send_ctrl_message(rudp, message, VELNOR_CTRL_MESSAGE_HEADER_SIZE + size);
            if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(log, "Failed to send Ctrl Message");
        }
    } else if (err == VELNOR_ERR_SUCCESS) {
        err = velnor_send_fully(&ctrl->connect_stop_pipe, ctrl->sock, message, VELNOR_CTRL_MESSAGE_HEADER_SIZE);
        if (err != VELNOR_ERR_SUCCESS) {
            VELNOR_LOGE(log, "Failed to send Ctrl Message Header");
        } else {
            // For an empty payload this returns success at once, and the message is just its
            // header. If it fails otherwise, the header is already out and the peer still expects
            // the payload.
            err = velnor_send_fully(&ctrl->connect_stop_pipe, ctrl->sock, enc, size);
            if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGE(log, "Failed to send Ctrl Message Payload");
        }
    }
    velnor_mutex_unlock(&ctrl->send_mutex);
    explicit_bzero(message, VELNOR_CTRL_MESSAGE_HEADER_SIZE + size);
    return err;
}

VelnorErrorCode ctrl_message_set_fallback_session_id(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    char id[VELNOR_SESSION_ID_SIZE];
    // The id starts with the monotonic clock in whole seconds, and the Base64 text is then written
    // from the terminator on. At 12345 seconds that makes 5 + 64 = 69 characters, 70 bytes with
    // the NUL.
    const int n = snprintf(id, sizeof(id), "%" PRIu64, velnor_time_now_monotonic_us() / 1000000);
    if (n < 0 || size_t(n) >= sizeof(id)) {
        VELNOR_LOGE(log, "Error writing time to fallback session id");
        return VELNOR_ERR_UNKNOWN;
    }
    uint8_t random[kFallbackRandomSize];
    VelnorErrorCode err = velnor_random_bytes_crypt(random, sizeof(random));
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Couldn't generate random bytes to use for fallback session Id with error: %s.",
                    velnor_error_string(err));
        return err;
    }
    err = velnor_base64_encode(random, sizeof(random), id + n, sizeof(id) - size_t(n));
    if (err != VELNOR_ERR_SUCCESS) {
        VELNOR_LOGE(log, "Couldn't base64 encode rand_bytes for fallback session Id with error: %s",
                    velnor_error_string(err));
        return err;
    }

    velnor_mutex_lock(&session->state_mutex);
    // The random bytes were made without a lock, so the flag is checked again here: an id that is
    // already set wins, and the call still succeeds. The earlier error returns leave the session
    // untouched and wake nobody.
    if (session->ctrl_session_id_received) {
        VELNOR_LOGW(log, "Aleady received session Id don't need fallback.");
    } else {
        // Copies as many bytes as the session's array has, so that array must not be larger than
        // VELNOR_SESSION_ID_SIZE.
        memcpy(session->session_id, id, sizeof(session->session_id));
        session->ctrl_session_id_received = true;
        VELNOR_LOGI(log, "Ctrl set fallback session Id %s", session->session_id);
        velnor_cond_signal(&session->state_cond);
    }
    velnor_mutex_unlock(&session->state_mutex);
    return VELNOR_ERR_SUCCESS;
}

// Each ctrl_message_send here can block on the network, which is why the message handlers call
// this with the ctrl mutex released. A failed message does not stop the ones after it, and the
// caller gets no result.
void ctrl_enable_features(VelnorCtrl *ctrl) {
    VelnorSession *session = ctrl->session;
    VelnorLog *log = session->log;
    if (session->enable_dualsense) {
        VELNOR_LOGI(log, "Enabling DualSense features");
        ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_DUALSENSE_ENABLE, kDualSenseEnable, sizeof(kDualSenseEnable));
        ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_DUALSENSE_FEATURES, kDualSenseFeatures,
                          sizeof(kDualSenseFeatures));
    }
    if (session->enable_keyboard) {
        VELNOR_LOGI(log, "Enabling Keyboard");
        ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_KEYBOARD_ENABLE, kKeyboardEnable, sizeof(kKeyboardEnable));
        ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_KEYBOARD_ENABLE_TOGGLE, kKeyboardEnableToggle,
                          sizeof(kKeyboardEnableToggle));
    }
    for (int i = 0; i < kMicMuteToggles; i++) {
        VELNOR_LOGV(log, "Ctrl sending toggle microphone mute message: %s", "mute");
        if (ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_TOGGLE_MIC_MUTE, kMicMute, sizeof(kMicMute)) !=
            VELNOR_ERR_SUCCESS)
            VELNOR_LOGE(log, "Failed to toggle mic mute");
    }
    // Sent last and whatever the session's options are, so it follows the optional groups above.
    ctrl_message_send(ctrl, VELNOR_CTRL_MESSAGE_FEATURES_DONE, kFeaturesDone, sizeof(kFeaturesDone));
}
