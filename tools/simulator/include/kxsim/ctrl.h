// The console side of the control channel: message framing with the payload cipher, the
// login-PIN exchange, the session id and heartbeat requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kxsim/console.h"

namespace kxsim {

class CtrlChannel {
public:
    CtrlChannel(Console &console, int fd, const SessionKeys &keys, uint64_t recv_counter, uint64_t send_counter);

    // The connection's thread: runs the console's side until either end closes or the console stops.
    void run();

    // Any thread. Enciphers and sends one message; false when the connection is gone.
    bool send(uint16_t type, const std::vector<uint8_t> &payload);
    bool send_raw(const std::vector<uint8_t> &bytes);
    // Any thread: shuts the connection down (the running thread notices and ends).
    void close();

private:
    void handle(uint16_t type, std::vector<uint8_t> &payload);
    void send_session_id();
    bool closed() const;

    Console &console_;
    int fd_;
    SessionKeys keys_;
    uint64_t recv_counter_;

    mutable std::mutex send_mutex_;
    uint64_t send_counter_;
    bool closed_ = false;

    // Control thread only.
    bool pin_pending_ = false;
    bool session_id_sent_ = false;
    uint64_t session_id_due_ms_ = 0;  // 0: not scheduled
    uint64_t next_heartbeat_ms_ = 0;
    bool quiet_ = false;  // silent: send nothing more
};

}  // namespace kxsim
