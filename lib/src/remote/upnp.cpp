// UPnP through miniupnpc: the gateway lookup, UDP port mappings and the external address.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>

#include "remote_internal.h"

namespace {
// Looks up the internet gateway on the local network, then adds or deletes UDP port mappings on it
// and asks for its external address. The lookup has to succeed first: it fills the UPNPUrls and
// IGDdatas that the other calls read for the control URL and service type. It also yields the LAN
// address that a new mapping points to. No state is kept here, so the caller holds these
// structures between calls.
constexpr int kDiscoverDelayMs = 2000;
constexpr unsigned char kDiscoverTtl = 2;
constexpr const char *kDescription = "Velnor Streaming";
constexpr const char *kLeaseSeconds = "86400";  // a mapping left behind expires within a day
// The searches of miniupnpc's upnpDiscover. It sends them one after another and waits the whole
// delay after each that nobody answers: 8 s without a gateway, past the step's 7 s wait. Sent
// together, every answer comes within one delay.
const char *const kSearchTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                    "urn:schemas-upnp-org:service:WANIPConnection:1",
                                    "urn:schemas-upnp-org:service:WANPPPConnection:1", "upnp:rootdevice", nullptr};
}  // namespace

VelnorErrorCode velnor_remote_upnp_get_gateway_info(VelnorLog *log, UPNPUrls *urls, IGDdatas *data, char *lan_addr,
                                                    size_t lan_addr_size) {
    int err = 0;
    // The last argument makes miniupnpc send all the search types at once instead of stopping at
    // the first type that is answered.
    UPNPDev *devices = upnpDiscoverDevices(kSearchTypes, kDiscoverDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                                           kDiscoverTtl, &err, 1);
    if (!devices || err != 0) {
        VELNOR_LOGI(log, "Failed to find UPnP-capable devices on network: err=%d", err);
        if (devices) freeUPNPDevlist(devices);
        return VELNOR_ERR_NETWORK;
    }
    // Only 1 means a connected gateway was found. Other results, such as a gateway that reports
    // itself as not connected, count as failure.
    const int igd = UPNP_GetValidIGD(devices, urls, data, lan_addr, int(lan_addr_size));
    freeUPNPDevlist(devices);
    if (igd != 1) {
        VELNOR_LOGI(log, "Failed to discover internet gateway via UPnP: err=%d", igd);
        return VELNOR_ERR_NETWORK;
    }
    return VELNOR_ERR_SUCCESS;
}

bool velnor_remote_upnp_add_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             const char *lan_addr, uint16_t internal_port, uint16_t external_port) {
    // Ports travel as decimal text; the longest, 65535, takes six bytes with its terminator.
    char in[8], ext[8];
    snprintf(in, sizeof(in), "%u", internal_port);
    snprintf(ext, sizeof(ext), "%u", external_port);
    const int r = UPNP_AddPortMapping(urls->controlURL, data->first.servicetype, ext, in, lan_addr, kDescription, "UDP",
                                      nullptr, kLeaseSeconds);
    if (r != UPNPCOMMAND_SUCCESS) {
        VELNOR_LOGE(log, "UPNP error adding port mapping: %s", strupnperror(r));
        return false;
    }
    return true;
}

// miniupnpc writes the address as text, so the buffer needs at least 16 bytes. An empty address
// counts as failure even when the call succeeds.
bool velnor_remote_upnp_get_external_address(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             char *address) {
    const int r = UPNP_GetExternalIPAddress(urls->controlURL, data->first.servicetype, address);
    if (r != UPNPCOMMAND_SUCCESS || !address[0]) {
        VELNOR_LOGE(log, "UPNP error getting external IP Address: %s", strupnperror(r));
        return false;
    }
    return true;
}

// The gateway finds a mapping by external port and protocol, so pass the external port given when
// adding, not the internal one.
bool velnor_remote_upnp_delete_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                                uint16_t port) {
    char ext[8];
    snprintf(ext, sizeof(ext), "%u", port);
    const int r = UPNP_DeletePortMapping(urls->controlURL, data->first.servicetype, ext, "UDP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) {
        VELNOR_LOGE(log, "UPNP error deleting port mapping: %s", strupnperror(r));
        return false;
    }
    return true;
}
