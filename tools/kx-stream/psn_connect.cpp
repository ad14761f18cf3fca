// The internet route's connect steps, with their times.
#include "psn_connect.h"

#include <chrono>

namespace kxstream {

// kPsnSteps itself is a valid index, the "done" entry, so the table must hold one name more than
// there are steps.
const char *psn_step_name(int step) {
    static const char *const kNames[] = {"upnp", "session create", "offer", "session start", "control punch", "done"};
    return step >= 0 && step <= kPsnSteps ? kNames[step] : "?";
}

bool PsnConnect::init(const PsnConnectOptions &options, VelnorLog *log, std::string *error) {
    options_ = options;
    VelnorHolepunchSession *s = velnor_holepunch_session_init(options.token.c_str(), log);
    if (!s) {
        *error = "the holepunch session could not be made";
        return false;
    }
    velnor_holepunch_session_force_port_guessing(s, options.port_guessing);
    if (options.wait_ms) s->notification_wait_ms = options.wait_ms;
    // The session is stored only once it is set up, so a cancel() from another thread finds either
    // none or a complete one.
    std::lock_guard lock(mutex_);
    session_ = s;
    return true;
}

PsnConnect::~PsnConnect() {
    std::lock_guard lock(mutex_);
    // release() leaves null here, so a session that was handed over is not freed a second time.
    if (session_) velnor_holepunch_session_fini(session_);
}

PsnConnectResult PsnConnect::run(void (*on_step)(int, VelnorErrorCode, double, void *), void *user) {
    PsnConnectResult r;
    VelnorHolepunchSession *s;
    {
        // The lock covers just the copy of the pointer. Held through the steps, it would make
        // cancel() wait for the very step it should interrupt. In return, the session must not be
        // released or destroyed while run() is going.
        std::lock_guard lock(mutex_);
        s = session_;
    }
    if (!s) {
        r.code = VELNOR_ERR_UNINITIALIZED;
        return r;
    }
    // A failure breaks out before the increment, so r.step stays at the failed step; running off
    // the end leaves kPsnSteps.
    for (r.step = 0; r.step < kPsnSteps; r.step++) {
        const auto begun = std::chrono::steady_clock::now();
        switch (r.step) {
            case 0: r.code = velnor_holepunch_upnp_discover(s); break;
            case 1: r.code = velnor_holepunch_session_create(s); break;
            case 2: r.code = velnor_holepunch_session_create_offer(s); break;
            case 3:
                r.code = velnor_holepunch_session_start(s, options_.console_id.data(),
                                                        VELNOR_HOLEPUNCH_CONSOLE_TYPE_PS5);
                break;
            case 4: r.code = velnor_holepunch_session_punch_hole(s, VELNOR_HOLEPUNCH_PORT_TYPE_CTRL); break;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
        r.step_ms.push_back(ms);
        // Comes before the failure test, so the failing step is reported and timed too.
        if (on_step) on_step(r.step, r.code, ms, user);
        if (r.code != VELNOR_ERR_SUCCESS) break;
    }
    velnor_holepunch_session_get_stun_allocation(s, &r.nat_increment, &r.nat_random);
    return r;
}

void PsnConnect::cancel() {
    std::lock_guard lock(mutex_);
    canceled_ = true;
    if (session_) velnor_holepunch_main_thread_cancel(session_, true);
}

VelnorHolepunchSession *PsnConnect::release() {
    std::lock_guard lock(mutex_);
    VelnorHolepunchSession *s = session_;
    session_ = nullptr;
    return s;
}

}  // namespace kxstream
