// Where sign-in and the credential store write their notes. Lines never hold a token, code,
// secret or key. Any thread; the sink is called under a lock, one line at a time.
#pragma once

#include <functional>
#include <string>

namespace kx::AccountLog {

using Sink = std::function<void(const std::string &line)>;

// Replaces the sink; an empty sink restores the default (standard error).
void setSink(Sink sink);
void write(const std::string &line);

}  // namespace kx::AccountLog
