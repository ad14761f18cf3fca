// Running the engine's network test against a simulated console.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kxsim/console.h"
#include "session_harness.h"
#include "velnor/senkusha.h"

namespace kxtest {

inline kxsim::Config network_console_config(const std::string &address) {
    kxsim::Config c;
    c.address = address;
    c.constants_path = generated_constants();
    c.echo = getenv("KX_TEST_ECHO_LOG") != nullptr;
    c.heartbeat_interval_ms = 0;
    return c;
}

// On loopback the round trip is a tenth of a millisecond, so the MTU search waits 5 ms (its
// floor, five round trips) for each answer, less than a busy machine may take to run the threads
// that answer. A delay each way gives the link a round trip of 2 x one_way_ms and the search
// waits of ten times one_way_ms: room for the scheduler, so an answer counts as answered.
inline void give_round_trip(kxsim::Config &c, int one_way_ms = 20) {
    c.network.impairment.to_client.delay_ms = one_way_ms;
    c.network.impairment.to_console.delay_ms = one_way_ms;
}

struct SenkushaResult {
    VelnorErrorCode err = VELNOR_ERR_UNKNOWN;
    uint32_t mtu_in = 0;
    uint32_t mtu_out = 0;
    uint64_t rtt_us = 0;
};

// A session record prepared just far enough for the network test: its log, its console
// address (as the session request would have left it) and its stop pipe.
class SenkushaRun {
public:
    LogCapture logs;

    explicit SenkushaRun(const std::string &host) : params_(default_params(host.c_str(), true)) {
        generated_constants();
        inited_ = velnor_session_init(&session_, &params_, logs.log()) == VELNOR_ERR_SUCCESS;
        if (inited_) {
            memcpy(&session_.host_addr, session_.host_addrs->ai_addr, session_.host_addrs->ai_addrlen);
            session_.host_addr_len = session_.host_addrs->ai_addrlen;
        }
    }
    ~SenkushaRun() {
        if (inited_) velnor_session_fini(&session_);
    }
    bool ok() const { return inited_; }
    VelnorSession *session() { return &session_; }

    SenkushaResult run() {
        SenkushaResult r;
        VelnorSenkusha senkusha;
        r.err = velnor_senkusha_init(&senkusha, &session_);
        if (r.err != VELNOR_ERR_SUCCESS) return r;
        r.err = velnor_senkusha_run(&senkusha, &r.mtu_in, &r.mtu_out, &r.rtt_us, -1);
        velnor_senkusha_fini(&senkusha);
        return r;
    }

private:
    VelnorConnectParams params_;
    VelnorSession session_{};
    bool inited_ = false;
};

inline size_t count_notes(const kxsim::Console &console, const std::string &needle) {
    size_t n = 0;
    for (const auto &r : console.log().records())
        if (r.kind == kxsim::RecordKind::Note && r.text.find(needle) != std::string::npos) n++;
    return n;
}

}  // namespace kxtest
