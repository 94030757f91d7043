// The URLs a UPnP gateway hands out (the LOCATION of its description, the
// controlURL of its services): resolving a relative one against its base, and
// the check that one points at the gateway itself. A LAN device may lie, and a
// client that follows its URLs anywhere can be made to post requests to any
// host: only plain http to the gateway's own address literal is followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/fixed_text.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr std::size_t MaxUrlLength = 255;
using UrlText = FixedText<MaxUrlLength>;

// Resolves reference against the absolute URL base as RFC 3986 section 5
// does (a scheme, "//authority", "/path", a relative path with "." and ".."
// segments, "?query"); the fragment is dropped. False when base has no scheme
// and authority, or the result does not fit.
bool ResolveUrlReference(std::string_view base, std::string_view reference, UrlText& out);

enum class GatewayUrlCheck : int {
  // Not a URL of the form scheme://authority/path: a space, a control
  // character or a backslash in it, no "//", an empty host or an IPv6 zone.
  Malformed = 0,
  Accepted = 1,
  NotHttp = 2,     // another scheme than http (https, file, ...)
  UserInfo = 3,    // "user@" or "user:password@" before the host
  HostName = 4,    // a name, or a shorthand IPv4 form: we would have to look it up
  NotGateway = 5,  // an address literal, but not the gateway's
  BadPort = 6,     // not a number of 1..65535
  TooLong = 7,
};

// Where a checked URL sends a request: the gateway's address and port, and
// the path with its query ("/" when the URL has none) for the request line.
struct GatewayUrl {
  IpEndpoint endpoint;
  UrlText target;
};

// Checks that url is http://<gateway>[:port][/path]: the scheme http (any
// case), no user information, the host the literal of gateway's address (an
// IPv6 one in brackets), the port 1..65535 (80 when absent). Fills out on
// Accepted only.
GatewayUrlCheck CheckGatewayUrl(std::string_view url, const IpAddress& gateway, GatewayUrl& out);

// The check's outcome in words, e.g. "the URL names another host than the gateway".
const char* GatewayUrlCheckText(GatewayUrlCheck check);

}  // namespace natprobe
