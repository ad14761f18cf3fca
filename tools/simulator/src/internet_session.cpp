// The simulated console's session after the punch: the session request and the control
// channel over reliable UDP, and the relay of the punched data socket. Keys and deciphered
// texts are never printed.
#include "kxsim/internet_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kxsim/address.h"
#include "kxsim/console.h"
#include "kxsim/ctrl.h"
#include "kxsim/discovery.h"
#include "velnor/byteorder.h"
#include "velnor/http.h"

namespace kxsim {
namespace {
// Answers a client's HTTP requests carried in reliable-UDP messages, runs the control channel that
// such a request can open, and relays datagrams between the punched socket and two UDP ports at
// the console's address. handle() takes an incoming message and repeats an earlier answer, serves
// a session or control request, or passes the bytes to the open channel. The channel sends through
// send_ctrl_bytes(), so mutex_ guards the request, answer and channel state shared between
// threads, and peer_mutex_ guards the address to send to. The relay has its own thread and changes
// its target port once the channel reports the switch.
constexpr uint16_t kNetworkTestPort = 9297;
constexpr uint16_t kStreamPort = 9296;
constexpr size_t kCounterSize = 2;
constexpr uint8_t kAckTrailer[2] = {0x00, 0x92};
constexpr size_t kRelayMax = 2048;
// Also the longest the idle relay waits before it looks at console_.stopping() again.
constexpr int kRelayPollMs = 200;
// The console's control messages take these subtypes in turn, so that a client meets each form.
constexpr uint8_t kCtrlSubtypes[] = {0x02, 0x12, 0x26, 0x36};

const char *const kSessionPaths[] = {"/sie/ps5/rp/sess/init", "/sie/ps4/rp/sess/init", "/sce/rp/session"};
const char *const kCtrlPaths[] = {"/sie/ps5/rp/sess/ctrl", "/sie/ps4/rp/sess/ctrl", "/sce/rp/session/ctrl"};

bool one_of(const std::string &path, const char *const *paths, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (path == paths[i]) return true;
    return false;
}

// One request header block (and what follows it) into `out`; false when it is not one.
bool parse_request(const std::string &text, HttpRequest *out) {
    const size_t end = text.find("\r\n\r\n");
    const size_t line_end = text.find("\r\n");
    if (end == std::string::npos || line_end == std::string::npos) return false;
    const size_t sp1 = text.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : text.find(' ', sp1 + 1);
    // The second space must lie in the request line; one found later, in a header, does not end
    // the path.
    if (sp2 == std::string::npos || sp2 > line_end) return false;
    out->method = text.substr(0, sp1);
    out->path = text.substr(sp1 + 1, sp2 - sp1 - 1);
    // Keeps the last header's own line end and drops the empty line. In "GET /a HTTP/1.1", "A: b",
    // line_end is 15 and end is 21, so 6 bytes from 17 are taken; with no headers both positions
    // are equal and the block is empty.
    std::string block = text.substr(line_end + 2, end + 2 - (line_end + 2));
    VelnorHttpHeader *headers = nullptr;
    if (!block.empty() && velnor_http_header_parse(&headers, block.data(), block.size()) != VELNOR_ERR_SUCCESS)
        return false;
    // For a repeated key the first value in the list stays.
    for (VelnorHttpHeader *h = headers; h; h = h->next)
        if (!out->headers.count(h->key)) out->headers[h->key] = h->value;
    velnor_http_header_free(headers);
    return true;
}

// Binds to a port the system picks, then connects, so that the relay can use plain send() and
// recv() and receives only from that one address and port. The caller owns the returned
// descriptor; -1 means failure.
int connect_udp(const std::string &address, uint16_t port, std::string *error) {
    const int fd = bind_udp(address, 0, error);
    if (fd < 0) return -1;
    sockaddr_storage to;
    socklen_t len;
    if (!make_address(address, port, &to, &len) || connect(fd, reinterpret_cast<sockaddr *>(&to), len) != 0) {
        *error = std::string("cannot reach the console's own port: ") + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

RudpSession::RudpSession(Console &console, Link link) : console_(console), link_(std::move(link)) {}

RudpSession::~RudpSession() { stop(); }

// Copies the address under its own lock and sends after releasing it. Some callers hold mutex_
// here, so the lock order is mutex_ before peer_mutex_. With no peer known yet the datagram is
// dropped.
void RudpSession::send_dgram(const std::vector<uint8_t> &dgram) {
    sockaddr_storage peer;
    socklen_t len;
    {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        peer = peer_;
        len = peer_len_;
    }
    if (len) sendto(link_.fd, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr *>(&peer), len);
}

// Takes mutex_ itself, so it must not be called with that lock held.
void RudpSession::send_message(uint16_t type, const std::vector<uint8_t> &tail) {
    std::vector<uint8_t> body(kCounterSize + tail.size());
    velnor_store_be16(body.data(), link_.counter(true));
    if (!tail.empty()) memcpy(body.data() + kCounterSize, tail.data(), tail.size());
    std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
    if (!velnor_rudp_message_write(type, body.data(), body.size(), dgram.data(), dgram.size())) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The finished datagram is kept, counter included, so a repeated request gets exactly the
        // same bytes again.
        last_answer_ = dgram;
    }
    send_dgram(dgram);
}

// Unlike send_message(), this leaves last_answer_ alone, so an acknowledgement does not displace
// the answer kept for a repeat.
void RudpSession::send_ack(uint16_t value) {
    uint8_t body[6];
    velnor_store_be16(body, link_.counter(false));
    velnor_store_be16(body + 2, value);
    memcpy(body + 4, kAckTrailer, sizeof(kAckTrailer));
    std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + sizeof(body));
    velnor_rudp_message_write(VELNOR_RUDP_ACK, body, sizeof(body), dgram.data(), dgram.size());
    send_dgram(dgram);
}

// The control channel's thread: one console message in one reliable-UDP message, each in the
// next of the subtypes; those after 0x02 acknowledge the client's last packet as well.
bool RudpSession::send_ctrl_bytes(const uint8_t *data, size_t size) {
    uint8_t subtype;
    uint16_t ack;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Calls 0 to 3 take 0x02, 0x12, 0x26 and 0x36, and call 4 starts over. sizeof serves as
        // the element count only because the entries are single bytes.
        subtype = kCtrlSubtypes[rotation_++ % sizeof(kCtrlSubtypes)];
        ack = client_seq_;
    }
    std::vector<uint8_t> tail;
    // 0x12 puts the acknowledged counter and four zero bytes before the data, 0x26 the counter and
    // two zero bytes. For 0x02 and 0x36 the data follows our own counter directly.
    if (subtype == 0x12 || subtype == 0x26) {
        tail.resize(subtype == 0x12 ? 6 : 4, 0);
        velnor_store_be16(tail.data(), ack);
    }
    tail.insert(tail.end(), data, data + size);
    std::vector<uint8_t> body(kCounterSize + tail.size());
    velnor_store_be16(body.data(), link_.counter(true));
    memcpy(body.data() + kCounterSize, tail.data(), tail.size());
    std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
    // The subtype is the high byte of the type: 0x12 gives 0x1230.
    if (!velnor_rudp_message_write(uint16_t(subtype << 8 | 0x30), body.data(), body.size(), dgram.data(),
                                   dgram.size()))
        return false;
    send_dgram(dgram);
    return true;
}

void RudpSession::answer_http(const std::string &text) {
    send_message(VELNOR_RUDP_CTRL_MESSAGE, std::vector<uint8_t>(text.begin(), text.end()));
}

// Returns true when the message was taken by this session and false when it has no use for it,
// such as control bytes before a channel exists.
bool RudpSession::handle(const VelnorRudpMessage &m, const sockaddr_storage &from, socklen_t from_len) {
    {
        std::lock_guard<std::mutex> lock(peer_mutex_);
        peer_ = from;
        peer_len_ = from_len;
    }
    if (m.type == VELNOR_RUDP_ACK) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first acknowledgement after a session request brings the finish; the flag is
        // cleared so that later ones do not send another. The datagram is built here because
        // send_message() would lock mutex_ a second time and replace last_answer_.
        if (finish_pending_) {
            finish_pending_ = false;
            // The request is done: our finish, as the registration's is.
            std::vector<uint8_t> body(kCounterSize);
            velnor_store_be16(body.data(), link_.counter(true));
            std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
            velnor_rudp_message_write(VELNOR_RUDP_FINISH, body.data(), body.size(), dgram.data(), dgram.size());
            send_dgram(dgram);
            return true;
        }
        return ctrl_ != nullptr;  // the client's acknowledgement of a control message
    }
    // The size check must come before the counter is cut off below, or the length would wrap.
    if (m.type != VELNOR_RUDP_CTRL_MESSAGE || m.data_size < kCounterSize) return false;

    const std::vector<uint8_t> data(m.data + kCounterSize, m.data + m.data_size);
    std::shared_ptr<CtrlChannel> ctrl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The comparison leaves out the counter, so a repeat sent under a new counter value still
        // matches. The test for empty keeps an empty message from matching before any request has
        // come.
        if (!last_request_.empty() && data == last_request_) {
            send_dgram(last_answer_);  // the client asked again: our answer was lost
            return true;
        }
        ctrl = ctrl_;
    }
    const std::string text(data.begin(), data.end());
    HttpRequest request;
    // Bytes that start with "GET " but do not parse as a request are still treated as control
    // data.
    const bool is_http = text.compare(0, 4, "GET ") == 0 && parse_request(text, &request);
    if (!is_http) {
        if (!ctrl) return false;
        // A control message of the client: acknowledged, then into the channel.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // send_ctrl_bytes() reads this value for the acknowledgements it carries along.
            client_seq_ = m.remote_counter;
        }
        send_ack(m.remote_counter);
        ctrl->push_received(data.data(), data.size());
        return true;
    }
    // One count serves both path tables, so they must keep the same length.
    const size_t n = sizeof(kSessionPaths) / sizeof(kSessionPaths[0]);
    if (one_of(request.path, kSessionPaths, n)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_request_ = data;
            // Set before the answer goes out, so that its acknowledgement finds the flag in place.
            finish_pending_ = true;
        }
        console_.log().note("rudp: session request for " + request.path);
        answer_session_request(console_, request, [this](const std::string &t) { answer_http(t); });
        return true;
    }
    if (!one_of(request.path, kCtrlPaths, n)) return false;

    console_.log().note("rudp: control request for " + request.path);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_request_ = data;
    }
    const CtrlOpening opening = answer_ctrl_request(console_, request, [this](const std::string &t) { answer_http(t); });
    // An opening that fails still counts as handled, and a channel that is already there stays as
    // it was.
    if (!opening.open) return true;
    // Over reliable UDP a PS5 client skips one counter value after its request.
    const uint64_t recv_counter = opening.recv_counter + (velnor_target_is_ps5(opening.keys.target) ? 1 : 0);
    auto channel = std::make_shared<CtrlChannel>(
        console_, [this](const uint8_t *d, size_t size) { return send_ctrl_bytes(d, size); }, opening.keys,
        recv_counter, 1);
    // relay_run() reads switched_ for each client datagram, so the change takes effect without
    // restarting the relay.
    channel->set_on_switch([this] {
        switched_ = true;
        console_.log().note("rudp: stream connection switch acknowledged");
    });
    std::shared_ptr<CtrlChannel> old;
    std::thread old_thread;
    {
        // Only the swap happens under the lock. The old thread may need mutex_ to send its last
        // messages, so joining it with the lock held could deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        old = ctrl_;
        ctrl_ = channel;
        old_thread = std::move(ctrl_thread_);
    }
    if (old) old->close();
    if (old_thread.joinable()) old_thread.join();
    console_.set_ctrl_channel(channel);
    // The response leaves before the thread below starts run().
    answer_http(opening.response);
    record_ctrl_response(console_, 200);
    const int finish_after_ms = console_.config().rudp_session.finish_after_ms;
    std::lock_guard<std::mutex> lock(mutex_);
    // The lambda holds its own reference to the channel, which keeps it alive even after ctrl_ has
    // been replaced.
    ctrl_thread_ = std::thread([this, channel, finish_after_ms] {
        std::thread finisher;
        if (finish_after_ms > 0)
            finisher = std::thread([this, channel, finish_after_ms] {
                // Waits in steps of 20 ms, so that stop() is noticed soon even with a long delay.
                // A delay of zero or less starts no finisher at all.
                const uint64_t until = velnor_time_now_monotonic_ms() + uint64_t(finish_after_ms);
                while (!stopping_ && velnor_time_now_monotonic_ms() < until) usleep(20000);
                if (!stopping_) {
                    console_.log().note("rudp: finishing the control channel as configured");
                    finish();
                }
            });
        channel->run();
        // Clears the console's channel only if it is still this one, so a successor is not
        // removed.
        if (console_.ctrl_channel() == channel) console_.set_ctrl_channel(nullptr);
        // Destroying a joinable std::thread ends the program, so the finisher is joined first.
        if (finisher.joinable()) finisher.join();
    });
    return true;
}

// Sends the finish to the client before closing the channel on our side. Returns false if no
// control channel was ever opened.
bool RudpSession::finish() {
    std::shared_ptr<CtrlChannel> ctrl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctrl = ctrl_;
    }
    if (!ctrl) return false;
    std::vector<uint8_t> body(kCounterSize);
    velnor_store_be16(body.data(), link_.counter(true));
    std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
    velnor_rudp_message_write(VELNOR_RUDP_FINISH, body.data(), body.size(), dgram.data(), dgram.size());
    send_dgram(dgram);
    ctrl->close();
    return true;
}

// When a relay already runs, the call is refused and fd stays with the caller. Otherwise the
// session records fd at once, even if a later step fails, and stop() closes it if owned is true.
bool RudpSession::start_data_relay(int fd, std::string *error, bool owned) {
    const std::string &address = console_.config().address;
    if (relay_thread_.joinable()) return false;  // one data socket per session
    data_fd_ = fd;
    data_owned_ = owned;
    test_fd_ = connect_udp(address, kNetworkTestPort, error);
    // The stream socket is tried only after the first one succeeds, so the check of stream_fd_
    // below covers both.
    stream_fd_ = test_fd_ >= 0 ? connect_udp(address, kStreamPort, error) : -1;
    if (stream_fd_ < 0 || pipe2(stop_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error->empty()) *error = "cannot make the relay's stop pipe";
        return false;
    }
    relay_thread_ = std::thread([this] { relay_run(); });
    return true;
}

void RudpSession::relay_run() {
    sockaddr_storage client{};
    socklen_t client_len = 0;
    uint8_t buf[kRelayMax];
    uint64_t to_test = 0, to_stream = 0;
    for (;;) {
        // revents starts at zero in each round, so after an interrupted poll() the stop check
        // below sees no false event.
        struct pollfd fds[4] = {{stop_fds_[0], POLLIN, 0}, {data_fd_, POLLIN, 0}, {test_fd_, POLLIN, 0},
                                {stream_fd_, POLLIN, 0}};
        const int r = poll(fds, 4, kRelayPollMs);
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents || console_.stopping()) return;
        if (r <= 0) continue;
        if (fds[1].revents & POLLIN) {
            sockaddr_storage from;
            socklen_t from_len = sizeof(from);
            const ssize_t n = recvfrom(data_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n > 0) {
                // Replies go to the sender of the latest client datagram; until one has arrived,
                // client_len is 0 and data from the console's ports is dropped.
                client = from;
                client_len = from_len;
                const bool stream = switched_.load();
                // The counter rises only after a successful send, so each target is logged once,
                // at its first delivered datagram.
                if (send(stream ? stream_fd_ : test_fd_, buf, size_t(n), 0) > 0 && (stream ? to_stream++ : to_test++) == 0)
                    console_.log().note(std::string("data relay: first datagram to the ") +
                                        (stream ? "stream" : "network test"));
            }
        }
        // Both ports are read whatever switched_ says, so late network test replies still reach
        // the client.
        for (int i : {2, 3}) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t n = recv(fds[i].fd, buf, sizeof(buf), 0);
            if (n > 0 && client_len)
                sendto(data_fd_, buf, size_t(n), 0, reinterpret_cast<const sockaddr *>(&client), client_len);
        }
    }
}

// Leaves the threads joined and the descriptors at -1, so the destructor can call it again after
// an explicit stop.
void RudpSession::stop() {
    // Set first, so that a waiting finisher leaves without sending a finish.
    stopping_ = true;
    std::shared_ptr<CtrlChannel> ctrl;
    std::thread ctrl_thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctrl = ctrl_;
        ctrl_thread = std::move(ctrl_thread_);
    }
    if (ctrl) ctrl->close();
    if (ctrl_thread.joinable()) ctrl_thread.join();
    if (stop_fds_[1] >= 0) {
        const char b = 1;
        // The byte wakes poll() at once instead of after its timeout.
        if (write(stop_fds_[1], &b, 1) < 0) {
        }
    }
    // The relay must have ended before its descriptors are closed, since their numbers could be
    // reused while it still polls them.
    if (relay_thread_.joinable()) relay_thread_.join();
    if (!data_owned_) data_fd_ = -1;  // the punched socket's owner closes it
    for (int *fd : {&data_fd_, &test_fd_, &stream_fd_, &stop_fds_[0], &stop_fds_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace kxsim
