// The console's end of the UDP stream transport: it answers the client's handshake, receives
// its DATA chunks in order and acknowledges them, sends its own DATA with resends until the
// client acknowledges, and carries media packets both ways. All its datagrams pass through
// the seeded impairment of the console's link. One association at a time (the latest INIT).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/impairment.h"
#include "kxsim/record.h"
#include "velnor/gkcrypt.h"
#include "velnor/stoppipe.h"

namespace kxsim {

// The console's network behaviour, part of its Config.
struct NetworkOptions {
    LinkImpairment impairment;
    bool network_test = true;          // serve the network test on UDP 9297
    bool network_test_silent = false;  // bind it, but never answer
    uint32_t mtu_in_limit = 0;         // largest MTU response sent (0: any)
    uint32_t mtu_out_limit = 0;        // largest ping answered (0: any)
    int late_messages = 0;             // messages sent right after the client's DISCONNECT
};

struct TakionEndpointConfig {
    std::string address;
    uint16_t port = 0;
    LinkImpairment impairment;
    bool silent = false;  // read everything, answer nothing
    std::string name;     // for log lines ("network test", "stream")
};

struct TakionEndpointCounts {
    uint64_t received = 0;       // datagrams read from the socket
    uint64_t data_received = 0;  // client DATA chunks delivered in order
    uint64_t data_sent = 0;
    uint64_t data_resent = 0;
    uint64_t media_sent = 0;
    uint64_t send_failures = 0;
};

class TakionEndpoint {
public:
    struct Handlers {
        std::function<void()> on_connected;
        // A client DATA chunk of data type 0 in sequence order (its data after the data type).
        std::function<void(const uint8_t *data, size_t size)> on_message;
        // A client media packet (types 2 and 3), whole.
        std::function<void(const uint8_t *packet, size_t size)> on_media;
        // Any other client packet (feedback 1 and 6, congestion 5), whole.
        std::function<void(const uint8_t *packet, size_t size)> on_packet;
    };

    TakionEndpoint(TakionEndpointConfig config, RecordLog &log, Handlers handlers);
    ~TakionEndpoint();
    TakionEndpoint(const TakionEndpoint &) = delete;
    TakionEndpoint &operator=(const TakionEndpoint &) = delete;

    // Caller's thread: binds the UDP socket and starts the receive thread.
    bool start(std::string *error);
    void stop();

    // Any thread (also from inside the handlers), once connected. One protocol-buffer message
    // as a whole DATA chunk, resent every 200 ms until acknowledged (25 times at most).
    // Once keys are set, every DATA and DATA_ACK takes a key position and carries its MAC.
    bool send_message(uint16_t channel, const std::vector<uint8_t> &message,
                      uint8_t data_type = 0 /* protobuf */);
    // Any thread: one datagram to the client through the impairment. False when the socket
    // refused it at once (errno in *error_out), e.g. larger than the path allows.
    bool send_datagram(const uint8_t *data, size_t size, int *error_out = nullptr);
    // Any thread: a media packet whose GMAC field is filled (when keys are set) before sending.
    bool send_media(uint8_t *packet, size_t size, uint64_t key_pos);
    // Before media flows: the console's local cipher (index 3) that authenticates its packets.
    void set_crypt(VelnorGKCrypt *gkcrypt);
    // Any thread: the next key position for n bytes; media and control share one key stream.
    uint64_t reserve_key_pos(size_t n);

    bool connected() const { return connected_.load(); }
    uint32_t client_tag() const;
    TakionEndpointCounts counts() const;

private:
    struct Unacked {
        std::vector<uint8_t> packet;
        uint64_t last_send_ms;
        int tries;
    };

    void run();
    void receive_one();
    void handle(const uint8_t *data, size_t size);
    void handle_control(const uint8_t *data, size_t size, std::vector<std::vector<uint8_t>> *messages,
                        bool *connected_now);
    void send_data_ack_locked(uint32_t cumulative);
    void resend_due();
    bool send_locked_raw(const std::vector<uint8_t> &packet);
    uint64_t reserve_key_pos_locked(size_t n);
    void mac_control_locked(std::vector<uint8_t> &packet, uint64_t key_pos);

    TakionEndpointConfig config_;
    RecordLog &log_;
    Handlers handlers_;
    int sock_ = -1;
    VelnorStopPipe stop_pipe_{{-1, -1}};
    std::thread thread_;
    std::unique_ptr<Impairment> to_client_;
    std::unique_ptr<Impairment> to_console_;

    mutable std::mutex peer_mutex_;  // the client's address
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    sockaddr_storage last_from_{};
    socklen_t last_from_len_ = 0;

    mutable std::mutex mutex_;  // association state; taken before peer_mutex_
    std::atomic<bool> connected_{false};
    uint32_t console_tag_ = 0;
    uint32_t client_tag_ = 0;
    uint8_t cookie_[32] = {};
    uint32_t recv_next_ = 0;
    bool recv_started_ = false;
    std::map<uint32_t, std::vector<uint8_t>> recv_held_;
    std::vector<uint8_t> recv_partial_;  // a fragmented message so far
    bool recv_in_message_ = false;       // the last in-order chunk said more follows
    uint64_t key_pos_ = 0;
    uint32_t send_next_ = 0;
    std::map<uint32_t, Unacked> unacked_;
    VelnorGKCrypt *crypt_ = nullptr;
    TakionEndpointCounts counts_;
    std::atomic<uint64_t> send_failures_{0};  // counted where mutex_ may already be held
};

// Parses the console's network options from the program's command line: returns true when
// args[i] was one of them (then *consumed tells how many arguments it took, and *error is
// empty unless the value was bad).
bool parse_network_option(const std::vector<std::string> &args, size_t i, NetworkOptions *options, size_t *consumed,
                          std::string *error);
std::string network_usage();

}  // namespace kxsim
