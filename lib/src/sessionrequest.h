// The session request, run by the session thread (internal to the engine).
#pragma once

#include "velnor/session.h"

// Session thread, without state_mutex held. Asks the console for a session on port 9295 and
// stores the nonce. On failure the session's quit_reason is set (STOPPED when canceled).
// server_target (may be null): the console's version after a retryable version mismatch.
VelnorErrorCode session_thread_request_session(VelnorSession *session, VelnorTarget *server_target);

// Session thread: sets quit_reason under state_mutex.
void session_set_quit_reason(VelnorSession *session, VelnorQuitReason reason);

// Renders a sockaddr's numeric host; false when that fails.
bool session_numeric_host(const struct sockaddr *addr, socklen_t len, char *out, size_t out_size);
