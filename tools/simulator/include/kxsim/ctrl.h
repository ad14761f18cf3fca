// The console side of the control channel: message framing with the payload cipher, the
// login-PIN exchange, the session id and heartbeat requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kxsim/console.h"

namespace kxsim {

// What the control request got: on `open` the channel starts with these keys and counter, and
// `response` is the text to send back (refusals were answered already).
struct CtrlOpening {
    bool open = false;
    SessionKeys keys;
    uint64_t recv_counter = 0;
    std::string response;
};
// The connection's thread: checks the control request; shared by the TCP route and the
// reliable-UDP session of the internet route.
CtrlOpening answer_ctrl_request(Console &console, const HttpRequest &request, const HttpWriter &write);
void record_ctrl_response(Console &console, int status);

class CtrlChannel {
public:
    // Writes bytes of the console's control stream to the client; false when it is gone.
    using Writer = std::function<bool(const uint8_t *data, size_t size)>;

    // A TCP connection: the channel reads the socket itself.
    CtrlChannel(Console &console, int fd, const SessionKeys &keys, uint64_t recv_counter, uint64_t send_counter);
    // A fed channel (reliable UDP): the client's bytes come in through push_received.
    CtrlChannel(Console &console, Writer writer, const SessionKeys &keys, uint64_t recv_counter,
                uint64_t send_counter);

    // Fed channel, any thread: the client's control bytes as they arrived.
    void push_received(const uint8_t *data, size_t size);
    // Fed channel, before run: called on the channel's thread after the client's switch to the
    // stream connection was acknowledged.
    void set_on_switch(std::function<void()> cb);

    // The connection's thread: runs the console's side until either end closes or the console stops.
    void run();

    // Any thread. Enciphers and sends one message; false when the connection is gone.
    bool send(uint16_t type, const std::vector<uint8_t> &payload);
    bool send_raw(const std::vector<uint8_t> &bytes);
    // Any thread: shuts the connection down (the running thread notices and ends).
    void close();

private:
    void handle(uint16_t type, std::vector<uint8_t> &payload);
    bool is_switch(uint16_t type, const std::vector<uint8_t> &payload) const;
    void send_session_id();
    bool closed() const;

    Console &console_;
    int fd_;  // -1 for a fed channel
    SessionKeys keys_;
    uint64_t recv_counter_;
    Writer writer_;
    std::function<void()> on_switch_;

    std::mutex inbox_mutex_;
    std::condition_variable inbox_cond_;
    std::vector<uint8_t> inbox_;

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
