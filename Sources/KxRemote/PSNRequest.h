// What the account service's blocking calls share: a stop check that cuts a request short, and
// the error of a request so cut. Plain values; any thread.
#pragma once

#include <exception>
#include <functional>

namespace kx {

// Asked on the requesting thread at least every 10 ms while a request waits; true ends it.
using StopCheck = std::function<bool()>;

// A request its stop check ended before the answer came: whether the service acted on it is
// unknown (a refresh it answered may have spent the refresh token).
struct RequestCanceled : std::exception {
    const char *what() const noexcept override { return "the account-service request was canceled"; }
};

}  // namespace kx
