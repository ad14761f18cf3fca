// The account's tokens and the instant type they expire at. Plain values; any thread.
#pragma once

#include <compare>
#include <string>

namespace kx {

// A moment as seconds since 2001-01-01 00:00:00 UTC, with fraction: the form the credentials
// keep, so a saved and loaded instant compares equal to the original.
struct Instant {
    double sinceReferenceDate = 0;

    static constexpr double kUnixOfReferenceDate = 978307200.0;
    static Instant now();  // the system's wall clock
    static Instant fromUnix(double seconds) { return {seconds - kUnixOfReferenceDate}; }
    double unix() const { return sinceReferenceDate + kUnixOfReferenceDate; }
    Instant operator+(double seconds) const { return {sinceReferenceDate + seconds}; }
    double operator-(Instant other) const { return sinceReferenceDate - other.sinceReferenceDate; }
    auto operator<=>(const Instant &) const = default;
};

struct PSNTokens {
    std::string access;   // bearer token of the account service's web API and of the internet route
    std::string refresh;  // refresh token
    Instant expires;      // when the access token stops being valid

    bool operator==(const PSNTokens &) const = default;
};

}  // namespace kx
