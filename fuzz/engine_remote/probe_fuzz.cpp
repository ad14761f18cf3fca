// A probe datagram as the probing judges it, with the ids of a session whose fields the first
// bytes of the input choose, so that matching ids are reached too.
#include <cstring>

#include "velnor/holepunch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static VelnorHolepunchSession session;
    static const uint8_t request_id[5] = {1, 2, 3, 4, 5};
    memset(&session, 0, sizeof(session));
    if (size >= 88) {
        memcpy(session.hashed_id_console, data + 4, 20);
        if (size > 88) memcpy(session.hashed_id_local, data + 36, 20);
    }
    volatile int kind = velnor_holepunch_probe_classify(&session, data, size, request_id);
    (void)kind;
    if (size >= 88) {
        uint8_t out[VELNOR_HOLEPUNCH_PROBE_SIZE];
        char addr[VELNOR_HOLEPUNCH_ADDR_SIZE];
        const size_t n = size - 88 < sizeof(addr) - 1 ? size - 88 : sizeof(addr) - 1;
        memcpy(addr, data + 88, n);
        addr[n] = '\0';
        velnor_holepunch_probe_write(&session, 7, data + 75, addr, uint16_t(size), out);
        volatile bool p = velnor_holepunch_addr_is_private(addr);
        (void)p;
    }
    return 0;
}
