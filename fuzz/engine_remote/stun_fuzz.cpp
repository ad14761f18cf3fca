// A STUN answer as the binding takes it (at most 256 bytes), against a fixed transaction id.
#include "velnor/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t tx[VELNOR_STUN_TRANSACTION_ID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (size > 256) size = 256;
    char address[VELNOR_STUN_ADDRESS_SIZE];
    uint16_t port = 0;
    VelnorLog quiet = {0, nullptr, nullptr};
    if (velnor_stun_parse_response(&quiet, data, size, tx, address, &port)) {
        volatile size_t sink = port + address[0];
        (void)sink;
    }
    return 0;
}
