/*
 * Checks the HTTP response parser and the function that receives a header block from a socket. The
 * parser tests feed it whole texts and compare the status code and the header list. The receive
 * tests use a local socket pair, with the far end written by the test itself or by a helper
 * thread, and cover split input, closed peers, full buffers, timeouts and cancelling through a
 * stop pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velnor/http.h"

namespace {
// Copies the linked list into a vector, keeping its order, so that it can be compared with ==
// against the expected pairs. A null head gives an empty vector.
std::vector<std::pair<std::string, std::string>> headersOf(const VelnorHttpHeader *h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (; h; h = h->next) out.emplace_back(h->key, h->value);
    return out;
}
}  // namespace

TEST(HttpParse, ResponseTable) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // Unfinished input is judged by where it stops: a last line cut inside its value is left out
    // and the parse still succeeds, but one that ends right at the colon fails the whole parse.
    struct Case {
        std::string text;
        VelnorErrorCode err;
        int code;
        H headers;  // in list order: last occurrence first
        const char *why;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nRP-Nonce: abc\r\n\r\n", VELNOR_ERR_SUCCESS, 200, {{"RP-Nonce", "abc"}}, "plain"},
        {"HTTP/1.1 403 Forbidden\nA: 1\nB: 2\n\n", VELNOR_ERR_SUCCESS, 403, {{"B", "2"}, {"A", "1"}}, "LF-only, reversed"},
        {"HTTP/1.1 200 OK\r\nA:x y\r\n\r\n", VELNOR_ERR_SUCCESS, 200, {{"A", "x y"}}, "no blank after colon"},
        {"HTTP/1.1 200 OK\r\nA: \r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "empty value"},
        {"HTTP/1.1 200 OK\r\n: v\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "empty key"},
        {"HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "line without colon"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB: op", VELNOR_ERR_SUCCESS, 200, {{"A", "1"}}, "open value not added"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\nB:", VELNOR_ERR_INVALID_DATA, 0, {}, "colon at the last byte"},
        {"HTTP/1.0 200 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "wrong version"},
        {"http/1.1 200 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "prefix is case-sensitive"},
        {"HTTP/1.1 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "missing status"},
        {"HTTP/1.1 000 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "zero status"},
        {"HTTP/1.1 200 OK\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "nothing after the status line"},
        {"HTTP/1.1 200 OK", VELNOR_ERR_INVALID_DATA, 0, {}, "no line end"},
        {"HTTP/1.1", VELNOR_ERR_INVALID_DATA, 0, {}, "too short"},
        {"HTTP/1.1 99999999999999 OK\r\n\r\n", VELNOR_ERR_INVALID_DATA, 0, {}, "status overflow"},
        {std::string("HTTP/1.1 200 OK\r\nA: 1\r\n\0B: 2\r\n", 31), VELNOR_ERR_SUCCESS, 200, {{"A", "1"}}, "stops at NUL"},
    };
    for (const auto &c : cases) {
        // The parser takes a writable buffer, so each case gets its own copy. The length is passed
        // along, which lets a case carry a NUL inside the text.
        std::string buf = c.text;
        VelnorHttpResponse resp;
        ASSERT_EQ(velnor_http_response_parse(&resp, buf.data(), buf.size()), c.err) << c.why;
        // After a failed parse the response is neither read nor released;
        // velnor_http_response_fini belongs only to a successful one.
        if (c.err != VELNOR_ERR_SUCCESS) continue;
        EXPECT_EQ(resp.code, c.code) << c.why;
        EXPECT_EQ(headersOf(resp.headers), c.headers) << c.why;
        velnor_http_response_fini(&resp);
    }
}

TEST(HttpParse, FindIsCaseInsensitiveAndFindsLast) {
    std::string buf = "HTTP/1.1 200 OK\r\nX-Key: first\r\nx-key: second\r\n\r\n";
    VelnorHttpResponse resp;
    ASSERT_EQ(velnor_http_response_parse(&resp, buf.data(), buf.size()), VELNOR_ERR_SUCCESS);
    // Both lines match without regard to case, and the list holds the last occurrence first, so
    // the search meets "second" before "first".
    EXPECT_STREQ(velnor_http_header_find(resp.headers, "X-KEY"), "second");
    EXPECT_EQ(velnor_http_header_find(resp.headers, "Other"), nullptr);
    velnor_http_response_fini(&resp);
}

namespace {
// Owns both ends of a connected stream. A test that closes fd[1] early must set it to -1, or the
// destructor would close that number a second time, when it may already belong to another
// descriptor.
struct SocketPair {
    int fd[2];
    // EXPECT is used because the fatal ASSERT macros contain a return and cannot be used in a
    // constructor.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        if (fd[1] >= 0) close(fd[1]);
    }
};
}  // namespace

TEST(HttpRecv, SplitTerminatorAndTrailingBytes) {
    SocketPair sp;
    VelnorStopPipe pipe;
    ASSERT_EQ(velnor_stop_pipe_init(&pipe), VELNOR_ERR_SUCCESS);
    // The CR LF CR LF terminator is spread over all three writes. The header ends after 22 + 2 + 1
    // = 25 bytes, and BODY arrives in the same write as the last LF.
    const std::string parts[] = {"HTTP/1.1 200 OK\r\nA: 1\r", "\n\r", "\nBODY"};
    std::thread writer([&] {
        for (const auto &p : parts) {
            // The pause makes it likely that each part is received by a separate read.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(write(sp.fd[1], p.data(), p.size()), ssize_t(p.size()));
        }
    });
    char buf[256];
    size_t header = 0, received = 0;
    EXPECT_EQ(velnor_recv_http_header(sp.fd[0], buf, sizeof(buf), &header, &received, &pipe, 2000),
              VELNOR_ERR_SUCCESS);
    writer.join();
    EXPECT_EQ(header, 25u);
    // How much of BODY comes along depends on the read sizes, so received may be anything from 25
    // to 29.
    EXPECT_GE(received, header);
    velnor_stop_pipe_fini(&pipe);
}

// On failure the header length is 0, but received still tells how many bytes were taken. In the
// first case the block is 17 + 2 = 19 bytes and "rest" makes 23.
TEST(HttpRecv, EndingsTable) {
    struct Case {
        std::string data;
        size_t bufSize;
        bool closeAfter;
        VelnorErrorCode err;
        size_t header, received;
        const char *why;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nrest", 64, false, VELNOR_ERR_SUCCESS, 19, 23, "extra bytes count as received"},
        {"HTTP/1.1 200 OK\n\n", 64, true, VELNOR_ERR_DISCONNECTED, 0, 17, "bare LF LF does not end the block"},
        {"HTTP/1.1 200 OK\r\nLong: value\r\n", 16, false, VELNOR_ERR_BUFFER_TOO_SMALL, 0, 16, "buffer filled"},
        {"x", 0, false, VELNOR_ERR_BUFFER_TOO_SMALL, 0, 0, "zero-sized buffer"},
        {"", 64, true, VELNOR_ERR_DISCONNECTED, 0, 0, "closed before anything"},
    };
    for (const auto &c : cases) {
        SocketPair sp;
        // Written before the receive starts, so no thread is needed; bytes already sent stay
        // readable after the writing end is closed.
        if (!c.data.empty()) ASSERT_EQ(write(sp.fd[1], c.data.data(), c.data.size()), ssize_t(c.data.size()));
        if (c.closeAfter) {
            close(sp.fd[1]);
            sp.fd[1] = -1;
        }
        char buf[64];
        // 99 is no expected result, so it shows up if an output is left unwritten on a failure
        // path.
        size_t header = 99, received = 99;
        EXPECT_EQ(velnor_recv_http_header(sp.fd[0], buf, c.bufSize, &header, &received, nullptr, 1000), c.err)
            << c.why;
        EXPECT_EQ(header, c.header) << c.why;
        EXPECT_EQ(received, c.received) << c.why;
    }
}

TEST(HttpRecv, TimeoutAndCancelWithStopPipe) {
    SocketPair sp;
    VelnorStopPipe pipe;
    ASSERT_EQ(velnor_stop_pipe_init(&pipe), VELNOR_ERR_SUCCESS);
    char buf[64];
    size_t header, received;
    EXPECT_EQ(velnor_recv_http_header(sp.fd[0], buf, sizeof(buf), &header, &received, &pipe, 50), VELNOR_ERR_TIMEOUT);
    // The stop comes before the next receive begins, so it has to be remembered by the pipe. The
    // 5000 ms are only an upper bound.
    velnor_stop_pipe_stop(&pipe);
    EXPECT_EQ(velnor_recv_http_header(sp.fd[0], buf, sizeof(buf), &header, &received, &pipe, 5000),
              VELNOR_ERR_CANCELED);
    velnor_stop_pipe_fini(&pipe);
}

// The socket is non-blocking and there is no stop pipe, so the receive has to wait for data by
// itself. A timeout of 0 must not end it early, since the data comes only after 300 ms.
TEST(HttpRecv, NonBlockingWithoutStopPipeDoesNotSpin) {
    SocketPair sp;
    ASSERT_EQ(velnor_socket_set_nonblock(sp.fd[0], true), VELNOR_ERR_SUCCESS);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const char msg[] = "HTTP/1.1 200 OK\r\n\r\n";
        ASSERT_EQ(write(sp.fd[1], msg, sizeof(msg) - 1), ssize_t(sizeof(msg) - 1));
    });
    rusage before, after;
    // RUSAGE_THREAD counts the calling thread alone, which keeps the writer's time out of the
    // measurement.
    getrusage(RUSAGE_THREAD, &before);
    char buf[64];
    size_t header, received;
    EXPECT_EQ(velnor_recv_http_header(sp.fd[0], buf, sizeof(buf), &header, &received, nullptr, 0),
              VELNOR_ERR_SUCCESS);
    getrusage(RUSAGE_THREAD, &after);
    writer.join();
    // User and system time are summed. The microsecond part may be negative and still come out
    // right: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
    const double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                              before.ru_stime.tv_sec) +
                       double(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                              before.ru_stime.tv_usec) * 1e-6;
    // A spinning receive would burn the whole 300 ms wait.
    EXPECT_LT(cpu, 0.1);
}
