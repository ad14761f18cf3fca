/*
 * Serves HTTPS, and optionally one WebSocket protocol, under several host names, with
 * libwebsockets (lws) doing the TLS and the parsing on one service thread. A plain request is
 * gathered into a Transaction, handed to the route with the longest matching prefix, and answered
 * in two steps: headers first, then the body once the socket is writable. WebSocket output may be
 * queued from other threads under wsMutex; the service thread takes one message from the queue per
 * writable callback. Routes and WebSocket handlers have to be registered before start(), because
 * the service thread reads them without a lock.
 */
#include "kxaccount/HttpsServer.h"

#include <libwebsockets.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace kxaccount {

namespace {

constexpr size_t kMaxBodyBytes = 64 * 1024;  // the account service's requests are small
// Status line, content type, length and Location must fit in this room together. If they don't,
// writeHeaders() returns -1 and the connection closes without an answer.
constexpr size_t kHeaderRoom = 4096;
constexpr int kServiceWaitMs = 100;

// libwebsockets logs through one process-wide function; it goes to the server's log.
std::mutex g_lwsLogMutex;
// Guarded by g_lwsLogMutex. The server started last receives the messages; while this is null they
// are dropped.
const HttpsServer *g_lwsLogServer = nullptr;

// The lock is held during the log call, so stop() can't finish while a line is still being written
// through its server. The line end that lws adds is cut off, since the receiver adds its own.
void lwsLog(int level, const char *line) {
    std::lock_guard lock(g_lwsLogMutex);
    if (!g_lwsLogServer) return;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    g_lwsLogServer->log("lws: " + text);
}

// One HTTP transaction on a connection.
struct Transaction {
    HttpRequest request;
    HttpResponse delayed;  // an answer waiting for its timer
    std::string answer;  // headers are sent at once; the body waits for writability
    // Once this is set the answer is 413 and no route sees the request, even if a later, smaller
    // piece of the body is still appended.
    bool bodyTooLarge = false;
};

// lws allocates this block as raw memory and runs no constructor, so strings and other C++ objects
// can't live in it. callback() therefore creates the Transaction on the heap and deletes it
// itself.
struct Session {
    Transaction *transaction;  // owned; lws hands out zeroed per-session memory
};

// Holds nothing but the key into conns. Other threads refer to a connection by this number and so
// don't touch memory that lws frees on close.
struct WsSession {
    uint64_t id;  // 0 until the upgrade is accepted
};

// An entry exists from ESTABLISHED until CLOSED. Outside that span send() returns false and
// pongsReceived() returns 0 for the id.
struct WsConn {
    lws *wsi = nullptr;
    std::deque<WsOut> out;
    int pongs = 0;
};

// Gives "" for a header that is absent, empty or can't be copied, so callers can't tell these
// apart. The buffer has one byte more than the length because lws writes a closing NUL, which the
// resize removes again.
std::string header(lws *wsi, lws_token_indexes token) {
    const int length = lws_hdr_total_length(wsi, token);
    if (length <= 0) return "";
    std::string value(size_t(length) + 1, '\0');
    if (lws_hdr_copy(wsi, value.data(), length + 1, token) < 0) return "";
    value.resize(size_t(length));
    return value;
}

}  // namespace

// The first of several equal names wins. The pointer leads into the request and is valid as long
// as that is; null means the name is absent, while a name without '=' gives an empty string.
const std::string *HttpRequest::queryValue(const std::string &name) const {
    for (const auto &[k, v] : query)
        if (k == name) return &v;
    return nullptr;
}

// Decodes one name or value of a form: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits
// after it is kept as it stands, so "50%" comes back unchanged.
std::string percentDecodeForm(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && isxdigit(uint8_t(text[i + 1])) && isxdigit(uint8_t(text[i + 2]))) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Keeps order and duplicates and skips empty items: "a=1&&b" gives (a, 1) and (b, empty).
// Splitting comes before decoding, so an encoded %26 or %3D inside a value stays data.
std::vector<std::pair<std::string, std::string>> parseForm(const std::string &body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        if (!item.empty()) {
            // The first '=' is the one that splits, so "t=ab==" keeps the value "ab==".
            const size_t eq = item.find('=');
            out.emplace_back(percentDecodeForm(item.substr(0, eq)),
                             eq == std::string::npos ? "" : percentDecodeForm(item.substr(eq + 1)));
        }
        // After the last item end equals body.size(), so start becomes one more than that and the
        // loop ends. An empty body makes one pass with an empty item.
        start = end + 1;
    }
    return out;
}

// Encodes every byte outside the unreserved set: '/' (0x2F) becomes "%2F" and a space "%20", not
// '+'. The loop variable must be unsigned: a negative char would be invalid for isalnum and would
// index outside hex.
std::string percentEncode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct HttpsServer::Impl {
    HttpsServer *owner = nullptr;
    lws_context *context = nullptr;
    std::thread thread;
    // Atomic because stop() sets it on the caller's thread while the service thread polls it.
    std::atomic<bool> stopping{false};
    // lws is given the address of this array, so it is filled completely before the context is
    // created and must not grow or move while the context lives.
    std::vector<lws_protocols> protocols;

    // Runs on the service thread for plain HTTP. Returning 0 keeps the connection and -1 makes lws
    // close it. Some events have no session, so user can be null there; the Impl comes from the
    // pointer stored in the vhost.
    static int callback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) {
        auto *session = static_cast<Session *>(user);
        lws_vhost *vhost = lws_get_vhost(wsi);
        auto *self = vhost ? static_cast<Impl *>(lws_get_vhost_user(vhost)) : nullptr;
        switch (reason) {
            case LWS_CALLBACK_HTTP: {
                // A kept-alive connection reuses its session memory for the next request, so a
                // leftover transaction is freed first. On a fresh connection the pointer is null
                // and the delete does nothing.
                delete session->transaction;
                session->transaction = new Transaction;
                HttpRequest &r = session->transaction->request;
                // lws files the path under a token that depends on the method, so the method is
                // read from which token is filled. A request with neither of these two is handled
                // as GET.
                const bool post = lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0;
                const bool del = lws_hdr_total_length(wsi, WSI_TOKEN_DELETE_URI) > 0;
                r.method = post ? "POST" : del ? "DELETE" : "GET";
                r.hostHeader = header(wsi, WSI_TOKEN_HOST);
                r.path = static_cast<const char *>(in);
                // This is the configured name of the vhost lws chose, while hostHeader is what the
                // client sent; the two can differ.
                r.host = lws_get_vhost_name(vhost);
                r.authorization = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
                r.contentType = header(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE);
                char arg[2048];
                // lws hands out the query one '&' piece per index, and a result of zero or less
                // ends the loop. The pieces are stored as lws delivers them, without
                // percentDecodeForm.
                for (int i = 0; lws_hdr_copy_fragment(wsi, arg, sizeof arg, WSI_TOKEN_HTTP_URI_ARGS, i) > 0; i++) {
                    const char *eq = std::strchr(arg, '=');
                    if (eq) {
                        r.query.emplace_back(std::string(arg, size_t(eq - arg)), std::string(eq + 1));
                    } else {
                        r.query.emplace_back(arg, "");
                    }
                }
                if (post) return 0;  // the body follows
                return self->respond(wsi, session);
            }
            case LWS_CALLBACK_HTTP_BODY:
                if (session->transaction) {
                    auto &t = *session->transaction;
                    // The body can arrive in several pieces, so the limit is checked before each
                    // append: 65000 bytes held plus 1000 new ones exceed 65536, and the new piece
                    // is dropped. Reading goes on, and the 413 follows at completion.
                    if (t.request.body.size() + len > kMaxBodyBytes) {
                        t.bodyTooLarge = true;
                    } else {
                        t.request.body.append(static_cast<const char *>(in), len);
                    }
                }
                return 0;
            case LWS_CALLBACK_HTTP_BODY_COMPLETION:
                if (!session->transaction) return -1;
                return self->respond(wsi, session);
            case LWS_CALLBACK_HTTP_WRITEABLE: {
                if (!session->transaction) return 0;
                std::string &answer = session->transaction->answer;
                // lws_write needs LWS_PRE writable bytes in front of the payload for its own
                // framing, so the body is copied behind such a gap.
                std::vector<unsigned char> buf(LWS_PRE + answer.size());
                std::memcpy(buf.data() + LWS_PRE, answer.data(), answer.size());
                const int written = lws_write(wsi, buf.data() + LWS_PRE, answer.size(), LWS_WRITE_HTTP_FINAL);
                // The transaction is freed before lws is told that it is complete, so the session
                // is empty when the next request on this connection begins. A nonzero result from
                // that call means the connection can't be kept.
                delete session->transaction;
                session->transaction = nullptr;
                if (written < 0) return -1;
                return lws_http_transaction_completed(wsi) ? -1 : 0;
            }
            case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
                // lws_cancel_service() in send() raises this event. It belongs to no session, and
                // lws gives it to the WebSocket protocol too; asking twice for a writable callback
                // does no harm.
                if (self) self->wakeWriters();
                return 0;
            case LWS_CALLBACK_TIMER:
                if (!session || !session->transaction) return 0;
                // The timer set in respond() has run out, so the stored answer now takes the
                // normal path through writeHeaders().
                return self->writeHeaders(wsi, session, std::move(session->transaction->delayed));
            case LWS_CALLBACK_CLOSED_HTTP:
            case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
                // Frees a transaction whose client left before the answer was sent. Setting the
                // pointer to null keeps the second of these two events from deleting it again.
                if (session) {
                    delete session->transaction;
                    session->transaction = nullptr;
                }
                return 0;
            default:
                return lws_callback_http_dummy(wsi, reason, user, in, len);
        }
    }

    std::mutex wsMutex;
    std::map<uint64_t, WsConn> conns;
    uint64_t nextId = 1;

    // Runs on the service thread, because lws doesn't allow lws_callback_on_writable() from other
    // threads. This is why send() queues its message and wakes the loop instead of asking for the
    // callback itself.
    void wakeWriters() {
        std::lock_guard lock(wsMutex);
        for (auto &[id, c] : conns)
            if (!c.out.empty() && c.wsi) lws_callback_on_writable(c.wsi);
    }

    static int wsCallback(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) {
        auto *ws = static_cast<WsSession *>(user);
        lws_vhost *vhost = lws_get_vhost(wsi);
        auto *self = vhost ? static_cast<Impl *>(lws_get_vhost_user(vhost)) : nullptr;
        if (!self) return 0;
        HttpsServer *owner = self->owner;
        switch (reason) {
            // Comes before the upgrade is answered, while the handshake headers can still be read.
            // Without an onOpen handler every client is accepted; a refusal returns -1, and its id
            // is not used again.
            case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
                HttpRequest r;
                r.method = "GET";
                r.path = header(wsi, WSI_TOKEN_GET_URI);
                r.host = lws_get_vhost_name(vhost);
                r.hostHeader = header(wsi, WSI_TOKEN_HOST);
                r.authorization = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
                uint64_t id;
                {
                    // The lock covers the counter alone. onOpen runs after it is released, because
                    // a handler that calls send() would otherwise wait for a mutex its own thread
                    // holds.
                    std::lock_guard lock(self->wsMutex);
                    id = self->nextId++;
                }
                const bool ok = !owner->wsHandlers_.onOpen || owner->wsHandlers_.onOpen(id, r);
                owner->log("WS " + r.host + " upgrade " + (ok ? "accepted" : "refused"));
                if (!ok) return -1;
                ws->id = id;
                return 0;
            }
            case LWS_CALLBACK_ESTABLISHED: {
                std::lock_guard lock(self->wsMutex);
                self->conns[ws->id].wsi = wsi;
                if (!self->conns[ws->id].out.empty()) lws_callback_on_writable(wsi);
                return 0;
            }
            case LWS_CALLBACK_RECEIVE:
                // lws may deliver a long message in several pieces; each is passed on as it comes,
                // without joining. wsMutex is not held here, so the handler may call send().
                if (owner->wsHandlers_.onMessage)
                    owner->wsHandlers_.onMessage(ws->id, std::string(static_cast<const char *>(in), len));
                return 0;
            case LWS_CALLBACK_RECEIVE_PONG: {
                std::lock_guard lock(self->wsMutex);
                auto it = self->conns.find(ws->id);
                if (it != self->conns.end()) it->second.pongs++;
                return 0;
            }
            // Sends one queued message per callback, as lws expects, and asks for another callback
            // if more are waiting. The message is moved out under the lock and written after it,
            // so senders don't wait for the socket.
            case LWS_CALLBACK_SERVER_WRITEABLE: {
                WsOut out;
                bool more = false;
                {
                    std::lock_guard lock(self->wsMutex);
                    auto it = self->conns.find(ws->id);
                    if (it == self->conns.end() || it->second.out.empty()) return 0;
                    out = std::move(it->second.out.front());
                    it->second.out.pop_front();
                    more = !it->second.out.empty();
                }
                // The data of a Close entry is the reason text. Messages queued before it have
                // already been written; those queued after it are dropped with the connection.
                if (out.kind == WsOut::Kind::Close) {
                    lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, reinterpret_cast<unsigned char *>(out.data.data()),
                                     out.data.size());
                    return -1;
                }
                // A whole text needs no extra flag. A text sent in three parts goes out as TEXT
                // without FIN, CONTINUATION without FIN, and CONTINUATION with FIN, so the sender
                // must queue First, Middle and Last in that order.
                int flags = LWS_WRITE_TEXT;
                switch (out.kind) {
                    case WsOut::Kind::TextFirst: flags = LWS_WRITE_TEXT | LWS_WRITE_NO_FIN; break;
                    case WsOut::Kind::TextMiddle: flags = LWS_WRITE_CONTINUATION | LWS_WRITE_NO_FIN; break;
                    case WsOut::Kind::TextLast: flags = LWS_WRITE_CONTINUATION; break;
                    case WsOut::Kind::Ping: flags = LWS_WRITE_PING; break;
                    default: break;
                }
                std::vector<unsigned char> buf(LWS_PRE + out.data.size());
                std::memcpy(buf.data() + LWS_PRE, out.data.data(), out.data.size());
                if (lws_write(wsi, buf.data() + LWS_PRE, out.data.size(), lws_write_protocol(flags)) < 0) return -1;
                if (more) lws_callback_on_writable(wsi);
                return 0;
            }
            case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
                self->wakeWriters();
                return 0;
            case LWS_CALLBACK_CLOSED: {
                {
                    std::lock_guard lock(self->wsMutex);
                    // Erased before onClose runs, so a send() from that handler already returns
                    // false.
                    self->conns.erase(ws->id);
                }
                owner->log("WS connection closed");
                if (owner->wsHandlers_.onClose) owner->wsHandlers_.onClose(ws->id);
                return 0;
            }
            default:
                return 0;
        }
    }

    // Handlers run on the service thread, so a slow one holds up every connection. A delayed
    // answer therefore uses an lws timer instead of sleeping; 250 ms become 250000 microseconds.
    int respond(lws *wsi, Session *session) {
        Transaction &t = *session->transaction;
        HttpResponse response;
        if (t.bodyTooLarge) {
            response = {413, "application/json", R"({"error":"request_too_large"})", ""};
            owner->log(t.request.method + " " + t.request.host + " (body too large) 413");
        } else {
            response = owner->dispatch(t.request);
        }
        if (response.delayMs > 0) {
            const int ms = response.delayMs;
            response.delayMs = 0;
            t.delayed = std::move(response);
            lws_set_timer_usecs(wsi, lws_usec_t(ms) * 1000);
            return 0;
        }
        return writeHeaders(wsi, session, std::move(response));
    }

    // p moves forward from start as each header is added, and a nonzero result from lws means that
    // one didn't fit. The content length is taken from the body here, so the body must not change
    // between this point and its write.
    int writeHeaders(lws *wsi, Session *session, HttpResponse response) {
        Transaction &t = *session->transaction;
        unsigned char headers[LWS_PRE + kHeaderRoom];
        unsigned char *start = headers + LWS_PRE, *p = start, *end = headers + sizeof headers - 1;
        if (lws_add_http_common_headers(wsi, unsigned(response.status), response.contentType.c_str(),
                                        response.body.size(), &p, end))
            return -1;
        if (!response.location.empty() &&
            lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_LOCATION,
                                         reinterpret_cast<const unsigned char *>(response.location.data()),
                                         int(response.location.size()), &p, end))
            return -1;
        if (lws_finalize_write_http_header(wsi, start, &p, end)) return -1;
        t.answer = std::move(response.body);
        lws_callback_on_writable(wsi);
        return 0;
    }
};

HttpsServer::HttpsServer(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
}

// Destroying a std::thread that is still joinable ends the process, so the destructor stops the
// loop first.
HttpsServer::~HttpsServer() { stop(); }

void HttpsServer::log(const std::string &line) const {
    if (config_.log) config_.log(line);
}

// There is room for one protocol, and a second call replaces the first. start() passes the name's
// c_str() to lws, so wsProtocol_ must not change afterwards.
void HttpsServer::addWebSocket(const std::string &protocol, WebSocketHandlers handlers) {
    wsProtocol_ = protocol;
    wsHandlers_ = std::move(handlers);
}

// True means that the message was queued, not that it arrived. It may be called from any thread,
// since lws_cancel_service() is the call lws allows from outside its loop.
bool HttpsServer::send(uint64_t id, WsOut out) {
    Impl &impl = *impl_;
    {
        std::lock_guard lock(impl.wsMutex);
        auto it = impl.conns.find(id);
        if (it == impl.conns.end()) return false;
        it->second.out.push_back(std::move(out));
    }
    if (impl.context) lws_cancel_service(impl.context);
    return true;
}

int HttpsServer::pongsReceived(uint64_t id) const {
    std::lock_guard lock(impl_->wsMutex);
    auto it = impl_->conns.find(id);
    return it == impl_->conns.end() ? 0 : it->second.pongs;
}

// The log prints shown in place of the request's path, which keeps an access token in the path out
// of the log.
void HttpsServer::addRoute(const std::string &method, const std::string &pathPrefix, const std::string &shown,
                           Handler handler) {
    routes_.push_back({method, pathPrefix, shown, std::move(handler)});
}

// With routes "/a" and "/a/b", the path "/a/b/c" goes to "/a/b". Between equal prefixes the one
// added first wins. Prefixes are compared as plain text, so "/a" also matches "/ab".
HttpResponse HttpsServer::dispatch(const HttpRequest &request) const {
    const Route *best = nullptr;
    for (const auto &route : routes_) {
        if (route.method != request.method || request.path.compare(0, route.prefix.size(), route.prefix) != 0) continue;
        if (!best || route.prefix.size() > best->prefix.size()) best = &route;
    }
    HttpResponse response;
    if (best) {
        response = best->handler(request);
    } else {
        response = {404, "application/json", R"({"error":"not_found"})", ""};
    }
    log(request.method + " " + request.host + " " + (best ? best->shown : std::string("(unknown path)")) + " " +
        std::to_string(response.status));
    return response;
}

// Logging is set up first so that lws errors from the later steps reach the log. The thread starts
// last, when every host has its vhost, and a failure before that leaves no context behind.
bool HttpsServer::start() {
    Impl &impl = *impl_;
    {
        std::lock_guard lock(g_lwsLogMutex);
        g_lwsLogServer = this;
    }
    lws_set_log_level(LLL_ERR | LLL_WARN, lwsLog);
    // lws uses the first protocol in the list for plain HTTP, so this entry must stay in front.
    // The entry with null names added last marks the end of the list.
    impl.protocols.push_back({"http", Impl::callback, sizeof(Session), 0, 0, nullptr, 0});
    if (!wsProtocol_.empty())
        impl.protocols.push_back({wsProtocol_.c_str(), Impl::wsCallback, sizeof(WsSession), 65536, 0, nullptr, 0});
    impl.protocols.push_back({nullptr, nullptr, 0, 0, 0, nullptr, 0});

    lws_context_creation_info info{};
    // The context itself opens no port; each vhost below does. They share one address and port,
    // and lws picks the certificate by the name the client asks for.
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    info.protocols = impl.protocols.data();
    impl.context = lws_create_context(&info);
    if (!impl.context) {
        log("cannot create the server context");
        return false;
    }
    for (const auto &host : config_.hosts) {
        lws_context_creation_info vi{};
        vi.port = config_.port;
        vi.iface = config_.address.c_str();
        vi.vhost_name = host.name.c_str();
        vi.protocols = impl.protocols.data();
        vi.ssl_cert_filepath = host.certificateFile.c_str();
        vi.ssl_private_key_filepath = host.keyFile.c_str();
        // Offering HTTP/1.1 alone keeps clients from negotiating HTTP/2.
        vi.alpn = "http/1.1";
        vi.user = &impl;
        vi.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        // An IPv4 address on an IPv6 socket is lost and the listener takes every address of the
        // port (which another server of the namespace may hold): IPv4 stays IPv4.
        if (config_.address.find(':') == std::string::npos) vi.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
        if (!lws_create_vhost(impl.context, &vi)) {
            log("cannot serve " + host.name + " on " + config_.address + ":" + std::to_string(config_.port));
            // Also removes the vhosts already created, so one bad host stops them all. With the
            // pointer null, a later stop() does nothing.
            lws_context_destroy(impl.context);
            impl.context = nullptr;
            return false;
        }
    }
    impl.stopping = false;
    impl.thread = std::thread([&impl] {
        while (!impl.stopping.load()) lws_service(impl.context, kServiceWaitMs);
    });
    log("serving " + std::to_string(config_.hosts.size()) + " host names on " + config_.address + ":" +
        std::to_string(config_.port));
    return true;
}

// Can be called again without effect. The order matters: set the flag, wake the loop, join, then
// destroy the context the loop was using. It must not be called from a handler, which runs on the
// very thread being joined.
void HttpsServer::stop() {
    Impl &impl = *impl_;
    if (!impl.context) return;
    impl.stopping = true;
    lws_cancel_service(impl.context);
    if (impl.thread.joinable()) impl.thread.join();
    lws_context_destroy(impl.context);
    impl.context = nullptr;
    std::lock_guard lock(g_lwsLogMutex);
    // Another server may have started since and taken over the log, so the pointer is cleared only
    // if it is still this one's.
    if (g_lwsLogServer == this) g_lwsLogServer = nullptr;
}

}  // namespace kxaccount
