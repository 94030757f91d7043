// The NAT-PMP requests and answers. Every message starts with the version
// (0) and the opcode; an answer's opcode has its top bit set and is followed
// by a 16-bit result code and the seconds since the gateway's epoch began.
#include "message/nat_pmp_codec.h"

#include <cstring>

#include "message/byte_order.h"

namespace natprobe {
namespace {

// Offsets shared by every answer:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Vers = 0      | OP = 128 + x  | Result Code                   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Seconds Since Start of Epoch                                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t VersionOffset = 0;
constexpr std::size_t OpcodeOffset = 1;
constexpr std::size_t ResultOffset = 2;
constexpr std::size_t EpochOffset = 4;
constexpr std::size_t ResultEnd = 4;
constexpr std::size_t EpochEnd = 8;

// The external address answer (opcode 128) goes on with the address:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | External IPv4 Address (a.b.c.d)                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t ExternalAddressOffset = 8;

// A mapping answer (opcode 129 for UDP, 130 for TCP) with the ports and the
// lifetime granted:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Internal Port                 | Mapped External Port          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Port Mapping Lifetime in Seconds                              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t AnswerInternalPortOffset = 8;
constexpr std::size_t AnswerExternalPortOffset = 10;
constexpr std::size_t AnswerLifetimeOffset = 12;

// The mapping request:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Vers = 0      | OP = x        | Reserved                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Internal Port                 | Suggested External Port       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  | Requested Port Mapping Lifetime in Seconds                    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// The external address request is the first two bytes alone.
constexpr std::size_t RequestInternalPortOffset = 4;
constexpr std::size_t RequestExternalPortOffset = 6;
constexpr std::size_t RequestLifetimeOffset = 8;

constexpr bool IsMapOpcode(NatPmpOpcode opcode) {
  return opcode == NatPmpOpcode::MapUdp || opcode == NatPmpOpcode::MapTcp;
}

}  // namespace

const char* NatPmpResultText(std::uint16_t code) {
  switch (static_cast<NatPmpResult>(code)) {
    case NatPmpResult::Success:
      return "success";
    case NatPmpResult::UnsupportedVersion:
      return "unsupported version";
    case NatPmpResult::NotAuthorized:
      return "not authorized or refused (mapping is turned off)";
    case NatPmpResult::NetworkFailure:
      return "network failure (the gateway has no external address)";
    case NatPmpResult::OutOfResources:
      return "out of resources (no more mappings now)";
    case NatPmpResult::UnsupportedOpcode:
      return "unsupported opcode";
  }
  return "unknown result code";
}

std::size_t SerializeNatPmpExternalAddressRequest(std::uint8_t* out, std::size_t capacity) {
  if (capacity < NatPmpExternalAddressRequestSize) return 0;
  out[VersionOffset] = NatPmpVersion;
  out[OpcodeOffset] = static_cast<std::uint8_t>(NatPmpOpcode::ExternalAddress);
  return NatPmpExternalAddressRequestSize;
}

std::size_t SerializeNatPmpMapRequest(const NatPmpMapRequest& request, std::uint8_t* out,
                                      std::size_t capacity) {
  if (capacity < NatPmpMapRequestSize || !IsMapOpcode(request.opcode)) return 0;
  std::memset(out, 0, NatPmpMapRequestSize);  // the reserved 16 bits are zero
  out[VersionOffset] = NatPmpVersion;
  out[OpcodeOffset] = static_cast<std::uint8_t>(request.opcode);
  StoreBigEndian<std::uint16_t>(out + RequestInternalPortOffset, request.internalPort);
  StoreBigEndian<std::uint16_t>(out + RequestExternalPortOffset, request.suggestedExternalPort);
  StoreBigEndian<std::uint32_t>(out + RequestLifetimeOffset, request.lifetimeSeconds);
  return NatPmpMapRequestSize;
}

NatPmpDecodeResult DeserializeNatPmpResponse(const std::uint8_t* bytes, std::size_t length,
                                             NatPmpOpcode requestOpcode, NatPmpResponse& response) {
  std::memset(&response, 0, sizeof response);
  if (length < ResultEnd || length > NatPmpLargestResponseSize) {
    return NatPmpDecodeResult::NotNatPmp;
  }
  response.length = static_cast<std::uint8_t>(length);
  response.opcode = bytes[OpcodeOffset];
  response.resultCode = LoadBigEndian<std::uint16_t>(bytes + ResultOffset);
  if (bytes[VersionOffset] != NatPmpVersion) return NatPmpDecodeResult::WrongVersion;
  if ((response.opcode & NatPmpResponseBit) == 0) return NatPmpDecodeResult::NotResponse;
  if (response.opcode != (NatPmpResponseBit | static_cast<std::uint8_t>(requestOpcode))) {
    return NatPmpDecodeResult::WrongOpcode;
  }
  const bool success = response.resultCode == static_cast<std::uint16_t>(NatPmpResult::Success);
  const bool map = IsMapOpcode(requestOpcode);
  const std::size_t fullSize = map ? NatPmpMapResponseSize : NatPmpExternalAddressResponseSize;
  if (success && length != fullSize) return NatPmpDecodeResult::WrongLength;
  if (!success && length > fullSize) return NatPmpDecodeResult::WrongLength;

  if (length >= EpochEnd) {
    response.epochPresent = 1;
    response.epochSeconds = LoadBigEndian<std::uint32_t>(bytes + EpochOffset);
  }
  // RFC 6886 leaves the address, the external port and the lifetime of an
  // error answer undefined: they are not read, so that no caller takes them
  // for a grant. The internal port stays, to tell which request was refused.
  if (map) {
    if (length >= AnswerInternalPortOffset + 2) {
      response.internalPort = LoadBigEndian<std::uint16_t>(bytes + AnswerInternalPortOffset);
    }
    if (success) {
      response.externalPort = LoadBigEndian<std::uint16_t>(bytes + AnswerExternalPortOffset);
      response.lifetimeSeconds = LoadBigEndian<std::uint32_t>(bytes + AnswerLifetimeOffset);
    }
  } else if (success) {
    response.externalAddress =
        MakeIpv4Address(LoadBigEndian<std::uint32_t>(bytes + ExternalAddressOffset));
  }
  return NatPmpDecodeResult::Accepted;
}

bool NatPmpAnswersMapRequest(const NatPmpMapRequest& request, const NatPmpResponse& response) {
  if (!IsMapOpcode(request.opcode)) return false;
  if (response.opcode != (NatPmpResponseBit | static_cast<std::uint8_t>(request.opcode))) {
    return false;
  }
  if (response.length < AnswerInternalPortOffset + 2) {
    // An 8-byte refusal (unsupported version) names no port: it answers
    // whatever was asked.
    return response.resultCode != static_cast<std::uint16_t>(NatPmpResult::Success);
  }
  if (response.internalPort != request.internalPort) return false;
  if (response.resultCode != static_cast<std::uint16_t>(NatPmpResult::Success)) return true;
  if (request.lifetimeSeconds == 0) return response.lifetimeSeconds == 0;
  return response.externalPort != 0 && response.lifetimeSeconds != 0;
}

std::size_t SerializeNatPmpResponse(const NatPmpResponse& response, std::uint8_t* out,
                                    std::size_t capacity) {
  std::size_t length = response.length;
  if (length < ResultEnd) length = ResultEnd;
  if (length > NatPmpLargestResponseSize) length = NatPmpLargestResponseSize;
  if (capacity < length) return 0;
  std::uint8_t full[NatPmpLargestResponseSize] = {};
  full[VersionOffset] = NatPmpVersion;
  full[OpcodeOffset] = response.opcode;
  StoreBigEndian<std::uint16_t>(full + ResultOffset, response.resultCode);
  StoreBigEndian<std::uint32_t>(full + EpochOffset, response.epochSeconds);
  if ((response.opcode & ~NatPmpResponseBit) == 0) {
    StoreBigEndian<std::uint32_t>(full + ExternalAddressOffset,
                                  Ipv4HostOrder(response.externalAddress));
  } else {
    StoreBigEndian<std::uint16_t>(full + AnswerInternalPortOffset, response.internalPort);
    StoreBigEndian<std::uint16_t>(full + AnswerExternalPortOffset, response.externalPort);
    StoreBigEndian<std::uint32_t>(full + AnswerLifetimeOffset, response.lifetimeSeconds);
  }
  std::memcpy(out, full, length);
  return length;
}

}  // namespace natprobe
