// SSDP, the discovery step of UPnP (UPnP Device Architecture 1.1, section
// 1.3): the M-SEARCH request a client multicasts to 239.255.255.250:1900 (or
// sends to the gateway alone), and the parse of a device's unicast answer,
// which says where its description lives (LOCATION). Headers are read
// case-insensitively and every value is bounded: a value that does not fit is
// refused, not cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/fixed_text.h"
#include "message/gateway_url.h"

namespace natprobe {

inline constexpr std::uint16_t SsdpPort = 1900;
inline constexpr std::uint8_t SsdpMulticastIpv4[4] = {239, 255, 255, 250};

// What a search asks for, and what an answer's ST says it is.
enum class SsdpTarget : int {
  Unknown = 0,
  InternetGatewayDevice1 = 1,  // urn:schemas-upnp-org:device:InternetGatewayDevice:1
  InternetGatewayDevice2 = 2,
  WanIpConnection1 = 3,  // urn:schemas-upnp-org:service:WANIPConnection:1
  WanIpConnection2 = 4,
  WanPppConnection1 = 5,  // urn:schemas-upnp-org:service:WANPPPConnection:1
};

// The URN of a target ("" for Unknown), and the target of a URN (compared
// without regard to case, as URN namespaces are).
std::string_view SsdpTargetUrn(SsdpTarget target);
SsdpTarget SsdpTargetOf(std::string_view urn);

// Writes the M-SEARCH request for target with the MX (1..5 s, clamped: how
// long a device may wait at random before answering) and returns its length,
// or 0 when it does not fit capacity or target is Unknown. The request is
// the multicast form; a unicast search to one device uses it too.
std::size_t WriteSsdpSearch(SsdpTarget target, std::uint32_t mxSeconds, char* out,
                            std::size_t capacity);

inline constexpr std::size_t MaxSsdpValueLength = 255;
using SsdpValue = FixedText<MaxSsdpValueLength>;

struct SsdpResponse {
  UrlText location;             // where the device description is (check it with CheckGatewayUrl)
  SsdpValue searchTarget;       // ST
  SsdpValue uniqueServiceName;  // USN
  SsdpValue server;             // SERVER: the device's operating system and UPnP stack, if sent
  SsdpTarget target;            // SsdpTargetOf(ST)
};

enum class SsdpDecodeResult : int {
  // Not an HTTP answer: no "HTTP/1.x 200" status line (a NOTIFY, an M-SEARCH
  // from another client, another status, junk).
  NotResponse = 0,
  Accepted = 1,
  MissingHeader = 2,  // no LOCATION, ST or USN
  TooLong = 3,        // a header value longer than its field, or the message over 4 KiB
  Malformed = 4,      // a header line without a colon, one of these headers twice, or
                      // no empty line after the head
};

inline constexpr std::size_t MaxSsdpMessageSize = 4096;

// Parses a datagram answering an M-SEARCH into response (cleared first).
// Lines end with CRLF or a bare LF; the head must end with an empty line
// (Malformed without it); a value's surrounding spaces are dropped.
SsdpDecodeResult ParseSsdpResponse(const char* bytes, std::size_t length, SsdpResponse& response);

}  // namespace natprobe
