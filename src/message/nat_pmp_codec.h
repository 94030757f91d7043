// The NAT Port Mapping Protocol (RFC 6886): the client's two requests (the
// gateway's external address, a UDP or TCP mapping) and the parse of their
// answers, with the checks a client makes before believing one. Pure code:
// the caller sends to the gateway's port 5351 and feeds back what came from
// that address and port only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr std::uint16_t NatPmpServerPort = 5351;
inline constexpr std::uint16_t NatPmpClientPort = 5350;  // where a gateway announces a new epoch
inline constexpr std::uint8_t NatPmpVersion = 0;
inline constexpr std::uint8_t NatPmpResponseBit =
    0x80;  // an answer's opcode is the request's + 128

enum class NatPmpOpcode : std::uint8_t {
  ExternalAddress = 0,
  MapUdp = 1,
  MapTcp = 2,
};

inline constexpr std::size_t NatPmpExternalAddressRequestSize = 2;
inline constexpr std::size_t NatPmpMapRequestSize = 12;
inline constexpr std::size_t NatPmpExternalAddressResponseSize = 12;
inline constexpr std::size_t NatPmpMapResponseSize = 16;
inline constexpr std::size_t NatPmpLargestResponseSize = NatPmpMapResponseSize;

// The result codes of RFC 6886 section 3.5.
enum class NatPmpResult : std::uint16_t {
  Success = 0,
  UnsupportedVersion = 1,
  NotAuthorized = 2,
  NetworkFailure = 3,
  OutOfResources = 4,
  UnsupportedOpcode = 5,
};

// A result code in words, e.g. "not authorized or refused"; never null, and
// "unknown result code" for a number RFC 6886 does not define.
const char* NatPmpResultText(std::uint16_t code);

// A mapping request. A lifetime of 0 deletes the mapping of internalPort (and
// with internalPort 0 too, every mapping of this client for the protocol);
// a suggested external port of 0 leaves the choice to the gateway.
struct NatPmpMapRequest {
  NatPmpOpcode opcode = NatPmpOpcode::MapUdp;  // MapUdp or MapTcp
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedExternalPort = 0;
  std::uint32_t lifetimeSeconds = 0;  // RFC 6886 recommends 7200
};

// The requests; each returns the size written, or 0 when capacity is too
// small (or, for the map request, the opcode is not a mapping one).
std::size_t SerializeNatPmpExternalAddressRequest(std::uint8_t* out, std::size_t capacity);
std::size_t SerializeNatPmpMapRequest(const NatPmpMapRequest& request, std::uint8_t* out,
                                      std::size_t capacity);

// An answer as decoded. Fields past the end of a short error answer stay 0.
struct NatPmpResponse {
  std::uint8_t length;       // the bytes received (4..16): which fields were there
  std::uint8_t opcode;       // as received: 128 + the request's
  std::uint16_t resultCode;  // NatPmpResult; anything else is kept as received
  std::uint8_t epochPresent;
  std::uint32_t epochSeconds;  // seconds since the gateway's mappings began
  IpAddress externalAddress;   // the external address answer, on success
  std::uint16_t internalPort;  // the mapping answers
  std::uint16_t externalPort;  // on success: the port granted
  std::uint32_t lifetimeSeconds;
  friend bool operator==(const NatPmpResponse&, const NatPmpResponse&) = default;
};

enum class NatPmpDecodeResult : int {
  // Shorter than the four bytes of version, opcode and result code, or longer
  // than any NAT-PMP answer.
  NotNatPmp = 0,
  // A well-formed answer to the request: its result code may still say no.
  Accepted = 1,
  // The version is not 0: a PCP answer (version 2) or something else.
  WrongVersion = 2,
  // The opcode's top bit is clear: a request (perhaps ours, reflected back).
  NotResponse = 3,
  // An answer, but to another opcode than the one asked.
  WrongOpcode = 4,
  // A success whose size is not its opcode's (12 bytes for the address, 16
  // for a mapping): the fields cannot be trusted to be where they belong.
  WrongLength = 5,
};

// Decodes an answer to a request of requestOpcode into response (cleared
// first). An error answer may be as short as 4 bytes (RFC 6886 answers an
// unsupported version or opcode with 8, or with the request echoed back);
// what it holds is read and the rest stays 0. On success with a mapping
// opcode, externalPort and lifetimeSeconds are what was granted: the caller
// checks internalPort against its request with NatPmpAnswersMapRequest.
NatPmpDecodeResult DeserializeNatPmpResponse(const std::uint8_t* bytes, std::size_t length,
                                             NatPmpOpcode requestOpcode, NatPmpResponse& response);

// Whether a mapping answer belongs to the request: the same protocol and the
// same internal port (two requests for different ports may be outstanding at
// once). A successful creation also needs an external port and a lifetime;
// a successful deletion answers with lifetime 0.
bool NatPmpAnswersMapRequest(const NatPmpMapRequest& request, const NatPmpResponse& response);

// Writes an answer (a scripted gateway's, in tests and the lab): the layout of
// its opcode (the external address one for 128, the mapping one otherwise),
// cut to response.length bytes (clamped to 4..16). Returns the size, or 0
// when capacity is too small. What the decoder accepted re-encodes to the
// same bytes, apart from the fields an error answer leaves undefined.
std::size_t SerializeNatPmpResponse(const NatPmpResponse& response, std::uint8_t* out,
                                    std::size_t capacity);

}  // namespace natprobe
