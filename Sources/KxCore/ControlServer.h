// The control channel's transport: a Unix-domain stream socket in the user's own folder carrying
// one compact JSON object per line in each direction. Part of the small control library: it
// needs nothing but the standard library, POSIX and nlohmann-json.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace kx {

namespace ControlPath {
// $XDG_DATA_HOME/Lumra (default ~/.local/share/Lumra). Not created here. Any thread.
std::string directory();
// $VANTO_SOCKET verbatim when set, else directory() + "/control.sock". Any thread.
std::string socket();
}  // namespace ControlPath

// An error of the domain "control": `code` is an errno value, or 1 for a closed connection.
class ControlError : public std::runtime_error {
public:
    ControlError(int code, const std::string &description) : std::runtime_error(description), code_(code) {}
    int code() const { return code_; }
    static constexpr const char *domain = "control";

private:
    int code_;
};

// Request object and client id (from 1) in, one reply object out.
using ControlHandler = std::function<nlohmann::json(const nlohmann::json &request, int64_t client)>;
using ControlDisconnect = std::function<void(int64_t client)>;

// The byte stream of one connection: cuts it into lines and answers each through the handler.
// Used by the server's connection threads (one instance per connection, one thread each).
class ControlConnection {
public:
    // A line longer than this is refused and the connection closed.
    static constexpr size_t maxLineBytes = size_t(1) << 20;

    // Writes one reply line (line feed included); false when the write failed.
    using Writer = std::function<bool(std::string_view line)>;

    ControlConnection(ControlHandler handler, int64_t client);

    // Appends bytes read from the client and answers every complete line in order, writing
    // each reply before the next line is parsed. False once the connection must close (a
    // failed write, a reply that cannot be encoded, an over-long line).
    bool feed(const char *data, size_t size, const Writer &write);

    // The reply for one line (without its line feed); nullopt for an empty line.
    std::optional<std::string> answer(std::string_view line);

    size_t pendingBytes() const { return pending_.size(); }

private:
    ControlHandler handler_;
    int64_t client_;
    std::string pending_;
};

// The server inside the player. start() and stop() are called on the main thread; the handler
// and onDisconnect run on each connection's own thread ("control.client"), concurrently for
// different clients. The server owns its threads: stop() ends the open connections and joins
// every thread, so no callback runs once it has returned. A handler must therefore never wait
// for the thread that calls stop(), and since stop() waits for the handlers running, one that
// can last (a search, a wait for the picture) must end as soon as its owner starts to quit.
class ControlServer {
public:
    // Connections served at once; more are told so and closed.
    static constexpr int maxConnections = 256;

    ControlServer(std::string path, ControlHandler handler, ControlDisconnect onDisconnect);
    ~ControlServer();  // stop()
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Creates the folder (0700), binds the socket (0600 from the start) and starts accepting.
    // Throws std::system_error on failure, whose what() says what is wrong and names the path
    // ("there is a FIFO at PATH, not a socket; ...", "another program is listening at PATH");
    // anything but a stale socket at the path is left as it is. Main thread.
    void start();
    // Stops accepting, removes the socket file and closes the open connections, after the
    // request each one is answering (onDisconnect is called for each); returns once every
    // thread has ended. Main thread.
    void stop();

    const std::string &path() const { return path_; }
    // Connections whose thread is still serving. Any thread.
    int activeConnections() const;

    struct Shared;

private:
    std::string path_;
    std::shared_ptr<Shared> shared_;
    int listenFD_ = -1;
    std::thread acceptThread_;
};

// One connection to the player, used by the control tool. Not shared between threads.
class ControlClient {
public:
    // Connects; throws ControlError ("cannot reach the player at ...") on failure and refuses a
    // path too long for a socket address instead of cutting it.
    explicit ControlClient(const std::string &path);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    // Sends one request and returns the next reply line as an object (a non-object reply gives
    // an empty object). Throws ControlError when the player closes before a whole line, the
    // JSON library's error when the request cannot be encoded or the reply is not JSON.
    nlohmann::json send(const nlohmann::json &request);

private:
    int fd_ = -1;
    std::string pending_;
    std::string path_;
};

}  // namespace kx
