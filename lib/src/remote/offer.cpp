// The connection OFFER: its sockets, the addresses from UPnP or STUN, and the candidate list
// with its port guesses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote_internal.h"
#include "velnor/holepunch.h"

namespace {
constexpr int32_t kLowPort = 1024;
constexpr int32_t kPortSpan = 65536;
constexpr int32_t kFoldUp = 64511;       // 65535 - 1024: a port below 1024 wraps to the top
// A random guess past the top lands in the dynamic port range: 65536 - 16384 = 49152.
constexpr int32_t kRandomFoldDown = 16384;
constexpr uint8_t kOfferNatType = 2;

// The -1 left behind marks "no socket" for the checks elsewhere and makes a second call on the
// same field do nothing.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

VelnorHolepunchCandidate candidate(VelnorHolepunchCandidateType type, const char *addr, uint16_t port) {
    VelnorHolepunchCandidate c = {};
    c.type = type;
    snprintf(c.addr, sizeof(c.addr), "%s", addr);
    snprintf(c.mapped_addr, sizeof(c.mapped_addr), "0.0.0.0");
    c.port = port;
    return c;
}

// The IPv4 address of the first interface that is up, running and not a loopback.
void get_client_addr_local(VelnorHolepunchSession *session, VelnorHolepunchCandidate *c) {
    struct ifaddrs *list = nullptr;
    // Failure is only logged: c->addr keeps what the caller put there, which is the empty string
    // when an offer is being created, and the offer goes on.
    if (getifaddrs(&list) != 0) {
        VELNOR_LOGE(session->log, "Couldn't get local address");
        return;
    }
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a null ifa_addr, so that test
        // has to come before the family.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr, c->addr, sizeof(c->addr));
        freeifaddrs(list);
        return;
    }
    freeifaddrs(list);
    VELNOR_LOGE(session->log, "Couldn't find a valid external address!");
}

bool set_nonblock(int fd) {
    // The present flags are read first because F_SETFL replaces the whole set.
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Opens one UDP socket per address family on the same port number: the kernel picks it for IPv4,
// and IPv6 then asks for that one. The session fields and out_port are written only after both
// binds succeed; a failure closes what was opened here.
VelnorErrorCode open_sockets(VelnorHolepunchSession *session, uint16_t *out_port) {
    VelnorLog *log = session->log;
    const int one = 1;
    int v4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (v4 < 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Creating ipv4 socket failed");
        return VELNOR_ERR_UNKNOWN;
    }
    // Has to be set before bind; other sockets that set it too can then bind the same port.
    if (setsockopt(v4, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEPORT) for ipv4 socket failed with error %s",
                    strerror(errno));
        close(v4);
        return VELNOR_ERR_UNKNOWN;
    }
    // sin_port stays 0, which asks the kernel for a free port; getsockname below tells which one
    // it chose.
    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(v4, reinterpret_cast<sockaddr *>(&a4), sizeof(a4)) != 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Binding ipv4 socket failed with error %s", strerror(errno));
        close(v4);
        return VELNOR_ERR_UNKNOWN;
    }
    socklen_t len = sizeof(a4);
    if (getsockname(v4, reinterpret_cast<sockaddr *>(&a4), &len) != 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Getting ipv4 socket name failed with error %s",
                    strerror(errno));
        close(v4);
        return VELNOR_ERR_UNKNOWN;
    }
    const uint16_t port = ntohs(a4.sin_port);
    int v6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (v6 < 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Creating ipv6 socket failed with error %s", strerror(errno));
        close(v4);
        return VELNOR_ERR_UNKNOWN;
    }
    if (setsockopt(v6, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: setsockopt(SO_REUSEPORT) for ipv6 socket failed with error %s",
                    strerror(errno));
        close(v4);
        close(v6);
        return VELNOR_ERR_UNKNOWN;
    }
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));  // the IPv4 socket keeps its own port
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(port);
    if (bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof(a6)) != 0) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Binding ipv6 socket failed with error %s", strerror(errno));
        close(v4);
        close(v6);
        return VELNOR_ERR_UNKNOWN;
    }
    session->offer_sock_ipv4 = v4;
    session->offer_sock_ipv6 = v6;
    *out_port = port;
    return VELNOR_ERR_SUCCESS;
}

// The candidate list for a STUN answer (address a, port x) and the local port p.
std::vector<VelnorHolepunchCandidate> stun_list(VelnorHolepunchSession *session, const char *a, uint16_t x,
                                                uint16_t p, const VelnorHolepunchCandidate &local) {
    VelnorLog *log = session->log;
    std::vector<VelnorHolepunchCandidate> list;
    // Each case ends in STATIC a:p and the local candidate, so the list has at least two entries.
    // With p 50000 and increment 0, an x of 50000 adds nothing before them and an x of 61000 adds
    // STUN a:61000; a nonzero increment puts guessed ports there instead.
    int32_t inc = session->stun_allocation_increment;
    if (inc == 0 && x != p && session->force_port_guessing) {
        VELNOR_LOGI(log,
                    "holepunch_session_create_offer: Port rewriting NAT detected (local_port %u != stun_port %u with "
                    "increment 0), forcing random allocation with %d guesses",
                    p, x, session->random_guess_count);
        // Both fields live in the session, so the next offer finds an increment of 1, skips the
        // allocation test and guesses again. inc changes with them, which keeps the single-port
        // case below from applying.
        session->stun_random_allocation = true;
        session->stun_allocation_increment = inc = 1;
    }
    if (inc == 0 && x != p) list.push_back(candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN, a, x));
    if (inc != 0 && session->stun_random_allocation) {
        VELNOR_LOGI(log, "Initiating random allocation guesses with %d guesses", session->random_guess_count);
        for (int32_t k = 0; k < session->random_guess_count; k++)
            list.push_back(candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN, a, velnor_holepunch_random_guess(x, k)));
    } else if (inc != 0) {
        uint16_t guesses[VELNOR_HOLEPUNCH_STEP_GUESSES];
        velnor_holepunch_step_guesses(x, inc, guesses);
        for (uint16_t g : guesses) list.push_back(candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STUN, a, g));
    }
    list.push_back(candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, a, p));
    list.push_back(local);
    return list;
}

void free_pending(VelnorHolepunchSession *session) {
    velnor_holepunch_session_message_free(session->offer);
    session->offer = nullptr;
    free(session->local_candidates);
    session->local_candidates = nullptr;
}
}  // namespace

// Walks from x in steps of increment, each guess built on the one before, so a wrap carries over
// to the rest. With x 40000 and increment 2 the ports run 40002, 40004 and so on; out must hold
// VELNOR_HOLEPUNCH_STEP_GUESSES entries.
void velnor_holepunch_step_guesses(uint16_t x, int32_t increment, uint16_t *out) {
    int32_t p = x;
    for (size_t k = 0; k < VELNOR_HOLEPUNCH_STEP_GUESSES; k++) {
        int32_t q = p + increment;
        // Crossing down from above 1024 wraps to the top: 1030 - 10 = 1020 becomes 65531. A walk
        // already at 1024 or lower goes on down until it reaches 0 or less, where 5 - 10 = -5
        // becomes 65530. Past the top, 65530 + 10 = 65540 becomes 1029.
        if (p >= kLowPort + 1 && q <= kLowPort - 1)
            q += kFoldUp;
        else if (q <= 0)
            q += kPortSpan - 1;
        else if (q >= kPortSpan)
            q -= kFoldUp;
        p = q;
        out[k] = uint16_t(q);
    }
}

uint16_t velnor_holepunch_random_guess(uint16_t x, int32_t k) {
    // Nothing random here: k 0, 1, 2, 3, 4 gives offsets 0, +1, -1, +2, -2, so the ports nearest
    // to x come first.
    const int32_t d = k % 2 == 1 ? (k + 1) / 2 : -(k / 2);
    int32_t q = int32_t(x) + d;
    // The folds apply to k 0 as well: x 1000 gives 65511. At the edges, x 1024 with k 2 gives
    // 1023, folded to 65534, and x 65535 with k 1 gives 65536, folded to 49152.
    if (q < kLowPort)
        q += kFoldUp;
    else if (q >= kPortSpan)
        q -= kRandomFoldDown;
    return uint16_t(q);
}

// The query goes out through the caller's socket because a NAT mapping belongs to the local port
// that made it. The first success also stores how the NAT allocates ports; later calls only ask
// for the address. *sock can come back as -1, so it is tested before each further server.
bool velnor_get_client_addr_remote_stun(VelnorHolepunchSession *session, char *address, uint16_t *port, int *sock,
                                        const VelnorStunBudget *budget) {
    VelnorLog *log = session->log;
    // -1 means no test result is stored yet. A failed test returns before the fields are set, so
    // the next offer downloads and tests again.
    if (session->stun_allocation_increment == -1) {
        velnor_stun_servers_free(session->stun_servers, session->stun_server_count);  // an earlier try's list
        session->stun_server_count = 0;
        size_t count = 0;
        const VelnorErrorCode err =
            velnor_stun_list_download(log, session->stun_servers, VELNOR_STUN_SERVERS_MAX, &count);
        session->stun_server_count = count;
        // A failed download is not the end: the test below still runs with the count of servers it
        // reported.
        if (err != VELNOR_ERR_SUCCESS) VELNOR_LOGW(log, "Getting stun servers returned error %s", velnor_error_string(err));
        int32_t inc = 0;
        bool random = false;
        if (!velnor_stun_port_allocation_test(log, address, port, &inc, &random, session->stun_servers, count, sock,
                                              budget))
            return false;
        session->stun_allocation_increment = inc;
        session->stun_random_allocation = random;
        return true;
    }
    for (size_t i = 0; i < session->stun_server_count && *sock >= 0; i++)
        if (velnor_stun_get_external_address_from_server(log, &session->stun_servers[i], address, port, sock, budget))
            return true;
    VelnorStunServer table[VELNOR_STUN_BUILTIN_COUNT];
    if (*sock < 0 || !velnor_stun_builtin_servers(log, table)) {
        VELNOR_LOGE(log, "get_client_addr_remote_stun: Failed to get external address");
        return false;
    }
    bool ok = false;
    // The deadline is checked before each server, so a spent budget ends the loop; a null budget
    // sets no limit.
    for (size_t i = 0; i < VELNOR_STUN_BUILTIN_COUNT && !ok && *sock >= 0 &&
                       (!budget || velnor_time_now_monotonic_ms() < budget->deadline_ms);
         i++)
        ok = velnor_stun_get_external_address_from_server(log, &table[i], address, port, sock, budget);
    velnor_stun_servers_free(table, VELNOR_STUN_BUILTIN_COUNT);
    if (!ok) {
        VELNOR_LOGE(log, "get_client_addr_remote_stun: Failed to get external address");
        VELNOR_LOGE(log, "Failed to get external address from any STUN server.");
    }
    return ok;
}

// Leaves the message, the candidate pair and the sockets in the session for the later steps. UPnP
// is tried first, and STUN takes over if it yields no external address. On failure the session
// holds no offer.
VelnorErrorCode velnor_holepunch_session_create_offer(VelnorHolepunchSession *session) {
    VelnorLog *log = session->log;
    if (session->offer)
        VELNOR_LOGW(log, "Overwriting previously unsent offer message. Make sure you're punching the control hole "
                         "before the data hole!");
    if (session->local_candidates)
        VELNOR_LOGW(log, "Overwriting previously unused message. Make sure you're punching the control hole before "
                         "the data hole!");
    free_pending(session);
    // A punch leaves no offer socket behind, so any still open belong to the offer replaced here.
    close_fd(&session->offer_sock_ipv4);
    close_fd(&session->offer_sock_ipv6);

    uint16_t p = 0;
    VelnorErrorCode err = open_sockets(session, &p);
    if (err != VELNOR_ERR_SUCCESS) return err;
    // The counter moves on even if the offer fails further down, so a retry gets a new number. The
    // message carries its low 16 bits.
    const uint16_t req_id = uint16_t(session->next_request_id++);
    // 0 means no control port is recorded yet, so the first offer's port goes there and a later
    // one's into the data field. This happens whether UPnP was found or not.
    if (session->upnp_ctrl_port == 0)
        session->upnp_ctrl_port = p;
    else
        session->upnp_data_port = p;

    velnor_mutex_lock(&session->state_mutex);
    // One copy serves both tests below, so the local address and the port mapping follow the same
    // route even if the state changes meanwhile.
    const int32_t upnp_state = session->upnp_state;
    velnor_mutex_unlock(&session->state_mutex);
    VelnorHolepunchCandidate local = candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_LOCAL, "", p);
    if (upnp_state == VELNOR_HOLEPUNCH_UPNP_FOUND)
        snprintf(local.addr, sizeof(local.addr), "%s", session->upnp_lan_addr);
    else
        get_client_addr_local(session, &local);
    // The registration's HOST header names this address on either route.
    snprintf(session->regist_local_addr, sizeof(session->regist_local_addr), "%s", local.addr);

    std::vector<VelnorHolepunchCandidate> list;
    char external[VELNOR_HOLEPUNCH_ADDR_SIZE] = {};
    if (upnp_state == VELNOR_HOLEPUNCH_UPNP_FOUND) {
        // The mapping uses p outside and inside, so the STATIC candidate can name p. Both UPnP
        // steps have to succeed before the list is filled; otherwise it stays empty and STUN takes
        // over.
        if (velnor_remote_upnp_add_udp_port_mapping(log, session->upnp_urls, session->upnp_data, session->upnp_lan_addr,
                                                    p, p)) {
            VELNOR_LOGI(log, "holepunch_session_create_offer: Added local UPNP port mapping to port %u", p);
            if (velnor_remote_upnp_get_external_address(log, session->upnp_urls, session->upnp_data, external)) {
                list.push_back(candidate(VELNOR_HOLEPUNCH_CANDIDATE_TYPE_STATIC, external, p));
                list.push_back(local);
            }
        } else {
            VELNOR_LOGE(log, "holepunch_session_create_offer: Adding upnp port mapping failed");
        }
    }
    if (list.empty()) {
        // STUN: one budget for all of this offer's waits, which the session's stop pipe also ends.
        const VelnorStunBudget budget = {&session->stop_pipe,
                                         velnor_time_now_monotonic_ms() + VELNOR_HOLEPUNCH_STUN_BUDGET_MS};
        uint16_t x = 0;
        // Cleared so that the check for an empty address further down judges the STUN answer and
        // not text left from the UPnP attempt.
        external[0] = '\0';
        if (!velnor_get_client_addr_remote_stun(session, external, &x, &session->offer_sock_ipv4, &budget)) {
            VELNOR_LOGE(log, "holepunch_session_create_offer: Could not get remote address from STUN");
            err = VELNOR_ERR_UNKNOWN;
            goto fail;
        }
        list = stun_list(session, external, x, p, local);
        if (session->offer_sock_ipv4 < 0) {
            VELNOR_LOGE(log, "holepunch_session_create_offer: STUN caused socket to close due to error");
            err = VELNOR_ERR_UNKNOWN;
            goto fail;
        }
        // A zero timeval turns the receive timeout off; otherwise the one used for STUN would stay
        // on the socket.
        struct timeval zero = {0, 0};
        if (setsockopt(session->offer_sock_ipv4, SOL_SOCKET, SO_RCVTIMEO, &zero, sizeof(zero)) != 0) {
            VELNOR_LOGE(log, "holepunch_session_create_offer: Failed to unset socket timeout, error was %s",
                        strerror(errno));
            err = VELNOR_ERR_UNKNOWN;
            goto fail;
        }
        VELNOR_LOGI(log, "holepunch_session_create_offer: IPV6 NOT supported by your PlayStation console. Skipping "
                         "IPV6 connection");
        // Only this route drops the IPv6 socket; after UPnP it stays open, hence the test for >= 0
        // below.
        close_fd(&session->offer_sock_ipv6);
    }
    if (!external[0]) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Could not get remote address");
        err = VELNOR_ERR_UNKNOWN;
        goto fail;
    }
    if (!set_nonblock(session->offer_sock_ipv4)) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Failed to set ipv4 socket to non-blocking: %s",
                    strerror(errno));
        err = VELNOR_ERR_UNKNOWN;
        goto fail;
    }
    if (session->offer_sock_ipv6 >= 0 && !set_nonblock(session->offer_sock_ipv6)) {
        VELNOR_LOGE(log, "holepunch_session_create_offer: Failed to set ipv6 socket to non-blocking: %s",
                    strerror(errno));
        err = VELNOR_ERR_UNKNOWN;
        goto fail;
    }
    {
        // The braces around this block let the earlier gotos skip these initialised variables,
        // which C++ would refuse in the same scope.
        auto *msg = static_cast<VelnorHolepunchSessionMessage *>(calloc(1, sizeof(VelnorHolepunchSessionMessage)));
        auto *req = static_cast<VelnorHolepunchConnRequest *>(calloc(1, sizeof(VelnorHolepunchConnRequest)));
        auto *cands = static_cast<VelnorHolepunchCandidate *>(calloc(list.size(), sizeof(VelnorHolepunchCandidate)));
        auto *locals = static_cast<VelnorHolepunchCandidate *>(calloc(2, sizeof(VelnorHolepunchCandidate)));
        if (!msg || !req || !cands || !locals) {
            free(msg);
            free(req);
            free(cands);
            free(locals);
            err = VELNOR_ERR_MEMORY;
            goto fail;
        }
        // The vector ends with this function, so the message gets its own heap copy of the
        // candidates.
        memcpy(cands, list.data(), list.size() * sizeof(VelnorHolepunchCandidate));
        req->sid = session->sid_local;
        req->peer_sid = session->sid_console;
        req->nat_type = kOfferNatType;
        req->candidates = cands;
        req->candidate_count = list.size();
        memcpy(req->local_hashed_id, session->hashed_id_local, sizeof(req->local_hashed_id));
        msg->action = VELNOR_HOLEPUNCH_ACTION_OFFER;
        msg->req_id = req_id;
        msg->conn_request = req;
        locals[0] = local;
        // The public side of the pair: the external address with p after UPnP; after STUN the
        // first guess, or a:p when x equals p and the increment is 0.
        locals[1] = list[0];
        session->offer = msg;
        session->local_candidates = locals;
    }
    return VELNOR_ERR_SUCCESS;
fail:
    // A failed offer leaves no message and both sockets at -1, so the next call can start afresh.
    free_pending(session);
    close_fd(&session->offer_sock_ipv4);
    close_fd(&session->offer_sock_ipv6);
    return err;
}
