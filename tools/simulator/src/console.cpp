// The simulated console's TCP listener on port 9295 and its routing of HTTP requests.
#include "kxsim/console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "kxsim/address.h"
#include "kxsim/ctrl.h"
#include "kxsim/discovery.h"
#include "kxsim/regist.h"
#include "velnor/constants.h"
#include "velnor/http.h"

namespace kxsim {
namespace {
// Accepts TCP connections for the simulated console, reads one HTTP request from each and runs the
// handler registered for its path, on a thread per connection. The constructor registers routes
// and services; start() then opens the stop pipe and the listening socket, starts the services and
// last the accept thread, and stop() wakes and joins those threads before it closes anything.
// Routes, session keys, the current control channel and the connection threads are shared under
// mutex_, which is released before a handler or a service runs, since those call back into the
// console.
constexpr int kBacklog = 16;
constexpr size_t kRequestBufSize = 4096;
constexpr size_t kMaxBody = 64 * 1024;
// Handed to the header read, and applied anew to each wait for body bytes, so a body that keeps
// trickling in may take longer in total.
constexpr uint64_t kRequestTimeoutMs = 5000;

// Reads one request: header block, then Content-Length bytes of body.
bool read_request(Console &console, int fd, HttpRequest *out) {
    char buf[kRequestBufSize];
    size_t header_size = 0, received = 0;
    // One byte of the buffer is held back so that the terminator written at buf[header_size] still
    // fits when the header fills all 4095 bytes.
    if (velnor_recv_http_header(fd, buf, sizeof(buf) - 1, &header_size, &received, console.stop_pipe(),
                                kRequestTimeoutMs) != VELNOR_ERR_SUCCESS)
        return false;
    // The read may run past the header. With a 200-byte header and 260 bytes received, 60 go to
    // rest, and they must be copied before the terminator overwrites the first of them.
    std::vector<uint8_t> rest(buf + header_size, buf + received);
    buf[header_size] = '\0';

    // Ending the string at the request line keeps the two searches for a space from running on
    // into the headers.
    char *line_end = strstr(buf, "\r\n");
    if (!line_end) return false;
    *line_end = '\0';
    char *sp1 = strchr(buf, ' ');
    if (!sp1) return false;
    char *sp2 = strchr(sp1 + 1, ' ');
    if (!sp2) return false;
    out->method.assign(buf, size_t(sp1 - buf));
    out->path.assign(sp1 + 1, size_t(sp2 - sp1 - 1));

    char *headers_start = line_end + 2;
    // Blank-led lines right after the request line are consumed unread, as HTTP/1.1 allows
    // (the registration request carries one).
    while (*headers_start == ' ' || *headers_start == '\t') {
        char *next = strstr(headers_start, "\r\n");
        if (!next) return false;
        headers_start = next + 2;
    }
    VelnorHttpHeader *headers = nullptr;
    if (velnor_http_header_parse(&headers, headers_start, header_size - size_t(headers_start - buf)) !=
        VELNOR_ERR_SUCCESS)
        return false;
    // The strings are copied into the request because the list is freed right after.
    for (VelnorHttpHeader *h = headers; h; h = h->next)
        if (!out->headers.count(h->key)) out->headers[h->key] = h->value;  // list is last-first: keep the last
    velnor_http_header_free(headers);

    size_t body_size = 0;
    // A missing or non-numeric Content-Length counts as an empty body.
    if (const std::string *cl = out->header("Content-Length")) body_size = size_t(strtoul(cl->c_str(), nullptr, 10));
    if (body_size > kMaxBody) return false;
    while (rest.size() < body_size) {
        if (velnor_stop_pipe_select_single(console.stop_pipe(), fd, false, kRequestTimeoutMs) != VELNOR_ERR_SUCCESS)
            return false;
        uint8_t chunk[1024];
        const ssize_t r = recv(fd, chunk, sizeof(chunk), 0);
        if (r <= 0) return false;
        rest.insert(rest.end(), chunk, chunk + r);
    }
    // The loop above guarantees at least body_size bytes. With a length of 10 and 25 bytes read,
    // 10 become the body and 15 go to extra, so bytes sent early after the request are kept for
    // the handler.
    out->body.assign(rest.begin(), rest.begin() + long(body_size));
    out->extra.assign(rest.begin() + long(body_size), rest.end());
    return true;
}
}  // namespace

// Tries the exact spelling first, then scans without regard to case, as HTTP header names require.
// The pointer leads into the request's own map and lasts only as long as that entry.
const std::string *HttpRequest::header(const std::string &key) const {
    auto it = headers.find(key);
    if (it != headers.end()) return &it->second;
    for (const auto &[k, v] : headers)
        if (strcasecmp(k.c_str(), key.c_str()) == 0) return &v;
    return nullptr;
}

Console::Console(Config config) : config_(std::move(config)), log_("[kxsim " + config_.address + "]") {
    log_.set_echo(config_.echo);
    register_session_request_routes(*this);
    register_ctrl_routes(*this);
    register_discovery_service(*this);
    register_regist(*this);
    register_network_test_service(*this);
    register_internet_service(*this);
    stream_ = register_stream_service(*this);
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined here
// if the owner has not called stop().
Console::~Console() { stop(); }

// A second registration for the same path replaces the first.
void Console::add_route(const std::string &path, RouteHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(handler);
}

// The console owns the service from here on. Services start in the order they were added and stop
// in reverse, and one added after start() has taken its list is not started.
void Console::add_service(std::unique_ptr<Service> service) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_.push_back(std::move(service));
}

bool Console::start(std::string *error) {
    // A peer that goes away must not kill the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    if (!config_.constants_path.empty()) velnor_constants_set_path(config_.constants_path);

    sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!make_address(config_.address, kConsolePort, &addr, &addr_len)) {
        *error = "not a numeric address: " + config_.address;
        return false;
    }
    if (velnor_stop_pipe_init(&stop_pipe_) != VELNOR_ERR_SUCCESS) {
        *error = "cannot create the stop pipe";
        return false;
    }
    listen_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // The checks short-circuit, so errno still belongs to the step that failed when the message is
    // built, before close() can change it.
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), addr_len) != 0 ||
        listen(listen_fd_, kBacklog) != 0) {
        *error = "cannot listen on " + config_.address + ":" + std::to_string(kConsolePort) + ": " + strerror(errno);
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        velnor_stop_pipe_fini(&stop_pipe_);
        return false;
    }
    stopping_ = false;
    // Set before the services start, because stop() returns at once without it and a failed
    // service start relies on stop() to clean up.
    started_ = true;

    // The pointers are copied so that start() runs without mutex_. A service that called add_route
    // or session_keys with it held would deadlock.
    std::vector<Service *> services;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &s : services_) services.push_back(s.get());
    }
    for (Service *s : services) {
        // On failure stop() is called on every service, including those that were not started, so
        // a service's stop() must cope with that.
        if (!s->start(*this, error)) {
            stop();
            return false;
        }
    }

    log_.note(std::string("console ") + (config_.kind == Kind::PS5 ? "PS5" : "PS4") + " version " +
              version_text(config_) + " \"" + config_.nickname + "\" listening on " + config_.address + ":" +
              std::to_string(kConsolePort));
    if (config_.silent == Stage::SessionConnect) {
        log_.note("silent: not accepting connections");
        stop_accepting();
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void Console::stop() {
    if (!started_) return;
    started_ = false;
    stopping_ = true;
    // Wakes the threads that wait on the pipe. The pipe and the sockets are closed only after the
    // joins, so no thread is left waiting on a descriptor that is gone.
    velnor_stop_pipe_stop(&stop_pipe_);
    if (accept_thread_.joinable()) accept_thread_.join();
    drop_ctrl();
    // Connection threads take mutex_ themselves, so joining them with it held could deadlock. The
    // accept thread has already ended and cannot add more.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(connection_threads_);
    }
    for (auto &t : threads) t.join();
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (filler_fd_ >= 0) close(filler_fd_);
    listen_fd_ = filler_fd_ = -1;
    velnor_stop_pipe_fini(&stop_pipe_);
    log_.note("console stopped");
}

void Console::fill_backlog() {
    // With a backlog of 0 the kernel queues one connection; ours fills it, so every later
    // connect hangs in SYN retries, as with a console that stopped answering.
    listen(listen_fd_, 0);
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!make_address(config_.address, kConsolePort, &addr, &addr_len)) return;
    // Non-blocking, so connect() returns at once. The socket stays open until stop() to keep its
    // place in the queue.
    filler_fd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (filler_fd_ >= 0) connect(filler_fd_, reinterpret_cast<sockaddr *>(&addr), addr_len);
}

void Console::stop_accepting() {
    // The exchange lets only the first call fill the backlog, and it clears the flag before the
    // filler connects, which accept_loop depends on.
    if (!accepting_.exchange(false)) return;
    fill_backlog();
}

void Console::accept_loop() {
    for (;;) {
        const bool accepting = accepting_.load();
        const VelnorErrorCode err =
            velnor_stop_pipe_select_single(&stop_pipe_, accepting ? listen_fd_ : -1, false, VELNOR_TIMEOUT_INFINITE);
        if (err != VELNOR_ERR_SUCCESS) return;  // stopped (or the wait broke)
        // The flag is read again because the filler connection itself can end this wait. Accepting
        // it would free the queue slot, so the loop goes back to wait on the stop pipe alone.
        if (!accepting_.load()) continue;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread owns the descriptor and closes it when the handler returns, so a handler that
        // needs the connection longer must keep running, as the control handler does.
        connection_threads_.emplace_back([this, fd] {
            serve(fd);
            close(fd);
        });
    }
}

void Console::serve(int fd) {
    HttpRequest request;
    if (!read_request(*this, fd, &request)) {
        if (!stopping()) log_.note("connection closed without a whole request");
        return;
    }
    // The handler is copied out under the lock and called after it is released.
    RouteHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = routes_.find(request.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) {
        log_.note("no route for " + request.method + " " + request.path + ": 404");
        static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        write_all(fd, kNotFound, sizeof(kNotFound) - 1);
        return;
    }
    handler(*this, fd, request);
}

// Repeats after short writes: if 600 of 1000 bytes go out, the next round sends the other 400. A
// false result can come after part of the data was sent.
bool Console::write_all(int fd, const void *data, size_t size) {
    const auto *p = static_cast<const uint8_t *>(data);
    while (size > 0) {
        const ssize_t r = send(fd, p, size, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        size -= size_t(r);
    }
    return true;
}

// Returns a copy, so a caller works on a snapshot. To change one field it must write the whole set
// back with set_session_keys.
SessionKeys Console::session_keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

void Console::set_session_keys(const SessionKeys &keys) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_ = keys;
}

// The shared pointer keeps the channel alive for the caller even if its connection ends meanwhile.
std::shared_ptr<CtrlChannel> Console::ctrl_channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ctrl_;
}

void Console::set_ctrl_channel(std::shared_ptr<CtrlChannel> channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    ctrl_ = std::move(channel);
}

bool Console::send_ctrl_message(uint16_t type, const std::vector<uint8_t> &payload) {
    auto channel = ctrl_channel();
    return channel && channel->send(type, payload);
}

bool Console::send_ctrl_raw(const std::vector<uint8_t> &bytes) {
    auto channel = ctrl_channel();
    return channel && channel->send_raw(bytes);
}

// Only marks the channel closed and wakes it. Its own thread then leaves run() and removes it from
// the console.
void Console::drop_ctrl() {
    if (auto channel = ctrl_channel()) channel->close();
}

}  // namespace kxsim
