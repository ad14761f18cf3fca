// The simulated console's side of the internet route: one UDP socket (its punched socket)
// that probes the client's candidates and answers the client's probes (88-byte messages),
// then speaks reliable UDP on it: the init and cookie exchange, the registration keyed from
// the account service's values (data1, data2, customData1) and the finish. Drops are
// simulated from a seed; faults can be injected into the probing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kxsim {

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
};

// Options parser in the manner of the others: true when args[i] is one of these options
// (error set when its value is bad), with the number of arguments it took.
bool parse_internet_option(const std::vector<std::string> &args, size_t i, InternetOptions *options,
                           size_t *consumed, std::string *error);
std::string internet_usage();

class Console;
// Called by the console's constructor: adds the service when options.port is set.
void register_internet_service(Console &console);

}  // namespace kxsim
