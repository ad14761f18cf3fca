// Helpers shared by the internet route's sources (not part of the library's interface).
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/log.h"

struct UPNPUrls;
struct IGDdatas;

// UPnP through miniupnpc (upnp.cpp).
VelnorErrorCode velnor_remote_upnp_get_gateway_info(VelnorLog *log, UPNPUrls *urls, IGDdatas *data, char *lan_addr,
                                                    size_t lan_addr_size);
bool velnor_remote_upnp_add_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             const char *lan_addr, uint16_t internal_port, uint16_t external_port);
bool velnor_remote_upnp_get_external_address(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                             char *address);
bool velnor_remote_upnp_delete_udp_port_mapping(VelnorLog *log, const UPNPUrls *urls, const IGDdatas *data,
                                                uint16_t port);
