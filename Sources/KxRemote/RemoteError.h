// The error type of the console link: a message shown to the user unchanged.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace kx {

class RemoteError : public std::exception {
public:
    explicit RemoteError(std::string message) : message(std::move(message)) {}

    // The text a caller shows; what() returns the same.
    const char *what() const noexcept override { return message.c_str(); }

    std::string message;
};

}  // namespace kx
