// The endpoint arguments of the natprobe command: SERVER[:PORT] and ADDR[:PORT].
// They are checked here, before the library sees them, so that each kind of bad
// input gets its own line and exit code instead of one "did not resolve".
#pragma once

#include <cstdint>
#include <string>

#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe::cli {

enum class ArgumentStatus {
  Ok,
  Malformed,    // not of the form the argument takes, or a port out of range: a usage error
  Unresolved,   // well formed, but the host name did not resolve
  WrongFamily,  // a literal of the family the caller's filter leaves out (a usage error)
};

struct ArgumentResult {
  ArgumentStatus status;
  std::string message;  // one line for stderr when status is not Ok
};

// SERVER[:PORT]: a host name or a four-part dotted decimal IPv4 address, then an
// optional decimal port in the range servers may use (1024..65534); or an IPv6
// literal, bare (2001:db8::1, no port) or in brackets with an optional port
// ([2001:db8::1]:3478). defaultPort when none is given. A host whose last label
// begins with a digit is taken as an address attempt: unless it is a.b.c.d it is
// refused, never looked up. A name is looked up for the addresses of family
// (the first one is taken); a literal that family leaves out is WrongFamily.
ArgumentResult ParseServerArgument(const std::string& text, std::uint16_t defaultPort,
                                   LookupFamily family, IpEndpoint& server);

// ADDR[:PORT] for the local side of a query: a four-part dotted decimal IPv4
// address (never looked up) and an optional port 0..65535, 0 meaning "choose one".
ArgumentResult ParseLocalArgument(const std::string& text, EndpointAddress& local);
// The same, or an IPv6 literal: [v6]:PORT, [v6] or a bare v6.
ArgumentResult ParseLocalArgument(const std::string& text, IpEndpoint& local);

// "a.b.c.d:port", "[v6]:port"
std::string FormatEndpoint(EndpointAddress endpoint);
std::string FormatEndpoint(const IpEndpoint& endpoint);
std::string FormatAddress(std::uint32_t address);
std::string FormatAddress(const IpAddress& address);

}  // namespace natprobe::cli
