// STUN: the binding exchange, the port-allocation test and the server lists.
#include "velnor/stun.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "velnor/constants.h"

namespace {
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
// Both attributes carry the caller's outside address. The first holds it in plain form and the
// second holds it XORed with bytes from the message header.
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr size_t kHeaderSize = 20;
// recv cuts a longer datagram to this size. A length field that tells the full size then disagrees
// with the byte count, and velnor_stun_parse_response rejects the message.
constexpr size_t kRecvMax = 256;
constexpr uint64_t kRecvTimeoutMs = 5000;
constexpr size_t kAnswersWanted = 4;
constexpr long kDownloadTimeoutS = 10;
constexpr size_t kDownloadMax = 64 * 1024;
constexpr uint16_t kBuiltinFirstPort = 3478;
constexpr uint16_t kBuiltinPortA = 19302, kBuiltinPortB = 19305;

// Network byte order, high byte first: the bytes 0x0D 0x96 give 3478. The caller must have checked
// that two bytes are there.
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts because a plain byte promotes to int, and a top byte of 0x80 or
// more shifted by 24 would not fit in one.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Writing -1 back through the pointer tells the caller that the descriptor is gone, so it is
// neither used nor closed again.
void close_sock(int *sock) {
    if (*sock >= 0) close(*sock);
    *sock = -1;
}

// The built-in table's order, shuffled once per process.
struct Builtin {
    std::mutex mutex;
    bool shuffled = false;
    // Maps a place in the asking order to an index in the built-in table. The mutex guards this
    // array and the flag.
    int order[VELNOR_STUN_BUILTIN_COUNT];
};
// The static initializer runs once even when several threads arrive together. The object is never
// deleted, so a thread still running during process exit can go on locking its mutex.
Builtin &builtin() {
    static Builtin *b = [] {
        auto *x = new Builtin;
        for (size_t i = 0; i < VELNOR_STUN_BUILTIN_COUNT; i++) x->order[i] = int(i);
        return x;
    }();
    return *b;
}

// Entries after the first: the eleventh down to the fourth each swap with a random one from
// the second up to the one before it; then the second and third swap.
void shuffle_locked(Builtin &b) {
    if (b.shuffled) return;
    // Since j is always below i, each pass moves an entry away from its current place. Entry 0 is
    // never picked because j starts at 1, so the first built-in server is always asked first.
    for (size_t i = VELNOR_STUN_BUILTIN_COUNT - 1; i >= 3; i--) {
        const size_t j = 1 + velnor_random_32() % (i - 1);
        std::swap(b.order[i], b.order[j]);
    }
    // This is the step for i = 2, where the only possible j is 1, so no random number is needed.
    // With it the shuffle forms one cycle, and no entry after the first stays where it began.
    std::swap(b.order[1], b.order[2]);
    b.shuffled = true;
}

// The index is the position in the unshuffled table, not the place in the asking order, so a host
// keeps its port however the order falls. Index 0 gives 3478, 1 gives 19302 and 2 gives 19305.
uint16_t builtin_port(int index) {
    if (index == 0) return kBuiltinFirstPort;
    return index % 2 == 1 ? kBuiltinPortA : kBuiltinPortB;
}

// libcurl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer. Returning 0 for a chunk that would pass the cap thus ends the download and keeps
// the body within 64 KiB.
size_t collect_write(char *ptr, size_t size, size_t nmemb, void *user) {
    auto *out = static_cast<std::string *>(user);
    const size_t n = size * nmemb;
    if (out->size() + n > kDownloadMax) return 0;
    out->append(ptr, n);
    return n;
}
}  // namespace

// Writes a bare 20-byte header in network byte order. The length field at bytes 2 and 3 is zero
// because no attributes follow. The caller keeps the transaction id, since the answer must repeat
// it.
void velnor_stun_binding_request(const uint8_t transaction_id[VELNOR_STUN_TRANSACTION_ID_SIZE], uint8_t out[20]) {
    out[0] = uint8_t(kBindingRequest >> 8);
    out[1] = uint8_t(kBindingRequest);
    out[2] = out[3] = 0;
    out[4] = uint8_t(VELNOR_STUN_MAGIC_COOKIE >> 24);
    out[5] = uint8_t(VELNOR_STUN_MAGIC_COOKIE >> 16);
    out[6] = uint8_t(VELNOR_STUN_MAGIC_COOKIE >> 8);
    out[7] = uint8_t(VELNOR_STUN_MAGIC_COOKIE);
    memcpy(out + 8, transaction_id, VELNOR_STUN_TRANSACTION_ID_SIZE);
}

// Checks the whole header first, then walks the attributes and takes the first mapped address of
// either kind, so the server's order decides when both are present. The port is written only on
// success. The address buffer must hold VELNOR_STUN_ADDRESS_SIZE bytes.
bool velnor_stun_parse_response(VelnorLog *log, const uint8_t *buf, size_t size,
                                const uint8_t transaction_id[VELNOR_STUN_TRANSACTION_ID_SIZE], char *address,
                                uint16_t *port) {
    if (size < kHeaderSize) {
        VELNOR_LOGE(log, "remote/stun: Received message is too small");
        return false;
    }
    if (get16(buf) != kBindingSuccess) {
        VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid message type");
        return false;
    }
    const size_t length = get16(buf + 2);
    // The length field counts only what follows the header. From here on size describes the
    // message exactly, and the attribute walk can use it as its bound.
    if (length + kHeaderSize != size) {
        VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid length: %zd received, %zu expected",
                    ssize_t(size), length + kHeaderSize);
        return false;
    }
    if (get32(buf + 4) != VELNOR_STUN_MAGIC_COOKIE) {
        VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid magic cookie");
        return false;
    }
    // The id ties the answer to the request just sent, so an answer to an earlier request on the
    // same socket is refused.
    if (memcmp(buf + 8, transaction_id, VELNOR_STUN_TRANSACTION_ID_SIZE) != 0) {
        VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid transaction ID");
        return false;
    }
    size_t offset = kHeaderSize;
    // Offset never passes size, so the unsigned subtraction cannot wrap. Fewer than four bytes
    // left cannot hold another type and length.
    while (size - offset >= 4) {
        const uint16_t type = get16(buf + offset);
        const size_t alen = get16(buf + offset + 2);
        // Attribute values are padded to a multiple of four, while the length field leaves the
        // padding out: a length of 5 takes 8 bytes. The check below uses the unpadded length.
        const size_t padded = (alen + 3) & ~size_t(3);
        const uint8_t *value = buf + offset + 4;
        if (alen > size - offset - 4) {
            VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid data");
            return false;
        }
        if (type != kAttrMappedAddress && type != kAttrXorMappedAddress) {
            // If the last attribute's padding was left off, the step is limited to the bytes that
            // remain. Offset then lands on size and the loop ends.
            offset += 4 + (padded <= size - offset - 4 ? padded : size - offset - 4);
            continue;
        }
        // Eight bytes cover a reserved byte, the family, the port and an IPv4 address, so the
        // reads of the family and port below stay inside the value.
        if (alen < 8) {
            VELNOR_LOGE(log, "remote/stun: Received STUN mapped address with invalid length %u", unsigned(alen));
            return false;
        }
        const uint8_t family = value[1];
        const bool xored = type == kAttrXorMappedAddress;
        uint16_t p = get16(value + 2);
        // The port is masked with the cookie's upper half. With the standard cookie 0x2112A442, a
        // received 0xE242 becomes 0xC350, which is port 50000.
        if (xored) p ^= uint16_t(VELNOR_STUN_MAGIC_COOKIE >> 16);
        if (family == 1) {
            if (alen != 8) {
                VELNOR_LOGE(log, "remote/stun: Expected atribute length: 8. Received attribute length %u",
                            unsigned(alen));
                return false;
            }
            uint8_t a[4];
            memcpy(a, value + 4, 4);
            if (xored)
                for (int i = 0; i < 4; i++) a[i] ^= buf[4 + i];  // the cookie, in network order
            if (!inet_ntop(AF_INET, a, address, VELNOR_STUN_ADDRESS_SIZE)) return false;
        } else if (family == 2) {
            if (alen != 20) {
                VELNOR_LOGE(log, "remote/stun: Expected atribute length: 20. Received attribute length %hd",
                            short(alen));
                return false;
            }
            uint8_t a[16];
            memcpy(a, value + 4, 16);
            if (xored)
                for (int i = 0; i < 16; i++) a[i] ^= buf[4 + i];  // cookie and transaction id
            if (!inet_ntop(AF_INET6, a, address, VELNOR_STUN_ADDRESS_SIZE)) return false;
        } else {
            VELNOR_LOGE(log, "remote/stun: Received STUN response with invalid address family: %d", family);
            return false;
        }
        *port = p;
        return true;
    }
    // The message was well formed but held no mapped address. This failure is not logged here.
    return false;
}

// Asks one server through the caller's socket and waits for its answer. A failure to resolve the
// name or receive in time leaves the socket open for the next server, while a failed send or
// socket setup closes it and sets *sock to -1.
bool velnor_stun_get_external_address_from_server(VelnorLog *log, const VelnorStunServer *server, char *address,
                                                  uint16_t *port, int *sock, const VelnorStunBudget *budget) {
    if (*sock < 0) return false;
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_DGRAM;
    // Only IPv4 addresses are asked for, so the socket must be an IPv4 one.
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    char service[8];
    snprintf(service, sizeof(service), "%u", server->port);
    const int gai = getaddrinfo(server->host, service, &hints, &res);
    if (gai != 0 || !res) {
        VELNOR_LOGE(log, "remote/stun: Failed to resolve STUN server '%s', error was %s", server->host,
                    gai_strerror(gai));
        if (res) freeaddrinfo(res);
        return false;
    }
    uint8_t txid[VELNOR_STUN_TRANSACTION_ID_SIZE];
    uint8_t request[kHeaderSize];
    // Each request gets a fresh id, which stays in this frame for comparison with the answer.
    velnor_random_bytes_crypt(txid, sizeof(txid));
    velnor_stun_binding_request(txid, request);
    const ssize_t sent = sendto(*sock, request, sizeof(request), 0, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (sent != ssize_t(sizeof(request))) {
        VELNOR_LOGE(log, "remote/stun: Failed to send STUN request, error was %s",
                    sent < 0 ? strerror(errno) : "short send");
        close_sock(sock);
        return false;
    }
    struct timeval tv = {time_t(kRecvTimeoutMs / 1000), 0};
    if (setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        VELNOR_LOGE(log, "remote/stun: Failed to set socket timeout, error was %s", strerror(errno));
        close_sock(sock);
        return false;
    }
    // Datagrams from elsewhere (a probe, a late answer) do not end the wait; the stop pipe and
    // the budget do.
    const uint64_t start = velnor_time_now_monotonic_ms();
    uint64_t deadline = start + kRecvTimeoutMs;
    // The budget can only shorten the wait. Five seconds are counted from after the name lookup
    // and the send, and an earlier budget deadline replaces that limit.
    if (budget && budget->deadline_ms < deadline) deadline = budget->deadline_ms;
    for (;;) {
        const uint64_t now = velnor_time_now_monotonic_ms();
        if (now >= deadline) {
            VELNOR_LOGE(log, "remote/stun: Failed to receive STUN response, error was %s", strerror(ETIMEDOUT));
            return false;
        }
        // poll ignores a negative descriptor and leaves its revents at 0, so without a stop pipe
        // the second slot has no effect.
        struct pollfd fds[2] = {{*sock, POLLIN, 0}, {budget && budget->stop_pipe ? budget->stop_pipe->fds[0] : -1, POLLIN, 0}};
        // The remaining time is worked out anew on each pass, so interrupted waits do not extend
        // the deadline. It is at most 5000, which fits an int.
        const int r = poll(fds, 2, int(deadline - now));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            VELNOR_LOGE(log, "remote/stun: Failed to receive STUN response, error was %s", strerror(errno));
            return false;
        }
        // The stop pipe is looked at before the socket, so a cancel wins even when an answer has
        // arrived too.
        if (fds[1].revents) {
            VELNOR_LOGI(log, "remote/stun: canceled");
            return false;
        }
        // The check at the top of the loop then sees the passed deadline and reports the timeout.
        if (r == 0) continue;
        uint8_t buf[kRecvMax];
        // poll can report a datagram that is gone by the time it is read. MSG_DONTWAIT turns that
        // into EAGAIN and another pass, where a blocking read would not notice the stop pipe.
        const ssize_t n = recv(*sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            VELNOR_LOGE(log, "remote/stun: Failed to receive STUN response, error was %s", strerror(errno));
            return false;
        }
        return velnor_stun_parse_response(log, buf, size_t(n), txid, address, port);
    }
}

// Derives the step between external ports from answers given in the order they were asked. The
// address is always the last answer's, even when the step comes from earlier ones. *random is set
// when steps that should match do not.
void velnor_stun_allocation_evaluate(VelnorLog *log, const VelnorStunAnswer *r, size_t count, char *address,
                                     uint16_t *port, int32_t *increment, bool *random) {
    *random = false;
    *increment = 0;
    // Only the increment and the random flag are reset here; the address and port keep what the
    // caller had in them.
    if (count == 0) return;
    auto eq = [&](size_t i, size_t j) { return strcmp(r[i].address, r[j].address) == 0; };
    auto p = [&](size_t i) { return int32_t(r[i].port); };
    const char *kTwoSame = "Calculating packet allocation based on 2 responses with the same address";
    if (count == 1) {
        VELNOR_LOGW(log, "Only 1 STUN server responded for packet allocation calculation.");
        VELNOR_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded.");
        snprintf(address, VELNOR_STUN_ADDRESS_SIZE, "%s", r[0].address);
        *port = r[0].port;
        return;
    }
    if (count == 2) {
        VELNOR_LOGW(log, "Only 2 STUN servers responded for packet allocation calculation.");
        if (eq(0, 1)) {
            *increment = p(1) - p(0);
        } else {
            VELNOR_LOGW(log, "Got different addresses between 2 responses, using 2nd one...");
            VELNOR_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded with the "
                             "same address defaulting to 0.");
        }
        // The port is carried on to where a fourth answer would have been, two steps ahead. Ports
        // 40000 and 40002 give an increment of 2 and a result of 40006. With different addresses
        // the increment is 0 and the second port is used as it is.
        snprintf(address, VELNOR_STUN_ADDRESS_SIZE, "%s", r[1].address);
        *port = uint16_t(p(1) + 2 * *increment);
        return;
    }
    const int32_t d01 = p(1) - p(0), d12 = p(2) - p(1);
    if (count == 3) {
        VELNOR_LOGW(log, "Only 3 STUN servers responded for packet allocation calculation.");
        if (eq(0, 1) && eq(1, 2)) {
            VELNOR_LOGW(log, "Calculating packet allocation based on 3 responses with the same address");
            *increment = d01;
            if (d12 != d01) {
                *random = true;
                // A first step of 0 says nothing about the direction or size of later ones, so the
                // second is used. Ports 5000, 5000 and 5003 give increment 3 with *random set.
                if (p(1) == p(0)) *increment = d12;
                VELNOR_LOGW(log, "Got different allocation increment calculations from different ports.\nIncrement0: %d, Increment1: %d",
                            d01, d12);
            }
        } else if (eq(0, 1)) {
            VELNOR_LOGW(log, "%s", kTwoSame);
            *increment = d01;
        } else if (eq(0, 2)) {
            VELNOR_LOGW(log, "%s", kTwoSame);
            *increment = (p(2) - p(0)) / 2;
        } else if (eq(1, 2)) {
            VELNOR_LOGW(log, "%s", kTwoSame);
            *increment = d12;
        } else {
            VELNOR_LOGW(log, "Got 3 different addresses between 3 responses, using 3rd one...");
            VELNOR_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded with the "
                             "same address.");
        }
        // One step past the third answer, again the place of a fourth. The cast wraps the result
        // modulo 65536.
        snprintf(address, VELNOR_STUN_ADDRESS_SIZE, "%s", r[2].address);
        *port = uint16_t(p(2) + *increment);
        return;
    }
    const int32_t d23 = p(3) - p(2);
    // The branches below run from the most matching addresses to the fewest, and their order
    // matters: a pair test placed earlier would also catch the cases where three or four agree.
    const bool e01 = eq(0, 1), e02 = eq(0, 2), e03 = eq(0, 3), e12 = eq(1, 2), e13 = eq(1, 3), e23 = eq(2, 3);
    auto differ = [&](int32_t a, int32_t b) {
        VELNOR_LOGW(log, "Got different allocation increment calculations from different ports.\nIncrement0: %d, Increment1: %d",
                    a, b);
    };
    if (e01 && e12 && e23) {
        VELNOR_LOGI(log, "Calculating packet allocation based on 4 responses with the same address");
        // Comparing modulo 65536 lets a run that wraps still count as even. Ports 65533, 65535, 1
        // and 3 have a second difference of -65534, which becomes 2 like the others.
        const uint16_t a = uint16_t(d01), b = uint16_t(d12), c = uint16_t(d23);
        // Two equal steps out of three are enough to leave *random false: 5000, 5002, 5004 and
        // 5009 give 2. When all three differ, the first is taken unless it is 0, and then the
        // second.
        if (a == b && b == c) {
            *increment = d01;
            VELNOR_LOGV(log, "Got 3 idential allocation increment calculations out of 3,\nIncrement %d", d01);
        } else if (a == b || a == c || b == c) {
            *increment = (a == b || a == c) ? d01 : d12;
            VELNOR_LOGV(log, "Got 2 idential allocation increment calculations out of 3 from different ports.\nIncrement 0: %d, Increment 1: %d, Increment 2: %d",
                        d01, d12, d23);
        } else {
            *random = true;
            *increment = p(1) != p(0) ? d01 : d12;
            VELNOR_LOGW(log, "Got different allocation increment calculations from different ports.\nIncrement 0: %d, Increment 1: %d, Increment 2: %d",
                        d01, d12, d23);
        }
    } else if (e01 && e12) {  // a3 differs
        *increment = d01;
        if (d12 != d01) {
            *random = true;
            if (p(1) == p(0)) *increment = d12;
            differ(d01, d12);
        }
    } else if (e01 && e13) {  // a2 differs
        *increment = d01;
        // The answer from the other address lies between these two, so their gap spans two
        // allocations and is halved. Ports 5000, 5004 and 5012 for answers 0, 1 and 3 give 4 both
        // ways.
        const int32_t half = (p(3) - p(1)) / 2;
        if (half != d01) {
            *random = true;
            if (d01 == 0) *increment = half;
            differ(d01, half);
        }
    } else if (e02 && e23) {  // a1 differs
        *increment = d23;
        const int32_t half = (p(2) - p(0)) / 2;
        if (half != d23) {
            *random = true;
            // The step between neighbouring answers is preferred over the halved one, except when
            // it is 0.
            if (p(3) == p(2)) *increment = half;
            differ(d23, half);
        }
    } else if (e12 && e23) {  // a0 differs
        *increment = d23;
        if (d12 != d23) {
            *random = true;
            if (p(3) == p(2)) *increment = d12;
            differ(d23, d12);
        }
    } else if (e01) {
        // From here on only pairs agree. When the answers form two separate pairs, such as 0 with
        // 1 and 2 with 3, the first matching branch decides the increment.
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = d01;
    } else if (e02) {
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = (p(2) - p(0)) / 2;
    } else if (e03) {
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = (p(3) - p(0)) / 3;  // three allocations lie between the answers
    } else if (e12) {
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = d12;
    } else if (e13) {
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = (p(3) - p(1)) / 2;
    } else if (e23) {
        VELNOR_LOGW(log, "%s", kTwoSame);
        *increment = d23;
    } else {
        VELNOR_LOGW(log, "Got 4 different addresses between 4 responses, using 4th one...");
        VELNOR_LOGW(log, "Couldn't determine packet allocation because not enough STUN servers responded with the same "
                         "address.");
    }
    // Four answers need no carrying forward, so the last port is reported as it was seen.
    snprintf(address, VELNOR_STUN_ADDRESS_SIZE, "%s", r[3].address);
    *port = r[3].port;
}

// Fills the whole table in the shuffled order or returns false with nothing left to free. On
// success the caller owns the host strings and releases them with velnor_stun_servers_free.
bool velnor_stun_builtin_servers(VelnorLog *log, VelnorStunServer out[VELNOR_STUN_BUILTIN_COUNT]) {
    Builtin &b = builtin();
    int order[VELNOR_STUN_BUILTIN_COUNT];
    {
        // The order is copied out under the lock, so the text lookups and allocations below run
        // without holding it.
        std::lock_guard<std::mutex> lock(b.mutex);
        shuffle_locked(b);
        memcpy(order, b.order, sizeof(order));
    }
    for (size_t i = 0; i < VELNOR_STUN_BUILTIN_COUNT; i++) {
        char name[32];
        // The names count from 1, so table index 0 is looked up as stun_builtin_host_1.
        snprintf(name, sizeof(name), "stun_builtin_host_%d", order[i] + 1);
        std::string host;
        out[i].host = nullptr;
        out[i].port = builtin_port(order[i]);
        if (velnor_constants_text(log, name, &host) != VELNOR_ERR_SUCCESS || !(out[i].host = strdup(host.c_str()))) {
            // Passing i frees just the entries completed so far. Entry i holds no string, and the
            // ones after it have not been set.
            velnor_stun_servers_free(out, i);
            return false;
        }
    }
    return true;
}

// Frees the strings but not the array itself. Clearing each pointer makes a second call on the
// same entries harmless.
void velnor_stun_servers_free(VelnorStunServer *servers, size_t count) {
    for (size_t i = 0; i < count; i++) {
        free(servers[i].host);
        servers[i].host = nullptr;
    }
}

// Asks the caller's servers first, then the built-in ones, until four have answered. All requests
// leave through one socket, so differences between the reported ports are not caused by a change
// of local port. The outputs are left alone on failure, and *sock can be -1 afterwards even when
// the result is true.
bool velnor_stun_port_allocation_test(VelnorLog *log, char *address, uint16_t *port, int32_t *increment, bool *random,
                                      const VelnorStunServer *servers, size_t count, int *sock,
                                      const VelnorStunBudget *budget) {
    VelnorStunAnswer answers[kAnswersWanted];
    size_t got = 0;
    auto ask = [&](const VelnorStunServer &s) {
        if (*sock < 0) return;
        // A failed request does not advance got, so the next server reuses the slot and the
        // answers stay packed in asking order.
        if (velnor_stun_get_external_address_from_server(log, &s, answers[got].address, &answers[got].port, sock,
                                                         budget)) {
            VELNOR_LOGV(log, "Got response from STUN server %s:%d", s.host, s.port);
            got++;
        } else {
            VELNOR_LOGW(log, "Failed to get external address from %s:%d, retrying with another STUN server...",
                        s.host, s.port);
        }
    };
    auto over = [&] {
        // Checked before each request. Stopping at four also keeps ask within the answers array.
        return got >= kAnswersWanted || *sock < 0 ||
               (budget && (velnor_time_now_monotonic_ms() >= budget->deadline_ms ||
                           (budget->stop_pipe &&
                            velnor_stop_pipe_select_single(budget->stop_pipe, -1, false, 0) == VELNOR_ERR_CANCELED)));
    };
    for (size_t i = 0; i < count && !over(); i++) ask(servers[i]);
    if (!over()) {
        VelnorStunServer table[VELNOR_STUN_BUILTIN_COUNT];
        if (velnor_stun_builtin_servers(log, table)) {
            for (size_t i = 0; i < VELNOR_STUN_BUILTIN_COUNT && !over(); i++) ask(table[i]);
            velnor_stun_servers_free(table, VELNOR_STUN_BUILTIN_COUNT);
        }
    }
    // One answer is enough to go on, even if the budget ran out or a stop came before the others.
    if (got == 0) {
        VELNOR_LOGE(log, "Failed to get external address from any STUN server.");
        return false;
    }
    velnor_stun_allocation_evaluate(log, answers, got, address, port, increment, random);
    return true;
}

// Reads one host:port entry per line. A malformed line ends the parse with an error, but the
// entries before it stay in out and are counted, so the caller must free *count hosts whatever is
// returned. Lines beyond max are not looked at.
VelnorErrorCode velnor_stun_list_parse(VelnorLog *log, const char *text, size_t size, VelnorStunServer *out,
                                       size_t max, size_t *count) {
    *count = 0;
    size_t pos = 0;
    while (pos < size && *count < max) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', size - pos));
        const size_t end = nl ? size_t(nl - text) : size;
        size_t len = end - pos;
        const char *line = text + pos;
        // Moved on before any continue, so a skipped line cannot be read again. Without a final
        // newline pos ends at size + 1, which also stops the loop.
        pos = end + 1;
        if (len && line[len - 1] == '\r') len--;
        if (len == 0) continue;
        if (len > VELNOR_STUN_LINE_MAX) {
            VELNOR_LOGW(log, "get_stun_servers: STUN host line too long (%zu bytes), skipping", len);
            continue;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', len));
        // A zero byte inside the host would make strndup stop early and store a shorter name than
        // the line holds.
        if (!colon || colon == line || memchr(line, '\0', size_t(colon - line))) {
            VELNOR_LOGE(log, "Problem reading stun server list host");
            return VELNOR_ERR_INVALID_DATA;
        }
        const std::string port_text(colon + 1, size_t(line + len - colon - 1));
        char *stop = nullptr;
        errno = 0;
        // strtoul would accept leading spaces and a sign, so the first character must be a digit.
        // Otherwise the port becomes 0, which the next check refuses.
        const unsigned long port = port_text.empty() || port_text[0] < '0' || port_text[0] > '9'
                                       ? 0
                                       : strtoul(port_text.c_str(), &stop, 10);
        // stop must point at the end of the text, so 3478x is refused although strtoul reads 3478
        // from it.
        if (port == 0 || port > 65535 || errno || !stop || *stop) {
            VELNOR_LOGE(log, "Problem reading stun server list port");
            return VELNOR_ERR_INVALID_DATA;
        }
        char *host = strndup(line, size_t(colon - line));
        if (!host) {
            VELNOR_LOGE(log, "Problem allocating memory for stun server list host");
            return VELNOR_ERR_MEMORY;
        }
        out[*count].host = host;
        out[*count].port = uint16_t(port);
        (*count)++;
    }
    return VELNOR_ERR_SUCCESS;
}

// Fetches the list into memory and hands it to velnor_stun_list_parse, whose result and ownership
// rules apply unchanged, including entries left behind by an error.
VelnorErrorCode velnor_stun_list_download(VelnorLog *log, VelnorStunServer *out, size_t max, size_t *count) {
    *count = 0;
    std::string url;
    VelnorErrorCode err = velnor_constants_text(log, "stun_list_url", &url);
    if (err != VELNOR_ERR_SUCCESS) return err;
    CURL *curl = curl_easy_init();
    if (!curl) return VELNOR_ERR_MEMORY;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kDownloadTimeoutS);
    // Keeps libcurl from using signals for its timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode res = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle is released before the results are checked, so no return below leaks it. The
    // status had to be read first.
    curl_easy_cleanup(curl);
    if (res != CURLE_OK) {
        VELNOR_LOGE(log, "Getting stun servers from %s failed with CURL error %s", url.c_str(), curl_easy_strerror(res));
        return VELNOR_ERR_NETWORK;
    }
    // libcurl does not follow redirects unless told to, so a redirect ends here as an error as
    // well.
    if (status != 200) {
        VELNOR_LOGE(log, "Getting stun servers from %s failed with HTTP code %ld", url.c_str(), status);
        return VELNOR_ERR_HTTP_STATUS;
    }
    return velnor_stun_list_parse(log, body.data(), body.size(), out, max, count);
}
