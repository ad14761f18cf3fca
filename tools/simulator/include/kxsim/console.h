// One simulated console on one loopback address. It listens on TCP 9295 and hands each
// HTTP request to the route registered for its path: the session request and the control
// channel are built in; later parts (registration, the stream transport, the network test,
// discovery) add routes and services in their own source files.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxsim/config.h"
#include "kxsim/record.h"
#include "velnor/rpcrypt.h"
#include "velnor/stoppipe.h"

namespace kxsim {

constexpr uint16_t kConsolePort = 9295;

// One HTTP request as read from a connection.
struct HttpRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // keys as sent
    std::vector<uint8_t> body;                   // Content-Length bytes
    std::vector<uint8_t> extra;                  // bytes after the body that came in the same reads

    // Exact-case lookup, then any case; null when absent.
    const std::string *header(const std::string &key) const;
};

// The keys of the session the console granted last: what the control channel and, later,
// the stream use.
struct SessionKeys {
    bool valid = false;
    VelnorTarget target = VELNOR_TARGET_PS4_UNKNOWN;
    uint8_t nonce[16] = {};
    VelnorRPCrypt rpcrypt = {};
    std::string session_id;
};

class Console;

// A part of the console that runs beside the TCP listener (a UDP service, say).
class Service {
public:
    virtual ~Service() = default;
    virtual bool start(Console &console, std::string *error) = 0;
    virtual void stop() = 0;
};

class CtrlChannel;
class StreamService;

class Console {
public:
    // Called on the connection's own thread; owns the socket until it returns (the console
    // closes it afterwards). Handlers that wait include stop_pipe() in their waits.
    using RouteHandler = std::function<void(Console &console, int fd, const HttpRequest &request)>;

    explicit Console(Config config);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // Caller's thread. Loads the constants file, binds the address and starts the listener and
    // every added service.
    bool start(std::string *error);
    // Caller's thread: ends every connection and service and joins their threads.
    void stop();

    const Config &config() const { return config_; }
    RecordLog &log() { return log_; }
    const RecordLog &log() const { return log_; }
    VelnorStopPipe *stop_pipe() { return &stop_pipe_; }
    bool stopping() const { return stopping_.load(); }

    // Before start. Exact path match; a later route for the same path replaces the earlier.
    void add_route(const std::string &path, RouteHandler handler);
    void add_service(std::unique_ptr<Service> service);

    // Connection threads.
    SessionKeys session_keys() const;
    void set_session_keys(const SessionKeys &keys);
    int session_request_count() const { return session_requests_.load(); }
    int next_session_request() { return ++session_requests_; }
    // Stops accepting connections from now on (the "silent at ctrl-connect" failure).
    void stop_accepting();

    // The control channel currently open, if any (tests inject messages through it).
    std::shared_ptr<CtrlChannel> ctrl_channel() const;
    void set_ctrl_channel(std::shared_ptr<CtrlChannel> channel);

    // Any thread. Sends a console message on the open control channel (enciphered); false when
    // none is open.
    bool send_ctrl_message(uint16_t type, const std::vector<uint8_t> &payload);
    // Any thread. Writes raw bytes on the open control channel, as they are.
    bool send_ctrl_raw(const std::vector<uint8_t> &bytes);
    // Any thread. Closes the open control connection.
    void drop_ctrl();

    // The stream service, when the config enables it (owned by the console).
    StreamService *stream() const { return stream_; }

    // Writes a whole buffer (connection threads); false when the peer is gone or the console stops.
    bool write_all(int fd, const void *data, size_t size);

private:
    void accept_loop();
    void serve(int fd);
    void fill_backlog();

    Config config_;
    RecordLog log_;
    VelnorStopPipe stop_pipe_{{-1, -1}};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepting_{true};
    std::atomic<int> session_requests_{0};
    int listen_fd_ = -1;
    int filler_fd_ = -1;
    std::thread accept_thread_;

    mutable std::mutex mutex_;
    std::map<std::string, RouteHandler> routes_;
    std::vector<std::unique_ptr<Service>> services_;
    std::vector<std::thread> connection_threads_;
    SessionKeys keys_;
    std::shared_ptr<CtrlChannel> ctrl_;
    StreamService *stream_ = nullptr;
    bool started_ = false;
};

// Writes one HTTP response (or any text) to the client, over whichever transport carried the request.
using HttpWriter = std::function<void(const std::string &text)>;
// The session request's answer: checks, session keys, and the response written with `write`.
// Shared by the TCP route and the reliable-UDP session of the internet route.
void answer_session_request(Console &console, const HttpRequest &request, const HttpWriter &write);

// Built-in routes, registered by the constructor.
void register_session_request_routes(Console &console);
void register_ctrl_routes(Console &console);
void register_network_test_service(Console &console);
// Null when the config does not enable the stream.
StreamService *register_stream_service(Console &console);

}  // namespace kxsim
