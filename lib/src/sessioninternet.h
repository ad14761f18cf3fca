// The session thread's steps that only the internet route has (internal to the engine).
#pragma once

#include "velnor/session.h"

// Session thread, state_mutex held on entry and exit (released around blocking calls). Each
// returns false when the session must end; quit_reason (and, for a failure, its text) is set.

// Reliable UDP on the punched control socket, then the registration through it, which gives the
// session its registration key and key material.
bool session_internet_register(VelnorSession *session);
// The data connection: punched now, or taken as the connect steps left it.
bool session_internet_punch_data(VelnorSession *session);
// Hands the control channel's work over to the stream: the switch message and its ack.
bool session_internet_switch(VelnorSession *session);

// state_mutex held: the reason, and a copy of text as the quit text unless one is set already.
void session_quit_with_text(VelnorSession *session, VelnorQuitReason reason, const char *text);
