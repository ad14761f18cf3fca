// The bridge between the player and the protocol engine: the only code that calls the
// engine. Plain functions and records, all named kx_; every function returns the engine's
// result code (0 is success) unless its line says otherwise.
//
// Threads: kx_session_create/start/destroy on the owner's thread; the callback slots run on
// engine threads (video and audio on the transport's receive thread, events on the session,
// control or transport thread, log lines on any engine thread). kx_discover, kx_wakeup and
// kx_regist block their caller and may run on any thread, also at the same time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kx_session kx_session;  // opaque; the engine session is its first member

// What one session is asked for. Read only during kx_session_create.
typedef struct kx_connect {
    const char *host;            // console address (LAN route)
    uint8_t regist_key[16];      // registration key of the paired console
    uint8_t morning[16];         // session key material of the paired console
    uint8_t psn_account_id[8];
    bool ps5;
    int32_t width, height;
    int32_t fps;
    int32_t bitrate_kbps;
    int32_t codec;               // 1 = H.265, anything else H.264
    bool enable_dualsense;       // the player leaves it false
    const char *psn_token;       // internet route: access token, else NULL
    const char *console_duid;    // internet route: 64 hex characters, else NULL
    bool port_guessing;          // internet route: force port guessing
} kx_connect;

typedef enum kx_event_type {
    KX_EVENT_CONNECTED = 0,
    KX_EVENT_LOGIN_PIN_REQUEST = 1,   // value 1: the previous PIN was wrong
    KX_EVENT_QUIT = 2,                // value: the quit reason; flag: it is an error; text: why
    KX_EVENT_NICKNAME_RECEIVED = 3,   // text: the console's nickname
    KX_EVENT_RUMBLE = 4,              // value: left motor * 256 + right motor
    KX_EVENT_FEC_FAILURE = 5,         // value: index of the frame that could not be repaired
    KX_EVENT_HOLEPUNCH = 6,           // value: 0 punching the data connection starts, 1 done
} kx_event_type;

// Copied at creation; every slot may be NULL. Buffers and texts are valid only during a call.
typedef struct kx_callbacks {
    void *user;
    bool (*video)(const uint8_t *buf, size_t size, int32_t frames_lost, bool frame_recovered, void *user);
    void (*audio_settings)(uint32_t channels, uint32_t rate, void *user);
    void (*audio_frame)(const int16_t *pcm, size_t frames, void *user);
    void (*event)(kx_event_type type, int32_t value, bool flag, const char *text, void *user);
    void (*log)(int32_t level, const char *message, void *user);
} kx_callbacks;

// One console that answered a LAN search. Texts are NUL-terminated, cut to fit, empty when absent.
typedef struct kx_host {
    int32_t state;  // 0 unknown, 1 ready, 2 standby
    bool ps5;
    char addr[64];
    char name[64];
    char type[16];
    char id[64];
    char system_version[16];
    char app_name[96];
} kx_host;

// One console of the signed-in account.
typedef struct kx_psn_device {
    char name[32];
    char duid[65];  // 64 lowercase hex characters
    bool remoteplay_enabled;
} kx_psn_device;

typedef enum kx_regist_status {
    KX_REGIST_OK = 0,
    KX_REGIST_FAILED = 1,
    KX_REGIST_CANCELED = 2,
    KX_REGIST_NO_ANSWER = 3,
} kx_regist_status;

typedef struct kx_regist_result {
    int32_t status;  // kx_regist_status
    bool ps5;
    char nickname[32];  // NUL-padded, not always NUL-terminated
    uint8_t mac[6];
    uint8_t regist_key[16];
    uint8_t morning[16];
} kx_regist_result;

// Steps of the internet connect.
typedef enum kx_psn_step {
    KX_PSN_STEP_UPNP = 0,
    KX_PSN_STEP_SESSION_CREATE = 1,
    KX_PSN_STEP_OFFER = 2,
    KX_PSN_STEP_SESSION_START = 3,
    KX_PSN_STEP_PUNCH = 4,
    KX_PSN_STEP_DONE = 5,
} kx_psn_step;

// Any thread: the engine's static text for a code.
const char *kx_error_string(int32_t code);

// Owner's thread. NULL on failure with the code in *err (when err is not NULL).
kx_session *kx_session_create(const kx_connect *connect, const kx_callbacks *callbacks, int32_t *err);
// Owner's thread, once.
int32_t kx_session_start(kx_session *session);
// Owner's thread: stops and joins a started session, then frees everything. No callback runs
// after it returns. Never from inside a callback of the same session.
void kx_session_destroy(kx_session *session);
// Input thread.
int32_t kx_session_set_controller(kx_session *session, uint32_t buttons, uint8_t l2, uint8_t r2, int16_t lx,
                                  int16_t ly, int16_t rx, int16_t ry);
// Any thread but the event callback's.
int32_t kx_session_set_login_pin(kx_session *session, const char *pin);
// Any thread: the round-trip time the network test measured (0 before it, 1000 when it failed).
uint64_t kx_session_rtt_us(kx_session *session);

// Internet route, a thread of the owner's: UPnP, the account-service session, the offer, the
// console's join and the control punch, stopping at the first failure; *step (when given) is
// the failing step, or KX_PSN_STEP_DONE. VELNOR_ERR_UNINITIALIZED on a LAN session.
// KX_TEST_CONSOLE_SILENT (step 3 times out unasked) and KX_TEST_BLOCK_PATH (step 4 finds no
// route unpunched) act by their presence.
int32_t kx_session_psn_connect(kx_session *session, int32_t *step);
// Any thread: makes a blocking kx_session_psn_connect return VELNOR_ERR_CANCELED soon.
void kx_session_psn_cancel(kx_session *session);
// Any thread: the NAT's port allocation (increment -1 before the test ran); false, with the
// outputs untouched, on a LAN session.
bool kx_session_psn_nat(kx_session *session, int32_t *increment, bool *random);
// Tool and test hook, not for the player: before kx_session_psn_connect, on the owner's
// thread. `on_step` (may be NULL) is called on the connecting thread after each step that ran,
// with its code and its time in milliseconds; `notification_wait_ms` (0: the engine's 30 s)
// bounds each wait for an account-service notification. False on a LAN session.
typedef void (*kx_psn_step_fn)(int32_t step, int32_t code, double ms, void *user);
bool kx_session_psn_probe(kx_session *session, kx_psn_step_fn on_step, void *user, uint64_t notification_wait_ms);
// A caller's stop check for a blocking call: true ends the call early.
typedef bool (*kx_stop_fn)(void *user);
// Blocks: the account's consoles, at most `capacity` of them in `out`.
int32_t kx_psn_list_devices(const char *token, kx_psn_device *out, int32_t capacity, int32_t *count,
                            const kx_callbacks *log);
// The same request, ended with VELNOR_ERR_CANCELED once `stop(user)` returns true; it is asked on
// the requesting thread at least every 10 ms.
int32_t kx_psn_list_devices_until(const char *token, kx_psn_device *out, int32_t capacity, int32_t *count,
                                  const kx_callbacks *log, kx_stop_fn stop, void *user);
// A fresh client device identifier: 48 characters and a NUL; VELNOR_ERR_BUFFER_TOO_SMALL
// when `size` is 48 or less.
int32_t kx_psn_client_duid(char *buffer, size_t size);

// Blocks: searches for `timeout_ms` (clamped to 0...INT32_MAX) at `host`, or by broadcast when
// it is NULL, and fills at most `capacity` records. The number filled; -1 when the search could
// not be set up; 0 when the host does not resolve to an IPv4 address.
int32_t kx_discover(const char *host, int32_t timeout_ms, kx_host *out, int32_t capacity, const kx_callbacks *log);
// The same search, ended early once `stop(user)` returns true; it is asked on the searching thread
// at least every 10 ms. The consoles that answered until then are returned.
int32_t kx_discover_until(const char *host, int32_t timeout_ms, kx_host *out, int32_t capacity,
                          const kx_callbacks *log, kx_stop_fn stop, void *user);
// Sends one wake-up with the 16 key bytes read as hexadecimal text.
int32_t kx_wakeup(const char *host, const uint8_t *regist_key, bool ps5);
// Blocks until the console answered or the whole seconds of `timeout_ms` passed; the outcome
// is in out->status.
int32_t kx_regist(const char *host, bool ps5, const uint8_t *account_id, uint32_t pin, int32_t timeout_ms,
                  const kx_callbacks *log, kx_regist_result *out);

#ifdef __cplusplus
}
#endif
