// A downloaded STUN server list.
#include "velnor/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VelnorStunServer servers[VELNOR_STUN_SERVERS_MAX];
    // The parse result is not checked, so this zero is what makes the free below release nothing
    // when no server was stored.
    size_t count = 0;
    VelnorLog quiet = {0, nullptr, nullptr};
    velnor_stun_list_parse(&quiet, reinterpret_cast<const char *>(data), size, servers, VELNOR_STUN_SERVERS_MAX, &count);
    velnor_stun_servers_free(servers, count);
    return 0;
}
