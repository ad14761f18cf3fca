// What the stream connection's run and its receive-thread handlers share.
#pragma once

#include "velnor/streamconnection.h"

// state_mutex held, on the session thread (an early copy) or the receive thread.
void stream_connection_handle_streaminfo(VelnorStreamConnection *connection, const uint8_t *buf, size_t size);
