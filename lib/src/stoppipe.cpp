// Stop pipes: cancellable waits on sockets. poll() instead of select(), so descriptors
// at or above FD_SETSIZE are fine.
#include "velnor/stoppipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Makes socket waits cancellable by polling a pipe next to the socket: a byte in the pipe means
// stop. A stop may come from another thread, and the wait looks at the byte without reading it, so
// further waits return VELNOR_ERR_CANCELED as well until reset drains the pipe. Connect uses the
// same wait to finish a connect on a non-blocking socket. Both pipe ends must stay open until no
// thread waits on them or stops them.
VelnorErrorCode velnor_stop_pipe_init(VelnorStopPipe *pipe) {
    if (pipe2(pipe->fds, O_CLOEXEC) != 0) return VELNOR_ERR_UNKNOWN;
    // The write end is non-blocking too: many stops on an undrained pipe must not block the caller.
    if (velnor_socket_set_nonblock(pipe->fds[0], true) != VELNOR_ERR_SUCCESS ||
        velnor_socket_set_nonblock(pipe->fds[1], true) != VELNOR_ERR_SUCCESS) {
        close(pipe->fds[0]);
        close(pipe->fds[1]);
        // -1 marks both ends as closed, so a later fini skips them instead of closing a descriptor
        // number that may have been reused.
        pipe->fds[0] = pipe->fds[1] = -1;
        return VELNOR_ERR_UNKNOWN;
    }
    return VELNOR_ERR_SUCCESS;
}

void velnor_stop_pipe_fini(VelnorStopPipe *pipe) {
    if (pipe->fds[0] >= 0) close(pipe->fds[0]);
    if (pipe->fds[1] >= 0) close(pipe->fds[1]);
    pipe->fds[0] = pipe->fds[1] = -1;
}

void velnor_stop_pipe_stop(VelnorStopPipe *pipe) {
    const uint8_t zero = 0;
    // A full pipe is already readable, so a failed write still leaves it stopped.
    ssize_t r;
    do {
        r = write(pipe->fds[1], &zero, 1);
    } while (r < 0 && errno == EINTR);
}

VelnorErrorCode velnor_stop_pipe_reset(VelnorStopPipe *pipe) {
    uint8_t byte;
    for (;;) {
        const ssize_t r = read(pipe->fds[0], &byte, 1);
        // Several stops may have queued several bytes, so reading goes on until the non-blocking
        // end reports EAGAIN. On a blocking pipe this loop would hang.
        if (r == 1) continue;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return VELNOR_ERR_SUCCESS;
        return r == 0 ? VELNOR_ERR_SUCCESS : VELNOR_ERR_UNKNOWN;
    }
}

VelnorErrorCode velnor_stop_pipe_select_single(VelnorStopPipe *pipe, int fd, bool write, uint64_t timeout_ms) {
    struct pollfd fds[2];
    fds[0].fd = pipe->fds[0];
    fds[0].events = POLLIN;
    nfds_t nfds = 1;
    if (fd >= 0) {
        fds[1].fd = fd;
        fds[1].events = write ? POLLOUT : POLLIN;
        nfds = 2;
    }
    const bool infinite = timeout_ms == VELNOR_TIMEOUT_INFINITE;
    // A fixed deadline keeps EINTR and early wake-ups from stretching the wait: with 500 ms
    // allowed and 200 ms gone, the next poll gets 300.
    const uint64_t deadline = infinite ? 0 : velnor_time_now_monotonic_ms() + timeout_ms;
    for (;;) {
        int wait_ms = -1;
        if (!infinite) {
            const uint64_t now = velnor_time_now_monotonic_ms();
            const uint64_t left = now >= deadline ? 0 : deadline - now;
            wait_ms = left > uint64_t(INT_MAX) ? INT_MAX : int(left);
        }
        fds[0].revents = 0;
        if (nfds == 2) fds[1].revents = 0;
        const int r = poll(fds, nfds, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return VELNOR_ERR_UNKNOWN;
        }
        // The pipe is checked before the socket, so a stop wins when both are ready.
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) return VELNOR_ERR_CANCELED;
        // Errors and hang-ups count as ready: the following read, write or connect check reports them.
        if (nfds == 2 && (fds[1].revents & (fds[1].events | POLLERR | POLLHUP | POLLNVAL))) return VELNOR_ERR_SUCCESS;
        if (r == 0) {
            if (!infinite && velnor_time_now_monotonic_ms() >= deadline) return VELNOR_ERR_TIMEOUT;
            continue;  // poll can return a little early
        }
    }
}

VelnorErrorCode velnor_stop_pipe_connect(VelnorStopPipe *pipe, int fd, const struct sockaddr *address,
                                         socklen_t address_len, uint64_t timeout_ms) {
    if (connect(fd, address, address_len) == 0) return VELNOR_ERR_SUCCESS;
    if (errno != EINPROGRESS) return errno == ECONNREFUSED ? VELNOR_ERR_CONNECTION_REFUSED : VELNOR_ERR_NETWORK;

    // The connect goes on in the background; the socket turns writable when it ends, whether it
    // succeeded or failed.
    const VelnorErrorCode err = velnor_stop_pipe_select_single(pipe, fd, true, timeout_ms);
    if (err != VELNOR_ERR_SUCCESS) return err;

    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    // Writable alone does not prove success, but a peer name exists only on a connected socket.
    // ENOTCONN means the attempt failed, and SO_ERROR then tells why.
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_len) == 0) return VELNOR_ERR_SUCCESS;
    if (errno != ENOTCONN) return VELNOR_ERR_UNKNOWN;

    int so_error = 0;
    socklen_t so_len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return VELNOR_ERR_UNKNOWN;
    switch (so_error) {
        case ETIMEDOUT: return VELNOR_ERR_TIMEOUT;
        case ECONNREFUSED: return VELNOR_ERR_CONNECTION_REFUSED;
        case EHOSTDOWN: return VELNOR_ERR_HOST_DOWN;
        case EHOSTUNREACH: return VELNOR_ERR_NO_ROUTE;
        default: return VELNOR_ERR_UNKNOWN;
    }
}
