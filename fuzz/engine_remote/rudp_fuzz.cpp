// A reliable-UDP datagram as the receive path takes it: the chain walk, then for every
// control message the scan of its text for the end of an HTTP header.
#include <cstring>

#include "velnor/rudp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VELNOR_RUDP_RECV_BUFFER_SIZE) size = VELNOR_RUDP_RECV_BUFFER_SIZE;
    VelnorRudpMessage *chain = nullptr;
    if (velnor_rudp_message_parse(data, size, &chain) != VELNOR_ERR_SUCCESS) return 0;
    size_t total = 0;
    for (VelnorRudpMessage *m = chain; m; m = m->next) {
        total += m->data_size + m->remote_counter + m->remaining;
        if (m->data_size > 2 && (m->subtype & 0x0B) == 2) {
            size_t header = 0;
            if (velnor_rudp_http_header_scan(reinterpret_cast<const char *>(m->data + 2), m->data_size - 2, &header))
                total += header;
        }
    }
    volatile size_t sink = total;
    (void)sink;
    velnor_rudp_message_pointers_free(chain);
    return 0;
}
