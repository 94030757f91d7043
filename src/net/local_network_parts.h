// The parts of local_network that do not call the system, shared by the
// platform files and tested on their own: the reading of one line of Linux's
// route table, and the rule of which of the host's addresses are listed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ip_endpoint.h"

namespace natprobe {

// One IPv4 default route: its next hop and its metric.
struct DefaultRoute {
  IpAddress gateway;
  std::uint32_t metric;
};

// Reads one line of /proc/net/route (Iface, Destination, Gateway, Flags,
// RefCnt, Use, Metric, Mask, ..., separated by blanks): true for a default
// route (destination and mask 0) that is up and goes through a gateway (flags
// RTF_UP and RTF_GATEWAY), with a gateway other than 0.0.0.0. The kernel
// prints each address as the hexadecimal value of its four bytes read as a
// native integer, so the bytes come back by storing that integer as it is in
// memory. False for the header, any other route and any malformed line.
bool ParseDefaultRouteLine(const char* line, std::size_t length, DefaultRoute& route);

// Whether an address of the host goes into ListLocalAddresses' list: of the
// family asked for (None: either), not loopback, not link-local (169.254/16,
// fe80::/10: usable on one link only, no address of the host toward a server
// or a gateway), not unspecified and not already among the kept ones.
bool KeepLocalAddress(IpFamily wanted, const IpAddress& address, const IpAddress* kept,
                      int keptCount);

}  // namespace natprobe
