// The console's end of the stream transport: handshake answers, ordered DATA with
// acknowledgements and resends, media both ways, all through the link impairment.
#include "kxsim/takion.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kxsim/address.h"
#include "velnor/takion_avpacket.h"
#include "velnor/takion_packets.h"

namespace kxsim {
namespace {
constexpr size_t kMaxDatagram = 65536;
constexpr int kPollMs = 20;                 // how often resends are looked at
constexpr uint64_t kResendIntervalMs = 200;
// With 200 ms between tries, an unanswered DATA is given up after about five seconds.
constexpr int kMaxResends = 25;
constexpr size_t kMaxHeld = 64;             // out-of-order client DATA kept

uint32_t random_nonzero_32() {
    uint32_t v = 0;
    while (v == 0) v = velnor_random_32();
    return v;
}

// a is before b in 32-bit serial order.
bool seq_before(uint32_t a, uint32_t b) { return a != b && uint32_t(b - a) < 0x80000000u; }
}  // namespace

TakionEndpoint::TakionEndpoint(TakionEndpointConfig config, RecordLog &log, Handlers handlers)
    : config_(std::move(config)), log_(log), handlers_(std::move(handlers)) {}

// The receive thread and the impairments call back into this object, so they must end before its
// members go.
TakionEndpoint::~TakionEndpoint() { stop(); }

// Opens the socket, then the stop pipe, then the impairments, and starts the thread last, because
// run uses all of them without a lock. Each failure puts sock_ back to -1, which makes a later
// stop do nothing.
bool TakionEndpoint::start(std::string *error) {
    sockaddr_storage addr;
    socklen_t len = 0;
    if (!make_address(config_.address, config_.port, &addr, &len)) {
        *error = "not a numeric address: " + config_.address;
        return false;
    }
    sock_ = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // The message is built before close, which may change errno.
    if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        *error = "cannot bind UDP " + config_.address + ":" + std::to_string(config_.port) + ": " + strerror(errno);
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
        return false;
    }
    // Like the client, the console never lets its datagrams be fragmented: a datagram larger
    // than the path is refused, which is what the MTU searches measure.
    const int pmtud = addr.ss_family == AF_INET6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
    if (addr.ss_family == AF_INET6)
        setsockopt(sock_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtud, sizeof(pmtud));
    else
        setsockopt(sock_, IPPROTO_IP, IP_MTU_DISCOVER, &pmtud, sizeof(pmtud));
    const int rcvbuf = 4 * 1024 * 1024;
    // The FORCE options exceed the system limit but need a privilege. Their result is ignored, so
    // without it the socket keeps its usual buffers.
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    if (velnor_stop_pipe_init(&stop_pipe_) != VELNOR_ERR_SUCCESS) {
        *error = "cannot create a stop pipe";
        close(sock_);
        sock_ = -1;
        return false;
    }

    const LinkImpairment &imp = config_.impairment;
    // Outgoing datagrams then leave through this callback. Until the first INIT has set peer_len_
    // there is nobody to send to, and they are dropped.
    if (imp.to_client.active())
        to_client_ = std::make_unique<Impairment>(imp.to_client, imp.seed, [this](const uint8_t *d, size_t n) {
            std::lock_guard<std::mutex> lock(peer_mutex_);
            if (peer_len_ && sendto(sock_, d, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer_), peer_len_) < 0)
                send_failures_++;
        });
    // A different seed for each direction, so the two do not repeat the same pattern: seed 7 gives
    // 7 and 15.
    if (imp.to_console.active())
        to_console_ = std::make_unique<Impairment>(imp.to_console, imp.seed * 2 + 1,
                                                   [this](const uint8_t *d, size_t n) { handle(d, n); });
    thread_ = std::thread([this] { run(); });
    log_.note(config_.name + ": listening on UDP " + config_.address + ":" + std::to_string(config_.port) +
              (config_.silent ? " (silent)" : ""));
    return true;
}

// The order follows the data. The receiver ends first since it feeds to_console_; that goes next
// since its handlers may send into to_client_; the socket closes once nobody uses it. A second
// call returns at once.
void TakionEndpoint::stop() {
    if (sock_ < 0) return;
    velnor_stop_pipe_stop(&stop_pipe_);
    if (thread_.joinable()) thread_.join();
    if (to_console_) to_console_->stop();
    if (to_client_) to_client_->stop();
    close(sock_);
    sock_ = -1;
    velnor_stop_pipe_fini(&stop_pipe_);
    connected_ = false;
}

// The pointer is borrowed, so the caller must keep it valid until it is replaced or the endpoint
// has stopped. Null means packets go out without a MAC.
void TakionEndpoint::set_crypt(VelnorGKCrypt *gkcrypt) {
    std::lock_guard<std::mutex> lock(mutex_);
    crypt_ = gkcrypt;
}

uint64_t TakionEndpoint::reserve_key_pos(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserve_key_pos_locked(n);
}

// For callers that already hold mutex_, which cannot be taken twice. The position moves on by at
// least n, so two ranges never overlap: 20 bytes at position 0 move it to 24, 32 bytes move it by
// exactly 32.
uint64_t TakionEndpoint::reserve_key_pos_locked(size_t n) {
    const uint64_t pos = key_pos_;
    key_pos_ += n + n % 16;
    return pos;
}

// Writes the MAC at byte 5 of a control packet. It has to come after formatting, when the packet's
// bytes are final, because the MAC is computed over them.
void TakionEndpoint::mac_control_locked(std::vector<uint8_t> &packet, uint64_t key_pos) {
    if (!crypt_) return;
    uint8_t mac[4];
    if (velnor_takion_packet_mac(crypt_, packet.data(), packet.size(), key_pos, mac, nullptr) == VELNOR_ERR_SUCCESS)
        memcpy(packet.data() + 5, mac, sizeof(mac));
}

uint32_t TakionEndpoint::client_tag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return client_tag_;
}

TakionEndpointCounts TakionEndpoint::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    TakionEndpointCounts c = counts_;
    // Kept apart from counts_, because send_datagram can fail without mutex_ held.
    c.send_failures = send_failures_.load();
    return c;
}

// The receive thread. The 20 ms timeout makes sure resends are looked at even when nothing
// arrives; a signal that interrupts poll only costs one round.
void TakionEndpoint::run() {
    for (;;) {
        pollfd fds[2] = {{stop_pipe_.fds[0], POLLIN, 0}, {sock_, POLLIN, 0}};
        const int r = poll(fds, 2, kPollMs);
        if (r < 0 && errno != EINTR) return;
        // The stop pipe is tested before the socket, so steady traffic cannot delay a stop.
        if (fds[0].revents) return;
        if (r > 0 && (fds[1].revents & POLLIN)) receive_one();
        resend_due();
    }
}

void TakionEndpoint::receive_one() {
    // Reused for every datagram, so the 64 KiB are not allocated each time. Whatever needs the
    // bytes after this call has to copy them.
    static thread_local std::vector<uint8_t> buf(kMaxDatagram);
    sockaddr_storage from;
    socklen_t from_len = sizeof(from);
    const ssize_t n =
        recvfrom(sock_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n <= 0) return;
    {
        // Remembered for each datagram, but it becomes the peer only when an INIT is handled, so a
        // stray sender does not redirect the stream.
        std::lock_guard<std::mutex> lock(peer_mutex_);
        last_from_ = from;
        last_from_len_ = from_len;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_.received++;
    }
    // A silent endpoint still reads and counts, but answers nothing, as if the console did not
    // respond.
    if (config_.silent) return;
    if (to_console_)
        to_console_->submit(buf.data(), size_t(n));
    else
        handle(buf.data(), size_t(n));
}

// With an impairment, true only means that the datagram was handed over: a later failure is
// counted in its callback and *error_out stays untouched. Without one, *error_out receives errno,
// such as EMSGSIZE for a datagram larger than the path.
bool TakionEndpoint::send_datagram(const uint8_t *data, size_t size, int *error_out) {
    if (to_client_) {
        to_client_->submit(data, size);
        return true;
    }
    sockaddr_storage peer;
    socklen_t peer_len;
    {
        // Copied so that the lock is not held during sendto.
        std::lock_guard<std::mutex> lock(peer_mutex_);
        peer = peer_;
        peer_len = peer_len_;
    }
    // No INIT yet: not sent, and not counted as a send failure.
    if (!peer_len) return false;
    if (sendto(sock_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&peer), peer_len) < 0) {
        if (error_out) *error_out = errno;
        send_failures_++;
        return false;
    }
    return true;
}

bool TakionEndpoint::send_locked_raw(const std::vector<uint8_t> &packet) {
    // mutex_ held; the datagram path takes only peer_mutex_ (and the impairment's own lock).
    return send_datagram(packet.data(), packet.size());
}

// Writes the MAC into the caller's packet, then sends it once; media is not kept for resending.
// key_pos must be the one the payload was encrypted with. A packet whose MAC cannot be made is
// neither sent nor counted.
bool TakionEndpoint::send_media(uint8_t *packet, size_t size, uint64_t key_pos) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (crypt_) {
            uint8_t mac[4];
            if (velnor_takion_packet_mac(crypt_, packet, size, key_pos, mac, nullptr) != VELNOR_ERR_SUCCESS)
                return false;
            memcpy(packet + VELNOR_TAKION_AV_GMAC_OFFSET, mac, sizeof(mac));
        }
        // Counted before the send, so media_sent includes datagrams the socket then refuses.
        counts_.media_sent++;
    }
    return send_datagram(packet, size);
}

// Sends one message as a single DATA chunk and keeps it until the client acknowledges it. It takes
// mutex_, which is why handlers may call it only outside that lock.
bool TakionEndpoint::send_message(uint16_t channel, const std::vector<uint8_t> &message, uint8_t data_type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return false;
    VelnorTakionDataChunk chunk = {};
    chunk.seq_num = send_next_++;
    chunk.channel = channel;
    chunk.data_type = data_type;
    chunk.data = message.data();
    chunk.data_size = message.size();
    std::vector<uint8_t> packet(VELNOR_TAKION_DATA_HEADER_SIZE + message.size());
    size_t written = 0;
    const uint64_t key_pos = crypt_ ? reserve_key_pos_locked(message.size()) : 0;
    // The header holds only the low 32 bits of the key position, while the MAC below uses all 64.
    if (velnor_takion_data_format(packet.data(), packet.size(), client_tag_, uint32_t(key_pos),
                                  VELNOR_TAKION_CHUNK_FLAGS_FINAL, false, &chunk, &written) != VELNOR_ERR_SUCCESS)
        return false;
    packet.resize(written);
    mac_control_locked(packet, key_pos);
    counts_.data_sent++;
    // Kept with its MAC, so a resend repeats the same bytes at the same key position. The result
    // of the first send can be ignored, since resend_due will try again.
    unacked_[chunk.seq_num] = {packet, velnor_time_now_monotonic_ms(), 0};
    send_locked_raw(packet);
    return true;
}

void TakionEndpoint::resend_due() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = velnor_time_now_monotonic_ms();
    for (auto it = unacked_.begin(); it != unacked_.end();) {
        Unacked &u = it->second;
        // A packet sent at 1000 ms still waits at 1200 and is sent again from 1201 on.
        if (now - u.last_send_ms <= kResendIntervalMs) {
            ++it;
            continue;
        }
        // Dropped without ending the connection; the note in the log is the only trace.
        if (u.tries >= kMaxResends) {
            log_.note(config_.name + ": giving up on DATA " + std::to_string(it->first));
            it = unacked_.erase(it);
            continue;
        }
        u.tries++;
        u.last_send_ms = now;
        counts_.data_resent++;
        send_locked_raw(u.packet);
        ++it;
    }
}

// Acknowledges every DATA up to and including cumulative. The ack is not kept for resending: if it
// is lost, the client repeats its DATA and handle_control answers with a new one.
void TakionEndpoint::send_data_ack_locked(uint32_t cumulative) {
    VelnorTakionDataAck ack = {};
    ack.cumulative_seq_num = cumulative;
    ack.a_rwnd = VELNOR_TAKION_A_RWND;
    std::vector<uint8_t> packet(VELNOR_TAKION_DATA_ACK_PACKET_SIZE);
    const uint64_t key_pos = crypt_ ? reserve_key_pos_locked(VELNOR_TAKION_DATA_ACK_PACKET_SIZE) : 0;
    if (velnor_takion_data_ack_format(packet.data(), packet.size(), client_tag_, uint32_t(key_pos), &ack) ==
        VELNOR_ERR_SUCCESS) {
        mac_control_locked(packet, key_pos);
        send_locked_raw(packet);
    }
}

// Entry for each datagram, straight from receive_one or through the impairment. Media and other
// non-control packets are dropped until the handshake is complete; control packets change the
// state under mutex_.
void TakionEndpoint::handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const uint8_t type = data[0] & VELNOR_TAKION_PACKET_TYPE_MASK;
    if (type == VELNOR_TAKION_PACKET_TYPE_VIDEO || type == VELNOR_TAKION_PACKET_TYPE_AUDIO) {
        if (connected_ && handlers_.on_media) handlers_.on_media(data, size);
        return;
    }
    if (type != VELNOR_TAKION_PACKET_TYPE_CONTROL) {
        if (connected_ && handlers_.on_packet) handlers_.on_packet(data, size);
        return;
    }
    // Filled under the lock and delivered after it, with on_connected first, so a handler sees the
    // connection before its messages.
    std::vector<std::vector<uint8_t>> messages;
    bool connected_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handle_control(data, size, &messages, &connected_now);
    }
    // Handlers run outside the lock: they send.
    if (connected_now && handlers_.on_connected) handlers_.on_connected();
    if (handlers_.on_message)
        for (auto &m : messages) handlers_.on_message(m.data(), m.size());
}

// Runs with mutex_ held by handle. Packets that do not parse, or carry the wrong tag for their
// step, change nothing.
void TakionEndpoint::handle_control(const uint8_t *data, size_t size, std::vector<std::vector<uint8_t>> *messages,
                                    bool *connected_now) {
    VelnorTakionMessageHeader header;
    if (velnor_takion_message_header_parse(data, size, &header) != VELNOR_ERR_SUCCESS) return;
    switch (header.chunk_type) {
        // Resets all state of the previous association and answers with a new tag and cookie. An
        // INIT sent twice therefore makes the cookie from the first answer useless; only the
        // latest one completes the handshake.
        case VELNOR_TAKION_CHUNK_TYPE_INIT: {
            VelnorTakionInit init;
            if (velnor_takion_init_parse(data, size, false, &init) != VELNOR_ERR_SUCCESS) return;
            // A new association replaces the old one.
            {
                // mutex_ is already held here. The order is mutex_ first, then peer_mutex_; code
                // that took them the other way round could deadlock.
                std::lock_guard<std::mutex> lock(peer_mutex_);
                peer_ = last_from_;
                peer_len_ = last_from_len_;
            }
            // Stays false until the cookie comes back, so send_message refuses until then.
            connected_ = false;
            console_tag_ = random_nonzero_32();
            client_tag_ = init.tag;
            recv_next_ = init.initial_seq_num;
            recv_started_ = true;
            recv_held_.clear();
            recv_partial_.clear();
            recv_in_message_ = false;
            key_pos_ = 0;
            send_next_ = console_tag_;  // the client's data queue starts at our tag
            // The old packets carry the old client tag and sequence numbers, so resending them
            // would be pointless.
            unacked_.clear();
            velnor_random_bytes_crypt(cookie_, sizeof(cookie_));
            VelnorTakionInit ack = {};
            ack.tag = console_tag_;
            ack.a_rwnd = VELNOR_TAKION_A_RWND;
            ack.outbound_streams = VELNOR_TAKION_STREAMS;
            ack.inbound_streams = VELNOR_TAKION_STREAMS;
            ack.initial_seq_num = console_tag_;
            memcpy(ack.cookie, cookie_, sizeof(cookie_));
            std::vector<uint8_t> packet(VELNOR_TAKION_INIT_ACK_PACKET_SIZE);
            size_t written = 0;
            if (velnor_takion_init_format(packet.data(), packet.size(), client_tag_, &ack, true, &written) ==
                VELNOR_ERR_SUCCESS)
                send_locked_raw(packet);
            log_.note(config_.name + ": INIT answered");
            return;
        }
        case VELNOR_TAKION_CHUNK_TYPE_COOKIE: {
            uint8_t cookie[32];
            if (header.tag != console_tag_ || velnor_takion_cookie_parse(data, size, cookie) != VELNOR_ERR_SUCCESS ||
                memcmp(cookie, cookie_, sizeof(cookie)) != 0) {
                log_.note(config_.name + ": COOKIE with a wrong tag or cookie ignored");
                return;
            }
            // A repeated COOKIE is answered again, since our COOKIE ACK may have been lost, but
            // on_connected is called only for the first.
            std::vector<uint8_t> packet(VELNOR_TAKION_COOKIE_ACK_PACKET_SIZE);
            if (velnor_takion_cookie_ack_format(packet.data(), packet.size(), client_tag_) == VELNOR_ERR_SUCCESS)
                send_locked_raw(packet);
            if (!connected_) {
                connected_ = true;
                *connected_now = true;
                log_.note(config_.name + ": connected");
            }
            return;
        }
        case VELNOR_TAKION_CHUNK_TYPE_DATA: {
            VelnorTakionDataChunk chunk;
            if (!connected_ || header.tag != console_tag_ ||
                velnor_takion_data_parse(data, size, &chunk) != VELNOR_ERR_SUCCESS)
                return;
            // With recv_next_ at 10, chunk 9 was already taken and is answered with ack 9. The
            // serial comparison keeps this right when the numbers wrap past 0xffffffff.
            if (seq_before(chunk.seq_num, recv_next_)) {
                send_data_ack_locked(recv_next_ - 1);  // a resend: our ack was lost
                return;
            }
            // The whole packet is copied, as the caller's buffer is reused and the header is read
            // again below. emplace keeps the first copy, so a duplicate changes nothing.
            if (recv_held_.size() < kMaxHeld)
                recv_held_.emplace(chunk.seq_num, std::vector<uint8_t>(data, data + size));
            bool any = false;
            // Takes chunks as long as the next number is held. If 11 and 12 are waiting and 10
            // arrives, all three are taken and a single ack for 12 follows; if 10 is still
            // missing, nothing is taken and no ack goes out.
            for (auto it = recv_held_.find(recv_next_); it != recv_held_.end(); it = recv_held_.find(recv_next_)) {
                // A chunk after one that said "more follows" is a continuation: no data type.
                const std::vector<uint8_t> &p = it->second;
                const bool final = p[14] == VELNOR_TAKION_CHUNK_FLAGS_FINAL;
                if (recv_in_message_) {
                    recv_partial_.insert(recv_partial_.end(), p.begin() + VELNOR_TAKION_DATA_CONT_HEADER_SIZE, p.end());
                } else {
                    VelnorTakionDataChunk c;
                    // The result is not checked because the same bytes parsed when they arrived.
                    velnor_takion_data_parse(p.data(), p.size(), &c);
                    recv_partial_.clear();
                    // Only protobuf payloads become messages. A single chunk of another type is
                    // still counted and acknowledged, but its content is dropped.
                    if (c.data_type == VELNOR_TAKION_DATA_TYPE_PROTOBUF)
                        recv_partial_.assign(c.data, c.data + c.data_size);
                    else if (final)
                        recv_partial_.clear();
                }
                recv_in_message_ = !final;
                if (final && !recv_partial_.empty()) messages->push_back(std::move(recv_partial_));
                // A moved-from vector has no promised content, so it is cleared before the next
                // message.
                if (final) recv_partial_.clear();
                counts_.data_received++;
                recv_held_.erase(it);
                recv_next_++;
                any = true;
            }
            if (any) send_data_ack_locked(recv_next_ - 1);
            return;
        }
        case VELNOR_TAKION_CHUNK_TYPE_DATA_ACK: {
            VelnorTakionDataAck ack;
            if (header.tag != console_tag_ || velnor_takion_data_ack_parse(data, size, &ack) != VELNOR_ERR_SUCCESS)
                return;
            // The ack is cumulative: 12 removes 10, 11 and 12 and leaves 13. The walk goes through
            // all entries instead of stopping at the first later one, so it also holds where the
            // numbers wrap.
            for (auto it = unacked_.begin(); it != unacked_.end();) {
                if (!seq_before(ack.cumulative_seq_num, it->first))
                    it = unacked_.erase(it);
                else
                    ++it;
            }
            return;
        }
        default: return;
    }
}

}  // namespace kxsim
