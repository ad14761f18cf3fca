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
    std::string method;  // "GET" or "POST"
    std::string host;    // the virtual host (TLS server name) that took the request
    std::string path;    // percent-escapes undone
    std::vector<std::pair<std::string, std::string>> query;  // decoded name and value pairs
    std::string authorization;  // the Authorization header, "" when absent
    std::string contentType;
    std::string body;

    const std::string *queryValue(const std::string &name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::string location;  // sent as Location when set
};

// A line for the service log. Lines never hold a token, code or secret: handlers log through
// describe(), which names a route, never the request's values.
using LogSink = std::function<void(const std::string &line)>;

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
    std::unique_ptr<Impl> impl_;
};

// Form and query helpers for handlers.
std::string percentDecodeForm(const std::string &text);  // %XX and "+" as a space
std::vector<std::pair<std::string, std::string>> parseForm(const std::string &body);
std::string percentEncode(const std::string &text);  // all but A-Z a-z 0-9 - . _ ~

}  // namespace kxaccount
