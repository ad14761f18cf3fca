// Candidate probing: our probe requests to every console candidate, answers to the console's
// requests, and the choice of the first socket on which a valid response arrives.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "velnor/holepunch.h"

namespace {
// Probe layout in bytes: type 0 to 3, two ids of 32 from 4 and 36, the sids at 68 and 70, request
// id 75 to 79, address 80 to 83, port 84 and 85. The type is little-endian, while sids and port
// are big-endian.
constexpr uint32_t kTypeRequest = 6;
constexpr uint32_t kTypeResponse = 7;
constexpr size_t kOffSender = 4, kOffReceiver = 36, kIdSize = VELNOR_HOLEPUNCH_HASHED_ID_SIZE;
constexpr size_t kOffSidLocal = 68, kOffSidConsole = 70, kOffRequestId = 75, kRequestIdSize = 5;
constexpr size_t kOffAddr = 80, kOffPort = 84;
constexpr uint64_t kWaitMs = 500;
// Together with kWaitMs this bounds the probing: resends fall due at 500, 1000, up to 10000 ms,
// and the timeout at 10500 ms.
constexpr int kMaxResends = 20;
// A datagram sent with TTL 2 gets past the nearest routers at most, enough to open a mapping in a
// NAT close to us. A socket goes back to 64 once something arrives on it.
constexpr int kExtraTtl = 2, kNormalTtl = 64;
constexpr uint64_t kAnswerWaitMs = 1000;
constexpr uint64_t kAnswerBudgetMs = 10000;  // a console that keeps asking cannot hold us longer

// Negative, so that velnor_holepunch_probe_classify can return them in the same int as the probe
// types 6 and 7.
enum Classified { kBadSize = -1, kBadType = -2, kWrongId = -3 };

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Writing -1 back makes a second call harmless and lets the loops over sockets skip the entry with
// a plain fd < 0 test.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// One peer address in two forms: candidate holds the text and port by which an incoming datagram
// is matched, addr the binary form handed to sendto. learned marks a sender that was not in the
// offer, and such entries are treated more leniently on errors.
struct Known {
    VelnorHolepunchCandidate candidate;
    sockaddr_storage addr;
    socklen_t addr_len;
    int responses;
    bool learned;
};

// State of one probing run, shared between the receive loop and the libevent callbacks. It owns
// the events, the timer and the base, but not the descriptors: those are closed by close_all,
// which has to run on each way out.
struct Context {
    VelnorHolepunchSession *session;
    std::vector<Known> known;  // the OFFER's candidates, then up to three learned ones
    std::vector<int> extra;
    event_base *base = nullptr;
    std::vector<event *> events;
    event *timer = nullptr;
    bool data_ready = false;
    int ready_fd = -1;
    bool answered = false;
    int learned = 0;
    VelnorLogLimit reject_log;  // rejected datagrams of known senders: a spoofed flood stays a few lines

    ~Context() {
        // Events and timer are freed before the base they are attached to, as libevent requires.
        for (event *e : events) event_free(e);
        if (timer) event_free(timer);
        if (base) event_base_free(base);
    }
};

// Does no reading itself. It notes which socket is readable and breaks the loop, so the caller
// handles one datagram per turn. What is still unread makes the persistent event fire again on the
// next turn.
void candidate_event_cb(evutil_socket_t fd, short, void *arg) {
    auto *ctx = static_cast<Context *>(arg);
    ctx->ready_fd = int(fd);
    ctx->data_ready = true;
    event_base_loopbreak(ctx->base);
}

// Leaves data_ready false, which is how the receive loop tells an expired wait from an arrived
// datagram.
void timer_cb(evutil_socket_t, short, void *arg) { event_base_loopbreak(static_cast<Context *>(arg)->base); }

// Turns a numeric address into its binary form without a DNS query, so it does not block on the
// network. On failure it returns false with a reason in *why and leaves out and len untouched.
bool resolve(const char *addr, uint16_t port, sockaddr_storage *out, socklen_t *len, const char **why) {
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;  // an OFFER's address is never looked up by name
    char service[8];
    snprintf(service, sizeof(service), "%u", port);
    struct addrinfo *res = nullptr;
    const int r = getaddrinfo(addr, service, &hints, &res);
    // The length check keeps the memcpy below inside *out. res can still be null at this point,
    // hence the test before freeaddrinfo.
    if (r != 0 || !res || res->ai_addrlen > sizeof(*out)) {
        *why = r ? gai_strerror(r) : "no address";
        if (res) freeaddrinfo(res);
        return false;
    }
    memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = socklen_t(res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

// Gives a sender's address as numeric text plus port, the pair that velnor_check_candidates
// compares with its known candidates. NI_NUMERICSERV makes serv a string of digits, so atoi can
// read the port from it.
bool addr_text(const sockaddr_storage &a, socklen_t len, char *text, size_t size, uint16_t *port) {
    if (a.ss_family != AF_INET && a.ss_family != AF_INET6) return false;
    char serv[8];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&a), len, text, socklen_t(size), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return false;
    *port = uint16_t(atoi(serv));
    return true;
}

// fmt_fail must take a string, an int and a string, in that order: address, port, reason. A
// missing socket (fd below 0) fails without a log line, and a short send counts as a failure too.
VelnorErrorCode send_to(VelnorLog *log, int fd, const uint8_t *msg, const Known &k, const char *fmt_fail) {
    if (fd < 0) return VELNOR_ERR_NETWORK;
    const ssize_t n = sendto(fd, msg, VELNOR_HOLEPUNCH_PROBE_SIZE, 0, reinterpret_cast<const sockaddr *>(&k.addr),
                             k.addr_len);
    if (n != ssize_t(VELNOR_HOLEPUNCH_PROBE_SIZE)) {
        VELNOR_LOGW(log, fmt_fail, k.candidate.addr, k.candidate.port, n < 0 ? strerror(errno) : "short send");
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

// May return -1 when the session has no socket of that family; send_to turns that into an error
// for this candidate alone.
int socket_for(const Context &ctx, const Known &k) {
    return k.addr.ss_family == AF_INET6 ? ctx.session->offer_sock_ipv6 : ctx.session->offer_sock_ipv4;
}

// Answers one console request. The datagram goes to the address the request came from, while the
// candidate's address and port are written into the payload. The request id is copied from the
// request so that the console can match the answer.
VelnorErrorCode send_responseto_ps(VelnorHolepunchSession *session, const uint8_t *request, int fd,
                                   const VelnorHolepunchCandidate *candidate, const sockaddr_storage *address,
                                   socklen_t address_len) {
    uint8_t addr_bytes[16];
    // A colon occurs in IPv6 literals but not in dotted IPv4, so it is enough to pick the family.
    const int family = strchr(candidate->addr, ':') ? AF_INET6 : AF_INET;
    // The converted bytes are not used afterwards; this is a validity check.
    // velnor_holepunch_probe_write returns silently on an unreadable address and would leave the
    // address and port fields zero.
    if (inet_pton(family, candidate->addr, addr_bytes) != 1) {
        VELNOR_LOGE(session->log, "%s: inet_pton failed with error: %s\n", candidate->addr, strerror(errno));
        return VELNOR_ERR_INVALID_DATA;
    }
    uint8_t msg[VELNOR_HOLEPUNCH_PROBE_SIZE];
    velnor_holepunch_probe_write(session, kTypeResponse, request + kOffRequestId, candidate->addr, candidate->port, msg);
    const ssize_t n = sendto(fd, msg, sizeof(msg), 0, reinterpret_cast<const sockaddr *>(address), address_len);
    if (n != ssize_t(sizeof(msg))) {
        VELNOR_LOGE(session->log, "check_candidates: Sending confirmation failed for %s:%d with error: %s",
                    candidate->addr, candidate->port, n < 0 ? strerror(errno) : "short send");
        return VELNOR_ERR_NETWORK;
    }
    VELNOR_LOGI(session->log, "Sent response to %s:%d", candidate->addr, candidate->port);
    return VELNOR_ERR_SUCCESS;
}

// Opens up to random_socket_count additional IPv4 sockets. If socket() fails the loop stops, since
// the next try would likely fail as well, whereas a failed setup costs just that one socket.
// Ending up with few or none is not an error.
void open_extra_sockets(Context &ctx) {
    VelnorLog *log = ctx.session->log;
    const int one = 1, ttl = kExtraTtl;
    int i;
    for (i = 0; i < ctx.session->random_socket_count; i++) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            VELNOR_LOGE(log, "check_candidates: Creating ipv4 socket %d failed, stopping (opened %d sockets)", i,
                        int(ctx.extra.size()));
            break;
        }
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0)
            VELNOR_LOGE(log, "check_candidates: setsockopt(SO_REUSEPORT) failed for socket %d: %s", i, strerror(errno));
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        const int flags = fcntl(fd, F_GETFL, 0);
        // The address is zeroed apart from its family, so bind uses port 0 and the kernel picks a
        // port for each socket. The sockets must be non-blocking because they are served from the
        // single event loop.
        if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || flags < 0 ||
            fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            VELNOR_LOGE(log, "check_candidates: Setting up socket %d failed: %s, skipping", i, strerror(errno));
            close(fd);
            continue;
        }
        ctx.extra.push_back(fd);
    }
    VELNOR_LOGI(log, "check_candidates: Opened %d NAT probing sockets", int(ctx.extra.size()));
}

// One pass of our request to the known candidates. *sent counts successful sends from the
// session's own sockets; those from the extra sockets do not add to it.
void send_all(Context &ctx, const uint8_t *request, bool first_pass, int *sent) {
    VelnorLog *log = ctx.session->log;
    for (Known &k : ctx.known) {
        if (send_to(log, socket_for(ctx, k), request, k,
                    first_pass ? "check_candidates: Sending request failed for %s:%d (type 0) with error: %s"
                               : "check_candidates: Sending request failed for %s:%d with error: %s") ==
            VELNOR_ERR_SUCCESS)
            (*sent)++;
        // The extra sockets are IPv4 and serve to guess a NAT mapping, so they go to offered IPv4
        // candidates of type STATIC or STUN. With 2 such candidates and 10 open sockets, a pass
        // sends 20 more datagrams. A learned sender has already reached us and needs no guessing.
        if (!ctx.session->stun_random_allocation || k.addr.ss_family != AF_INET || k.learned) continue;
        if (k.candidate.type != VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC &&
            k.candidate.type != VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN)
            continue;
        // Taken by reference so that close_fd stores -1 in the vector itself, and later candidates
        // and passes skip the closed socket.
        for (int &fd : ctx.extra) {
            if (fd < 0) continue;
            if (sendto(fd, request, VELNOR_HOLEPUNCH_PROBE_SIZE, 0, reinterpret_cast<sockaddr *>(&k.addr), k.addr_len) !=
                ssize_t(VELNOR_HOLEPUNCH_PROBE_SIZE)) {
                VELNOR_LOGW(log, "check_candidates: Sending request for socket %d failed for %s:%d with error, closing socket: %s",
                            fd, k.candidate.addr, k.candidate.port, strerror(errno));
                close_fd(&fd);
            }
        }
    }
}

// Closes the sockets except keep; pass -1 to close them all. The session's two fields become -1
// even when one of them is kept, because that descriptor then belongs to the caller and the
// session must not close it again.
void close_all(Context &ctx, int keep) {
    VelnorHolepunchSession *s = ctx.session;
    for (int *fd : {&s->offer_sock_ipv4, &s->offer_sock_ipv6}) {
        if (*fd != keep) close_fd(fd);
        *fd = -1;
    }
    for (int &fd : ctx.extra)
        if (fd != keep) close_fd(&fd);
}
}  // namespace

// Fills a whole probe. Requests pass a null peer_addr and leave bytes 80 to 85 zero; responses
// also carry the peer's address and port, masked with the sids.
void velnor_holepunch_probe_write(const VelnorHolepunchSession *session, uint32_t type, const uint8_t request_id[5],
                                  const char *peer_addr, uint16_t peer_port, uint8_t out[VELNOR_HOLEPUNCH_PROBE_SIZE]) {
    // Bytes 72 to 74 and the tail after the port are not written below, so without this they would
    // send stale memory.
    memset(out, 0, VELNOR_HOLEPUNCH_PROBE_SIZE);
    out[0] = uint8_t(type);
    out[1] = uint8_t(type >> 8);
    out[2] = uint8_t(type >> 16);
    out[3] = uint8_t(type >> 24);
    memcpy(out + kOffSender, session->hashed_id_local, kIdSize);
    memcpy(out + kOffReceiver, session->hashed_id_console, kIdSize);
    put16(out + kOffSidLocal, session->sid_local);
    put16(out + kOffSidConsole, session->sid_console);
    memcpy(out + kOffRequestId, request_id, kRequestIdSize);
    if (type != kTypeResponse || !peer_addr) return;
    uint8_t a[16] = {};
    if (inet_pton(AF_INET, peer_addr, a) != 1 && inet_pton(AF_INET6, peer_addr, a) != 1) return;
    // The mask is both sids in big-endian order. With sid_local 0x1234 and sid_console 0xabcd it
    // is 12 34 ab cd, so a first address byte of c0 goes out as d2.
    const uint8_t x[4] = {uint8_t(session->sid_local >> 8), uint8_t(session->sid_local),
                          uint8_t(session->sid_console >> 8), uint8_t(session->sid_console)};
    for (int i = 0; i < 4; i++) out[kOffAddr + i] = a[i] ^ x[i];
    // The port is masked with sid_local alone: port 0x2457 with sid_local 0x1234 is sent as
    // 0x3663, bytes 36 63.
    put16(out + kOffPort, uint16_t(peer_port ^ session->sid_local));
}

// Returns 6 or 7 for a usable probe and a negative Classified value otherwise. size must be the
// datagram's real length and is tested first, because after a short datagram the rest of buf holds
// no received data.
int velnor_holepunch_probe_classify(const VelnorHolepunchSession *session, const uint8_t *buf, size_t size,
                                    const uint8_t request_id[5]) {
    if (size != VELNOR_HOLEPUNCH_PROBE_SIZE) return kBadSize;
    // The top byte is cast before the shift, since a byte promoted to int and shifted by 24 could
    // run into the sign bit. Bytes 06 00 00 00 give 6.
    const uint32_t type = uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24);
    // The console fills the ids and sids of its requests as it likes, so they are not checked:
    // refusing one would leave the console unanswered and the punch blocked.
    if (type == kTypeRequest) return int(kTypeRequest);
    if (type == kTypeResponse)
        return memcmp(buf + kOffRequestId, request_id, kRequestIdSize) == 0 ? int(kTypeResponse) : kWrongId;
    return kBadType;
}

// Works on the text alone. The dot in the "10." prefix keeps an address starting with 100 from
// matching.
bool velnor_holepunch_addr_is_private(const char *addr) {
    if (strncmp(addr, "10.", 3) == 0 || strncmp(addr, "192.168.", 8) == 0) return true;
    int second = 0;
    char dot = 0;
    // Both conversions must succeed and a dot must follow the number, so 172.20. matches with
    // second = 20, while 172.200. fails the range 16 to 31.
    if (sscanf(addr, "172.%d%c", &second, &dot) == 2 && dot == '.' && second >= 16 && second <= 31) return true;
    // fc and fd are the two possible first bytes of IPv6 unique local addresses (fc00::/7).
    return strncasecmp(addr, "fc", 2) == 0 || strncasecmp(addr, "fd", 2) == 0;
}

// Sends our request to the candidates, serves the sockets until a response with our request id
// arrives, then answers the console on that socket. On success *out_sock is a connected socket
// owned by the caller; on failure neither output is written. Either way the session's offer
// sockets are -1 afterwards. local_candidates may be null.
VelnorErrorCode velnor_check_candidates(VelnorHolepunchSession *session, VelnorHolepunchCandidate *local_candidates,
                                        const VelnorHolepunchCandidate *console_candidates, size_t count,
                                        int *out_sock, VelnorHolepunchCandidate *out_candidate) {
    VelnorLog *log = session->log;
    Context ctx;
    ctx.session = session;
    uint8_t request_id[kRequestIdSize];
    // Drawn once per run and reused in each resend, so a late response to an earlier pass is still
    // accepted.
    velnor_random_bytes_crypt(request_id, sizeof(request_id));
    uint8_t request[VELNOR_HOLEPUNCH_PROBE_SIZE];
    velnor_holepunch_probe_write(session, kTypeRequest, request_id, nullptr, 0, request);
    VelnorErrorCode err = VELNOR_ERR_SUCCESS;
    int chosen_fd = -1;
    size_t chosen = 0;

    // Has to come before the first send_all, which uses these sockets, and before the events are
    // registered for them.
    if (session->stun_random_allocation) open_extra_sockets(ctx);
    for (size_t i = 0; i < count; i++) {
        Known k = {};
        k.candidate = console_candidates[i];
        // The array is treated as a C string from here on, so termination is enforced rather than
        // assumed.
        k.candidate.addr[sizeof(k.candidate.addr) - 1] = '\0';
        const char *why = nullptr;
        if (!resolve(k.candidate.addr, k.candidate.port, &k.addr, &k.addr_len, &why)) {
            VELNOR_LOGE(log, "check_candidates: getaddrinfo failed for %s:%d with error %s", k.candidate.addr,
                        k.candidate.port, why);
            // An unusable candidate is dropped and the others are still tried; the run fails later
            // if nothing could be sent.
            continue;
        }
        if (k.addr.ss_family != AF_INET && k.addr.ss_family != AF_INET6) {
            VELNOR_LOGE(log, "Unsupported address family, skipping...");
            continue;
        }
        ctx.known.push_back(k);
    }
    // Room for the learned entries is made now, so adding them in the receive loop does not move
    // the vector.
    ctx.known.reserve(ctx.known.size() + VELNOR_HOLEPUNCH_LEARNED_MAX);
    int sent = 0;
    send_all(ctx, request, true, &sent);
    if (count == 0 || sent == 0) {
        err = VELNOR_ERR_NETWORK;
        goto done;
    }

    ctx.base = event_base_new();
    if (!ctx.base || !(ctx.timer = evtimer_new(ctx.base, timer_cb, &ctx))) {
        err = VELNOR_ERR_MEMORY;
        goto done;
    }
    {
        std::vector<int> fds = {session->offer_sock_ipv4, session->offer_sock_ipv6};
        fds.insert(fds.end(), ctx.extra.begin(), ctx.extra.end());
        for (int fd : fds) {
            if (fd < 0) continue;
            event *e = event_new(ctx.base, fd, EV_READ | EV_PERSIST, candidate_event_cb, &ctx);
            if (!e || event_add(e, nullptr) != 0) {
                // Not yet in ctx.events, so the Context destructor would not free it.
                if (e) event_free(e);
                err = VELNOR_ERR_MEMORY;
                goto done;
            }
            ctx.events.push_back(e);
        }
        if (ctx.events.empty()) {
            err = VELNOR_ERR_NETWORK;
            goto done;
        }
    }

    {
        // One resend every 500 ms whatever arrives in between: junk cannot stretch the probing.
        const uint64_t start = velnor_time_now_monotonic_ms();
        int resends = 0;
        for (;;) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            // Counted from start rather than from now, so handling time does not add up. If the
            // loop comes back 1200 ms after start with no resend done, it resends twice at once
            // and then waits 300 ms for the mark at 1500.
            const uint64_t next = start + kWaitMs * uint64_t(resends + 1);
            if (now >= next) {
                if (resends >= kMaxResends) {
                    VELNOR_LOGE(log, "check_candidates: Waiting for candidate responses timed out");
                    err = VELNOR_ERR_NO_ROUTE;
                    goto done;
                }
                resends++;
                VELNOR_LOGI(log, "check_candidates: Resending requests to all candidates TRY %d... waiting for 1st response",
                            resends);
                int n = 0;
                send_all(ctx, request, false, &n);
                continue;
            }
            // Cleared before each wait; otherwise an expired timer would look like data on the
            // previous socket.
            ctx.data_ready = false;
            const uint64_t wait = next - now;
            // now is below next here, so the wait is at least 1 ms. A wait of 320 ms becomes 0 s
            // and 320000 us.
            struct timeval tv = {time_t(wait / 1000), suseconds_t((wait % 1000) * 1000)};
            evtimer_add(ctx.timer, &tv);
            if (event_base_loop(ctx.base, 0) < 0) {
                VELNOR_LOGE(log, "check_candidates: event_base_dispatch failed");
                err = VELNOR_ERR_NETWORK;
                goto done;
            }
            // When data came first the timer is still pending; the next turn arms it afresh with a
            // new wait.
            evtimer_del(ctx.timer);
            if (!ctx.data_ready) continue;

            const int fd = ctx.ready_fd;
            bool is_extra = false;
            for (int x : ctx.extra) is_extra = is_extra || x == fd;
            if (fd != session->offer_sock_ipv4 && fd != session->offer_sock_ipv6 && !is_extra) {
                VELNOR_LOGE(log, "check_candidates: Waiting loop returned but no socket has data!");
                err = VELNOR_ERR_UNKNOWN;
                goto done;
            }
            // Something got through to this low-TTL socket, so what we send on it from now on must
            // travel the full way to the console.
            if (is_extra) {
                const int ttl = kNormalTtl;
                if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
                    VELNOR_LOGE(log, "setsockopt(IP_TTL) failed with error%s", strerror(errno));
                    err = VELNOR_ERR_UNKNOWN;
                    goto done;
                }
            }
            uint8_t buf[VELNOR_HOLEPUNCH_PROBE_SIZE];
            sockaddr_storage from = {};
            socklen_t from_len = sizeof(from);
            // MSG_TRUNC gives the datagram's real length, so a longer one is not taken for 88 bytes.
            const ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    VELNOR_LOGE(log, "check_candidates: Receiving response failed with error: %s", strerror(errno));
                // Readiness can prove false by the time of the read. MSG_DONTWAIT keeps such a
                // case from blocking the loop, and the resend schedule still ends it.
                continue;
            }
            char text[VELNOR_HOLEPUNCH_ADDR_SIZE];
            uint16_t port = 0;
            if (from.ss_family != AF_INET && from.ss_family != AF_INET6) {
                VELNOR_LOGE(log, "check_candidates: Got an address with an unsupported address family %d, skipping ...",
                            from.ss_family);
                continue;
            }
            if (!addr_text(from, from_len, text, sizeof(text), &port)) {
                VELNOR_LOGE(log, "check_candidates: Couldn't retrieve address from recv address!");
                continue;
            }
            const int kind = velnor_holepunch_probe_classify(session, buf, size_t(n), request_id);
            // known.size() stands for "not found". After a new sender is appended the same number
            // is its index: with 4 entries idx is 4, and push_back puts the entry at position 4.
            size_t idx = ctx.known.size();
            for (size_t i = 0; i < ctx.known.size(); i++)
                if (ctx.known[i].candidate.port == port && strcmp(ctx.known[i].candidate.addr, text) == 0) idx = i;
            if (idx == ctx.known.size()) {
                // Only a sender that speaks the probe (a request, or a response to our request id) is learned.
                if (kind != int(kTypeRequest) && kind != int(kTypeResponse)) {
                    VELNOR_LOGV(log, "check_candidates: Ignoring a datagram of %zd bytes from unknown sender %s:%d", n,
                                text, port);
                    continue;
                }
                // Bounds how far strangers can grow the list, and with it the number of datagrams
                // per resend pass.
                if (ctx.learned >= int(VELNOR_HOLEPUNCH_LEARNED_MAX)) {
                    VELNOR_LOGW(log, "check_candidates: Received more than %d extra candidates skipping this one",
                                int(VELNOR_HOLEPUNCH_LEARNED_MAX));
                    continue;
                }
                Known k = {};
                k.candidate.type = VELNOR_HOLEPUNCH_CANDIDATE_TYPE_DERIVED;
                snprintf(k.candidate.addr, sizeof(k.candidate.addr), "%s", text);
                snprintf(k.candidate.mapped_addr, sizeof(k.candidate.mapped_addr), "%s",
                         from.ss_family == AF_INET6 ? "0:0:0:0:0:0:0:0" : "0.0.0.0");
                k.candidate.port = port;
                memcpy(&k.addr, &from, from_len);
                k.addr_len = from_len;
                k.learned = true;
                ctx.known.push_back(k);
                ctx.learned++;
                VELNOR_LOGI(log, "check_candidates: Received new candidate at %s:%d", text, port);
            }
            Known &k = ctx.known[idx];
            VELNOR_LOGV(log, "check_candidates: Received data from %s:%d", text, port);
            if (kind == kBadSize) {
                velnor_log_limited(log, &ctx.reject_log, VELNOR_LOG_ERROR,
                                   "check_candidates: Received response of unexpected size %zd from %s:%d", n, text, port);
                // A malformed datagram from a learned sender is dropped, but from an offered
                // candidate it ends the run with an error. The same split applies to an unexpected
                // type below.
                if (k.learned) continue;
                err = VELNOR_ERR_NETWORK;
                goto done;
            }
            if (kind == kBadType) {
                // The dump follows only if the limited log call returned true, so a flood cannot
                // bypass the limit through the much longer hexdump.
                if (velnor_log_limited(log, &ctx.reject_log, VELNOR_LOG_ERROR,
                                       "check_candidates: Received response of unexpected type %u from %s:%d",
                                       unsigned(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24), text,
                                       port))
                    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, sizeof(buf));
                if (k.learned) continue;
                err = VELNOR_ERR_UNKNOWN;
                goto done;
            }
            if (kind == int(kTypeRequest)) {
                VELNOR_LOGI(log, "Responding to request");
                err = send_responseto_ps(session, buf, fd, &k.candidate, &from, from_len);
                // Failing to answer a learned sender does not end the run; the error is discarded
                // on the next line.
                if (err != VELNOR_ERR_SUCCESS && !k.learned) goto done;
                err = VELNOR_ERR_SUCCESS;
                // Sends our own request back through the socket the console just reached, to the
                // exact source address. A learned sender did not get the first pass, and an extra
                // socket may be the one that works, so this gives the console a request to respond
                // to there.
                if ((session->stun_random_allocation || k.learned) && k.responses == 0 &&
                    sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&from), from_len) !=
                        ssize_t(sizeof(request))) {
                    VELNOR_LOGE(log, "check_candidates: Sending request failed for %s:%d with error: %s", text, port,
                                strerror(errno));
                    err = VELNOR_ERR_NETWORK;
                    goto done;
                }
                // Kept for the end of the run, where it decides whether a quiet console counts as
                // a failure.
                ctx.answered = true;
                continue;
            }
            if (kind == kWrongId) {
                if (velnor_log_limited(log, &ctx.reject_log, VELNOR_LOG_ERROR,
                                       "check_candidates: Received response with unexpected request ID from %s:%d",
                                       text, port)) {
                    VELNOR_LOGV(log, "check_candidates: Request ID expected:");
                    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, request_id, kRequestIdSize);
                    VELNOR_LOGV(log, "check_candidates: Request ID received:");
                    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf + kOffRequestId, kRequestIdSize);
                    VELNOR_LOGV(log, "check_candidates: Full response received:");
                    velnor_log_hexdump(log, VELNOR_LOG_VERBOSE, buf, sizeof(buf));
                }
                // A response with another id may belong to an earlier run, so it does not select
                // the socket and the waiting goes on.
                continue;
            }
            // A response to our request: the first one wins.
            k.responses++;
            VELNOR_LOGV(log, "Received response %d", k.responses);
            // Connecting a UDP socket fixes its peer: the kernel then delivers datagrams from this
            // address alone, and the answer round can use plain recv and send without an address.
            if (connect(fd, reinterpret_cast<sockaddr *>(&from), from_len) != 0) {
                VELNOR_LOGE(log, "check_candidates: Connecting socket failed for %s:%d with error %s", text, port,
                            strerror(errno));
                err = VELNOR_ERR_NETWORK;
                goto done;
            }
            VELNOR_LOGV(log, "Selected Candidate");
            velnor_holepunch_print_candidate(log, &k.candidate);
            chosen_fd = fd;
            chosen = idx;
            break;
        }
    }

    // From here chosen_fd is the one socket left open and is no longer in the session, so an error
    // below closes it directly instead of going through done.
    close_all(ctx, chosen_fd);
    {
        Known k = ctx.known[chosen];
        err = velnor_receive_request_send_response_ps(session, &chosen_fd, &k.candidate);
        // The console may have sent its request during the probing and have nothing more to ask.
        // Silence in the final round is then a success; without an earlier answer it stays a
        // timeout.
        if (err == VELNOR_ERR_TIMEOUT && ctx.answered) err = VELNOR_ERR_SUCCESS;
        if (err != VELNOR_ERR_SUCCESS) {
            close_fd(&chosen_fd);
            return err;
        }
        // Our side of the chosen candidate, as the console reaches it.
        memset(k.candidate.mapped_addr, 0, sizeof(k.candidate.mapped_addr));
        k.candidate.mapped_port = 0;
        // Picks which of our addresses to report: entry 0 of local_candidates when the console was
        // reached on a local network, entry 1 otherwise. A learned sender has type DERIVED, so its
        // address range decides instead. The array must therefore hold both entries in that order.
        const bool local = k.candidate.type == VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL ||
                           (k.learned && velnor_holepunch_addr_is_private(k.candidate.addr));
        if (local_candidates) {
            const VelnorHolepunchCandidate &ours = local_candidates[local ? 0 : 1];
            snprintf(k.candidate.mapped_addr, sizeof(k.candidate.mapped_addr), "%s", ours.addr);
            k.candidate.mapped_port = ours.port;
        }
        *out_sock = chosen_fd;
        *out_candidate = k.candidate;
        return VELNOR_ERR_SUCCESS;
    }
done:
    // Reached with no socket chosen, so the session's sockets and the extra ones are closed
    // together.
    close_all(ctx, -1);
    return err;
}

// Answers console requests on a connected socket until it has been quiet for one second or the
// ten-second budget is used up. Both ends give success if at least one answer was sent and a
// timeout otherwise. It does not close the socket, which stays with the caller.
VelnorErrorCode velnor_receive_request_send_response_ps(VelnorHolepunchSession *session, int *sock,
                                                        const VelnorHolepunchCandidate *candidate) {
    VelnorLog *log = session->log;
    int answered = 0;
    const uint64_t deadline = velnor_time_now_monotonic_ms() + kAnswerBudgetMs;
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now >= deadline) return answered ? VELNOR_ERR_SUCCESS : VELNOR_ERR_TIMEOUT;
        // The last wait is cut to what remains of the budget: after 9600 ms it is 400 ms instead
        // of 1000.
        const uint64_t wait = deadline - now < kAnswerWaitMs ? deadline - now : kAnswerWaitMs;
        const VelnorErrorCode err = velnor_stop_pipe_select_single(&session->stop_pipe, *sock, false, wait);
        // A cancel through the stop pipe is reported even if requests were already answered.
        if (err == VELNOR_ERR_CANCELED) return err;
        if (err == VELNOR_ERR_TIMEOUT) return answered ? VELNOR_ERR_SUCCESS : VELNOR_ERR_TIMEOUT;
        if (err != VELNOR_ERR_SUCCESS) return err;
        uint8_t buf[VELNOR_HOLEPUNCH_PROBE_SIZE];
        const ssize_t n = recv(*sock, buf, sizeof(buf), MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                VELNOR_LOGE(log, "check_candidates: Receiving response from %s:%d failed with error: %s",
                            candidate->addr, candidate->port, strerror(errno));
            // A failed read is not fatal here; the deadline at the top of the loop limits how long
            // this can repeat.
            continue;
        }
        if (size_t(n) != VELNOR_HOLEPUNCH_PROBE_SIZE) {
            VELNOR_LOGE(log, "check_candidates: Received request of unexpected size %zd from %s:%d", n, candidate->addr,
                        candidate->port);
            return VELNOR_ERR_NETWORK;
        }
        const uint32_t type = uint32_t(buf[0] | buf[1] << 8 | buf[2] << 16 | uint32_t(buf[3]) << 24);
        if (type == kTypeRequest) {
            uint8_t msg[VELNOR_HOLEPUNCH_PROBE_SIZE];
            velnor_holepunch_probe_write(session, kTypeResponse, buf + kOffRequestId, candidate->addr, candidate->port,
                                         msg);
            // A failed send is neither counted nor treated as an error, so another request from
            // the console gives a new chance to answer.
            if (send(*sock, msg, sizeof(msg), 0) == ssize_t(sizeof(msg))) {
                VELNOR_LOGI(log, "Sent response to %s:%d", candidate->addr, candidate->port);
                answered++;
            }
        } else if (type == kTypeResponse) {
            // Expected after resends: the console may respond to several copies of our request,
            // and the first response has already chosen the socket.
            VELNOR_LOGI(log, "Received an extra response, ignoring....");
        } else {
            VELNOR_LOGE(log, "check_candidates: Received response of unexpected type %u from %s:%d", type,
                        candidate->addr, candidate->port);
            velnor_log_hexdump(log, VELNOR_LOG_ERROR, buf, sizeof(buf));
            return VELNOR_ERR_UNKNOWN;
        }
    }
}
