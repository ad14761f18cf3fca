// The simulated console's session over the internet route, after the punch: on its punched
// control socket, over reliable UDP, the session request and the control channel (console
// messages with the subtypes 0x02, 0x12, 0x26 and 0x36, acknowledgements 0x24, heartbeat
// requests, the switch acknowledgement and a finish on demand); on its punched data socket the
// network test and then the stream, relayed to the console's own network-test and stream
// endpoints. The registration and the probes stay with the punched socket's owner (internet.cpp).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velnor/rudp.h"

namespace kxsim {

class Console;
class CtrlChannel;

class RudpSession {
public:
    // How the session reaches the client on the punched control socket.
    struct Link {
        int fd = -1;                                    // the punched control socket (not owned)
        std::function<uint16_t(bool advance)> counter;  // the console's reliable-UDP counter, any thread
    };

    RudpSession(Console &console, Link link);
    ~RudpSession();
    RudpSession(const RudpSession &) = delete;
    RudpSession &operator=(const RudpSession &) = delete;

    // The punched socket's receive thread: true when the message belonged to this session
    // (the session request, the control channel, and the acknowledgements that go with them).
    bool handle(const VelnorRudpMessage &message, const sockaddr_storage &from, socklen_t from_len);

    // Relays the client's datagrams on the punched data socket `fd` to the console's network test
    // until the switch, then to its stream. owned: the relay closes fd at the end (also on failure).
    bool start_data_relay(int fd, std::string *error, bool owned = true);
    // Caller's thread: ends the control channel and the relay and joins their threads.
    void stop();

    // Any thread: ends the control channel with a finish message, as a console may.
    bool finish();
    bool switched() const { return switched_.load(); }

private:
    void answer_http(const std::string &text);
    void send_message(uint16_t type, const std::vector<uint8_t> &body_after_counter);
    void send_ack(uint16_t value);
    bool send_ctrl_bytes(const uint8_t *data, size_t size);
    void relay_run();
    void send_dgram(const std::vector<uint8_t> &dgram);

    Console &console_;
    Link link_;

    std::mutex peer_mutex_;
    sockaddr_storage peer_{};  // the client's address on the control socket
    socklen_t peer_len_ = 0;

    std::mutex mutex_;  // the fields below, except the threads and the relay's sockets
    bool finish_pending_ = false;        // the next ACK of the client gets our FINISH
    std::vector<uint8_t> last_request_;  // the last HTTP request answered ...
    std::vector<uint8_t> last_answer_;   // ... and our datagram, sent again when the request repeats
    std::shared_ptr<CtrlChannel> ctrl_;
    uint16_t client_seq_ = 0;  // the client's last control packet, acknowledged with ours
    unsigned rotation_ = 0;    // which subtype the next console message takes
    std::thread ctrl_thread_;

    std::atomic<bool> switched_{false};
    std::atomic<bool> stopping_{false};
    int data_fd_ = -1;
    bool data_owned_ = true;
    int test_fd_ = -1;    // connected to the console's network test
    int stream_fd_ = -1;  // connected to the console's stream
    int stop_fds_[2] = {-1, -1};
    std::thread relay_thread_;
};

// Options of the session after the punch (kept with the internet options).
struct RudpSessionOptions {
    uint16_t data_port = 0;       // UDP port of the punched data socket; 0: none of its own
    int finish_after_ms = 0;      // the control channel ends with a finish this long after it opened; 0: never
};

// "--internet-data-port PORT" and "--internet-finish-after MS"; same contract as the other
// option parsers.
bool parse_rudp_session_option(const std::vector<std::string> &args, size_t i, RudpSessionOptions *options,
                               size_t *consumed, std::string *error);
std::string rudp_session_usage();

}  // namespace kxsim
