// The stop-checked transfer loop against peers of the test's own on loopback: a peer that never
// says a word, one that answers, and an echoing one behind a connect-only transfer.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "velnor/transfer.h"

namespace {

// One connection on an ephemeral loopback port, served by `script` on its own thread. The
// script's reads and the accept give up after 10 s, so a client that never comes ends it too.
class Peer {
public:
    using Script = std::function<void(int fd)>;
    explicit Peer(Script script) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            int waited = 0;
            while (!quit && waited < 10000 && poll(&p, 1, 10) == 0) waited += 10;
            if (!(p.revents & POLLIN)) return;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            accepted = true;
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            script(fd);
            close(fd);
        });
    }
    ~Peer() {
        quit = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    bool ok() const { return port_ != 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::atomic<bool> accepted{false};
    std::atomic<bool> quit{false};  // a peer still waiting for its client gives up

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Reads the request head; true when it came whole.
bool readRequest(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    return head.find("\r\n\r\n") != std::string::npos;
}

// Waits for the client to close the connection (what it sends is dropped); false after 10 s.
bool closedByClient(int fd) {
    char buf[512];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return false;  // the 10 s receive limit
    }
}

size_t collect(char *data, size_t size, size_t n, void *user) {
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

struct Asks {
    std::atomic<int> count{0};
    std::atomic<int> afterAccept{0};
    int stopAt = 0;      // the ask that says stop, counted from the peer's accept; 0: never
    bool atOnce = false;  // the first ask says stop
    const Peer *peer = nullptr;
    std::atomic<bool> force{false};  // the test gives up: ends a transfer that did not end
};

bool ask(void *user) {
    auto *a = static_cast<Asks *>(user);
    a->count++;
    if (a->force || a->atOnce) return true;
    if (!a->peer->accepted) return false;
    return a->stopAt > 0 && ++a->afterAccept >= a->stopAt;
}

TEST(Transfer, EndsOnItsStopCheckAndRunsToTheAnswerOtherwise) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct Case {
        const char *why;
        bool answers;  // the peer answers the request; else it keeps silent until the client closes
        bool atOnce;
        int stopAt;
        int expected;  // libcurl's code
        bool connected;
    };
    const Case cases[] = {
        {"a stop check that says stop at once: no connection is made", false, true, 0, CURLE_ABORTED_BY_CALLBACK,
         false},
        // Asked at least every 10 ms, the 30th ask comes in a fraction of a second; libcurl's
        // progress callback (once a second while the peer is silent) would take half a minute.
        {"the peer keeps silent: asked again and again, the transfer ends on the 30th ask", false, false, 30,
         CURLE_ABORTED_BY_CALLBACK, true},
        {"the peer answers: the transfer runs to its end", true, false, 0, CURLE_OK, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::promise<bool> closed;
        Peer peer([&](int fd) {
            if (!readRequest(fd)) return closed.set_value(false);
            if (c.answers) {
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            closed.set_value(closedByClient(fd));
        });
        ASSERT_TRUE(peer.ok());
        Asks asks;
        asks.atOnce = c.atOnce;
        asks.stopAt = c.stopAt;
        asks.peer = &peer;
        CURL *curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, peer.url().c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        auto result = std::async(std::launch::async, [&] { return velnor_transfer_perform(curl, ask, &asks); });
        const bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        asks.force = true;
        const int code = result.get();
        curl_easy_cleanup(curl);
        EXPECT_TRUE(ended) << "the transfer outlived its stop check (asked " << asks.count << " times)";
        EXPECT_EQ(code, c.expected) << curl_easy_strerror(CURLcode(code));
        EXPECT_GE(asks.count.load(), 1);
        if (c.answers) EXPECT_EQ(body, "ok");
        if (c.connected) {
            EXPECT_TRUE(closed.get_future().get()) << "the connection outlived the transfer";
        } else {
            EXPECT_EQ(asks.count.load(), 1);
            EXPECT_FALSE(peer.accepted.load()) << "a connection was made";
        }
    }
}

// A connect-only transfer made with a stop check keeps its connection for curl_easy_send and
// curl_easy_recv until it is released, and the release closes it.
TEST(Transfer, ConnectOnlyKeepsItsConnectionUntilReleased) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::promise<bool> closed;
    Peer peer([&](int fd) {
        char buf[16];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) ::send(fd, buf, size_t(n), MSG_NOSIGNAL);
        closed.set_value(closedByClient(fd));
    });
    ASSERT_TRUE(peer.ok());
    Asks asks;
    asks.peer = &peer;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, peer.url().c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    VelnorTransfer transfer;
    ASSERT_EQ(velnor_transfer_connect(&transfer, curl, ask, &asks), CURLE_OK);
    EXPECT_GE(asks.count.load(), 1);

    curl_socket_t sock = CURL_SOCKET_BAD;
    ASSERT_EQ(curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &sock), CURLE_OK);
    ASSERT_NE(sock, CURL_SOCKET_BAD) << "the connection did not outlive the transfer";
    size_t sent = 0;
    EXPECT_EQ(curl_easy_send(curl, "ping", 4, &sent), CURLE_OK);
    EXPECT_EQ(sent, 4u);
    std::string echoed;
    for (int i = 0; i < 100 && echoed.size() < 4; ++i) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        char buf[16];
        size_t n = 0;
        if (curl_easy_recv(curl, buf, sizeof buf, &n) == CURLE_OK) echoed.append(buf, n);
    }
    EXPECT_EQ(echoed, "ping");

    velnor_transfer_release(&transfer, curl);
    velnor_transfer_release(&transfer, curl);  // a second release does nothing
    EXPECT_TRUE(closed.get_future().get()) << "the release left the connection open";
    curl_easy_cleanup(curl);
}

}  // namespace
