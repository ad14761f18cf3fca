// The simulated console's pairing side: with its pairing screen open (a PIN is set) it
// answers the registration search on UDP 9295, and on TCP 9295 it checks the enciphered
// registration request against its PIN and hands out its registration key and session key
// material, which then open sessions. A wrong PIN is refused with 403 and reason 80108b09.
#pragma once

#include <thread>

#include "kxsim/console.h"

namespace kxsim {

class RegistSearchService : public Service {
public:
    bool start(Console &console, std::string *error) override;
    void stop() override;

private:
    void run();

    Console *console_ = nullptr;
    int fd_ = -1;
    std::thread thread_;
};

// Called by the console's constructor: the search service and the request routes.
void register_regist(Console &console);

}  // namespace kxsim
