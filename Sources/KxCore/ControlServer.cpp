#include "KxCore/ControlServer.h"

#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <system_error>

#include "KxCore/BoundedJson.h"

namespace kx {

namespace {
// Longest socket path in bytes; the address always keeps a terminating zero byte.
constexpr size_t kMaxPathBytes = 103;
constexpr int kListenBacklog = 8;
// Bytes read per call, into one buffer per connection.
constexpr size_t kReadBlock = 65536;
// A reply line longer than this is not believed (the client's memory stays bounded).
constexpr size_t kMaxReplyBytes = size_t(64) << 20;
// Pause before accepting again when the process is out of descriptors or memory.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

constexpr const char *kNotAnObject = "expected one JSON object per line";
constexpr const char *kLineTooLong = "request line longer than 1 MiB";
constexpr const char *kTooManyConnections = "too many control connections";

std::string errorLine(const char *text) {
    nlohmann::json j = {{"ok", false}, {"error", text}};
    return j.dump() + "\n";
}

// The process-wide umask is changed only here, one caller at a time.
std::mutex gUmaskLock;

bool writeAll(int fd, std::string_view data) {
    const char *p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

// A start failure whose text says what is wrong and where, read on its own (no errno text
// appended when the reason already says it all); the errno stays in code().
class StartError : public std::system_error {
public:
    StartError(int err, std::string text) : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
    const char *what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

[[noreturn]] void throwPosix(int err, const std::string &what) {
    throw StartError(err, what + ": " + std::strerror(err));
}

[[noreturn]] void throwReason(int err, const std::string &text) { throw StartError(err, text); }

// A path for a message: an absurdly long one is cut, with its length said.
std::string shown(const std::string &path) {
    constexpr size_t kShownBytes = 160;
    if (path.size() <= kShownBytes) return path;
    return path.substr(0, kShownBytes) + "... (" + std::to_string(path.size()) + " bytes)";
}

const char *kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a file that is not a socket";
}

bool fillAddress(const std::string &path, sockaddr_un &addr) {
    if (path.size() > kMaxPathBytes || path.find('\0') != std::string::npos) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Creates every missing folder of `dir` with mode 0700; existing folders are kept as they are.
void makeFolders(const std::string &dir, const std::string &socketPath) {
    if (dir.empty()) return;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string prefix = dir.substr(0, pos);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st;
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST)
            throwReason(ENOTDIR, "cannot make the folder of " + shown(socketPath) + ": " + shown(prefix) +
                                     " is not a folder");
        throwPosix(err, "cannot make the folder " + shown(prefix) + " for " + shown(socketPath));
    }
}

// A leftover socket file is removed only when nothing answers on it; anything else at the path
// is kept and reported.
void clearStaleSocket(const std::string &path, const sockaddr_un &addr) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throwPosix(errno, "cannot look at " + shown(path));
    }
    if (!S_ISSOCK(st.st_mode))
        throwReason(EEXIST, std::string("there is ") + kindOf(st.st_mode) + " at " + shown(path) +
                                ", not a socket; it was left as it is");
    // Non-blocking, so that a listener whose queue is full (one that never accepts) cannot hold
    // the start: that answer counts as someone listening.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) throwPosix(errno, "cannot make a socket to probe " + shown(path));
    int rc = ::connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    const int err = errno;
    ::close(probe);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS)
        throwReason(EADDRINUSE, "another program is listening at " + shown(path));
    if (err != ECONNREFUSED && err != ENOENT) throwPosix(err, "cannot probe the socket at " + shown(path));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throwPosix(errno, "cannot remove the stale socket at " + shown(path));
}

}  // namespace

// ---- ControlPath

std::string ControlPath::directory() {
    std::string base;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        std::string h = home && home[0] ? home : "";
        if (h.empty()) {
            if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
        }
        base = h + "/.local/share";
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + "/Lumra";
}

std::string ControlPath::socket() {
    if (const char *v = std::getenv("VANTO_SOCKET")) return v;
    return directory() + "/control.sock";
}

// ---- ControlConnection

ControlConnection::ControlConnection(ControlHandler handler, int64_t client)
    : handler_(std::move(handler)), client_(client) {}

std::optional<std::string> ControlConnection::answer(std::string_view line) {
    if (line.empty()) return std::nullopt;
    nlohmann::json reply;
    nlohmann::json request;
    // Deeper requests are refused before parsing: a recursive walk of them (copy, dump) could
    // exhaust a connection thread's stack.
    if (jsonNestingWithin(line)) request = nlohmann::json::parse(line, nullptr, false);
    else request = nlohmann::json(nlohmann::json::value_t::discarded);
    if (request.is_discarded() || !request.is_object()) {
        reply = {{"ok", false}, {"error", kNotAnObject}};
    } else {
        try {
            reply = handler_ ? handler_(request, client_) : nlohmann::json{{"ok", false}, {"error", "no handler"}};
        } catch (const std::exception &e) {
            reply = {{"ok", false}, {"error", e.what()}};
        }
    }
    // Invalid UTF-8 in a reply (an echoed text, an exception message) is replaced, not thrown.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ControlConnection::feed(const char *data, size_t size, const Writer &write) {
    const size_t scannedBefore = pending_.size();
    pending_.append(data, size);
    size_t start = 0;
    size_t from = scannedBefore;  // bytes before this hold no line feed
    for (;;) {
        const void *hit = std::memchr(pending_.data() + from, '\n', pending_.size() - from);
        if (!hit) break;
        const size_t nl = size_t(static_cast<const char *>(hit) - pending_.data());
        const size_t len = nl - start;
        if (len > maxLineBytes) {
            write(errorLine(kLineTooLong));
            pending_.clear();
            return false;
        }
        std::optional<std::string> reply;
        try {
            reply = answer(std::string_view(pending_).substr(start, len));
            if (reply) reply->push_back('\n');
        } catch (const std::exception &) {
            return false;  // the reply cannot be encoded
        }
        start = nl + 1;
        from = start;
        if (reply && !write(*reply)) return false;
    }
    pending_.erase(0, start);
    if (pending_.size() > maxLineBytes) {
        write(errorLine(kLineTooLong));
        pending_.clear();
        return false;
    }
    return true;
}

// ---- ControlServer

struct ControlServer::Shared {
    ControlHandler handler;
    ControlDisconnect onDisconnect;
    std::atomic<bool> stopping{false};
    std::atomic<int> active{0};
    int64_t nextClient = 1;  // accept thread only

    // One record per connection thread, removed once that thread is joined.
    struct Connection {
        std::thread thread;
        int fd = -1;  // -1 once the thread has closed it
        bool finished = false;
    };
    std::mutex connectionsLock;
    std::map<int64_t, Connection> connections;
};

namespace {
constexpr const char *kAcceptThreadName = "control.accept";
constexpr const char *kConnectionThreadName = "control.client";

void serve(ControlServer::Shared *shared, int fd, int64_t id) {
    pthread_setname_np(pthread_self(), kConnectionThreadName);
    {
        ControlConnection conn(shared->handler, id);
        std::unique_ptr<char[]> buf(new char[kReadBlock]);
        const ControlConnection::Writer write = [fd](std::string_view line) { return writeAll(fd, line); };
        for (;;) {
            ssize_t n = ::recv(fd, buf.get(), kReadBlock, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!conn.feed(buf.get(), size_t(n), write)) break;
        }
    }
    {
        // Closed under the lock so that stop() never shuts down a reused descriptor number.
        std::lock_guard<std::mutex> g(shared->connectionsLock);
        ::close(fd);
        if (auto it = shared->connections.find(id); it != shared->connections.end()) it->second.fd = -1;
    }
    if (shared->onDisconnect) {
        try {
            shared->onDisconnect(id);
        } catch (const std::exception &) {
        }
    }
    shared->active.fetch_sub(1);
    std::lock_guard<std::mutex> g(shared->connectionsLock);
    if (auto it = shared->connections.find(id); it != shared->connections.end()) it->second.finished = true;
}

// Joins the threads of connections that have ended. Accept thread.
void reapFinished(ControlServer::Shared *shared) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> g(shared->connectionsLock);
        for (auto it = shared->connections.begin(); it != shared->connections.end();) {
            if (it->second.finished) {
                done.push_back(std::move(it->second.thread));
                it = shared->connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread &t : done) t.join();
}

void acceptLoop(ControlServer::Shared *shared, int listenFD) {
    pthread_setname_np(pthread_self(), kAcceptThreadName);
    for (;;) {
        int c = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
        reapFinished(shared);
        if (c < 0) {
            const int err = errno;
            if (shared->stopping.load()) return;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::this_thread::sleep_for(kAcceptRetryDelay);
                continue;
            }
            return;  // the socket was shut down or closed
        }
        if (shared->stopping.load()) {
            ::close(c);
            return;
        }
        if (shared->active.load() >= ControlServer::maxConnections) {
            writeAll(c, errorLine(kTooManyConnections));
            ::close(c);
            continue;
        }
        const int64_t id = shared->nextClient++;
        shared->active.fetch_add(1);
        bool started = false;
        {
            std::lock_guard<std::mutex> g(shared->connectionsLock);
            try {
                auto &record = shared->connections[id];
                record.fd = c;
                record.thread = std::thread(serve, shared, c, id);
                started = true;
            } catch (const std::system_error &) {
                shared->connections.erase(id);
            }
        }
        if (!started) {
            ::close(c);
            try {
                if (shared->onDisconnect) shared->onDisconnect(id);
            } catch (const std::exception &) {
            }
            shared->active.fetch_sub(1);
        }
    }
}
}  // namespace

ControlServer::ControlServer(std::string path, ControlHandler handler, ControlDisconnect onDisconnect)
    : path_(std::move(path)), shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
    shared_->onDisconnect = std::move(onDisconnect);
}

ControlServer::~ControlServer() { stop(); }

int ControlServer::activeConnections() const { return shared_->active.load(); }

void ControlServer::start() {
    if (listenFD_ >= 0) return;
    sockaddr_un addr;
    if (path_.empty()) throwReason(ENOENT, "the control socket path is empty");
    if (path_.find('\0') != std::string::npos)
        throwReason(EINVAL, "the control socket path holds a zero byte after " + shown(path_.c_str()));
    if (!fillAddress(path_, addr))
        throwReason(ENAMETOOLONG, "the control socket path is " + std::to_string(path_.size()) +
                                      " bytes long, over the " + std::to_string(kMaxPathBytes) +
                                      " a socket address holds: " + shown(path_));

    const size_t slash = path_.rfind('/');
    if (slash != std::string::npos) makeFolders(path_.substr(0, slash), path_);
    clearStaleSocket(path_, addr);

    // The socket is bound and listening under a private name first and then published with
    // link(): whoever sees the socket file can connect at once (a file made by bind() alone
    // refuses connections until listen()), and link() never replaces a socket another player
    // published meanwhile. A path too long for the private name is bound directly.
    static std::atomic<unsigned> serial{0};
    std::string bindPath = path_.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".kx-" +
                           std::to_string(::getpid()) + "-" + std::to_string(serial++);
    sockaddr_un bindAddr;
    if (!fillAddress(bindPath, bindAddr)) {
        bindPath = path_;
        bindAddr = addr;
    }
    const bool publish = bindPath != path_;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwPosix(errno, "cannot make a socket for " + path_);
    auto fail = [&](int err, const std::string &what, bool bound) {
        ::close(fd);
        if (bound) ::unlink(bindPath.c_str());
        throwPosix(err, what);
    };
    {
        // The socket file is created by bind: no moment with wider permissions than 0600.
        std::lock_guard<std::mutex> g(gUmaskLock);
        const mode_t old = ::umask(0177);
        const int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&bindAddr), sizeof bindAddr);
        const int err = errno;
        ::umask(old);
        if (rc != 0) fail(err, "cannot bind a socket at " + path_, false);
    }
    if (::chmod(bindPath.c_str(), 0600) != 0) fail(errno, "cannot make the socket at " + path_ + " private", true);
    if (::listen(fd, kListenBacklog) != 0) fail(errno, "cannot listen at " + path_, true);
    if (publish) {
        if (::link(bindPath.c_str(), path_.c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                ::close(fd);
                ::unlink(bindPath.c_str());
                throwReason(EADDRINUSE, "another program took " + path_ + " while the socket was made");
            }
            fail(err, "cannot publish the socket at " + path_, true);
        }
        ::unlink(bindPath.c_str());
        bindPath = path_;  // what a later failure removes
    }

    shared_->stopping.store(false);
    try {
        acceptThread_ = std::thread(acceptLoop, shared_.get(), fd);
    } catch (const std::system_error &e) {
        fail(e.code().value() ? e.code().value() : EAGAIN, "cannot start the thread that accepts at " + path_, true);
    }
    listenFD_ = fd;
}

void ControlServer::stop() {
    if (listenFD_ < 0) return;
    shared_->stopping.store(true);
    // shutdown wakes the accept thread out of accept(); the descriptor is closed only after it
    // has left, so its number cannot be reused under it.
    ::shutdown(listenFD_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFD_);
    listenFD_ = -1;
    ::unlink(path_.c_str());
    // Open connections end too: shutdown wakes each connection thread out of its read, a
    // handler already running finishes, and every thread is joined before stop() returns.
    std::map<int64_t, Shared::Connection> connections;
    {
        std::lock_guard<std::mutex> g(shared_->connectionsLock);
        for (auto &[id, record] : shared_->connections) {
            if (record.fd >= 0) ::shutdown(record.fd, SHUT_RDWR);
        }
        connections.swap(shared_->connections);
    }
    for (auto &[id, record] : connections) {
        if (record.thread.joinable()) record.thread.join();
    }
}

// ---- ControlClient

ControlClient::ControlClient(const std::string &path) : path_(path) {
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        throw ControlError(ENAMETOOLONG, "the control socket path is too long for a socket address (at most " +
                                             std::to_string(kMaxPathBytes) + " bytes): " + path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw ControlError(errno, "cannot reach the player at " + path + ": is Lumra running?");
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw ControlError(err, "cannot reach the player at " + path + ": is Lumra running?");
    }
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

nlohmann::json ControlClient::send(const nlohmann::json &request) {
    std::string line = request.dump();  // strict: a text that is not UTF-8 throws here
    line.push_back('\n');
    writeAll(fd_, line);  // a failure shows in the read below

    size_t from = 0;
    for (;;) {
        const void *hit = pending_.empty() ? nullptr : std::memchr(pending_.data() + from, '\n', pending_.size() - from);
        if (hit) {
            const size_t nl = size_t(static_cast<const char *>(hit) - pending_.data());
            std::string reply = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!jsonNestingWithin(reply))
                throw ControlError(EPROTO, "the player's reply nests deeper than " + std::to_string(kMaxJsonNesting) +
                                               " levels");
            nlohmann::json j = nlohmann::json::parse(reply);
            if (!j.is_object()) return nlohmann::json::object();
            return j;
        }
        from = pending_.size();
        if (pending_.size() > kMaxReplyBytes) throw ControlError(EMSGSIZE, "the player's reply is too long");
        char buf[kReadBlock];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ControlError(1, "the player closed the connection");
        pending_.append(buf, size_t(n));
    }
}

}  // namespace kx
