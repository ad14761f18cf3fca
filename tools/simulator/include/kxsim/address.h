// Socket addresses of the simulated console's loopback address.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace kxsim {

// `text` (an IPv4 or IPv6 literal) with `port`; false when it is neither.
bool make_address(const std::string &text, uint16_t port, sockaddr_storage *out, socklen_t *len);

}  // namespace kxsim
