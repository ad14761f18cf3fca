/*
 * Checks that a stop pipe interrupts waits on sockets, plain sleeps and connects, and that it
 * stays stopped until it is reset. The tests use real descriptors: socket pairs for readiness, and
 * loopback TCP for refused, accepted and hanging connects. Elapsed time is measured where a
 * correct return code could still hide a wait that ran too long or ended too early.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "velnor/stoppipe.h"

namespace {
// Ties the stop pipe to scope, so it is released even when an ASSERT leaves the test early. The
// constructor uses EXPECT because a fatal assertion needs a plain return, which constructors do
// not allow.
struct Pipe {
    VelnorStopPipe p;
    Pipe() { EXPECT_EQ(velnor_stop_pipe_init(&p), VELNOR_ERR_SUCCESS); }
    ~Pipe() { velnor_stop_pipe_fini(&p); }
};

// Port 0 asks the kernel for a free port, so callers must read the real one back with getsockname
// after bind.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int nonblockingTcp() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    return fd;
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect hangs.
struct Blackhole {
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
    Blackhole() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        // A backlog of 0 still lets Linux queue a connection, which is why the constructor goes on
        // to fill the queue.
        EXPECT_EQ(listen(listener, 0), 0);
        socklen_t len = sizeof(a);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // Fill the queue until a connect no longer completes.
        for (int i = 0; i < 8; i++) {
            const int fd = nonblockingTcp();
            sockaddr_in t = loopback(port);
            // The result is ignored on purpose: a non-blocking connect normally reports that it is
            // in progress, and the later fillers are meant to stay that way.
            connect(fd, reinterpret_cast<sockaddr *>(&t), sizeof(t));
            fillers.push_back(fd);
        }
        // Gives the loopback handshakes time to settle, so the queue is full before a test
        // connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Blackhole() {
        for (int fd : fillers) close(fd);
        close(listener);
    }
};
}  // namespace

TEST(StopPipe, StoppedPipeWinsOverReadySocket) {
    Pipe pipe;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The byte is never read, so sv[0] stays readable and the later cancellations really compete
    // with a ready socket.
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(velnor_stop_pipe_select_single(&pipe.p, sv[0], false, 5000), VELNOR_ERR_SUCCESS);
    velnor_stop_pipe_stop(&pipe.p);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velnor_stop_pipe_select_single(&pipe.p, sv[0], false, 5000), VELNOR_ERR_CANCELED);
    EXPECT_EQ(velnor_stop_pipe_select_single(&pipe.p, sv[0], true, 5000), VELNOR_ERR_CANCELED);
    EXPECT_EQ(velnor_stop_pipe_sleep(&pipe.p, 5000), VELNOR_ERR_CANCELED) << "stays stopped until reset";
    // Three calls with 5-second limits finish within one second in total, so none of them waited
    // for its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    velnor_stop_pipe_reset(&pipe.p);
    EXPECT_EQ(velnor_stop_pipe_sleep(&pipe.p, 20), VELNOR_ERR_TIMEOUT);
    close(sv[0]);
    close(sv[1]);
}

TEST(StopPipe, ManyStopsNeverBlock) {
    Pipe pipe;
    for (int i = 0; i < 200000; i++) velnor_stop_pipe_stop(&pipe.p);  // more than a pipe holds
    EXPECT_EQ(velnor_stop_pipe_sleep(&pipe.p, 1000), VELNOR_ERR_CANCELED);
    velnor_stop_pipe_reset(&pipe.p);
    // A timeout here shows that one reset clears the effect of all 200000 stops, not just one of
    // them.
    EXPECT_EQ(velnor_stop_pipe_sleep(&pipe.p, 10), VELNOR_ERR_TIMEOUT);
}

// On Linux an fd_set covers descriptors 0 to 1023, so descriptor 2000 would overrun it if the wait
// were built on select.
TEST(StopPipe, DescriptorAboveFdSetSize) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    // dup2 to 2000 needs a soft limit above 2000. An already higher limit is kept, and the change
    // lasts for the rest of the process.
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2100);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    Pipe pipe;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The duplicate refers to the same socket as sv[0], so a byte written to sv[1] makes it
    // readable too.
    const int high = dup2(sv[0], 2000);
    ASSERT_EQ(high, 2000);
    EXPECT_EQ(velnor_stop_pipe_select_single(&pipe.p, high, false, 10), VELNOR_ERR_TIMEOUT);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(velnor_stop_pipe_select_single(&pipe.p, high, false, 1000), VELNOR_ERR_SUCCESS);
    close(high);
    close(sv[0]);
    close(sv[1]);
}

TEST(StopPipeConnect, RefusedAndConnected) {
    Pipe pipe;
    // A port that was just bound and released has nothing listening on it.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    close(probe);
    int fd = nonblockingTcp();
    EXPECT_EQ(velnor_stop_pipe_connect(&pipe.p, fd, reinterpret_cast<sockaddr *>(&a), sizeof(a), 2000),
              VELNOR_ERR_CONNECTION_REFUSED);
    close(fd);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in l = loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&l), sizeof(l)), 0);
    // Nobody calls accept: the kernel completes the handshake from the backlog, which is enough
    // for the connect to succeed.
    ASSERT_EQ(listen(listener, 4), 0);
    len = sizeof(l);
    getsockname(listener, reinterpret_cast<sockaddr *>(&l), &len);
    fd = nonblockingTcp();
    EXPECT_EQ(velnor_stop_pipe_connect(&pipe.p, fd, reinterpret_cast<sockaddr *>(&l), sizeof(l), 2000),
              VELNOR_ERR_SUCCESS);
    close(fd);
    close(listener);
}

TEST(StopPipeConnect, TimeoutAndCancel) {
    Blackhole hole;
    Pipe pipe;
    sockaddr_in a = loopback(hole.port);
    int fd = nonblockingTcp();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(velnor_stop_pipe_connect(&pipe.p, fd, reinterpret_cast<sockaddr *>(&a), sizeof(a), 300),
              VELNOR_ERR_TIMEOUT);
    // The bound is 10 ms below the requested 300 ms to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(290));
    close(fd);

    // The first socket still had a connect pending when it was closed, so the second attempt
    // starts on a new one.
    fd = nonblockingTcp();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        velnor_stop_pipe_stop(&pipe.p);
    });
    const auto t1 = std::chrono::steady_clock::now();
    // With no time limit, the stop sent after about 100 ms is what must end this call.
    EXPECT_EQ(velnor_stop_pipe_connect(&pipe.p, fd, reinterpret_cast<sockaddr *>(&a), sizeof(a),
                                       VELNOR_TIMEOUT_INFINITE),
              VELNOR_ERR_CANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
    // Join before the pipe leaves scope, since the thread uses it by reference and destroying a
    // joinable std::thread ends the process.
    canceller.join();
    close(fd);
}
