// The parse of a console's answer to a discovery search, as the receive thread runs it:
// at most 511 bytes, NUL-terminated, from an IPv4 sender.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "velnor/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The clamp keeps the terminator in bounds: buf has one byte more than the largest packet, so
    // buf[size] is still inside the array when the input is cut to the maximum.
    if (size > VELNOR_DISCOVERY_PACKET_MAX) size = VELNOR_DISCOVERY_PACKET_MAX;
    char buf[VELNOR_DISCOVERY_PACKET_MAX + 1];
    memcpy(buf, data, size);
    buf[size] = '\0';
    sockaddr_in sender = {};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char address[VELNOR_DISCOVERY_ADDRESS_MAX];
    VelnorDiscoveryHost host;
    if (velnor_discovery_srch_response_parse(&host, reinterpret_cast<sockaddr *>(&sender), address, sizeof(address),
                                             buf, size) == VELNOR_ERR_SUCCESS) {
        // These are read only after a successful parse, since host is not initialised here. A null
        // entry counts as length 0; the others are walked to their terminator, so a text without
        // one is read past its end.
        const char *texts[] = {host.host_addr,   host.system_version, host.device_discovery_protocol_version,
                               host.host_name,   host.host_type,      host.host_id,
                               host.running_app_titleid, host.running_app_name};
        size_t total = 0;
        for (const char *t : texts) total += t ? strlen(t) : 0;
        // The volatile store keeps the compiler from dropping the reads above.
        volatile size_t sink = total + host.host_request_port + velnor_discovery_host_is_ps5(&host);
        (void)sink;
    }
    return 0;
}
