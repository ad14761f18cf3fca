// The records that describe a remote session to its owner: the internet route it was asked
// to take, why that route failed, and the events the session reports.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

// The request for the internet route.
struct InternetRoute {
    std::string token;        // the account's access token
    std::string consoleDUID;  // the console's device identifier, 64 hex characters
    bool portGuessing = false;

    InternetRoute() = default;
    InternetRoute(std::string token, std::string consoleDUID, bool portGuessing)
        : token(std::move(token)), consoleDUID(std::move(consoleDUID)), portGuessing(portGuessing) {}
};

// Why the internet connect failed. Equal when the case and its payload are equal.
struct InternetFailure {
    enum class Kind {
        network,        // a step of the set-up failed; `text` names it
        blocked,        // no path through the routers; the NAT's port allocation is the payload
        refused,        // the console refused to join; `text` is the engine's text
        consoleSilent,  // the console did not join
        canceled,
    };

    Kind kind = Kind::canceled;
    std::string text;          // network, refused
    bool randomPorts = false;  // blocked
    int64_t increment = 0;     // blocked

    static InternetFailure network(std::string text) { return {Kind::network, std::move(text), false, 0}; }
    static InternetFailure blocked(bool randomPorts, int64_t increment) {
        return {Kind::blocked, {}, randomPorts, increment};
    }
    static InternetFailure refused(std::string text) { return {Kind::refused, std::move(text), false, 0}; }
    static InternetFailure consoleSilent() { return {Kind::consoleSilent, {}, false, 0}; }
    static InternetFailure canceled() { return {Kind::canceled, {}, false, 0}; }

    bool operator==(const InternetFailure &) const = default;
};

// What a session reports to its owner, on engine threads (or the connect thread).
struct SessionEvent {
    enum class Kind {
        progress,           // `text`: a stage of the internet connect finished
        internetFailed,     // `failure`
        loginPinRequested,  // `flag`: the previous PIN was wrong
        quit,               // `text`: the reason; `flag`: it is an error
        nickname,           // `text`: the console's nickname
        connected,          // the stream runs
    };

    Kind kind = Kind::connected;
    std::string text;
    bool flag = false;
    InternetFailure failure;

    static SessionEvent progress(std::string text) { return {Kind::progress, std::move(text), false, {}}; }
    static SessionEvent internetFailed(InternetFailure failure) {
        return {Kind::internetFailed, {}, false, std::move(failure)};
    }
    static SessionEvent loginPinRequested(bool incorrect) { return {Kind::loginPinRequested, {}, incorrect, {}}; }
    static SessionEvent quit(std::string reason, bool isError) { return {Kind::quit, std::move(reason), isError, {}}; }
    static SessionEvent nickname(std::string name) { return {Kind::nickname, std::move(name), false, {}}; }
    static SessionEvent connected() { return {Kind::connected, {}, false, {}}; }

    bool incorrect() const { return flag; }  // loginPinRequested
    bool isError() const { return flag; }    // quit
    const std::string &reason() const { return text; }  // quit

    bool operator==(const SessionEvent &) const = default;
};

}  // namespace kx
