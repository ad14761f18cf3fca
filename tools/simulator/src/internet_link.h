// Between the console's punched sockets (internet.cpp) and its push channel
// (internet_push.cpp): the channel learns the client's offers and tells the sockets whom to
// probe; the sockets tell it whom they reached.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kxsim/console.h"
#include "kxsim/internet.h"

namespace kxsim {

enum LinkIndex { kLinkCtrl = 0, kLinkData = 1, kLinkCount = 2 };

// What the client's OFFER says about it.
struct PeerOffer {
    uint16_t sid = 0;
    std::array<uint8_t, 20> hashed_id{};
    std::vector<ProbeCandidate> candidates;
};

class LinkControl {
public:
    virtual ~LinkControl() = default;
    virtual uint16_t link_port(int link) const = 0;
    virtual uint16_t own_sid() const = 0;
    virtual std::array<uint8_t, 20> own_hashed_id() const = 0;
    // The account service's values that key the registration over reliable UDP.
    virtual void set_keys(const std::array<uint8_t, 16> &data1, const std::array<uint8_t, 16> &data2,
                          const std::array<uint8_t, 16> &custom_data1) = 0;
    // Probes the offer's candidates every 500 ms until one answers.
    virtual void start_probing(int link, const PeerOffer &offer) = 0;
    // The client's address that answered our probe or probed us last; false while none did.
    virtual bool punched_peer(int link, ProbeCandidate *out) = 0;
    // Sends our last request (the one the client answers after the ACCEPTs) until it is
    // answered, 3 s at most; the link's punch has ended then.
    virtual void finish(int link) = 0;
    virtual bool finished(int link) const = 0;
};

// The push channel as a console service (started and stopped by the internet service).
std::unique_ptr<Service> make_push_channel(LinkControl &links);

}  // namespace kxsim
