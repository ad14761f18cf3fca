// The simulated console's punched socket: probes (88-byte messages) and reliable UDP with the
// registration keyed from the account service's values. Keys and deciphered texts are never
// printed.
#include "kxsim/internet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kxsim/address.h"
#include "kxsim/console.h"
#include "kxsim/discovery.h"
#include "velnor/constants.h"
#include "velnor/http.h"
#include "velnor/rpcrypt.h"
#include "velnor/rudp.h"

namespace kxsim {
namespace {
constexpr size_t kProbeSize = 88;
constexpr size_t kProbeShort = 87;
constexpr size_t kProbeLong = 100;
constexpr uint32_t kProbeRequest = 6;
constexpr uint32_t kProbeResponse = 7;
constexpr size_t kOffSenderId = 4, kOffReceiverId = 36, kIdSize = 20;
constexpr size_t kOffSidSender = 68, kOffSidReceiver = 70, kOffRequestId = 75, kRequestIdSize = 5;
constexpr size_t kOffAddr = 80, kOffPort = 84;
constexpr int kProbeIntervalMs = 500;
constexpr int kMaxProbeRounds = 120;  // a minute of probing at most
constexpr size_t kMaxLearned = 3;
constexpr size_t kRecvMax = 2048;
constexpr size_t kCookieSize = 16;
constexpr size_t kInitBodyPrefix = 8;  // counter and six bytes before the cookie
constexpr size_t kCookieRequestPrefix = 14;
constexpr size_t kHeadSize = 480;
constexpr size_t kAeropauseFirstHalf = 401, kAeropauseSecondHalf = 199, kKeyColumnOffset = 397, kHalf = 8;
constexpr uint32_t kReasonBadKeys = 0x80108b09;

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

std::string hex(const uint8_t *data, size_t size, bool upper = false) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(b, sizeof(b), upper ? "%02X" : "%02x", data[i]);
        out += b;
    }
    return out;
}

std::string peer_text(const sockaddr_storage &a, socklen_t len) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a), len, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + port;
}

class InternetService : public Service {
public:
    bool start(Console &console, std::string *error) override {
        console_ = &console;
        const InternetOptions &o = console.config().internet;
        fd_ = bind_udp(console.config().address, o.port, error);
        if (fd_ < 0) return false;
        rng_.seed(o.rudp_seed);
        RAND_bytes_fallback(request_id_, sizeof(request_id_));
        RAND_bytes_fallback(cookie_, sizeof(cookie_));
        uint8_t c[2];
        RAND_bytes_fallback(c, sizeof(c));
        counter_ = uint16_t((c[0] << 8 | c[1]) % 0x5E00 + 511);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() override {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        for (int fd : extra_) close(fd);
        extra_.clear();
    }

private:
    static void RAND_bytes_fallback(uint8_t *out, size_t n) { velnor_random_bytes_crypt(out, n); }

    const InternetOptions &opts() const { return console_->config().internet; }
    bool drop() { return opts().rudp_drop > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opts().rudp_drop; }

    void run() {
        int rounds = 0;
        auto next_probe = std::chrono::steady_clock::now();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const bool probing = !punched_ && rounds < kMaxProbeRounds && !opts().peer_candidates.empty() &&
                                 opts().probe_fault != ProbeFault::Silent;
            if (probing && now >= next_probe) {
                send_probes();
                if (rounds == 0)
                    console_->log().note("probe: first requests sent to " +
                                         std::to_string(opts().peer_candidates.size()) + " candidates");
                rounds++;
                next_probe = now + std::chrono::milliseconds(kProbeIntervalMs);
            }
            const int wait = probing ? int(std::chrono::duration_cast<std::chrono::milliseconds>(next_probe - now).count())
                                     : kProbeIntervalMs;
            struct pollfd fds[2] = {{console_->stop_pipe()->fds[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            const int r = poll(fds, 2, wait < 0 ? 0 : wait);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (r > 0 && (fds[1].revents & POLLIN)) receive();
        }
    }

    void probe_message(uint32_t type, const uint8_t request_id[kRequestIdSize], uint8_t out[kProbeSize]) {
        const InternetOptions &o = opts();
        memset(out, 0, kProbeSize);
        out[0] = uint8_t(type);  // little-endian
        memcpy(out + kOffSenderId, o.hashed_id.data(), kIdSize);
        memcpy(out + kOffReceiverId, o.peer_hashed_id.data(), kIdSize);
        put16(out + kOffSidSender, o.sid);
        put16(out + kOffSidReceiver, o.peer_sid);
        memcpy(out + kOffRequestId, request_id, kRequestIdSize);
    }

    void send_probes() {
        uint8_t msg[kProbeSize];
        probe_message(kProbeRequest, request_id_, msg);
        for (const ProbeCandidate &c : opts().peer_candidates) {
            sockaddr_storage to;
            socklen_t len;
            if (!make_address(c.address, c.port, &to, &len)) continue;
            sendto(fd_, msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&to), len);
        }
    }

    int extra_socket(size_t index) {
        while (extra_.size() <= index) {
            std::string why;
            const int fd = bind_udp(console_->config().address, 0, &why);
            if (fd < 0) return fd_;
            extra_.push_back(fd);
        }
        return extra_[index];
    }

    void answer_probe(const uint8_t *req, const sockaddr_storage &from, socklen_t from_len) {
        const InternetOptions &o = opts();
        uint8_t msg[kProbeLong] = {};
        probe_message(kProbeResponse, req + kOffRequestId, msg);
        if (from.ss_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&from);
            uint8_t addr[4];
            memcpy(addr, &a->sin_addr, 4);
            const uint8_t x[4] = {uint8_t(o.sid >> 8), uint8_t(o.sid), uint8_t(o.peer_sid >> 8), uint8_t(o.peer_sid)};
            for (int i = 0; i < 4; i++) msg[kOffAddr + i] = addr[i] ^ x[i];
            put16(msg + kOffPort, uint16_t(ntohs(a->sin_port) ^ o.sid));
        }
        size_t size = kProbeSize;
        int fd = fd_;
        switch (o.probe_fault) {
            case ProbeFault::WrongId: msg[kOffRequestId + 2] ^= 0x01; break;
            case ProbeFault::Short: size = kProbeShort; break;
            case ProbeFault::Long: size = kProbeLong; break;
            case ProbeFault::UnknownSender: {
                // Each answer from a socket the client has not seen, and our request with it.
                fd = extra_socket(size_t(unknown_used_++ % o.unknown_senders));
                uint8_t request[kProbeSize];
                probe_message(kProbeRequest, request_id_, request);
                sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
                return;
            }
            default: break;
        }
        sendto(fd, msg, size, 0, reinterpret_cast<const sockaddr *>(&from), from_len);
        const std::string peer = peer_text(from, from_len);
        console_->log().note("probe: answered a request from " + peer + " (" + std::to_string(size) + " bytes)");
        // A sender we were not offered is where the client's NAT really maps it (our early probes
        // can push a port-keeping NAT onto another port): like the client, we learn up to three
        // such senders and send our request to each once.
        if (!punched_ && !offered(peer) && learned_.size() < kMaxLearned && learned_.insert(peer).second) {
            uint8_t request[kProbeSize];
            probe_message(kProbeRequest, request_id_, request);
            sendto(fd_, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
            console_->log().note("probe: learned " + peer + ", sent our request there");
        }
    }

    bool offered(const std::string &peer) const {
        for (const ProbeCandidate &c : opts().peer_candidates) {
            sockaddr_storage a;
            socklen_t len;
            if (make_address(c.address, c.port, &a, &len) && peer_text(a, len) == peer) return true;
        }
        return false;
    }

    void receive() {
        uint8_t buf[kRecvMax];
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n <= 0) return;
        const uint32_t probe_type = size_t(n) >= 4 ? uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24) : 0;
        if (size_t(n) == kProbeSize && (probe_type == kProbeRequest || probe_type == kProbeResponse)) {
            if (opts().probe_fault == ProbeFault::Silent) return;
            if (probe_type == kProbeRequest) return answer_probe(buf, from, from_len);
            if (memcmp(buf + kOffRequestId, request_id_, kRequestIdSize) == 0 && !punched_) {
                punched_ = true;
                console_->log().note("probe: punched, response from " + peer_text(from, from_len));
            }
            return;
        }
        if (drop()) {
            console_->log().note("rudp: dropped a datagram from the client");
            return;
        }
        VelnorRudpMessage *chain = nullptr;
        if (velnor_rudp_message_parse(buf, size_t(n), &chain) != VELNOR_ERR_SUCCESS) {
            console_->log().note("rudp: ignored " + std::to_string(n) + " bytes from " + peer_text(from, from_len));
            return;
        }
        peer_ = from;
        peer_len_ = from_len;
        for (VelnorRudpMessage *m = chain; m; m = m->next) handle_rudp(*m);
        velnor_rudp_message_pointers_free(chain);
    }

    void send_rudp(uint16_t type, const std::vector<uint8_t> &tail) {
        std::vector<uint8_t> body(2 + tail.size());
        put16(body.data(), counter_++);
        if (!tail.empty()) memcpy(body.data() + 2, tail.data(), tail.size());
        std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
        if (!velnor_rudp_message_write(type, body.data(), body.size(), dgram.data(), dgram.size())) return;
        last_reply_ = dgram;
        send_dgram(dgram);
    }
    void send_dgram(const std::vector<uint8_t> &dgram) {
        if (drop()) {
            console_->log().note("rudp: dropped a datagram to the client");
            return;
        }
        sendto(fd_, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&peer_), peer_len_);
    }

    void handle_rudp(const VelnorRudpMessage &m) {
        const char *name = velnor_rudp_message_type_name(m.type);
        console_->log().note(std::string("rudp: received ") + (name ? name : "?"));
        switch (m.type) {
            case VELNOR_RUDP_INIT_REQUEST: {
                std::vector<uint8_t> tail(kInitBodyPrefix - 2 + kCookieSize, 0);
                memcpy(tail.data() + kInitBodyPrefix - 2, cookie_, kCookieSize);
                send_rudp(VELNOR_RUDP_INIT_RESPONSE, tail);
                break;
            }
            case VELNOR_RUDP_COOKIE_REQUEST:
                if (m.data_size != kCookieRequestPrefix + kCookieSize ||
                    memcmp(m.data + kCookieRequestPrefix, cookie_, kCookieSize) != 0) {
                    console_->log().note("rudp: cookie request without our cookie");
                    break;
                }
                send_rudp(VELNOR_RUDP_COOKIE_RESPONSE, {0, 0});
                break;
            case VELNOR_RUDP_CTRL_MESSAGE:
                if (m.data_size < 2) break;
                if (!answered_.empty() && answered_request_ == std::vector<uint8_t>(m.data + 2, m.data + m.data_size)) {
                    send_dgram(answered_);  // the client resent: our answer was lost
                    break;
                }
                answered_request_.assign(m.data + 2, m.data + m.data_size);
                handle_http(answered_request_);
                answered_ = last_reply_;
                break;
            case VELNOR_RUDP_ACK: send_rudp(VELNOR_RUDP_FINISH, {}); break;
            default: break;
        }
    }

    void reply_http(int status, uint32_t reason, const std::string &why) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                           "\r\nContent-Length: 0\r\n";
        if (reason) {
            char r[64];
            snprintf(r, sizeof(r), "RP-Application-Reason: %08x\r\n", reason);
            head += r;
        }
        head += "\r\n";
        send_rudp(VELNOR_RUDP_CTRL_MESSAGE, std::vector<uint8_t>(head.begin(), head.end()));
        console_->log().note("regist over rudp: answered " + std::to_string(status) + ", " + why);
    }

    void handle_http(const std::vector<uint8_t> &req) {
        const Config &config = console_->config();
        const std::string text(req.begin(), req.end());
        const size_t end = text.find("\r\n\r\n");
        if (end == std::string::npos) return reply_http(400, 0, "no complete header");
        const size_t sp1 = text.find(' '), sp2 = text.find(' ', sp1 + 1);
        const std::string path = sp1 == std::string::npos ? "" : text.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string want = config.kind == Kind::PS5 ? "/sie/ps5/rp/sess/rgst" : "/sie/ps4/rp/sess/rgst";
        console_->log().note("regist over rudp: request for " + path);
        if (path != want) return reply_http(404, 0, "path is not this console's registration");
        const InternetOptions &o = opts();
        if (!o.psn_keys) return reply_http(403, kReasonBadKeys, "no account-service values given");
        const std::vector<uint8_t> body(req.begin() + long(end + 4), req.end());
        if (body.size() <= kHeadSize) return reply_http(400, 0, "body too short");

        // Every aeropause byte depends on the ambassador byte at its place alone: invert by table.
        const size_t column = body[0] >> 3;
        const size_t key_column = body[kKeyColumnOffset] & 31;
        uint8_t aeropause[16], ambassador[16];
        memcpy(aeropause, body.data() + kAeropauseFirstHalf, kHalf);
        memcpy(aeropause + kHalf, body.data() + kAeropauseSecondHalf, kHalf);
        uint8_t inverse[16][256];
        for (int v = 0; v < 256; v++) {
            uint8_t in[16], out[16];
            memset(in, v, sizeof(in));
            if (velnor_rpcrypt_aeropause_psn(config.target, column, out, in) != VELNOR_ERR_SUCCESS)
                return reply_http(500, 0, "cannot derive the aeropause (protocol-constants file?)");
            for (size_t i = 0; i < 16; i++) inverse[i][out[i]] = uint8_t(v);
        }
        for (size_t i = 0; i < 16; i++) ambassador[i] = inverse[i][aeropause[i]];
        VelnorRPCrypt rpcrypt;
        const bool keyed = velnor_rpcrypt_init_regist_psn(&rpcrypt, config.target, ambassador, key_column,
                                                          o.custom_data1.data(), o.data1.data(),
                                                          o.data2.data()) == VELNOR_ERR_SUCCESS;
        OPENSSL_cleanse(ambassador, sizeof(ambassador));
        if (!keyed) return reply_http(500, 0, "cannot derive the registration key");
        std::vector<uint8_t> client(body.begin() + long(kHeadSize), body.end());
        bool valid = velnor_rpcrypt_decrypt(&rpcrypt, 0, client.data(), client.data(), client.size()) ==
                     VELNOR_ERR_SUCCESS;
        std::string client_id;
        if (valid) valid = velnor_constants_text(nullptr, "regist_client_id", &client_id) == VELNOR_ERR_SUCCESS;
        const std::string expect = "Client-Type: " + client_id + "\r\nNp-AccountId: ";
        valid = valid && client.size() > expect.size() && memcmp(client.data(), expect.data(), expect.size()) == 0;
        OPENSSL_cleanse(client.data(), client.size());
        if (!valid) {
            OPENSSL_cleanse(&rpcrypt, sizeof(rpcrypt));
            return reply_http(403, kReasonBadKeys, "the request does not decipher with these values");
        }
        const std::string kind = config.kind == Kind::PS5 ? "PS5" : "PS4";
        std::string payload;
        payload += "AP-Ssid: KXSIM-" + hex(config.mac.data() + 3, 3, true) + "\r\n";
        payload += "AP-Name: " + config.nickname + "\r\n";
        payload += kind + "-Mac: " + hex(config.mac.data(), config.mac.size(), true) + "\r\n";
        payload += kind + "-RegistKey: " + hex(config.regist_key.data(), config.regist_key.size()) + "\r\n";
        payload += kind + "-Nickname: " + config.nickname + "\r\n";
        payload += "RP-KeyType: 2\r\n";
        payload += "RP-Key: " + hex(config.morning.data(), config.morning.size()) + "\r\n";
        auto *bytes = reinterpret_cast<uint8_t *>(payload.data());
        const bool enciphered = velnor_rpcrypt_encrypt(&rpcrypt, 0, bytes, bytes, payload.size()) == VELNOR_ERR_SUCCESS;
        OPENSSL_cleanse(&rpcrypt, sizeof(rpcrypt));
        if (!enciphered) return reply_http(500, 0, "cannot encipher the response");
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
        std::vector<uint8_t> reply(head.begin(), head.end());
        reply.insert(reply.end(), payload.begin(), payload.end());
        OPENSSL_cleanse(payload.data(), payload.size());
        send_rudp(VELNOR_RUDP_CTRL_MESSAGE, reply);
        console_->log().note("regist over rudp: paired, registration key and key material sent");
    }

    Console *console_ = nullptr;
    int fd_ = -1;
    std::vector<int> extra_;
    int unknown_used_ = 0;
    std::thread thread_;
    std::mt19937_64 rng_;
    uint8_t request_id_[kRequestIdSize] = {};
    uint8_t cookie_[kCookieSize] = {};
    uint16_t counter_ = 0;
    bool punched_ = false;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    std::vector<uint8_t> last_reply_, answered_, answered_request_;
    std::set<std::string> learned_;
};
}  // namespace

void register_internet_service(Console &console) {
    if (console.config().internet.port) console.add_service(std::make_unique<InternetService>());
}

}  // namespace kxsim
