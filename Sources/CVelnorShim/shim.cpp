// The engine bridge: fills the engine's records, wires its callbacks to one kx_callbacks
// table and narrows its events. It keeps no global state but the one-time initialisation.
#include "CVelnorShim/shim.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "velnor/common.h"
#include "velnor/discovery.h"
#include "velnor/holepunch.h"
#include "velnor/log.h"
#include "velnor/opusdecoder.h"
#include "velnor/regist.h"
#include "velnor/session.h"
#include "velnor/transfer.h"

namespace {

constexpr uint32_t kSessionLogMask = VELNOR_LOG_ERROR | VELNOR_LOG_WARNING | VELNOR_LOG_INFO;
constexpr uint32_t kSessionLogMaskVerbose = kSessionLogMask | VELNOR_LOG_VERBOSE;
constexpr uint32_t kToolLogMask = VELNOR_LOG_ERROR | VELNOR_LOG_WARNING;  // discovery, pairing
constexpr size_t kDuidBytes = 32;
constexpr size_t kDuidChars = kDuidBytes * 2;
constexpr int32_t kDiscoverRoundMs = 250;
// How often a search between its rounds asks whether it must stop: as often as a transfer does.
constexpr int32_t kDiscoverStopCheckMs = VELNOR_TRANSFER_STOP_CHECK_MS;
constexpr const char kSessionLogVariable[] = "KX_SESSION_LOG";
constexpr mode_t kSessionLogMode = 0600;  // the file may hold addresses and console names

}  // namespace

namespace {
// Where a log's lines go: the caller's log slot and the session log's descriptor (-1: none).
struct LogTarget {
    const kx_callbacks *callbacks;
    int fd;
};
constexpr size_t kLogRefusalSize = 512;
}  // namespace

// The handle. The engine session comes first: a kx_session * is also a VelnorSession *.
struct kx_session {
    VelnorSession session;
    VelnorOpusDecoder opus;
    VelnorLog log;
    kx_callbacks callbacks;
    LogTarget log_target;
    char log_refusal[kLogRefusalSize];  // why the session log was refused, "" when it was not
    uint8_t log_refusal_told;           // atomic: the refusal went to the log slot
    uint8_t started;
    uint8_t joined;
    VelnorHolepunchSession *holepunch;  // internet route only
    uint8_t console_duid[kDuidBytes];
    kx_psn_step_fn probe_step;  // tool hook: each connect step's result and time
    void *probe_user;
};

namespace {

std::once_flag g_init_once;

void kx_init() {
    std::call_once(g_init_once, [] { velnor_lib_init(); });
}

// The session log named by KX_SESSION_LOG, opened without ever blocking: only a regular file is
// written, created owner-only when absent, appended to. A FIFO (whose open would wait for a
// reader), a device, a socket, a folder or a symbolic link is refused; *why then names the path
// and says why. -1 when the variable is unset or the file refused.
int open_session_log(std::string *why) {
    why->clear();
    const char *path = getenv(kSessionLogVariable);
    if (!path || !*path) return -1;
    const auto refuse = [&](const std::string &problem) {
        *why = std::string(kSessionLogVariable) + " names " + path + ", which " + problem +
               ": no session log is written.";
        return -1;
    };
    struct stat st {};
    // Looked at before opening, so that no device is ever opened; then on the descriptor.
    if (lstat(path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
        if (S_ISDIR(st.st_mode)) return refuse("is a directory");
        if (!S_ISREG(st.st_mode)) return refuse("is not a regular file");
    }
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY,
                        kSessionLogMode);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) return refuse("is a symbolic link");
        if (err == ENXIO) return refuse("is not a regular file");  // a FIFO without a reader
        return refuse(std::string("cannot be opened (") + strerror(err) + ")");
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse("is not a regular file");
    }
    return fd;
}

// Says a refusal on standard error, once per path and reason in this process (discovery opens
// the log for every search); true when this was the first time.
bool tell_refusal_once(const std::string &why) {
    static std::mutex lock;
    static std::string last;
    std::lock_guard<std::mutex> guard(lock);
    if (why == last) return false;
    last = why;
    fprintf(stderr, "%s\n", why.c_str());
    return true;
}

void log_cb(uint32_t level, const char *message, void *user) {
    if (!message) return;
    const auto *target = static_cast<const LogTarget *>(user);
    if (target && target->fd >= 0) {
        // One write per line: O_APPEND keeps lines from different threads whole.
        std::string line = "[" + std::to_string(level) + "] " + message + "\n";
        ssize_t left = ssize_t(line.size());
        for (const char *p = line.data(); left > 0;) {
            const ssize_t n = write(target->fd, p, size_t(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full disk drops the line, never the session
            p += n;
            left -= n;
        }
    }
    const kx_callbacks *callbacks = target ? target->callbacks : nullptr;
    if (callbacks && callbacks->log) callbacks->log(int32_t(level), message, callbacks->user);
}

// A tool call's log (discovery, pairing, the console list): the session log is opened for the
// call and its refusal said once per process.
struct ToolLog {
    LogTarget target;
    VelnorLog log;
    explicit ToolLog(const kx_callbacks *callbacks) : target{callbacks, -1} {
        std::string why;
        target.fd = open_session_log(&why);
        velnor_log_init(&log, kToolLogMask, log_cb, &target);
        if (!why.empty() && tell_refusal_once(why) && callbacks && callbacks->log)
            callbacks->log(VELNOR_LOG_ERROR, why.c_str(), callbacks->user);
    }
    ~ToolLog() {
        if (target.fd >= 0) close(target.fd);
    }
    ToolLog(const ToolLog &) = delete;
    ToolLog &operator=(const ToolLog &) = delete;
};

// The session's refusal goes to its log slot once, when the session starts or connects: the
// owner sets its slot after creation.
void tell_session_refusal(kx_session *s) {
    if (!s->log_refusal[0] || __atomic_exchange_n(&s->log_refusal_told, uint8_t(1), __ATOMIC_ACQ_REL)) return;
    if (s->callbacks.log) s->callbacks.log(VELNOR_LOG_ERROR, s->log_refusal, s->callbacks.user);
}

void audio_settings_cb(uint32_t channels, uint32_t rate, void *user) {
    const kx_callbacks &cb = static_cast<kx_session *>(user)->callbacks;
    if (cb.audio_settings) cb.audio_settings(channels, rate, cb.user);
}

void audio_frame_cb(int16_t *pcm, size_t frames, void *user) {
    const kx_callbacks &cb = static_cast<kx_session *>(user)->callbacks;
    if (cb.audio_frame) cb.audio_frame(pcm, frames, cb.user);
}

bool video_cb(uint8_t *buf, size_t size, int32_t frames_lost, bool frame_recovered, void *user) {
    const kx_callbacks &cb = static_cast<kx_session *>(user)->callbacks;
    if (!cb.video) return true;
    return cb.video(buf, size, frames_lost, frame_recovered, cb.user);
}

void event_cb(VelnorEvent *event, void *user) {
    const kx_callbacks &cb = static_cast<kx_session *>(user)->callbacks;
    if (!cb.event || !event) return;
    switch (event->type) {
        case VELNOR_EVENT_CONNECTED:
            cb.event(KX_EVENT_CONNECTED, 0, false, nullptr, cb.user);
            break;
        case VELNOR_EVENT_LOGIN_PIN_REQUEST:
            cb.event(KX_EVENT_LOGIN_PIN_REQUEST, event->login_pin_request.pin_incorrect ? 1 : 0, false, nullptr, cb.user);
            break;
        case VELNOR_EVENT_HOLEPUNCH:
            cb.event(KX_EVENT_HOLEPUNCH, event->holepunch.finished ? 1 : 0, false, nullptr, cb.user);
            break;
        case VELNOR_EVENT_CONSOLE_NICKNAME: {
            // The field is NUL-padded: all 32 bytes may be text.
            char nickname[VELNOR_SESSION_NICKNAME_SIZE + 1];
            memcpy(nickname, event->console_nickname.nickname, VELNOR_SESSION_NICKNAME_SIZE);
            nickname[VELNOR_SESSION_NICKNAME_SIZE] = '\0';
            cb.event(KX_EVENT_NICKNAME_RECEIVED, 0, false, nickname, cb.user);
            break;
        }
        case VELNOR_EVENT_RUMBLE:
            cb.event(KX_EVENT_RUMBLE, int32_t(event->rumble.left) * 256 + event->rumble.right, false, nullptr,
                     cb.user);
            break;
        case VELNOR_EVENT_QUIT: {
            const VelnorQuitReason reason = event->quit.reason;
            const bool is_error = reason != VELNOR_QUIT_REASON_STOPPED && reason != VELNOR_QUIT_REASON_SERVER_SHUTDOWN;
            const char *text = event->quit.reason_text ? event->quit.reason_text : velnor_quit_reason_string(reason);
            cb.event(KX_EVENT_QUIT, int32_t(reason), is_error, text, cb.user);
            break;
        }
        case VELNOR_EVENT_FEC_FAILURE:
            cb.event(KX_EVENT_FEC_FAILURE, int32_t(event->fec_failure.frame_index), false, nullptr, cb.user);
            break;
        default:
            break;  // the player has no use for the other events
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 64 hex characters; anything else is refused rather than read as zeros.
bool parse_duid(const char *text, uint8_t out[kDuidBytes]) {
    if (strnlen(text, kDuidChars + 1) != kDuidChars) return false;
    for (size_t i = 0; i < kDuidBytes; i++) {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

void set_err(int32_t *err, VelnorErrorCode code) {
    if (err) *err = code;
}

// Copies at most size - 1 bytes and always terminates; an absent text gives "".
void copy_text(char *dst, size_t size, const char *src) {
    if (!src) {
        dst[0] = '\0';
        return;
    }
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

struct Collector {
    kx_host *out;
    int32_t capacity;
    int32_t count;
    std::mutex mutex;
};

void discovery_cb(VelnorDiscoveryHost *host, void *user) {
    auto *c = static_cast<Collector *>(user);
    if (!host || !host->host_addr) return;
    std::lock_guard<std::mutex> lock(c->mutex);
    kx_host *record = nullptr;
    for (int32_t i = 0; i < c->count; i++) {
        if (strncmp(c->out[i].addr, host->host_addr, sizeof(c->out[i].addr)) == 0) {
            record = &c->out[i];
            break;
        }
    }
    if (!record) {
        if (c->count >= c->capacity) return;  // full: later consoles are dropped
        record = &c->out[c->count++];
    }
    memset(record, 0, sizeof(*record));
    record->state = int32_t(host->state);
    record->ps5 = velnor_discovery_host_is_ps5(host);
    copy_text(record->addr, sizeof(record->addr), host->host_addr);
    copy_text(record->name, sizeof(record->name), host->host_name);
    copy_text(record->type, sizeof(record->type), host->host_type);
    copy_text(record->id, sizeof(record->id), host->host_id);
    copy_text(record->system_version, sizeof(record->system_version), host->system_version);
    copy_text(record->app_name, sizeof(record->app_name), host->running_app_name);
}

// The first IPv4 address of `host`; false when it has none.
bool resolve_ipv4(const char *host, sockaddr_in *out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
    bool found = false;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            memcpy(out, ai->ai_addr, sizeof(sockaddr_in));
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

struct RegistWaiter {
    kx_regist_result *out;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool abandoned = false;  // the deadline passed and the registration was stopped
};

void regist_cb(VelnorRegistResult *result, void *user) {
    auto *w = static_cast<RegistWaiter *>(user);
    std::lock_guard<std::mutex> lock(w->mutex);
    const VelnorRegistResultType type = result ? result->type : VELNOR_REGIST_RESULT_FAILED;
    if (type == VELNOR_REGIST_RESULT_SUCCESS) {
        // Kept even after the deadline: the console is paired now, and its keys must not be lost.
        w->out->status = KX_REGIST_OK;
        if (const VelnorRegisteredConsole *rc = result->registered_console) {
            w->out->ps5 = velnor_target_is_ps5(rc->target);
            memcpy(w->out->nickname, rc->console_nickname, sizeof(w->out->nickname));
            memcpy(w->out->mac, rc->console_mac, sizeof(w->out->mac));
            memcpy(w->out->regist_key, rc->regist_key, sizeof(w->out->regist_key));
            memcpy(w->out->morning, rc->rp_key, sizeof(w->out->morning));
        }
    } else if (!w->abandoned) {
        // After the deadline the stop itself ends the registration: that is no answer.
        w->out->status = type == VELNOR_REGIST_RESULT_CANCELED ? KX_REGIST_CANCELED : KX_REGIST_FAILED;
    }
    w->done = true;
    w->cond.notify_all();
}

}  // namespace

extern "C" {

const char *kx_error_string(int32_t code) { return velnor_error_string(VelnorErrorCode(code)); }

kx_session *kx_session_create(const kx_connect *connect, const kx_callbacks *callbacks, int32_t *err) {
    kx_init();
    if (!connect) {
        set_err(err, VELNOR_ERR_INVALID_DATA);
        return nullptr;
    }
    auto *s = static_cast<kx_session *>(calloc(1, sizeof(kx_session)));
    if (!s) {
        set_err(err, VELNOR_ERR_MEMORY);
        return nullptr;
    }
    if (callbacks) s->callbacks = *callbacks;
    std::string refusal;
    s->log_target = {&s->callbacks, open_session_log(&refusal)};
    if (!refusal.empty()) {
        tell_refusal_once(refusal);
        copy_text(s->log_refusal, sizeof(s->log_refusal), refusal.c_str());
    }
    velnor_log_init(&s->log, s->log_target.fd >= 0 ? kSessionLogMaskVerbose : kSessionLogMask, log_cb,
                    &s->log_target);
    // Every failure below releases the handle with its log.
    const auto fail = [&](VelnorErrorCode code) -> kx_session * {
        if (s->log_target.fd >= 0) close(s->log_target.fd);
        explicit_bzero(s, sizeof(*s));
        free(s);
        set_err(err, code);
        return nullptr;
    };

    VelnorConnectParams params = {};
    params.ps5 = connect->ps5;
    params.host = connect->host;
    memcpy(params.regist_key, connect->regist_key, sizeof(params.regist_key));
    memcpy(params.morning, connect->morning, sizeof(params.morning));
    params.video_profile.width = uint32_t(connect->width);
    params.video_profile.height = uint32_t(connect->height);
    params.video_profile.max_fps = uint32_t(connect->fps);
    params.video_profile.bitrate = uint32_t(connect->bitrate_kbps);
    params.video_profile.codec = connect->codec == 1 ? VELNOR_CODEC_HEVC : VELNOR_CODEC_H264;
    params.allow_profile_downgrade = true;
    params.enable_keyboard = false;
    params.enable_dualsense = connect->enable_dualsense;
    params.media_disabled = 0;
    params.psn_regist_only = false;
    params.holepunch_session = nullptr;
    memcpy(params.psn_account_id, connect->psn_account_id, sizeof(params.psn_account_id));
    params.packet_loss_cap = 0.05;
    params.request_idr_on_fec_failure = true;

    if (connect->psn_token && connect->console_duid) {
        if (!parse_duid(connect->console_duid, s->console_duid)) {
            explicit_bzero(&params, sizeof(params));
            return fail(VELNOR_ERR_INVALID_DATA);
        }
        s->holepunch = velnor_holepunch_session_init(connect->psn_token, &s->log);
        if (!s->holepunch) {
            explicit_bzero(&params, sizeof(params));
            return fail(VELNOR_ERR_MEMORY);
        }
        velnor_holepunch_session_force_port_guessing(s->holepunch, connect->port_guessing);
        params.holepunch_session = s->holepunch;
    } else if (!connect->host) {
        explicit_bzero(&params, sizeof(params));
        return fail(VELNOR_ERR_HOST_ADDRESS);
    }

    const VelnorErrorCode init_err = velnor_session_init(&s->session, &params, &s->log);
    explicit_bzero(&params, sizeof(params));
    if (init_err != VELNOR_ERR_SUCCESS) return fail(init_err);
    velnor_opus_decoder_init(&s->opus, &s->log);
    velnor_opus_decoder_set_cb(&s->opus, audio_settings_cb, audio_frame_cb, s);
    velnor_opus_decoder_get_sink(&s->opus, &s->session.audio_sink);
    s->session.video_cb = video_cb;
    s->session.video_cb_user = s;
    s->session.event_cb = event_cb;
    s->session.event_cb_user = s;
    return s;
}

int32_t kx_session_start(kx_session *session) {
    if (!session) return VELNOR_ERR_INVALID_DATA;
    tell_session_refusal(session);
    const VelnorErrorCode err = velnor_session_start(&session->session);
    if (err == VELNOR_ERR_SUCCESS) session->started = 1;
    return err;
}

void kx_session_destroy(kx_session *session) {
    if (!session) return;
    if (session->started && !session->joined) {
        velnor_session_stop(&session->session);
        velnor_session_join(&session->session);
        session->joined = 1;
    }
    velnor_session_fini(&session->session);
    velnor_opus_decoder_fini(&session->opus);
    if (session->log_target.fd >= 0) close(session->log_target.fd);
    explicit_bzero(session, sizeof(*session));
    free(session);
}

int32_t kx_session_set_controller(kx_session *session, uint32_t buttons, uint8_t l2, uint8_t r2, int16_t lx,
                                  int16_t ly, int16_t rx, int16_t ry) {
    if (!session) return VELNOR_ERR_INVALID_DATA;
    VelnorControllerState state;
    velnor_controller_state_set_idle(&state);
    state.buttons = buttons;
    state.l2_state = l2;
    state.r2_state = r2;
    state.left_x = lx;
    state.left_y = ly;
    state.right_x = rx;
    state.right_y = ry;
    return velnor_session_set_controller_state(&session->session, &state);
}

int32_t kx_session_set_login_pin(kx_session *session, const char *pin) {
    if (!session || !pin) return VELNOR_ERR_INVALID_DATA;
    return velnor_session_set_login_pin(&session->session, reinterpret_cast<const uint8_t *>(pin), strlen(pin));
}

uint64_t kx_session_rtt_us(kx_session *session) {
    if (!session) return 0;
    // The session thread stores it atomically when the network test ends.
    return __atomic_load_n(&session->session.rtt_us, __ATOMIC_RELAXED);
}

int32_t kx_session_psn_connect(kx_session *session, int32_t *step) {
    int32_t at = KX_PSN_STEP_UPNP;
    VelnorErrorCode err = VELNOR_ERR_SUCCESS;
    if (!session || !session->holepunch) {
        err = VELNOR_ERR_UNINITIALIZED;
    } else {
        tell_session_refusal(session);
        VelnorHolepunchSession *hp = session->holepunch;
        // Stops at the first step that fails; `at` is then that step.
        for (; at < KX_PSN_STEP_DONE; at++) {
            const auto begun = std::chrono::steady_clock::now();
            switch (at) {
                case KX_PSN_STEP_UPNP: err = velnor_holepunch_upnp_discover(hp); break;
                case KX_PSN_STEP_SESSION_CREATE: err = velnor_holepunch_session_create(hp); break;
                case KX_PSN_STEP_OFFER: err = velnor_holepunch_session_create_offer(hp); break;
                case KX_PSN_STEP_SESSION_START:
                    // Test switch: a console that never joins, without asking it.
                    err = getenv("KX_TEST_CONSOLE_SILENT")
                              ? VELNOR_ERR_TIMEOUT
                              : velnor_holepunch_session_start(hp, session->console_duid,
                                                               VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5);
                    break;
                default:
                    // Test switch: no path through the routers, without punching.
                    err = getenv("KX_TEST_BLOCK_PATH")
                              ? VELNOR_ERR_NO_ROUTE
                              : velnor_holepunch_session_punch_hole(hp, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL);
                    break;
            }
            if (session->probe_step) {
                const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - begun;
                session->probe_step(at, err, ms.count(), session->probe_user);
            }
            if (err != VELNOR_ERR_SUCCESS) break;
        }
    }
    if (step) *step = at;
    return err;
}

bool kx_session_psn_probe(kx_session *session, kx_psn_step_fn on_step, void *user, uint64_t notification_wait_ms) {
    if (!session || !session->holepunch) return false;
    session->probe_step = on_step;
    session->probe_user = user;
    if (notification_wait_ms > 0) session->holepunch->notification_wait_ms = notification_wait_ms;
    return true;
}

void kx_session_psn_cancel(kx_session *session) {
    if (session && session->holepunch) velnor_holepunch_main_thread_cancel(session->holepunch, true);
}

bool kx_session_psn_nat(kx_session *session, int32_t *increment, bool *random) {
    if (!session || !session->holepunch) return false;
    return velnor_holepunch_session_get_stun_allocation(session->holepunch, increment, random);
}

int32_t kx_psn_list_devices(const char *token, kx_psn_device *out, int32_t capacity, int32_t *count,
                            const kx_callbacks *log_target) {
    return kx_psn_list_devices_until(token, out, capacity, count, log_target, nullptr, nullptr);
}

int32_t kx_psn_list_devices_until(const char *token, kx_psn_device *out, int32_t capacity, int32_t *count,
                                  const kx_callbacks *log_target, kx_stop_fn stop, void *stop_user) {
    kx_init();
    if (count) *count = 0;
    if (!token || !count || capacity < 0 || (capacity > 0 && !out)) return VELNOR_ERR_INVALID_DATA;
    ToolLog log(log_target);
    VelnorHolepunchDevice *list = nullptr;
    size_t n = 0;
    const VelnorErrorCode err = velnor_holepunch_list_devices_until(token, VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5, &list,
                                                                    &n, &log.log, stop, stop_user);
    if (err != VELNOR_ERR_SUCCESS) return err;
    for (size_t i = 0; i < n && *count < capacity; i++) {
        kx_psn_device *d = &out[*count];
        memset(d, 0, sizeof(*d));
        // The engine's name is not terminated when it fills its 32 bytes.
        memcpy(d->name, list[i].name, strnlen(list[i].name, std::min(sizeof(list[i].name), sizeof(d->name) - 1)));
        for (size_t b = 0; b < kDuidBytes; b++) snprintf(d->duid + 2 * b, 3, "%02x", list[i].duid[b]);
        d->remoteplay_enabled = list[i].remote_play_enabled;
        *count += 1;
    }
    velnor_holepunch_free_device_list(&list);
    return VELNOR_ERR_SUCCESS;
}

int32_t kx_psn_client_duid(char *buffer, size_t size) {
    kx_init();
    if (!buffer) return VELNOR_ERR_INVALID_DATA;
    return velnor_holepunch_generate_client_device_uid(buffer, &size);
}

int32_t kx_discover(const char *host, int32_t timeout_ms, kx_host *out, int32_t capacity, const kx_callbacks *log_target) {
    return kx_discover_until(host, timeout_ms, out, capacity, log_target, nullptr, nullptr);
}

int32_t kx_discover_until(const char *host, int32_t timeout_ms, kx_host *out, int32_t capacity,
                          const kx_callbacks *log_target, kx_stop_fn stop, void *stop_user) {
    kx_init();
    if (capacity < 0 || (capacity > 0 && !out)) return -1;

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    // 0.0.0.0 would reach this machine on Linux: a host without an IPv4 address gets nothing.
    if (host && !resolve_ipv4(host, &dest)) return 0;

    ToolLog log(log_target);
    VelnorDiscovery discovery;
    if (velnor_discovery_init(&discovery, &log.log, AF_INET) != VELNOR_ERR_SUCCESS) return -1;
    Collector collector;
    collector.out = out;
    collector.capacity = capacity;
    collector.count = 0;
    VelnorDiscoveryThread thread;
    if (velnor_discovery_thread_start(&thread, &discovery, discovery_cb, &collector) != VELNOR_ERR_SUCCESS) {
        velnor_discovery_fini(&discovery);
        return -1;
    }

    VelnorDiscoveryRequest ps5 = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS5, 0};
    VelnorDiscoveryRequest ps4 = {VELNOR_DISCOVERY_CMD_SRCH, VELNOR_DISCOVERY_PROTOCOL_VERSION_PS4, 0};
    auto stopped = [&] { return stop && stop(stop_user); };
    for (int64_t t = 0; t < timeout_ms && !stopped(); t += kDiscoverRoundMs) {
        dest.sin_port = htons(VELNOR_DISCOVERY_PORT_PS5);
        velnor_discovery_send(&discovery, &ps5, reinterpret_cast<sockaddr *>(&dest), sizeof(dest));
        dest.sin_port = htons(VELNOR_DISCOVERY_PORT_PS4);
        velnor_discovery_send(&discovery, &ps4, reinterpret_cast<sockaddr *>(&dest), sizeof(dest));
        // The round's wait in slices, so that a stop is seen within one slice.
        for (int32_t slept = 0; slept < kDiscoverRoundMs && !stopped(); slept += kDiscoverStopCheckMs)
            usleep(useconds_t(kDiscoverStopCheckMs) * 1000);
    }

    velnor_discovery_thread_stop(&thread);
    velnor_discovery_fini(&discovery);
    std::lock_guard<std::mutex> lock(collector.mutex);
    return collector.count;
}

int32_t kx_wakeup(const char *host, const uint8_t *regist_key, bool ps5) {
    kx_init();
    if (!host || !regist_key) return VELNOR_ERR_INVALID_DATA;
    char text[17];
    memcpy(text, regist_key, 16);
    text[16] = '\0';
    const uint64_t credential = strtoull(text, nullptr, 16);
    explicit_bzero(text, sizeof(text));
    return velnor_discovery_wakeup(nullptr, nullptr, host, credential, ps5);
}

int32_t kx_regist(const char *host, bool ps5, const uint8_t *account_id, uint32_t pin, int32_t timeout_ms,
                  const kx_callbacks *log_target, kx_regist_result *out) {
    kx_init();
    if (!out) return VELNOR_ERR_INVALID_DATA;
    memset(out, 0, sizeof(*out));
    out->status = KX_REGIST_NO_ANSWER;
    if (!host || !account_id) return VELNOR_ERR_INVALID_DATA;
    ToolLog log(log_target);

    VelnorRegistInfo info = {};
    info.target = ps5 ? VELNOR_TARGET_PS5_1_0 : VELNOR_TARGET_PS4_10_0;
    info.host = host;
    info.broadcast = false;
    info.psn_online_id = nullptr;
    memcpy(info.psn_account_id, account_id, sizeof(info.psn_account_id));
    info.pin = pin;
    info.pass_through = 0;
    info.holepunch_info = nullptr;
    info.rudp = nullptr;

    RegistWaiter waiter;
    waiter.out = out;
    VelnorRegist regist;
    const VelnorErrorCode err = velnor_regist_start(&regist, &log.log, &info, regist_cb, &waiter);
    explicit_bzero(&info, sizeof(info));
    if (err != VELNOR_ERR_SUCCESS) return err;

    // Whole seconds on the monotonic clock: a change of the wall clock does not move it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeout_ms, 0) / 1000);
    {
        std::unique_lock<std::mutex> lock(waiter.mutex);
        waiter.cond.wait_until(lock, deadline, [&] { return waiter.done; });
        if (!waiter.done) waiter.abandoned = true;
    }
    if (waiter.abandoned) velnor_regist_stop(&regist);
    velnor_regist_fini(&regist);
    return VELNOR_ERR_SUCCESS;
}

}  // extern "C"
