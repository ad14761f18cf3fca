// The simulated console's side of the internet route: two UDP sockets (the control and the
// data connection) that probe the client's candidates and answer the client's probes (88-byte
// messages); the control socket then speaks reliable UDP: the init and cookie exchange, the
// registration keyed from the account service's values (data1, data2, customData1) and the
// finish. With a token the console keeps a push channel of its own to the account service:
// on the start command it joins the session and sends customData1, then offers each socket
// (OFFER with a valueless localPeerAddr, as consoles send it), acknowledges the client's
// messages with RESULT, probes the candidates of the client's OFFER and answers its ACCEPT
// with its own. Drops are simulated from a seed; faults can be injected into the probing and
// the session messages.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxsim {

class Console;

enum class ProbeFault {
    None,
    Silent,         // neither probes nor answers
    WrongId,        // answers repeat the request id with one byte changed
    Short,          // answers are 87 bytes long
    Long,           // answers are 100 bytes long
    UnknownSender,  // answers come from other sockets of the console (new senders)
};

struct ProbeCandidate {
    std::string address;
    uint16_t port = 0;
};

enum class PsnFault {
    None,
    NoOffer,      // joins, never offers
    Terminate,    // joins, then sends TERMINATE instead of its control OFFER
    NoResult,     // never acknowledges the client's control OFFER
    NoAccept,     // acknowledges the client's control ACCEPT, never sends its own
    NoDataOffer,  // the control punch completes, the data OFFER never comes
};

struct InternetOptions {
    uint16_t port = 0;  // UDP port of the punched socket; 0: the internet side is off
    bool psn_keys = false;  // the three values below were given
    std::array<uint8_t, 16> data1{}, data2{}, custom_data1{};
    double rudp_drop = 0;   // probability that a reliable-UDP datagram is lost (each direction)
    uint64_t rudp_seed = 1;
    ProbeFault probe_fault = ProbeFault::None;
    int unknown_senders = 4;  // how many distinct new senders UnknownSender uses
    // The console's own ids and the client's, as the OFFERs would carry them.
    std::array<uint8_t, 20> hashed_id{}, peer_hashed_id{};
    uint16_t sid = 0, peer_sid = 0;
    std::vector<ProbeCandidate> peer_candidates;  // probed every 500 ms until one answers
    uint16_t data_port = 0;  // the data connection's socket (0: port + 1)
    // The push channel to the account service (its hosts from the constants file): on when a
    // token is given, which comes from a file or the environment, never the command line.
    std::string psn_token;
    std::array<uint8_t, 32> psn_duid{};  // the console's device id, as it joins
    std::string psn_public;              // the address of its STATIC candidates ("": --address)
    std::string psn_ca;                  // CA file for the account service ("": the system's)
    PsnFault psn_fault = PsnFault::None;
};

// The data connection once its punch ended: the socket and the client's address on it. The
// stream owns the socket from then on (the internet service reads it no more).
struct PunchedLink {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
};
// Any thread: false until the data punch of this console ended.
bool internet_data_link(const Console &console, PunchedLink *out);

// Options parser in the manner of the others: true when args[i] is one of these options
// (error set when its value is bad), with the number of arguments it took.
bool parse_internet_option(const std::vector<std::string> &args, size_t i, InternetOptions *options,
                           size_t *consumed, std::string *error);
std::string internet_usage();

// Called by the console's constructor: adds the service when options.port is set.
void register_internet_service(Console &console);

}  // namespace kxsim
