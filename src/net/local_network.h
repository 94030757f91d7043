// What the host knows of its own network: the default IPv4 gateway, its own
// addresses, and which of them the system would send from toward a
// destination. Read from the system (Linux: /proc/net/route and getifaddrs;
// Windows: the IP Helper API); nothing is sent.
#pragma once

#include "net/ip_endpoint.h"

namespace natprobe {

// The next hop of the IPv4 default route (the one of the lowest metric); false
// when there is none.
bool FindDefaultGatewayV4(IpAddress& gateway);

// This host's unicast addresses of the family (None: both), loopback and
// link-local left out (usable on one link only, so no address toward a server
// or a gateway), each once, at most capacity of them. Returns how many were
// written (0 on failure).
int ListLocalAddresses(IpFamily family, IpAddress* addresses, int capacity);

// The source address the system picks toward destination (a connected UDP
// socket read back, nothing sent); false when there is no route.
bool FindSourceAddressToward(const IpEndpoint& destination, IpAddress& source);

}  // namespace natprobe
