// IpAddress and IpEndpoint as text: strict literals in, RFC 5952 text out.
// Pure functions with no platform calls, so the same text reads the same on
// every system (inet_pton and inet_aton differ in what they let through).
#pragma once

#include <cstddef>

#include "net/ip_endpoint.h"

namespace natprobe {

// Room for the longest text FormatIpAddress writes ("ffff:...:ffff" is 39
// characters, "::ffff:255.255.255.255" 22) and its zero, with the margin of
// INET6_ADDRSTRLEN.
inline constexpr std::size_t IpAddressTextSize = 46;
// "[" address "]:" port and the zero.
inline constexpr std::size_t IpEndpointTextSize = IpAddressTextSize + 8;

// Reads an address literal: exactly four dotted decimal parts of 0..255 without
// leading zeros (none of the shorthand forms such as 1.2.3, 127.1, 0x7f000001
// or 010.0.0.1), or an IPv6 literal as RFC 4291 writes them (hex groups, one
// "::", a final dotted IPv4 part), without brackets and without a zone
// ("%eth0"). False, address untouched, for anything else.
bool ParseIpLiteral(const char* text, IpAddress& address);

// Writes address as RFC 5952 text: a.b.c.d, or IPv6 in lower case without
// leading zeros, the longest run of two or more zero groups (the first of equal
// runs) as "::", and an IPv4-mapped address as ::ffff:a.b.c.d. Family None
// writes an empty text. Always terminated.
void FormatIpAddress(const IpAddress& address, char (&text)[IpAddressTextSize]);

// "a.b.c.d:port" or "[v6]:port"; family None writes an empty text.
void FormatIpEndpoint(const IpEndpoint& endpoint, char (&text)[IpEndpointTextSize]);

}  // namespace natprobe
