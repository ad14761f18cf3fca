// The simulated console's punched sockets: probes (88-byte messages) on the control and the
// data socket, and reliable UDP on the control socket with the registration keyed from the
// account service's values. Keys and deciphered texts are never printed.
#include "kxsim/internet.h"

#include <fcntl.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "kxsim/address.h"
#include "kxsim/console.h"
#include "kxsim/discovery.h"
#include "internet_link.h"
#include "kxsim/internet_session.h"
#include "velnor/constants.h"
#include "velnor/http.h"
#include "velnor/rpcrypt.h"
#include "velnor/rudp.h"

namespace kxsim {
namespace {
// Plays the console's side of a UDP hole punch on a control and a data socket, then answers
// registration requests over reliable UDP on the control socket. InternetService owns one Link per
// socket, and its thread in run() sends due probes through tick() and hands incoming datagrams to
// receive(). The push channel supplies offers and keys through the LinkControl methods from its
// own thread, so the links and keys sit behind mutex_. Messages that the RudpSession does not take
// go to handle_rudp(), and from there to handle_http(). A finished data link is passed to that
// session for relaying.
constexpr size_t kProbeSize = 88;
constexpr size_t kProbeShort = 87;
constexpr size_t kProbeLong = 100;
constexpr uint32_t kProbeRequest = 6;
constexpr uint32_t kProbeResponse = 7;
constexpr size_t kOffSenderId = 4, kOffReceiverId = 36, kIdSize = 20;
// The request id fills bytes 75 to 79 and the address follows directly at 80, with the port in
// bytes 84 and 85.
constexpr size_t kOffSidSender = 68, kOffSidReceiver = 70, kOffRequestId = 75, kRequestIdSize = 5;
constexpr size_t kOffAddr = 80, kOffPort = 84;
constexpr int kProbeIntervalMs = 500;
constexpr int kMaxProbeRounds = 120;  // a minute of probing at most
constexpr size_t kMaxLearned = 3;
constexpr size_t kRecvMax = 2048;
constexpr size_t kCookieSize = 16;
// send_rudp() writes the two counter bytes itself, so the tail passed to it holds the other six
// and then the cookie.
constexpr size_t kInitBodyPrefix = 8;  // counter and six bytes before the cookie
constexpr size_t kCookieRequestPrefix = 14;
constexpr size_t kHeadSize = 480;
// All these positions, 199 to 206, 397 and 401 to 408, lie inside the 480-byte head, so one length
// check in handle_http() covers them.
constexpr size_t kAeropauseFirstHalf = 401, kAeropauseSecondHalf = 199, kKeyColumnOffset = 397, kHalf = 8;
constexpr uint32_t kReasonBadKeys = 0x80108b09;

// Big-endian: 0x1234 is stored as 12 34. The message type in a probe is little-endian and does not
// go through here.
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
    // Numeric output avoids any name lookup. IPv6 addresses come out without brackets, so the port
    // is what follows the last colon.
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a), len, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + port;
}

// One punched socket: its peer (from the options or the client's OFFER) and its probing.
struct Link {
    int fd = -1;
    uint16_t port = 0;
    // The peer's ids start from the options, and start_probing() replaces them with those of an
    // offer.
    uint16_t peer_sid = 0;
    std::array<uint8_t, 20> peer_hashed_id{};
    std::vector<ProbeCandidate> peer_candidates;
    uint8_t request_id[kRequestIdSize] = {};
    bool probing = false;
    int rounds = 0;
    // The default value is the clock's epoch, so the first round is due as soon as probing is
    // switched on.
    std::chrono::steady_clock::time_point next_probe{};
    // Set when a response carries our request id. From then on a client request no longer moves
    // peer, while before that each request does.
    bool punched = false;
    bool reached = false;  // a probe of the client came in, or our probe was answered
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    // Senders outside the candidate list that already got a request from us, kept as text so that
    // a repeat is recognised.
    std::set<std::string> learned;
    // Further sockets for the UnknownSender fault, closed together with fd in close_all().
    std::vector<int> extra;
    int unknown_used = 0;
    // The last request after the ACCEPTs: sent until answered, then the punch has ended.
    bool finishing = false, finished = false;
    std::chrono::steady_clock::time_point finish_deadline{}, next_finish{};
};

class InternetService;
// internet_data_link() holds this lock while it takes a service's mutex_. Code that holds mutex_
// must therefore not take this one, or the two could deadlock.
std::mutex g_registry_mutex;
std::map<const Console *, InternetService *> g_registry;

class InternetService : public Service, public LinkControl {
public:
    // Binds both sockets, fills ids and keys, registers the service, and then starts the session,
    // the thread and, when a token is set, the push channel. The threads come last because they
    // read ids, ports and the cookie without a lock.
    bool start(Console &console, std::string *error) override {
        console_ = &console;
        const InternetOptions &o = console.config().internet;
        const uint16_t ports[kLinkCount] = {o.port, o.data_port ? o.data_port : uint16_t(o.port + 1)};
        for (int i = 0; i < kLinkCount; i++) {
            links_[i].fd = bind_udp(console.config().address, ports[i], error);
            if (links_[i].fd < 0) {
                close_all();
                return false;
            }
            links_[i].port = ports[i];
            // One id per link for its whole life: probes and the final request both carry it, and
            // receive() matches responses against it.
            velnor_random_bytes_crypt(links_[i].request_id, kRequestIdSize);
            links_[i].peer_sid = o.peer_sid;
            links_[i].peer_hashed_id = o.peer_hashed_id;
        }
        sid_ = o.sid;
        hashed_id_ = o.hashed_id;
        if (!o.psn_token.empty()) {
            // Ids of our own for the OFFERs, unless the options fixed them.
            if (sid_ == 0) {
                uint8_t b[2];
                velnor_random_bytes_crypt(b, 2);
                // Setting the lowest bit keeps the result from being 0, which here means that no
                // id was given; 0x1200 becomes 0x1201.
                sid_ = uint16_t(b[0] << 8 | b[1]) | 1;
            }
            if (hashed_id_ == std::array<uint8_t, 20>{}) velnor_random_bytes_crypt(hashed_id_.data(), hashed_id_.size());
        }
        keyed_ = o.psn_keys;
        data1_ = o.data1;
        data2_ = o.data2;
        custom_data1_ = o.custom_data1;
        // Candidates given on the command line are probed at once (the NAT matrix).
        if (!o.peer_candidates.empty()) {
            links_[kLinkCtrl].peer_candidates = o.peer_candidates;
            links_[kLinkCtrl].probing = true;
        }
        rng_.seed(o.rudp_seed);
        velnor_random_bytes_crypt(cookie_, sizeof(cookie_));
        uint8_t c[2];
        velnor_random_bytes_crypt(c, sizeof(c));
        // The start value lies between 511 and 24574, since 0x5E00 is 24064 and the remainder is
        // at most 24063.
        counter_ = uint16_t((c[0] << 8 | c[1]) % 0x5E00 + 511);
        // Non-blocking at both ends: wake() must not stall on a full pipe, and run() must not
        // stall when it drains it.
        if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
            *error = "no pipe for the internet service";
            close_all();
            return false;
        }
        {
            std::lock_guard lock(g_registry_mutex);
            g_registry[console_] = this;
        }
        // The session after the punch (session request, control, data socket) has its own file.
        session_ = std::make_unique<RudpSession>(
            console, RudpSession::Link{links_[kLinkCtrl].fd,
                                       [this](bool advance) { return advance ? counter_++ : counter_.load(); }});
        if (const uint16_t data_port = console.config().rudp_session.data_port) {
            const int data_fd = bind_udp(console.config().address, data_port, error);
            if (data_fd < 0 || !session_->start_data_relay(data_fd, error)) return false;  // the console stops its services
        }
        thread_ = std::thread([this] { run(); });
        if (!o.psn_token.empty()) {
            push_ = make_push_channel(*this);
            if (!push_->start(console, error)) {
                push_.reset();
                return false;  // the console stops its services
            }
        }
        return true;
    }
    // The console's stop pipe must already be signalled, since run() otherwise leaves its loop
    // just on a poll error and the join would wait. Sockets are closed last, after the push
    // channel, the thread and the session that use them have been stopped.
    void stop() override {
        if (push_) push_->stop();
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(g_registry_mutex);
            g_registry.erase(console_);
        }
        if (session_) session_->stop();
        close_all();
    }

    // Succeeds once the data punch has finished, by an answer or by its deadline. The descriptor
    // stays owned by this service, so the caller must not close it.
    bool data_link(PunchedLink *out) {
        std::lock_guard lock(mutex_);
        const Link &l = links_[kLinkData];
        if (!l.finished) return false;
        out->fd = l.fd;
        out->peer = l.peer;
        out->peer_len = l.peer_len;
        return true;
    }

    // LinkControl, from the push channel's thread.
    uint16_t link_port(int link) const override { return links_[link].port; }
    uint16_t own_sid() const override { return sid_; }
    std::array<uint8_t, 20> own_hashed_id() const override { return hashed_id_; }
    // The values and the flag change under one lock, so handle_http() sees either none of them or
    // the full set.
    void set_keys(const std::array<uint8_t, 16> &data1, const std::array<uint8_t, 16> &data2,
                  const std::array<uint8_t, 16> &custom_data1) override {
        std::lock_guard lock(mutex_);
        data1_ = data1;
        data2_ = data2;
        custom_data1_ = custom_data1;
        keyed_ = true;
    }
    // A new offer gets a fresh budget of 120 rounds, and its first round is due at once. The
    // thread may be asleep in poll() for up to 500 ms, so wake() follows, after the lock is
    // released.
    void start_probing(int link, const PeerOffer &offer) override {
        {
            std::lock_guard lock(mutex_);
            Link &l = links_[link];
            l.peer_sid = offer.sid;
            l.peer_hashed_id = offer.hashed_id;
            l.peer_candidates = offer.candidates;
            l.probing = true;
            l.rounds = 0;
            l.next_probe = std::chrono::steady_clock::now();
        }
        wake();
    }
    bool punched_peer(int link, ProbeCandidate *out) override {
        std::lock_guard lock(mutex_);
        const Link &l = links_[link];
        // A request from the client is enough here; our own probe need not have been answered.
        if (!l.reached) return false;
        const std::string text = peer_text(l.peer, l.peer_len);
        const size_t colon = text.rfind(':');
        out->address = text.substr(0, colon);
        out->port = uint16_t(atoi(text.c_str() + colon + 1));
        return true;
    }
    // Starts the closing phase: tick() repeats the request every 300 ms until a response arrives
    // or 3 seconds have passed. Either way finished becomes true, so a caller polling finished()
    // does not wait without end.
    void finish(int link) override {
        {
            std::lock_guard lock(mutex_);
            Link &l = links_[link];
            l.finishing = true;
            l.finish_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishMs);
            l.next_finish = std::chrono::steady_clock::now();
        }
        wake();
    }
    bool finished(int link) const override {
        std::lock_guard lock(mutex_);
        return links_[link].finished;
    }

private:
    static constexpr int kFinishMs = 3000;
    static constexpr int kFinishIntervalMs = 300;

    // Resets what it closes to -1 or empty, so calling it again, as stop() does after a failed
    // start(), closes nothing twice.
    void close_all() {
        for (Link &l : links_) {
            if (l.fd >= 0) close(l.fd);
            l.fd = -1;
            for (int fd : l.extra) close(fd);
            l.extra.clear();
        }
        if (wake_[0] >= 0) {
            close(wake_[0]);
            close(wake_[1]);
            wake_[0] = wake_[1] = -1;
        }
    }
    // The byte's value does not matter, it just makes poll() return. A failed write on a full pipe
    // is harmless, because unread bytes already wake the thread.
    void wake() {
        if (wake_[1] >= 0) {
            const char b = 1;
            (void)!write(wake_[1], &b, 1);
        }
    }

    const InternetOptions &opts() const { return console_->config().internet; }
    // With a drop rate of 0 the generator is not touched. Otherwise one number is drawn per call,
    // so the same seed and the same sequence of datagrams give the same drops.
    bool drop() { return opts().rudp_drop > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < opts().rudp_drop; }

    // Each pass runs the timers, rebuilds the poll list and then reads at most one datagram per
    // ready socket. It ends when the stop pipe becomes readable or poll() fails for a reason other
    // than a signal.
    void run() {
        using namespace std::chrono;
        for (;;) {
            const auto now = steady_clock::now();
            int wait = kProbeIntervalMs;
            // The first two slots are the stop and wake pipes and the link sockets follow.
            // Finished data links are left out, so links[] records which link a slot stands for.
            pollfd fds[2 + kLinkCount];
            int links[kLinkCount];
            nfds_t n = 0;
            fds[n++] = {console_->stop_pipe()->fds[0], POLLIN, 0};
            fds[n++] = {wake_[0], POLLIN, 0};
            {
                std::lock_guard lock(mutex_);
                for (int i = 0; i < kLinkCount; i++) {
                    Link &l = links_[i];
                    // A finished data link belongs to the stream: no more reads here; the
                    // session after the punch relays it to the network test and the stream.
                    if (i == kLinkData && l.finished) {
                        // The flag limits the hand-over to a single attempt, even when it fails.
                        // mutex_ is held here, so start_data_relay() must not call back into a
                        // method that locks it.
                        if (!data_relayed_ && l.fd >= 0) {
                            data_relayed_ = true;
                            std::string why;
                            if (!session_->start_data_relay(l.fd, &why, false))
                                console_->log().note("data relay: " + why);
                        }
                        continue;
                    }
                    tick(i, now, &wait);
                    // Runs before n is raised: the first link sits in fds[2] and is noted in
                    // links[0], which is the links[i - 2] read below.
                    links[n - 2] = i;
                    fds[n++] = {l.fd, POLLIN, 0};
                }
            }
            // A computed wait can be negative when a timer is already overdue. poll() would take
            // that as waiting forever, hence the clamp to 0.
            const int r = poll(fds, n, wait < 0 ? 0 : wait);
            if (r < 0 && errno != EINTR) return;
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                char b[16];
                (void)!read(wake_[0], b, sizeof(b));
            }
            for (nfds_t i = 2; r > 0 && i < n; i++)
                if (fds[i].revents & POLLIN) receive(links[i - 2]);
        }
    }

    // Under mutex_: the link's due probes and final requests; lowers *wait to the next one.
    void tick(int index, std::chrono::steady_clock::time_point now, int *wait) {
        using namespace std::chrono;
        Link &l = links_[index];
        // Probing stops for good once the link is punched or the rounds are used up. An empty
        // candidate list does not use up rounds, and the Silent fault sends nothing.
        const bool probing = l.probing && !l.punched && l.rounds < kMaxProbeRounds && !l.peer_candidates.empty() &&
                             opts().probe_fault != ProbeFault::Silent;
        if (probing) {
            if (now >= l.next_probe) {
                send_probes(l);
                if (l.rounds == 0)
                    console_->log().note(std::string("probe: first requests sent to ") +
                                         std::to_string(l.peer_candidates.size()) + " candidates" +
                                         (index == kLinkData ? " (data)" : ""));
                l.rounds++;
                l.next_probe = now + milliseconds(kProbeIntervalMs);
            }
            *wait = std::min(*wait, int(duration_cast<milliseconds>(l.next_probe - now).count()));
        }
        if (l.finishing && !l.finished) {
            // Giving up still counts as finished, so a client that does not answer cannot hold up
            // the stream.
            if (now >= l.finish_deadline) {
                l.finished = true;
                console_->log().note(std::string("probe: ") + (index == kLinkData ? "data" : "control") +
                                     " punch ended without an answer to our last request");
                return;
            }
            // Without a client address there is nothing to send: only the deadline is waited for.
            if (l.peer_len && now >= l.next_finish) {
                uint8_t msg[kProbeSize];
                probe_message(l, kProbeRequest, l.request_id, msg);
                sendto(l.fd, msg, sizeof(msg), 0, reinterpret_cast<const sockaddr *>(&l.peer), l.peer_len);
                l.next_finish = now + milliseconds(kFinishIntervalMs);
            }
            // The cast cuts off fractions, so 0.4 ms would become 0 and the loop would spin until
            // the time came. The extra millisecond avoids that.
            const auto next = l.peer_len ? std::min(l.next_finish, l.finish_deadline) : l.finish_deadline;
            *wait = std::min(*wait, int(duration_cast<milliseconds>(next - now).count()) + 1);
        }
    }

    // Fills the 88 bytes from the console's point of view: our ids as sender, the peer's as
    // receiver. Address and port stay zero; answer_probe() adds them to responses. Callers hold
    // mutex_, because the peer's ids can change with a new offer.
    void probe_message(const Link &l, uint32_t type, const uint8_t request_id[kRequestIdSize], uint8_t out[kProbeSize]) {
        memset(out, 0, kProbeSize);
        out[0] = uint8_t(type);  // little-endian
        memcpy(out + kOffSenderId, hashed_id_.data(), kIdSize);
        memcpy(out + kOffReceiverId, l.peer_hashed_id.data(), kIdSize);
        put16(out + kOffSidSender, sid_);
        put16(out + kOffSidReceiver, l.peer_sid);
        memcpy(out + kOffRequestId, request_id, kRequestIdSize);
    }

    void send_probes(Link &l) {
        uint8_t msg[kProbeSize];
        probe_message(l, kProbeRequest, l.request_id, msg);
        for (const ProbeCandidate &c : l.peer_candidates) {
            sockaddr_storage to;
            socklen_t len;
            // A candidate whose address cannot be used is skipped, and the others still get their
            // probe.
            if (!make_address(c.address, c.port, &to, &len)) continue;
            sendto(l.fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&to), len);
        }
    }

    // Opens sockets on ports chosen by the system until the wanted index exists, and reuses them
    // afterwards. If binding fails, the link's own socket is used, so an answer still goes out.
    int extra_socket(Link &l, size_t index) {
        while (l.extra.size() <= index) {
            std::string why;
            const int fd = bind_udp(console_->config().address, 0, &why);
            if (fd < 0) return l.fd;
            l.extra.push_back(fd);
        }
        return l.extra[index];
    }

    // Under mutex_.
    void answer_probe(Link &l, const uint8_t *req, const sockaddr_storage &from, socklen_t from_len) {
        const InternetOptions &o = opts();
        // Sized for the longest answer and zeroed, so with the Long fault the 12 bytes after the
        // message go out as zeros.
        uint8_t msg[kProbeLong] = {};
        // The response repeats the request id of the client, which is how a sender recognises the
        // answer to its own probe.
        probe_message(l, kProbeResponse, req + kOffRequestId, msg);
        if (from.ss_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(&from);
            uint8_t addr[4];
            memcpy(addr, &a->sin_addr, 4);
            const uint8_t x[4] = {uint8_t(sid_ >> 8), uint8_t(sid_), uint8_t(l.peer_sid >> 8), uint8_t(l.peer_sid)};
            // Tells the client its address as seen from here, masked with both ids. With sid_
            // 0x1201, an address byte 0xC0 in first place becomes 0xD2, and port 0x2345 becomes
            // 0x3144. For IPv6 the fields stay zero.
            for (int i = 0; i < 4; i++) msg[kOffAddr + i] = addr[i] ^ x[i];
            put16(msg + kOffPort, uint16_t(ntohs(a->sin_port) ^ sid_));
        }
        size_t size = kProbeSize;
        int fd = l.fd;
        switch (o.probe_fault) {
            // Flips one bit in the third byte of the request id, so the answer has the right size
            // and type but matches no request.
            case ProbeFault::WrongId: msg[kOffRequestId + 2] ^= 0x01; break;
            case ProbeFault::Short: size = kProbeShort; break;
            case ProbeFault::Long: size = kProbeLong; break;
            case ProbeFault::UnknownSender: {
                // Each answer from a socket the client has not seen, and our request with it.
                fd = extra_socket(l, size_t(l.unknown_used++ % o.unknown_senders));
                uint8_t request[kProbeSize];
                probe_message(l, kProbeRequest, l.request_id, request);
                // Leaves before the code below, so with this fault neither reached nor peer is set
                // by a client request.
                sendto(fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
                return;
            }
            default: break;
        }
        sendto(fd, msg, size, 0, reinterpret_cast<const sockaddr *>(&from), from_len);
        // Until our own probe is answered, the latest requester counts as the peer. Afterwards it
        // stays fixed, so a late request from another address cannot redirect the link.
        if (!l.punched) {
            l.reached = true;
            l.peer = from;
            l.peer_len = from_len;
        }
        const std::string peer = peer_text(from, from_len);
        console_->log().note("probe: answered a request from " + peer + " (" + std::to_string(size) + " bytes)");
        // A sender we were not offered is where the client's NAT really maps it (our early probes
        // can push a port-keeping NAT onto another port): like the client, we learn up to three
        // such senders and send our request to each once.
        if (!l.punched && !offered(l, peer) && l.learned.size() < kMaxLearned && l.learned.insert(peer).second) {
            // The insertion stands last in the condition, so a sender takes one of the three
            // places just when all other tests pass, and a known sender gets no second request.
            uint8_t request[kProbeSize];
            probe_message(l, kProbeRequest, l.request_id, request);
            sendto(l.fd, request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&from), from_len);
            console_->log().note("probe: learned " + peer + ", sent our request there");
        }
    }

    // Both sides are turned into the same numeric text, so a candidate spelled differently from
    // the received address still matches.
    static bool offered(const Link &l, const std::string &peer) {
        for (const ProbeCandidate &c : l.peer_candidates) {
            sockaddr_storage a;
            socklen_t len;
            if (make_address(c.address, c.port, &a, &len) && peer_text(a, len) == peer) return true;
        }
        return false;
    }

    // Sorts a datagram by size and type: 88 bytes starting with 6 or 7 is a probe, and anything
    // else on the control socket is tried as reliable UDP. Each call reads one datagram without
    // blocking, so a socket that poll() reported but that has nothing to read is simply left.
    void receive(int index) {
        Link &l = links_[index];
        uint8_t buf[kRecvMax];
        sockaddr_storage from;
        socklen_t from_len = sizeof(from);
        const ssize_t n = recvfrom(l.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n <= 0) return;
        const uint32_t probe_type = size_t(n) >= 4 ? uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | buf[3] << 24) : 0;
        if (size_t(n) == kProbeSize && (probe_type == kProbeRequest || probe_type == kProbeResponse)) {
            // With this fault probes are swallowed here, so the client sees neither requests nor
            // answers.
            if (opts().probe_fault == ProbeFault::Silent) return;
            std::lock_guard lock(mutex_);
            if (probe_type == kProbeRequest) return answer_probe(l, buf, from, from_len);
            // A response to someone else's request must not mark this link as punched.
            if (memcmp(buf + kOffRequestId, l.request_id, kRequestIdSize) != 0) return;
            // Probes and the final request share one id, so the state tells responses apart: the
            // first one punches the link, and a later one during finishing ends it.
            if (!l.punched) {
                l.punched = l.reached = true;
                l.peer = from;
                l.peer_len = from_len;
                console_->log().note(std::string("probe: punched") + (index == kLinkData ? " (data)" : "") +
                                     ", response from " + peer_text(from, from_len));
            } else if (l.finishing && !l.finished) {
                l.finished = true;
                console_->log().note(std::string("probe: ") + (index == kLinkData ? "data" : "control") +
                                     " punch ended, our last request answered");
            }
            return;
        }
        // The data socket carries nothing but probes while this thread reads it.
        if (index != kLinkCtrl) return;
        if (drop()) {
            console_->log().note("rudp: dropped a datagram from the client");
            return;
        }
        VelnorRudpMessage *chain = nullptr;
        if (velnor_rudp_message_parse(buf, size_t(n), &chain) != VELNOR_ERR_SUCCESS) {
            console_->log().note("rudp: ignored " + std::to_string(n) + " bytes from " + peer_text(from, from_len));
            return;
        }
        // Updated with each datagram that parses, so replies follow the client if its address
        // changes. Bytes that do not parse leave the peer as it was.
        peer_ = from;
        peer_len_ = from_len;
        // One datagram can hold several messages. Each is offered to the session first and comes
        // to handle_rudp() when the session declines it. The chain is freed after the loop, so
        // handlers must copy what they keep.
        for (VelnorRudpMessage *m = chain; m; m = m->next)
            if (!session_->handle(*m, from, from_len)) handle_rudp(*m);
        velnor_rudp_message_pointers_free(chain);
    }

    // Puts the next counter value in front of the tail and wraps both in a reliable-UDP header.
    void send_rudp(uint16_t type, const std::vector<uint8_t> &tail) {
        std::vector<uint8_t> body(2 + tail.size());
        put16(body.data(), counter_++);
        if (!tail.empty()) memcpy(body.data() + 2, tail.data(), tail.size());
        std::vector<uint8_t> dgram(VELNOR_RUDP_HEADER_SIZE + body.size());
        if (!velnor_rudp_message_write(type, body.data(), body.size(), dgram.data(), dgram.size())) return;
        // Stored before the simulated loss is applied, so an answer that was dropped can still be
        // sent again.
        last_reply_ = dgram;
        send_dgram(dgram);
    }
    void send_dgram(const std::vector<uint8_t> &dgram) {
        if (drop()) {
            console_->log().note("rudp: dropped a datagram to the client");
            return;
        }
        sendto(links_[kLinkCtrl].fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&peer_), peer_len_);
    }

    void handle_rudp(const VelnorRudpMessage &m) {
        const char *name = velnor_rudp_message_type_name(m.type);
        console_->log().note(std::string("rudp: received ") + (name ? name : "?"));
        switch (m.type) {
            case VELNOR_RUDP_INIT_REQUEST: {
                // 22 bytes of tail, six zeros and the 16-byte cookie, make a body of 24 with the
                // counter.
                std::vector<uint8_t> tail(kInitBodyPrefix - 2 + kCookieSize, 0);
                memcpy(tail.data() + kInitBodyPrefix - 2, cookie_, kCookieSize);
                send_rudp(VELNOR_RUDP_INIT_RESPONSE, tail);
                break;
            }
            case VELNOR_RUDP_COOKIE_REQUEST:
                // The client has to return the cookie after 14 leading bytes, so the data must be
                // exactly 30 bytes. The size test comes first and keeps the comparison within the
                // data.
                if (m.data_size != kCookieRequestPrefix + kCookieSize ||
                    memcmp(m.data + kCookieRequestPrefix, cookie_, kCookieSize) != 0) {
                    console_->log().note("rudp: cookie request without our cookie");
                    break;
                }
                send_rudp(VELNOR_RUDP_COOKIE_RESPONSE, {0, 0});
                break;
            case VELNOR_RUDP_CTRL_MESSAGE:
                if (m.data_size < 2) break;
                // The first two bytes are left out of the comparison, so a resend matches even if
                // they differ. The stored datagram goes out unchanged, with its old counter, and
                // the registration is not worked through twice.
                if (!answered_.empty() && answered_request_ == std::vector<uint8_t>(m.data + 2, m.data + m.data_size)) {
                    send_dgram(answered_);  // the client resent: our answer was lost
                    break;
                }
                answered_request_.assign(m.data + 2, m.data + m.data_size);
                handle_http(answered_request_);
                // Relies on handle_http() having sent its answer through send_rudp(), which leaves
                // it in last_reply_.
                answered_ = last_reply_;
                break;
            case VELNOR_RUDP_ACK: send_rudp(VELNOR_RUDP_FINISH, {}); break;
            default: break;
        }
    }

    // Answers without a body. A reason of 0 leaves out the reason header; otherwise it is written
    // as eight lower-case hex digits, such as 80108b09.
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

    // Checks the request step by step, recovers the cipher from the body and the stored values,
    // proves it by deciphering the client's part, and sends back the enciphered registration.
    // Failed checks answer with an HTTP error, so the client gets a reply in those cases too.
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
        // Comes after the path check and before any key work, so a configured refusal needs no
        // account values.
        if (config.regist_refuse_status)
            return reply_http(config.regist_refuse_status, config.regist_refuse_reason, "refused as configured");
        std::array<uint8_t, 16> data1, data2, custom_data1;
        bool keyed;
        {
            // The push channel can call set_keys() at any time. Working on copies gives one
            // consistent set and keeps the lock away from the slow derivation.
            std::lock_guard lock(mutex_);
            keyed = keyed_;
            data1 = data1_;
            data2 = data2_;
            custom_data1 = custom_data1_;
        }
        if (!keyed) return reply_http(403, kReasonBadKeys, "no account-service values given");
        const std::vector<uint8_t> body(req.begin() + long(end + 4), req.end());
        // At least one byte must follow the head. This also guarantees that the fixed positions
        // read below exist.
        if (body.size() <= kHeadSize) return reply_http(400, 0, "body too short");

        // Every aeropause byte depends on the ambassador byte at its place alone: invert by table.
        const size_t column = body[0] >> 3;
        const size_t key_column = body[kKeyColumnOffset] & 31;
        uint8_t aeropause[16], ambassador[16];
        memcpy(aeropause, body.data() + kAeropauseFirstHalf, kHalf);
        memcpy(aeropause + kHalf, body.data() + kAeropauseSecondHalf, kHalf);
        // One row per position. Each of the 256 runs feeds the same value v to all 16 places and
        // records which output it gave. If v = 0x41 turns into 0x9C at place 3, then
        // inverse[3][0x9C] is 0x41, and the loop after it looks the received byte up.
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
        const bool rp_keyed = velnor_rpcrypt_init_regist_psn(&rpcrypt, config.target, ambassador, key_column,
                                                          custom_data1.data(), data1.data(),
                                                          data2.data()) == VELNOR_ERR_SUCCESS;
        // These local copies are wiped as soon as the cipher is set up, before its result is
        // checked, so both outcomes pass through here.
        OPENSSL_cleanse(data1.data(), data1.size());
        OPENSSL_cleanse(data2.data(), data2.size());
        OPENSSL_cleanse(custom_data1.data(), custom_data1.size());
        OPENSSL_cleanse(ambassador, sizeof(ambassador));
        if (!rp_keyed) return reply_http(500, 0, "cannot derive the registration key");
        std::vector<uint8_t> client(body.begin() + long(kHeadSize), body.end());
        // Deciphers in place, so client holds readable text until it is wiped below.
        bool valid = velnor_rpcrypt_decrypt(&rpcrypt, 0, client.data(), client.data(), client.size()) ==
                     VELNOR_ERR_SUCCESS;
        std::string client_id;
        if (valid) valid = velnor_constants_text(nullptr, "regist_client_id", &client_id) == VELNOR_ERR_SUCCESS;
        const std::string expect = "Client-Type: " + client_id + "\r\nNp-AccountId: ";
        // Wrong values decipher to noise, which will not begin with this text, so the comparison
        // doubles as the test of the keys. The strict size test requires something after the
        // prefix and keeps memcmp() within the buffer.
        valid = valid && client.size() > expect.size() && memcmp(client.data(), expect.data(), expect.size()) == 0;
        OPENSSL_cleanse(client.data(), client.size());
        if (!valid) {
            OPENSSL_cleanse(&rpcrypt, sizeof(rpcrypt));
            return reply_http(403, kReasonBadKeys, "the request does not decipher with these values");
        }
        const std::string kind = config.kind == Kind::PS5 ? "PS5" : "PS4";
        std::string payload;
        // Uses bytes 3 to 5 of the MAC in upper case: 0a 1b 2c ends the name in 0A1B2C.
        payload += "AP-Ssid: KXSIM-" + hex(config.mac.data() + 3, 3, true) + "\r\n";
        payload += "AP-Name: " + config.nickname + "\r\n";
        payload += kind + "-Mac: " + hex(config.mac.data(), config.mac.size(), true) + "\r\n";
        payload += kind + "-RegistKey: " + hex(config.regist_key.data(), config.regist_key.size()) + "\r\n";
        payload += kind + "-Nickname: " + config.nickname + "\r\n";
        payload += "RP-KeyType: 2\r\n";
        payload += "RP-Key: " + hex(config.morning.data(), config.morning.size()) + "\r\n";
        auto *bytes = reinterpret_cast<uint8_t *>(payload.data());
        // Enciphers in place and keeps the length, which is why payload.size() serves as
        // Content-Length. The HTTP header stays in clear.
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
    Link links_[kLinkCount];
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::unique_ptr<Service> push_;
    std::mt19937_64 rng_;
    uint16_t sid_ = 0;
    std::array<uint8_t, 20> hashed_id_{};
    mutable std::mutex mutex_;  // links_ and the keys
    bool keyed_ = false;
    std::array<uint8_t, 16> data1_{}, data2_{}, custom_data1_{};
    uint8_t cookie_[kCookieSize] = {};
    std::atomic<uint16_t> counter_{0};  // the session after the punch sends from its own thread too
    std::unique_ptr<RudpSession> session_;
    bool data_relayed_ = false;  // under mutex_
    sockaddr_storage peer_{};  // the control link's reliable-UDP peer
    socklen_t peer_len_ = 0;
    // Used by the run() thread alone, like peer_, so they need no lock: the last datagram built,
    // and the last answered request with its reply.
    std::vector<uint8_t> last_reply_, answered_, answered_request_;
};
}  // namespace

// Returns false for a console without a registered service. The registry lock is held during the
// call, so stop() cannot remove the service in the middle of it.
bool internet_data_link(const Console &console, PunchedLink *out) {
    std::lock_guard lock(g_registry_mutex);
    const auto it = g_registry.find(&console);
    return it != g_registry.end() && it->second->data_link(out);
}

void register_internet_service(Console &console) {
    // A port of 0 means the console runs without this service.
    if (console.config().internet.port) console.add_service(std::make_unique<InternetService>());
}

}  // namespace kxsim
