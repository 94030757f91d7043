// Where a client may send on a server's word. A server's answers name the
// addresses that later requests go to (its other address, this host's public
// endpoint); a server that lies could otherwise aim this host's requests at a
// third party, a multicast group, the host's own DNS stub or the host itself.
// Every engine asks this one rule before it sends to an address an answer named.
#pragma once

#include <cstdint>

#include "net/endpoint.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// How far an address reaches, as far as this rule cares. Private and
// link-local addresses share one scope: a server on a local network may name
// either. Documentation ranges are global (test networks use them as such).
enum class AddressScope : std::uint8_t {
  Unusable,  // unspecified, multicast, broadcast, reserved, IPv4-mapped IPv6
  Loopback,
  Local,  // RFC 1918, shared (100.64/10), link-local, IPv6 unique-local and link-local
  Global,
};

AddressScope ScopeOfAddress(const IpAddress& address);

// Whether a request may go to candidate, an address an answer from named
// named: the same family, a unicast address of the same scope as named's, and
// a port of 1024 or more unless it is named's own port (the low ports are
// where a host's own services listen: DNS, NTP, discard).
bool MaySendOnServersWord(const IpEndpoint& named, const IpEndpoint& candidate);
bool MaySendOnServersWord(EndpointAddress named, EndpointAddress candidate);

}  // namespace natprobe
