// One remote-play session with one console. The console link fills VelnorConnectParams,
// calls velnor_session_init, installs its callbacks, then velnor_session_start; the session
// thread "Velnor Session" makes the session request, starts the control channel, handles
// the login PIN, and goes on to the network test and the stream connection. When the thread
// ends it reports exactly one VELNOR_EVENT_QUIT whose reason says why.
#pragma once

#include <netdb.h>

#include "velnor/audio.h"
#include "velnor/codec.h"
#include "velnor/common.h"
#include "velnor/controller.h"
#include "velnor/ctrl.h"
#include "velnor/ecdh.h"
#include "velnor/log.h"
#include "velnor/regist.h"
#include "velnor/rpcrypt.h"
#include "velnor/stoppipe.h"
#include "velnor/streamconnection.h"
#include "velnor/thread.h"

struct VelnorHolepunchSession;  // the internet route's connection state
struct VelnorHolepunchRegistInfo;
struct VelnorRudp;  // reliable UDP on the punched control socket

constexpr size_t VELNOR_SESSION_KEY_SIZE = 16;
constexpr size_t VELNOR_SESSION_DID_SIZE = 32;
constexpr size_t VELNOR_SESSION_ID_SIZE = 80;  // text with its NUL
constexpr size_t VELNOR_SESSION_HOST_SIZE = 256;
constexpr size_t VELNOR_SESSION_ACCOUNT_ID_SIZE = 8;
constexpr size_t VELNOR_SESSION_NICKNAME_SIZE = 32;
constexpr size_t VELNOR_SESSION_REQUEST_MAX = 511;  // characters of the session request
constexpr uint16_t VELNOR_SESSION_PORT = 9295;

struct VelnorConnectVideoProfile {
    uint32_t width;
    uint32_t height;
    uint32_t max_fps;
    uint32_t bitrate;  // kbit/s
    VelnorCodec codec;
};

// Preset 1 to 4: 360p, 540p, 720p, 1080p; any other preset gives all zeros. max_fps is fps
// when that is 30 or 60, else 0; the codec is H.264.
void velnor_connect_video_profile_preset(VelnorConnectVideoProfile *profile, int preset, unsigned fps);

// Bits of VelnorConnectParams.media_disabled.
constexpr uint32_t VELNOR_MEDIA_DISABLED_AUDIO = 1u << 0;  // haptics stay
constexpr uint32_t VELNOR_MEDIA_DISABLED_VIDEO = 1u << 1;

struct VelnorConnectParams {
    bool ps5;
    const char *host;  // address or name of the console
    uint8_t regist_key[VELNOR_SESSION_KEY_SIZE];
    uint8_t morning[VELNOR_SESSION_KEY_SIZE];
    VelnorConnectVideoProfile video_profile;
    bool allow_profile_downgrade;
    bool enable_keyboard;
    bool enable_dualsense;
    uint32_t media_disabled;
    bool psn_regist_only;
    VelnorHolepunchSession *holepunch_session;  // internet route only; the session owns it
    uint8_t psn_account_id[VELNOR_SESSION_ACCOUNT_ID_SIZE];
    double packet_loss_cap;
    bool request_idr_on_fec_failure;
};

enum VelnorEventType : uint32_t {
    VELNOR_EVENT_CONNECTED = 0,
    VELNOR_EVENT_LOGIN_PIN_REQUEST = 1,
    VELNOR_EVENT_HOLEPUNCH = 2,
    VELNOR_EVENT_PSN_REGISTERED = 3,
    VELNOR_EVENT_CONSOLE_NICKNAME = 4,
    VELNOR_EVENT_KEYBOARD_OPEN = 5,
    VELNOR_EVENT_KEYBOARD_TEXT_CHANGE = 6,
    VELNOR_EVENT_KEYBOARD_CLOSED = 7,
    VELNOR_EVENT_RUMBLE = 8,
    VELNOR_EVENT_QUIT = 9,
    VELNOR_EVENT_TRIGGER_EFFECTS = 10,
    VELNOR_EVENT_MOTION_RESET = 11,
    VELNOR_EVENT_LED_STATE = 12,
    VELNOR_EVENT_PLAYER_INDEX = 13,
    VELNOR_EVENT_HAPTIC_INTENSITY = 14,
    VELNOR_EVENT_ADAPTIVE_TRIGGER_INTENSITY = 15,
    VELNOR_EVENT_FEC_FAILURE = 16,
};

// Lives on the producer's stack: valid only during the callback.
struct VelnorEvent {
    VelnorEventType type;
    union {
        struct {
            bool pin_incorrect;
        } login_pin_request;
        struct {
            bool finished;
        } holepunch;
        VelnorRegisteredConsole psn_registered;  // holds the keys: copy, never log
        struct {
            char nickname[VELNOR_SESSION_NICKNAME_SIZE];  // NUL-padded
        } console_nickname;
        struct {
            const char *text;  // null when empty
        } keyboard;
        struct {
            uint8_t unknown;
            uint8_t left;
            uint8_t right;
        } rumble;
        struct {
            VelnorQuitReason reason;
            const char *reason_text;  // may be null
        } quit;
        struct {
            uint8_t type_left;
            uint8_t type_right;
            uint8_t left[10];
            uint8_t right[10];
        } trigger_effects;
        struct {
            uint8_t r, g, b;
        } led_state;
        struct {
            uint8_t player_index;
        } player_index;
        struct {
            uint32_t intensity;  // 0 off, 1 strong, 2 medium, 3 weak
        } intensity;
        struct {
            uint32_t frame_index;
            bool idr_requested;
        } fec_failure;
    };
};

// Called on engine threads (session, control channel, stream); must return promptly. The
// login-PIN and holepunch events arrive while the session's state_mutex is held: do not call
// velnor_session_stop or velnor_session_set_login_pin from inside them.
typedef void (*VelnorEventCb)(VelnorEvent *event, void *user);

// Transport receive thread: one codec header (at a profile switch; the result is ignored) or
// one whole frame (false: not taken). The buffer is valid only during the call. (The video
// receiver's header declares the same type.)
typedef bool (*VelnorVideoCb)(uint8_t *buf, size_t buf_size, int32_t frames_lost, bool frame_recovered, void *user);

struct VelnorSession {
    bool ps5;
    VelnorTarget target;  // replaced by the console's version after a mismatch

    struct addrinfo *host_addrs;
    struct sockaddr_storage host_addr;  // the entry the session request connected to
    socklen_t host_addr_len;
    char host[VELNOR_SESSION_HOST_SIZE];  // numeric address, or "unknown"

    uint8_t regist_key[VELNOR_SESSION_KEY_SIZE];
    uint8_t morning[VELNOR_SESSION_KEY_SIZE];
    uint8_t did[VELNOR_SESSION_DID_SIZE];
    VelnorConnectVideoProfile video_profile;
    bool allow_profile_downgrade;
    uint32_t media_disabled;
    bool enable_keyboard;
    bool enable_dualsense;
    uint8_t psn_account_id[VELNOR_SESSION_ACCOUNT_ID_SIZE];
    bool request_idr_on_fec_failure;
    bool psn_regist_only;
    double packet_loss_cap;

    uint8_t nonce[VELNOR_SESSION_KEY_SIZE];
    VelnorRPCrypt rpcrypt;
    char session_id[VELNOR_SESSION_ID_SIZE];  // always NUL-terminated

    uint8_t handshake_key[16];
    VelnorECDH ecdh;  // from just before the stream connection runs until it returns
    uint32_t mtu_in;
    uint32_t mtu_out;
    uint64_t rtt_us;  // read by the console link; stored and loaded with __atomic builtins
    bool dont_fragment;

    VelnorQuitReason quit_reason;
    char *quit_reason_str;

    VelnorEventCb event_cb;
    void *event_cb_user;
    VelnorVideoCb video_cb;
    void *video_cb_user;
    VelnorAudioSink audio_sink;
    VelnorAudioSink haptics_sink;
    VelnorDisplayCb display_cb;

    VelnorThread session_thread;
    VelnorCond state_cond;
    VelnorMutex state_mutex;
    VelnorStopPipe stop_pipe;

    // Guarded by state_mutex, waited on with state_cond.
    bool should_stop;
    bool ctrl_failed;
    bool ctrl_session_id_received;
    bool ctrl_login_pin_requested;
    bool login_pin_entered;
    bool psn_regist_succeeded;
    bool stream_connection_switch_received;
    uint8_t *login_pin;
    size_t login_pin_size;

    VelnorCtrl ctrl;
    VelnorHolepunchSession *holepunch_session;  // owned: finalised by velnor_session_fini
    // Internet route: made by the session thread on the punched control socket (set and
    // cleared under state_mutex, so that a stop can end its waits).
    VelnorRudp *rudp;
    int data_sock;  // the punched data socket until the stream connection takes it; -1 when none
    bool psn_regist_failed;  // guarded by state_mutex: the registration reported failure or cancel
    VelnorLog *log;

    VelnorStreamConnection stream_connection;
    // Guarded by the stream connection's feedback lock.
    VelnorControllerState controller_state;
};

// Console link's thread. Zeroes the record and prepares it; on failure everything made so
// far is released. VELNOR_ERR_HOST_ADDRESS when the host cannot be resolved.
VelnorErrorCode velnor_session_init(VelnorSession *session, const VelnorConnectParams *params, VelnorLog *log);
// Console link's thread, once, after the callbacks are installed.
VelnorErrorCode velnor_session_start(VelnorSession *session);
// Any thread, any number of times (not from inside the PIN-request or holepunch event).
VelnorErrorCode velnor_session_stop(VelnorSession *session);
// Console link's thread: waits for the session thread.
VelnorErrorCode velnor_session_join(VelnorSession *session);
// Console link's thread, after join (or without start). A null session is ignored.
void velnor_session_fini(VelnorSession *session);
// Any thread (the console link's input path).
VelnorErrorCode velnor_session_set_controller_state(VelnorSession *session, const VelnorControllerState *state);
// Any thread but the event callback's: hands the PIN the user typed to the waiting session.
VelnorErrorCode velnor_session_set_login_pin(VelnorSession *session, const uint8_t *pin, size_t size);
// Control thread: the console acknowledged the switch to the stream connection.
VelnorErrorCode velnor_session_set_stream_connection_switch_received(VelnorSession *session);
// Engine threads: delivers one event to the console link.
void velnor_session_send_event(VelnorSession *session, VelnorEvent *event);

// --- The internet route ---
// The console link's connect thread runs the holepunch connect steps first
// (velnor_holepunch_upnp_discover, velnor_holepunch_session_create,
// velnor_holepunch_session_create_offer, velnor_holepunch_session_start,
// velnor_holepunch_session_punch_hole with the control port type). Then it puts the holepunch
// session into VelnorConnectParams.holepunch_session, with psn_account_id, and calls
// velnor_session_init: from then on the engine session owns it, also when init fails, and no
// other thread may touch it (velnor_session_stop cancels its waits). host, regist_key and
// morning are not read on this route. The session thread takes the punched control socket for
// reliable UDP (the registration, the session request and the control channel run over it),
// punches the data connection and runs the network test and the stream on the data socket.
//
// Connect thread, in place of the account service and both punches (the loopback rig of the
// tests and of kx-stream): hands a fresh holepunch session the sockets that are already
// connected to the console's control and data ports, the console's address and control port,
// and the values the account service would have delivered for the registration. The holepunch
// session takes both sockets (also on failure). data_sock -1: the session thread punches the
// data connection itself. VELNOR_ERR_INVALID_DATA without a control socket or address.
VelnorErrorCode velnor_holepunch_session_set_punched(VelnorHolepunchSession *holepunch, int ctrl_sock, int data_sock,
                                                     const char *console_addr, uint16_t console_ctrl_port,
                                                     const VelnorHolepunchRegistInfo *regist_info);

// The session request text for a target, host and port (IPv6 hosts are bracketed).
// VELNOR_ERR_INVALID_DATA for a target without a version text, VELNOR_ERR_BUFFER_TOO_SMALL
// when the text would be longer than VELNOR_SESSION_REQUEST_MAX or out_size allows.
VelnorErrorCode velnor_session_request_format(VelnorTarget target, const char *host, uint16_t port,
                                              const uint8_t regist_key[VELNOR_SESSION_KEY_SIZE], char *out,
                                              size_t out_size, size_t *out_len);

// What the console answered to a session request.
struct VelnorSessionResponse {
    uint8_t nonce[VELNOR_SESSION_KEY_SIZE];  // valid on success
    VelnorTarget server_target;              // on a retryable version mismatch, else 0
    VelnorQuitReason quit_reason;            // on failure
};

// Session thread (and the fuzzer): judges the response header in buf (parsed in place).
// want_version: the caller may retry with the console's version. Returns 0 with the nonce,
// VELNOR_ERR_VERSION_MISMATCH, or another error with quit_reason set.
VelnorErrorCode velnor_session_response_evaluate(VelnorLog *log, char *buf, size_t size, VelnorTarget target,
                                                 bool ps5, bool want_version, VelnorSessionResponse *out);
