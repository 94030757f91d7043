// Server texts: "host" or "host:port", turned into an EndpointAddress by the
// exports' rules; and the stricter server text of the command, for both families.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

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

// ---- The command's server text ------------------------------------------------

// A DNS name is at most 253 characters (RFC 1035, without the root's dot).
inline constexpr std::size_t ServerHostSize = 256;

// One server text, read but not looked up.
struct ServerText {
  char host[ServerHostSize];  // the host as written, without brackets; terminated
  bool literal;               // host is an address literal, held in address
  IpAddress address;          // when literal
  bool hasPort;
  std::uint16_t port;  // when hasPort
};

enum class ServerTextError : std::uint8_t {
  None,
  NoHost,          // "", ":3478", "[]:3478"
  BadName,         // a character no host name has, an empty label, too long
  BadIpv4,         // reads as an IPv4 address (its last label is a number) but is not a.b.c.d
  BadIpv6,         // brackets or more than one colon, but no IPv6 literal (or a zone)
  BadPort,         // the port is not one to five decimal digits
  PortOutOfRange,  // a port outside the range the caller allows
};

// Reads a server text in one of these forms:
//   host             a name or a four-part dotted IPv4 literal
//   host:port        the same with a port
//   [v6]  [v6]:port  an IPv6 literal in brackets, with or without a port
//   2001:db8::1      a bare IPv6 literal: more than one colon, so never a port
//                    ("::1:3478" is the address ::1:3478; write [::1]:3478)
// A port is one to five decimal digits (no sign, blank or suffix) and must lie
// in lowestPort..highestPort: the command passes 1..65535; the exports' range is
// LowestServerPort..HighestServerPort. A host whose last label is a number
// (decimal, or 0x hex) is an IPv4 address and must be exactly a.b.c.d, so that
// 1.2.3, 127.1 or 0x7f000001 are refused instead of being read by the resolver
// as other hosts. A name has letters, digits, '-', '_' and '.' only, in labels
// of 1..63 characters, at most 253 in all (one final dot allowed).
// ServerTextError::None and result filled, or the first error found.
ServerTextError ParseServerText(const char* text, std::uint16_t lowestPort,
                                std::uint16_t highestPort, ServerText& result);

// A short English reason for an error, such as "not a four-part IPv4 address".
const char* DescribeServerTextError(ServerTextError error);

// The endpoints of a server text read by ParseServerText, at most capacity (and
// at most 16 for a name, the most this layer keeps on its stack): a
// literal gives itself when its family passes the filter, a name is looked up
// (LookUpHostAddresses). The port is the text's, else defaultPort. Returns the
// number written; 0 when nothing of those families was found (for a literal of
// the other family too: server.literal tells that case apart from a lookup
// that failed). text must not be null for ParseServerText.
int ResolveServerText(const ServerText& server, std::uint16_t defaultPort, LookupFamily family,
                      IpEndpoint* endpoints, int capacity);

}  // namespace natprobe
