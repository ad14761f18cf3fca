// The internet route's connect steps, run the way the console link runs them until the bridge
// exists: on one thread, in order, stopping at the first failure: UPnP discovery (0), session
// creation with the push WebSocket (1), the first offer (2), the session start and the
// console's join (3), the control punch (4); 5 when all succeeded. The holepunch session then
// goes to the engine session, which owns it from then on.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "velnor/holepunch.h"
#include "velnor/log.h"

namespace kxstream {

constexpr int kPsnSteps = 5;
const char *psn_step_name(int step);

struct PsnConnectOptions {
    std::string token;                    // the account's access token
    std::array<uint8_t, 32> console_id{};  // the console's device id
    bool port_guessing = false;
    uint64_t wait_ms = 0;  // each wait for a notification (0: the engine's 30 s)
};

struct PsnConnectResult {
    int step = 0;  // the failing step, kPsnSteps when all succeeded
    VelnorErrorCode code = VELNOR_ERR_SUCCESS;
    std::vector<double> step_ms;  // the time of each step that ran
    int32_t nat_increment = -1;   // the NAT's port step as STUN measured it (-1: not measured)
    bool nat_random = false;      // the NAT allocates ports at random
};

class PsnConnect {
public:
    // The holepunch session with the token and this log (which must outlive it); false when
    // it cannot be made.
    bool init(const PsnConnectOptions &options, VelnorLog *log, std::string *error);
    ~PsnConnect();
    PsnConnect() = default;
    PsnConnect(const PsnConnect &) = delete;
    PsnConnect &operator=(const PsnConnect &) = delete;

    // The connect thread: the steps. Reports each finished step through on_step when set.
    PsnConnectResult run(void (*on_step)(int step, VelnorErrorCode code, double ms, void *user) = nullptr,
                         void *user = nullptr);
    // Any other thread: ends the running step's waits (also the push WebSocket).
    void cancel();
    // After a successful run: the session for the engine session, which owns it from then on.
    VelnorHolepunchSession *release();

private:
    std::mutex mutex_;  // session_ against cancel()
    VelnorHolepunchSession *session_ = nullptr;
    PsnConnectOptions options_;
    bool canceled_ = false;
};

}  // namespace kxstream
