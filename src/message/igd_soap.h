// The UPnP IGD control step: the SOAP requests of WANIPConnection and
// WANPPPConnection that a port-mapping client sends (GetExternalIPAddress,
// AddPortMapping, DeletePortMapping, GetSpecificPortMappingEntry), written as
// the whole HTTP POST, and the parse of their answers, success or UPnP error
// (a SOAP Fault with errorCode and errorDescription). Also the HTTP GET of the
// description, the split of an HTTP answer into status and body, and the
// decoding of a chunked body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/fixed_text.h"
#include "message/gateway_url.h"
#include "message/ssdp_codec.h"
#include "net/ip_endpoint.h"

namespace natprobe {

enum class IgdAction : int {
  GetExternalIPAddress = 0,
  AddPortMapping = 1,
  DeletePortMapping = 2,
  GetSpecificPortMappingEntry = 3,
};

// The action's name as UPnP spells it, e.g. "AddPortMapping".
std::string_view IgdActionName(IgdAction action);

inline constexpr std::size_t MaxIgdDescriptionLength = 63;
using IgdDescriptionText = FixedText<MaxIgdDescriptionLength>;

// The arguments of the mapping actions (GetExternalIPAddress takes none).
// remoteHost family None is the wildcard (any peer); every action names the
// mapping by remoteHost, externalPort and protocol.
struct IgdPortMapping {
  IpAddress remoteHost;
  std::uint16_t externalPort;
  bool tcp;                        // NewProtocol "TCP", else "UDP"
  std::uint16_t internalPort;      // AddPortMapping
  IpAddress internalClient;        // AddPortMapping: this host's LAN address
  bool enabled;                    // AddPortMapping
  IgdDescriptionText description;  // AddPortMapping; escaped on the way out
  std::uint32_t leaseSeconds;      // AddPortMapping: 0 asks for a permanent one (avoid it)
};

struct IgdRequest {
  IgdAction action;
  SsdpTarget service;  // WanIpConnection1/2 or WanPppConnection1: the namespace and SOAPACTION
  IgdPortMapping mapping;
};

// Writes the SOAP envelope of the request and returns its length, or 0 (and
// an empty text, when capacity is not 0) when it does not fit or the service
// is not a connection service.
std::size_t WriteIgdSoapBody(const IgdRequest& request, char* out, std::size_t capacity);

// Writes the whole HTTP request: POST to control's target with HOST,
// CONTENT-TYPE, CONTENT-LENGTH, SOAPACTION and "Connection: close", then the
// body. Returns its length, or 0 when it does not fit.
std::size_t WriteIgdSoapRequest(const IgdRequest& request, const GatewayUrl& control, char* out,
                                std::size_t capacity);

// Writes "GET <target> HTTP/1.1" for the description with HOST and
// "Connection: close". Returns its length, or 0 when it does not fit.
std::size_t WriteHttpGet(const GatewayUrl& url, char* out, std::size_t capacity);

enum class HttpResponseSplit : int {
  Malformed = 0,   // no "HTTP/1.x NNN" status line, or a bad header
  Complete = 1,    // the head and the whole body are there
  Incomplete = 2,  // the head or the body is still short: read more
  Chunked = 3,     // the head is there and the body is chunked: body is what follows the head
  TooLong = 4,     // the head over 8 KiB, or a body over 64 KiB
};

// Splits an HTTP answer received so far (all of it, from its first byte).
// Without Content-Length the body runs to the end of the connection: the
// caller passes connectionClosed once it has seen the end. A chunked body is
// handed out as received, for DecodeChunkedBody.
HttpResponseSplit SplitHttpResponse(std::string_view received, bool connectionClosed,
                                    std::uint32_t& status, std::string_view& body);

enum class ChunkedBody : int {
  Malformed = 0,   // a chunk size that is no hex number, or a chunk without its line end
  Complete = 1,    // the last chunk and the trailer are there
  Incomplete = 2,  // read more (nothing was changed)
  TooLong = 3,     // the content would pass 64 KiB
};

// Decodes a chunked body (RFC 9112 section 7.1) in place: bytes[0..length)
// is what followed the head. Only on Complete are the bytes rewritten, with
// the content in bytes[0..decoded); otherwise they are left as they were, so
// that the caller can append what it reads next and call again.
ChunkedBody DecodeChunkedBody(char* bytes, std::size_t length, std::size_t& decoded);

inline constexpr std::size_t MaxUpnpErrorDescriptionLength = 255;

struct IgdSoapResponse {
  IgdAction action;
  // GetExternalIPAddress: family None when the gateway has no external
  // address (it answers an empty NewExternalIPAddress).
  IpAddress externalAddress;
  // GetSpecificPortMappingEntry:
  std::uint16_t internalPort;
  IpAddress internalClient;
  std::uint8_t enabled;
  FixedText<MaxUpnpErrorDescriptionLength> description;
  std::uint32_t leaseSeconds;
  // A UPnP error:
  std::uint32_t errorCode;
  FixedText<MaxUpnpErrorDescriptionLength> errorDescription;
};

enum class IgdSoapResult : int {
  Malformed = 0,  // no SOAP body of an answer in it
  Accepted = 1,
  UpnpError = 2,    // a Fault with a UPnPError: errorCode (and errorDescription) set
  WrongAction = 3,  // an answer to another action than the one asked
  MissingArgument = 4,
  BadArgument = 5,  // an address, port, boolean or number that does not read as one
  TooLong = 6,
};

// Parses the body of an HTTP answer to action (status 200 for a success, 500
// for an error; the body decides). Arguments are found by their element names
// wherever the answer element holds them, as UPnP allows any order.
IgdSoapResult ParseIgdSoapResponse(std::string_view body, IgdAction action,
                                   IgdSoapResponse& response);

// A UPnP error code of the IGD's connection services in words, e.g. 718
// "ConflictInMappingEntry: the external port is mapped to another client";
// never null ("unknown error code").
const char* UpnpErrorText(std::uint32_t code);

}  // namespace natprobe
