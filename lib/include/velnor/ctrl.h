// The control channel ("ctrl"): the session's long-lived encrypted message channel to the
// console. It opens with an authenticated HTTP request, then carries small typed messages
// both ways (login PIN, session id, heartbeats, feature switches, on-screen keyboard,
// display restrictions). It runs on its own thread "Velnor Ctrl", started by the session
// thread after a successful session request, and reports through the session's flags.
#pragma once

#include "velnor/codec.h"
#include "velnor/common.h"
#include "velnor/rpcrypt.h"
#include "velnor/stoppipe.h"
#include "velnor/thread.h"

struct VelnorSession;

// Told when the console forbids showing the stream (true) and when it allows it again (false).
// Called on the control thread.
typedef void (*VelnorDisplayCbFunc)(bool cant_display, void *user);
struct VelnorDisplayCb {
    void *user;
    VelnorDisplayCbFunc cb;
};

constexpr size_t VELNOR_CTRL_RX_BUF_SIZE = 512;        // a whole message must fit
constexpr size_t VELNOR_CTRL_MESSAGE_HEADER_SIZE = 8;  // length u32, type u16, reserved u16 (big-endian)
constexpr size_t VELNOR_CTRL_REQUEST_MAX = 511;        // characters of the opening request
constexpr uint16_t VELNOR_CTRL_PORT = 9295;

enum VelnorCtrlMessageType : uint16_t {
    VELNOR_CTRL_MESSAGE_DISPLAY_STATE = 0x0001,
    VELNOR_CTRL_MESSAGE_LOGIN_PIN_REQUEST = 0x0004,
    VELNOR_CTRL_MESSAGE_LOGIN = 0x0005,
    VELNOR_CTRL_MESSAGE_KEYBOARD_ENABLE = 0x000d,
    VELNOR_CTRL_MESSAGE_DUALSENSE_FEATURES = 0x0011,
    VELNOR_CTRL_MESSAGE_DUALSENSE_ENABLE = 0x0013,
    VELNOR_CTRL_MESSAGE_CANT_DISPLAY = 0x0016,
    VELNOR_CTRL_MESSAGE_KEYBOARD_ENABLE_TOGGLE = 0x0020,
    VELNOR_CTRL_MESSAGE_KEYBOARD_OPEN = 0x0021,
    VELNOR_CTRL_MESSAGE_KEYBOARD_CLOSE_REMOTE = 0x0022,
    VELNOR_CTRL_MESSAGE_KEYBOARD_TEXT_CHANGE = 0x0024,
    VELNOR_CTRL_MESSAGE_SESSION_ID = 0x0033,
    VELNOR_CTRL_MESSAGE_STREAM_CONNECTION_SWITCH_ACK = 0x0034,
    VELNOR_CTRL_MESSAGE_TOGGLE_MIC_MUTE = 0x0036,
    VELNOR_CTRL_MESSAGE_HEARTBEAT_REQ = 0x00fe,
    VELNOR_CTRL_MESSAGE_HEARTBEAT_REP = 0x01fe,
    VELNOR_CTRL_MESSAGE_FEATURES_DONE = 0x0910,
    VELNOR_CTRL_MESSAGE_LOGIN_PIN_REP = 0x8004,
};

struct VelnorCtrl {
    VelnorSession *session;
    VelnorThread thread;
    bool thread_started;

    // Guarded by `mutex`; should_stop is also read without it (atomically).
    bool should_stop;
    bool login_pin_entered;
    uint8_t *login_pin;  // a PIN waiting to be sent
    size_t login_pin_size;

    VelnorStopPipe connect_stop_pipe;  // cancels the connect, the request and every send
    VelnorStopPipe notif_stop_pipe;    // wakes the receive loop
    VelnorMutex mutex;                 // held by the control thread except around blocking calls
    // Serialises sends: one message's counter value, header and payload go out before the next.
    VelnorMutex send_mutex;

    bool login_pin_requested;
    bool display_guard;
    bool cant_display;

    int sock;        // -1 when none; replaced only by the control thread, under send_mutex
    bool connected;  // guarded by send_mutex: the opening exchange succeeded, messages may go out
    uint8_t rx_buf[VELNOR_CTRL_RX_BUF_SIZE];
    size_t rx_buf_size;
    uint64_t send_counter;  // guarded by send_mutex
    uint64_t recv_counter;
    uint64_t last_heartbeat_ms;  // 0 until the console's first heartbeat request
};

// Session thread (during session init). Errors of the mutexes or pipes undo what was made.
VelnorErrorCode velnor_ctrl_init(VelnorCtrl *ctrl, VelnorSession *session);
// Session thread.
VelnorErrorCode velnor_ctrl_start(VelnorCtrl *ctrl);
// Any thread: ends the connect, any send and the receive loop.
VelnorErrorCode velnor_ctrl_stop(VelnorCtrl *ctrl);
// Session thread; returns at once when the thread never started.
VelnorErrorCode velnor_ctrl_join(VelnorCtrl *ctrl);
// Session teardown, after join.
void velnor_ctrl_fini(VelnorCtrl *ctrl);
// Session thread: copies the PIN (dropped silently when that fails), replaces an unsent one
// and wakes the control thread, which sends it.
VelnorErrorCode velnor_ctrl_set_login_pin(VelnorCtrl *ctrl, const uint8_t *pin, size_t size);

// Sends everything within 5000 ms of the call, waiting for writability through the stop pipe.
VelnorErrorCode velnor_send_fully(VelnorStopPipe *stop_pipe, int sock, const uint8_t *data, size_t size);
// The same with the caller's deadline (registration sends within 3000 ms).
VelnorErrorCode velnor_send_fully_timeout(VelnorStopPipe *stop_pipe, int sock, const uint8_t *data, size_t size,
                                          uint64_t timeout_ms);

// The opening request. send_counter is 0 on entry and 3, 4 or 5 on return, depending on how
// many enciphered header values the target carries. VELNOR_ERR_BUFFER_TOO_SMALL when the text
// would be longer than VELNOR_CTRL_REQUEST_MAX or out_size allows.
VelnorErrorCode velnor_ctrl_request_format(const VelnorRPCrypt *rpcrypt, VelnorTarget target, const char *host,
                                           uint16_t port, const uint8_t regist_key[16], const uint8_t did[32],
                                           VelnorCodec codec, char *out, size_t out_size, size_t *out_len,
                                           uint64_t *send_counter);

// Control thread with `mutex` held (tests and fuzzing call it the same way): appends received
// bytes to rx_buf and handles every whole message. More bytes than rx_buf can take, or a
// message announced larger than rx_buf, give VELNOR_ERR_BUFFER_TOO_SMALL ("Ctrl buffer
// overflow!") without writing past the buffer.
VelnorErrorCode velnor_ctrl_receive_bytes(VelnorCtrl *ctrl, const uint8_t *data, size_t size);

// Control thread with `mutex` held, on the internet route (tests and fuzzing call it the same
// way): one reliable-UDP datagram from the console. Its messages are acknowledged, whole control
// messages go into rx_buf (never past it) and are handled. VELNOR_ERR_DISCONNECTED when the
// channel must end (a finish, or a message that cannot fit: "Ctrl buffer overflow!").
VelnorErrorCode velnor_ctrl_receive_rudp(VelnorCtrl *ctrl, const uint8_t *datagram, size_t size);

// Over reliable UDP the login PIN is enciphered with the counter before send_counter, in 16 bits:
// it wraps to 65535 instead of running below 0.
uint64_t velnor_ctrl_pin_counter_rudp(uint64_t send_counter);
