// What the stream connection's run and its receive-thread handlers share.
#pragma once

#include "velnor/streamconnection.h"

// Receive thread (video receiver): CORRUPTFRAME {start, end} and IDR_REQUEST on channel 2.
VelnorErrorCode stream_connection_send_corrupt_frame(VelnorStreamConnection *connection, uint16_t start, uint16_t end);
VelnorErrorCode stream_connection_send_idr_request(VelnorStreamConnection *connection);

// state_mutex held, on the session thread (an early copy) or the receive thread.
void stream_connection_handle_streaminfo(VelnorStreamConnection *connection, const uint8_t *buf, size_t size);
