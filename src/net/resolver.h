// Server texts: "host" or "host:port", turned into an EndpointAddress.
#pragma once

#include <cstdint>

#include "net/endpoint.h"

namespace natprobe {

// Lowest and highest port a server text may name; 1023 and 65535 are refused.
inline constexpr std::uint16_t LowestServerPort = 1024;
inline constexpr std::uint16_t HighestServerPort = 65534;

// Reads a numbers-and-dots IPv4 literal in the forms inet_addr takes (a.b.c.d,
// a.b.c, a.b, a; each part decimal, 0-prefixed octal or 0x hex), host order.
// False for anything else, such as 1.2.3.4.5 or a name that begins with a digit.
bool ParseDottedLiteral(const char* text, std::uint32_t& address);

// Returns 1 and writes result on success, 0 (result untouched) when the port is
// out of range or the host does not resolve. A valid dotted literal is never
// looked up; any other host part is looked up by name.
int ResolveServerSpec(const char* text, std::uint16_t defaultPort, EndpointAddress& result);

}  // namespace natprobe
