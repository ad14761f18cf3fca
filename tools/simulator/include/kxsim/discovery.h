// The simulated console's discovery side: it answers SRCH on UDP 9302 (PS5) or 987 (PS4)
// with its state and wakes from rest mode on a WAKEUP that carries its credential.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "kxsim/console.h"

namespace kxsim {

// The credential that wakes this console: the registration key's first 16 characters read
// as a hexadecimal number (reading stops at the first character that is not a hex digit).
uint64_t wakeup_credential(const Config &config);

// A UDP socket bound to address:port (SO_REUSEADDR, so a broadcast listener on the
// any-address can share the port); -1 with a message on failure.
int bind_udp(const std::string &address, uint16_t port, std::string *error);

class DiscoveryService : public Service {
public:
    bool start(Console &console, std::string *error) override;
    void stop() override;
    // Any thread.
    bool standby() const { return standby_.load(); }

private:
    void run();
    void handle(int fd, bool from_broadcast_socket);
    void answer(const char *version, const struct sockaddr *to, socklen_t to_len);

    Console *console_ = nullptr;
    int unicast_fd_ = -1;
    int broadcast_fd_ = -1;  // any-address listener, only with discovery_broadcast
    std::atomic<bool> standby_{false};
    std::thread thread_;
};

// Called by the console's constructor.
void register_discovery_service(Console &console);

}  // namespace kxsim
