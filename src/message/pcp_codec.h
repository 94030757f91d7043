// The Port Control Protocol (RFC 6887), the client's side: the MAP request
// (and ANNOUNCE, which asks a server only whether it is there and what its
// epoch is), the parse of an answer with its options, and the check that an
// answer belongs to the request it claims to answer. Pure code: the caller
// sends to the gateway's port 5351 and feeds back what came from there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr std::uint16_t PcpServerPort = 5351;
inline constexpr std::uint16_t PcpClientPort = 5350;  // where a server announces a new epoch
inline constexpr std::uint8_t PcpVersion = 2;
inline constexpr std::size_t PcpHeaderSize = 24;
inline constexpr std::size_t PcpMapDataSize = 36;  // MAP's opcode-specific part
inline constexpr std::size_t PcpNonceSize = 12;
inline constexpr std::size_t PcpMaxMessageSize = 1100;  // no PCP message is longer

enum class PcpOpcode : std::uint8_t {
  Announce = 0,
  Map = 1,
  Peer = 2,
};

// Option codes; 0..127 must be understood by the receiver, 128..255 may be skipped.
namespace pcp_option {
inline constexpr std::uint8_t ThirdParty = 1;     // 16 bytes: the internal address served
inline constexpr std::uint8_t PreferFailure = 2;  // no data: no other port than the one asked
inline constexpr std::uint8_t Filter = 3;         // 20 bytes: a remote peer allowed in
constexpr bool MandatoryToProcess(std::uint8_t code) { return code < 128; }
}  // namespace pcp_option

// The IANA protocol numbers MAP names.
inline constexpr std::uint8_t PcpProtocolAll = 0;
inline constexpr std::uint8_t PcpProtocolTcp = 6;
inline constexpr std::uint8_t PcpProtocolUdp = 17;

// The result codes of RFC 6887 section 7.4.
enum class PcpResult : std::uint8_t {
  Success = 0,
  UnsupportedVersion = 1,
  NotAuthorized = 2,
  MalformedRequest = 3,
  UnsupportedOpcode = 4,
  UnsupportedOption = 5,
  MalformedOption = 6,
  NetworkFailure = 7,
  NoResources = 8,
  UnsupportedProtocol = 9,
  UserExceededQuota = 10,
  CannotProvideExternal = 11,
  AddressMismatch = 12,
  ExcessiveRemotePeers = 13,
};

// The result code's name as RFC 6887 spells it ("ADDRESS_MISMATCH") and in
// words ("the request's source address is not the one in the request: a NAT
// lies between the client and the server"); never null ("UNKNOWN", "unknown
// result code" for numbers RFC 6887 does not define).
const char* PcpResultName(std::uint8_t code);
const char* PcpResultText(std::uint8_t code);

// A request. clientAddress is the address this host sends from as it sees it
// (an IPv4 address goes on the wire in its IPv4-mapped IPv6 form); a server
// whose view differs answers ADDRESS_MISMATCH. The MAP fields are ignored for
// ANNOUNCE. Lifetime 0 with MAP deletes the mapping of the nonce and port.
struct PcpRequest {
  PcpOpcode opcode = PcpOpcode::Map;
  std::uint32_t lifetimeSeconds = 0;
  IpAddress clientAddress{};
  std::uint8_t nonce[PcpNonceSize] = {};  // drawn by the caller, kept for the mapping's life
  std::uint8_t protocol = PcpProtocolUdp;
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedExternalPort = 0;  // 0: no preference
  // Family None: no preference, written as the unspecified address of the
  // client's family (::ffff:0.0.0.0 or ::).
  IpAddress suggestedExternalAddress{};
  bool preferFailure = false;  // PREFER_FAILURE: refuse rather than grant another port
};

// Writes the request and returns its size (24, or 60 for MAP, plus 4 for
// PREFER_FAILURE), or 0 when capacity is too small or the opcode is neither
// ANNOUNCE nor MAP.
std::size_t SerializePcpRequest(const PcpRequest& request, std::uint8_t* out, std::size_t capacity);

// An answer as decoded.
struct PcpResponse {
  std::uint8_t version;
  std::uint8_t opcode;            // without the R bit
  std::uint8_t resultCode;        // PcpResult; anything else is kept as received
  std::uint32_t lifetimeSeconds;  // granted; on an error, how long the error will last
  std::uint32_t epochSeconds;
  std::uint8_t mapPresent;  // MAP's opcode-specific part was there
  std::uint8_t nonce[PcpNonceSize];
  std::uint8_t protocol;
  std::uint16_t internalPort;
  std::uint16_t assignedExternalPort;
  IpAddress assignedExternalAddress;  // IPv4-mapped addresses come back as IPv4
  std::uint8_t preferFailure;         // the options the server sent back
  std::uint8_t thirdPartyPresent;
  IpAddress thirdParty;
  std::uint8_t filterCount;
  std::uint8_t skippedOptions;  // optional options of codes we do not know
  friend bool operator==(const PcpResponse&, const PcpResponse&) = default;
};

enum class PcpDecodeResult : int {
  // Shorter than the header, longer than 1100 bytes or not a multiple of 4.
  NotPcp = 0,
  Accepted = 1,
  // A NAT-PMP gateway's "unsupported version" answer (version 0, result 1):
  // the server speaks NAT-PMP, not PCP.
  NatPmpOnly = 2,
  // Another version than 2 (record.version says which; with result 1 the
  // server's own version, the highest it supports).
  WrongVersion = 3,
  // The R bit is clear: a request, not an answer.
  NotResponse = 4,
  // A success without its opcode's fixed part, an opcode other than ANNOUNCE
  // or MAP, or a MAP success naming no external address or port.
  BadOpcodeData = 5,
  // An option runs past the end, a known option has the wrong length or
  // appears where it may not, or one that may appear once appears twice.
  BadOption = 6,
  // An option the receiver must understand, of a code we do not know.
  UnknownMandatoryOption = 7,
};

// Decodes an answer into response (cleared first). An error answer may stop
// after the header: RFC 6887 lets a server that could not parse the request
// answer with what it understood. Unknown optional options are counted and
// skipped; unknown mandatory ones refuse the answer.
PcpDecodeResult DeserializePcpResponse(const std::uint8_t* bytes, std::size_t length,
                                       PcpResponse& response);

enum class PcpMatch : int {
  Matches = 0,
  WrongOpcode = 1,
  WrongNonce = 2,  // not our mapping: another client's, or forged
  WrongProtocol = 3,
  WrongInternalPort = 4,
};

// Whether an accepted answer belongs to the request: the same opcode and, for
// MAP, the same nonce, protocol and internal port. A MAP error answer without
// the opcode part matches on the opcode alone.
PcpMatch MatchPcpResponse(const PcpRequest& request, const PcpResponse& response);

// Writes an answer (a scripted server's, in tests and the lab): the header,
// MAP's part when mapPresent, then THIRD_PARTY and PREFER_FAILURE when set and
// filterCount FILTER options (their values zero: the decoder keeps only the
// count). Returns the size, or 0 when capacity is too small.
std::size_t SerializePcpResponse(const PcpResponse& response, std::uint8_t* out,
                                 std::size_t capacity);

// The 16 bytes PCP carries an address in, and back: IPv4 as ::ffff:a.b.c.d,
// family None as the IPv4-mapped unspecified address.
void StorePcpAddress(const IpAddress& address, std::uint8_t* out);
IpAddress LoadPcpAddress(const std::uint8_t* bytes);

}  // namespace natprobe
