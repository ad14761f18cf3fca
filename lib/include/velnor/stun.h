// STUN: how the console can reach a UDP socket of ours from the internet. A binding request
// (RFC 5389) to a server returns the address and port under which the socket's packets leave
// the NAT; asking up to four servers from one socket shows how the NAT allocates ports toward
// new destinations (the allocation test). All calls run on the thread that makes the offer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/log.h"
#include "velnor/stoppipe.h"

constexpr size_t VELNOR_STUN_ADDRESS_SIZE = 46;   // text with its NUL
constexpr size_t VELNOR_STUN_SERVERS_MAX = 10;    // entries kept from the downloaded list
constexpr size_t VELNOR_STUN_BUILTIN_COUNT = 11;  // the built-in fallback table
constexpr size_t VELNOR_STUN_LINE_MAX = 258;      // longer list lines are skipped
constexpr size_t VELNOR_STUN_TRANSACTION_ID_SIZE = 12;
constexpr uint32_t VELNOR_STUN_MAGIC_COOKIE = 0x2112A442;

struct VelnorStunServer {
    char *host;  // heap
    uint16_t port;
};

// One answer of a server: the address and port the NAT showed it.
struct VelnorStunAnswer {
    char address[VELNOR_STUN_ADDRESS_SIZE];
    uint16_t port;
};

// Limits of one STUN job: the stop pipe that ends its waits (may be null) and the time by
// which it must be over (ms on the monotonic clock; VELNOR_TIMEOUT_INFINITE for none).
struct VelnorStunBudget {
    VelnorStopPipe *stop_pipe;
    uint64_t deadline_ms;
};

// The 20-byte binding request for a transaction id.
void velnor_stun_binding_request(const uint8_t transaction_id[VELNOR_STUN_TRANSACTION_ID_SIZE], uint8_t out[20]);
// Judges one received answer (size bytes) to the request with transaction_id; true with the
// mapped address and port (host order).
bool velnor_stun_parse_response(VelnorLog *log, const uint8_t *buf, size_t size,
                                const uint8_t transaction_id[VELNOR_STUN_TRANSACTION_ID_SIZE], char *address,
                                uint16_t *port);

// One binding exchange on *sock (a UDP socket). A failed send or socket option closes the
// socket and sets *sock to -1. The wait ends early at a stop or at the budget's deadline.
bool velnor_stun_get_external_address_from_server(VelnorLog *log, const VelnorStunServer *server, char *address,
                                                  uint16_t *port, int *sock, const VelnorStunBudget *budget);

// The answers' verdict: address, port, the allocation increment and whether ports are random.
void velnor_stun_allocation_evaluate(VelnorLog *log, const VelnorStunAnswer *answers, size_t count, char *address,
                                     uint16_t *port, int32_t *increment, bool *random);
// Asks the given servers, then the built-in table, for up to four answers from *sock; false
// when none answered.
bool velnor_stun_port_allocation_test(VelnorLog *log, char *address, uint16_t *port, int32_t *increment, bool *random,
                                      const VelnorStunServer *servers, size_t count, int *sock,
                                      const VelnorStunBudget *budget);

// The built-in table in its current (process-wide, shuffled once) order. Host names come from
// the protocol-constants file; false when they cannot be read.
bool velnor_stun_builtin_servers(VelnorLog *log, VelnorStunServer out[VELNOR_STUN_BUILTIN_COUNT]);
void velnor_stun_servers_free(VelnorStunServer *servers, size_t count);

// Parses a downloaded list ("host:port" per line) into at most `max` entries; on an error the
// entries read so far stay in out with *count.
VelnorErrorCode velnor_stun_list_parse(VelnorLog *log, const char *text, size_t size, VelnorStunServer *out,
                                       size_t max, size_t *count);
// Downloads the list from the protocol-constants file's address over HTTPS (verification on,
// 10 s) and parses it.
VelnorErrorCode velnor_stun_list_download(VelnorLog *log, VelnorStunServer *out, size_t max, size_t *count);
