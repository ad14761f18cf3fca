// Stop pipes: a byte written to the pipe cancels every later wait of its owner until reset.
#pragma once

#include <sys/socket.h>

#include "velnor/common.h"

struct VelnorStopPipe {
    int fds[2];  // read end, write end
};

VelnorErrorCode velnor_stop_pipe_init(VelnorStopPipe *pipe);
void velnor_stop_pipe_fini(VelnorStopPipe *pipe);
// Any thread, also while another thread waits on the pipe.
void velnor_stop_pipe_stop(VelnorStopPipe *pipe);
VelnorErrorCode velnor_stop_pipe_reset(VelnorStopPipe *pipe);
// Waits for the pipe or for fd (readable, or writable when write is true); fd < 0 is a
// cancellable sleep. A stopped pipe wins even when fd is ready.
VelnorErrorCode velnor_stop_pipe_select_single(VelnorStopPipe *pipe, int fd, bool write, uint64_t timeout_ms);
inline VelnorErrorCode velnor_stop_pipe_sleep(VelnorStopPipe *pipe, uint64_t timeout_ms) {
    return velnor_stop_pipe_select_single(pipe, -1, false, timeout_ms);
}
// Connects the non-blocking socket fd, cancellably.
VelnorErrorCode velnor_stop_pipe_connect(VelnorStopPipe *pipe, int fd, const struct sockaddr *address,
                                         socklen_t address_len, uint64_t timeout_ms);
