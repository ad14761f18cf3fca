// The fake account service's web server: one TLS listener on libwebsockets with a certificate
// per host name (chosen by SNI), and a table of routes. Services add their routes (and, later,
// WebSocket protocols) before start(); handlers run on the server's own thread, one at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct lws_protocols;

namespace kxaccount {

struct HttpRequest {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string host;    // the virtual host (TLS server name) that took the request
    std::string path;    // percent-escapes undone
    std::vector<std::pair<std::string, std::string>> query;  // decoded name and value pairs
    std::string authorization;  // the Authorization header, "" when absent
    std::string contentType;
    std::string hostHeader;  // the Host header as sent
    std::string body;

    const std::string *queryValue(const std::string &name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string location;  // sent as Location when set
    int delayMs = 0;       // answered this much later (the server goes on serving meanwhile)
};

// A line for the service log. Lines never hold a token, code or secret: handlers log through
// describe(), which names a route, never the request's values.
using LogSink = std::function<void(const std::string &line)>;

// One frame (or fault) for a WebSocket client, queued from any thread.
struct WsOut {
    enum class Kind { Text, TextFirst, TextMiddle, TextLast, Ping, Close };
    Kind kind = Kind::Text;
    std::string data;
};

class HttpsServer {
public:
    struct VirtualHost {
        std::string name;  // host name, matched against the TLS server name
        std::string certificateFile;  // PEM chain: leaf first
        std::string keyFile;
    };
    struct Config {
        std::string address = "127.0.0.1";
        int port = 443;
        std::vector<VirtualHost> hosts;
        LogSink log;
    };
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit HttpsServer(Config config);
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    // Before start(). A request goes to the route with the longest matching path prefix for its
    // method; `shown` is how the log names the route (so paths that carry a token never appear).
    void addRoute(const std::string &method, const std::string &pathPrefix, const std::string &shown, Handler handler);

    // Before start(): a WebSocket subprotocol. onOpen sees the upgrade request (path, host,
    // authorization) and refuses it by returning false; the id names the connection in send().
    struct WebSocketHandlers {
        std::function<bool(uint64_t id, const HttpRequest &upgrade)> onOpen;
        std::function<void(uint64_t id, const std::string &message)> onMessage;
        std::function<void(uint64_t id)> onClose;
    };
    void addWebSocket(const std::string &protocol, WebSocketHandlers handlers);
    // Any thread: queues a frame for the connection; false when it is gone.
    bool send(uint64_t id, WsOut out);
    // Any thread: how many PONGs the connection sent (answers to our PINGs).
    int pongsReceived(uint64_t id) const;

    // Binds and starts the service thread; false (and a log line) when it cannot.
    bool start();
    // Stops and joins the service thread. Any thread but the service thread.
    void stop();

    void log(const std::string &line) const;

private:
    struct Route {
        std::string method, prefix, shown;
        Handler handler;
    };
    struct Impl;
    friend struct Impl;
    HttpResponse dispatch(const HttpRequest &request) const;

    Config config_;
    std::vector<Route> routes_;
    std::string wsProtocol_;
    WebSocketHandlers wsHandlers_;
    std::unique_ptr<Impl> impl_;
};

// Form and query helpers for handlers.
std::string percentDecodeForm(const std::string &text);  // %XX and "+" as a space
std::vector<std::pair<std::string, std::string>> parseForm(const std::string &body);
std::string percentEncode(const std::string &text);  // all but A-Z a-z 0-9 - . _ ~

}  // namespace kxaccount
