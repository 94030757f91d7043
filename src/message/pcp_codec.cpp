// PCP requests and answers: a 24-byte header, the opcode's fixed part, then
// options, every one padded to a multiple of four bytes.
#include "message/pcp_codec.h"

#include <cstring>

#include "message/byte_order.h"

namespace natprobe {
namespace {

// The request header:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Version = 2  |R|   Opcode    |         Reserved              |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Requested Lifetime (32 bits)                  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |            PCP Client's IP Address (128 bits)                 |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// and the answer's, which shares the first two bytes:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Version = 2  |R|   Opcode    |   Reserved    |  Result Code  |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      Lifetime (32 bits)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Epoch Time (32 bits)                      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      Reserved (96 bits)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t VersionOffset = 0;
constexpr std::size_t OpcodeOffset = 1;  // the top bit is R: 1 in an answer
constexpr std::size_t ResultOffset = 3;
constexpr std::size_t LifetimeOffset = 4;
constexpr std::size_t EpochOffset = 8;
constexpr std::size_t ClientAddressOffset = 8;
constexpr std::uint8_t ResponseBit = 0x80;

// MAP's part, after either header (the answer's has the assigned port and
// address where the request has the suggested ones):
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                 Mapping Nonce (96 bits)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   Protocol    |          Reserved (24 bits)                   |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |        Internal Port          |    Suggested External Port    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Suggested External IP Address (128 bits)            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t NonceOffset = 0;  // from the start of MAP's part
constexpr std::size_t ProtocolOffset = 12;
constexpr std::size_t InternalPortOffset = 16;
constexpr std::size_t ExternalPortOffset = 18;
constexpr std::size_t ExternalAddressOffset = 20;

// An option: its code, a reserved byte, the data's length (not counting the
// padding to a multiple of four), then the data:
//
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |  Option Code  |  Reserved     |       Option Length           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  :                       (optional) data                         :
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t OptionHeaderSize = 4;
constexpr std::size_t ThirdPartyLength = 16;
constexpr std::size_t FilterLength = 20;  // reserved, prefix length, peer port, peer address

constexpr std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

constexpr std::uint8_t Ipv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool PutOption(std::uint8_t code, const std::uint8_t* data, std::size_t length, std::uint8_t* out,
               std::size_t capacity, std::size_t& offset) {
  if (OptionHeaderSize + Padded(length) > capacity - offset) return false;
  out[offset] = code;
  out[offset + 1] = 0;
  StoreBigEndian<std::uint16_t>(out + offset + 2, static_cast<std::uint16_t>(length));
  std::memset(out + offset + OptionHeaderSize, 0, Padded(length));
  if (length > 0) std::memcpy(out + offset + OptionHeaderSize, data, length);
  offset += OptionHeaderSize + Padded(length);
  return true;
}

}  // namespace

void StorePcpAddress(const IpAddress& address, std::uint8_t* out) {
  if (address.family == IpFamily::V6) {
    std::memcpy(out, address.bytes, Ipv6AddressSize);
    return;
  }
  std::memcpy(out, Ipv4MappedPrefix, sizeof Ipv4MappedPrefix);
  std::memcpy(out + sizeof Ipv4MappedPrefix, address.bytes, Ipv4AddressSize);  // zero for None
}

IpAddress LoadPcpAddress(const std::uint8_t* bytes) {
  IpAddress address{};
  if (std::memcmp(bytes, Ipv4MappedPrefix, sizeof Ipv4MappedPrefix) == 0) {
    address.family = IpFamily::V4;
    std::memcpy(address.bytes, bytes + sizeof Ipv4MappedPrefix, Ipv4AddressSize);
  } else {
    address.family = IpFamily::V6;
    std::memcpy(address.bytes, bytes, Ipv6AddressSize);
  }
  return address;
}

const char* PcpResultName(std::uint8_t code) {
  switch (static_cast<PcpResult>(code)) {
    case PcpResult::Success:
      return "SUCCESS";
    case PcpResult::UnsupportedVersion:
      return "UNSUPP_VERSION";
    case PcpResult::NotAuthorized:
      return "NOT_AUTHORIZED";
    case PcpResult::MalformedRequest:
      return "MALFORMED_REQUEST";
    case PcpResult::UnsupportedOpcode:
      return "UNSUPP_OPCODE";
    case PcpResult::UnsupportedOption:
      return "UNSUPP_OPTION";
    case PcpResult::MalformedOption:
      return "MALFORMED_OPTION";
    case PcpResult::NetworkFailure:
      return "NETWORK_FAILURE";
    case PcpResult::NoResources:
      return "NO_RESOURCES";
    case PcpResult::UnsupportedProtocol:
      return "UNSUPP_PROTOCOL";
    case PcpResult::UserExceededQuota:
      return "USER_EX_QUOTA";
    case PcpResult::CannotProvideExternal:
      return "CANNOT_PROVIDE_EXTERNAL";
    case PcpResult::AddressMismatch:
      return "ADDRESS_MISMATCH";
    case PcpResult::ExcessiveRemotePeers:
      return "EXCESSIVE_REMOTE_PEERS";
  }
  return "UNKNOWN";
}

const char* PcpResultText(std::uint8_t code) {
  switch (static_cast<PcpResult>(code)) {
    case PcpResult::Success:
      return "success";
    case PcpResult::UnsupportedVersion:
      return "the server does not speak this version of PCP";
    case PcpResult::NotAuthorized:
      return "not authorized: the operation is turned off for this client or against the "
             "server's policy";
    case PcpResult::MalformedRequest:
      return "the server could not parse the request";
    case PcpResult::UnsupportedOpcode:
      return "the server does not support this opcode";
    case PcpResult::UnsupportedOption:
      return "the server does not support a mandatory option of the request";
    case PcpResult::MalformedOption:
      return "an option of the request is malformed (a wrong length, or repeated)";
    case PcpResult::NetworkFailure:
      return "network failure: the server or its NAT has no working external side yet";
    case PcpResult::NoResources:
      return "the server has no resources for this now (e.g. no ports left)";
    case PcpResult::UnsupportedProtocol:
      return "the server does not support this transport protocol";
    case PcpResult::UserExceededQuota:
      return "the mapping would exceed this subscriber's port quota";
    case PcpResult::CannotProvideExternal:
      return "the suggested external port or address cannot be provided";
    case PcpResult::AddressMismatch:
      return "the request's source address is not the client address it names: another NAT "
             "lies between the client and the server";
    case PcpResult::ExcessiveRemotePeers:
      return "the server could not create the filters the request asked for";
  }
  return "unknown result code";
}

std::size_t SerializePcpRequest(const PcpRequest& request, std::uint8_t* out,
                                std::size_t capacity) {
  const bool map = request.opcode == PcpOpcode::Map;
  if (!map && request.opcode != PcpOpcode::Announce) return 0;
  const std::size_t size = PcpHeaderSize + (map ? PcpMapDataSize : 0) +
                           (map && request.preferFailure ? OptionHeaderSize : 0);
  if (capacity < size) return 0;
  std::memset(out, 0, size);
  out[VersionOffset] = PcpVersion;
  out[OpcodeOffset] = static_cast<std::uint8_t>(request.opcode);  // R = 0: a request
  StoreBigEndian<std::uint32_t>(out + LifetimeOffset, request.lifetimeSeconds);
  StorePcpAddress(request.clientAddress, out + ClientAddressOffset);
  if (!map) return size;

  std::uint8_t* part = out + PcpHeaderSize;
  std::memcpy(part + NonceOffset, request.nonce, PcpNonceSize);
  part[ProtocolOffset] = request.protocol;
  StoreBigEndian<std::uint16_t>(part + InternalPortOffset, request.internalPort);
  StoreBigEndian<std::uint16_t>(part + ExternalPortOffset, request.suggestedExternalPort);
  // No preference is the unspecified address of the client's own family.
  IpAddress suggested = request.suggestedExternalAddress;
  if (suggested.family == IpFamily::None) {
    suggested =
        IpAddress{request.clientAddress.family == IpFamily::V6 ? IpFamily::V6 : IpFamily::V4, {}};
  }
  StorePcpAddress(suggested, part + ExternalAddressOffset);
  if (request.preferFailure) out[PcpHeaderSize + PcpMapDataSize] = pcp_option::PreferFailure;
  return size;
}

PcpDecodeResult DeserializePcpResponse(const std::uint8_t* bytes, std::size_t length,
                                       PcpResponse& response) {
  std::memset(&response, 0, sizeof response);
  // A NAT-PMP gateway answers a version it does not know in its own 8-byte
  // form: version 0, the opcode with its top bit, result 1 in 16 bits.
  if (length >= 4 && bytes[VersionOffset] == 0 && (bytes[OpcodeOffset] & ResponseBit) != 0 &&
      LoadBigEndian<std::uint16_t>(bytes + 2) == 1) {
    response.opcode = static_cast<std::uint8_t>(bytes[OpcodeOffset] & ~ResponseBit);
    response.resultCode = static_cast<std::uint8_t>(PcpResult::UnsupportedVersion);
    return PcpDecodeResult::NatPmpOnly;
  }
  if (length < PcpHeaderSize || length > PcpMaxMessageSize || length % 4 != 0) {
    return PcpDecodeResult::NotPcp;
  }
  response.version = bytes[VersionOffset];
  response.opcode = static_cast<std::uint8_t>(bytes[OpcodeOffset] & ~ResponseBit);
  response.resultCode = bytes[ResultOffset];
  response.lifetimeSeconds = LoadBigEndian<std::uint32_t>(bytes + LifetimeOffset);
  response.epochSeconds = LoadBigEndian<std::uint32_t>(bytes + EpochOffset);
  if (response.version != PcpVersion) return PcpDecodeResult::WrongVersion;
  if ((bytes[OpcodeOffset] & ResponseBit) == 0) return PcpDecodeResult::NotResponse;

  const bool success = response.resultCode == static_cast<std::uint8_t>(PcpResult::Success);
  const auto opcode = static_cast<PcpOpcode>(response.opcode);
  std::size_t offset = PcpHeaderSize;
  if (opcode == PcpOpcode::Map) {
    if (length - offset >= PcpMapDataSize) {
      const std::uint8_t* part = bytes + offset;
      response.mapPresent = 1;
      std::memcpy(response.nonce, part + NonceOffset, PcpNonceSize);
      response.protocol = part[ProtocolOffset];
      response.internalPort = LoadBigEndian<std::uint16_t>(part + InternalPortOffset);
      response.assignedExternalPort = LoadBigEndian<std::uint16_t>(part + ExternalPortOffset);
      response.assignedExternalAddress = LoadPcpAddress(part + ExternalAddressOffset);
      offset += PcpMapDataSize;
    } else if (success || length != PcpHeaderSize) {
      // Only an error answer may stop after the header, and then at once.
      return PcpDecodeResult::BadOpcodeData;
    }
    // A granted mapping names where it is; a deletion (lifetime 0) need not.
    if (success && response.lifetimeSeconds != 0 &&
        (response.assignedExternalPort == 0 && response.protocol != PcpProtocolAll)) {
      return PcpDecodeResult::BadOpcodeData;
    }
    if (success && response.lifetimeSeconds != 0 &&
        IsUnspecifiedAddress(response.assignedExternalAddress)) {
      return PcpDecodeResult::BadOpcodeData;
    }
  } else if (opcode != PcpOpcode::Announce && success) {
    // PEER and unknown opcodes: we never ask them, so a success is no answer of ours.
    return PcpDecodeResult::BadOpcodeData;
  } else if (opcode != PcpOpcode::Announce) {
    return PcpDecodeResult::Accepted;  // an error about an opcode we did not send: no options read
  }

  while (offset < length) {
    // The length is a multiple of four, so a whole option header is there.
    const std::uint8_t code = bytes[offset];
    const std::size_t dataLength = LoadBigEndian<std::uint16_t>(bytes + offset + 2);
    const std::uint8_t* data = bytes + offset + OptionHeaderSize;
    if (Padded(dataLength) > length - offset - OptionHeaderSize) return PcpDecodeResult::BadOption;
    offset += OptionHeaderSize + Padded(dataLength);
    const bool mapOnly = opcode == PcpOpcode::Map;
    switch (code) {
      case pcp_option::ThirdParty:
        if (!mapOnly || dataLength != ThirdPartyLength || response.thirdPartyPresent) {
          return PcpDecodeResult::BadOption;
        }
        response.thirdPartyPresent = 1;
        response.thirdParty = LoadPcpAddress(data);
        break;
      case pcp_option::PreferFailure:
        if (!mapOnly || dataLength != 0 || response.preferFailure) {
          return PcpDecodeResult::BadOption;
        }
        response.preferFailure = 1;
        break;
      case pcp_option::Filter:
        if (!mapOnly || dataLength != FilterLength) return PcpDecodeResult::BadOption;
        if (response.filterCount < 0xFF) ++response.filterCount;
        break;
      default:
        if (pcp_option::MandatoryToProcess(code)) return PcpDecodeResult::UnknownMandatoryOption;
        if (response.skippedOptions < 0xFF) ++response.skippedOptions;
        break;
    }
  }
  return PcpDecodeResult::Accepted;
}

PcpMatch MatchPcpResponse(const PcpRequest& request, const PcpResponse& response) {
  if (response.opcode != static_cast<std::uint8_t>(request.opcode)) return PcpMatch::WrongOpcode;
  if (request.opcode != PcpOpcode::Map || !response.mapPresent) return PcpMatch::Matches;
  if (std::memcmp(response.nonce, request.nonce, PcpNonceSize) != 0) return PcpMatch::WrongNonce;
  if (response.protocol != request.protocol) return PcpMatch::WrongProtocol;
  if (response.internalPort != request.internalPort) return PcpMatch::WrongInternalPort;
  return PcpMatch::Matches;
}

std::size_t SerializePcpResponse(const PcpResponse& response, std::uint8_t* out,
                                 std::size_t capacity) {
  if (capacity < PcpHeaderSize) return 0;
  std::memset(out, 0, PcpHeaderSize);
  out[VersionOffset] = response.version;
  out[OpcodeOffset] = static_cast<std::uint8_t>(response.opcode | ResponseBit);
  out[ResultOffset] = response.resultCode;
  StoreBigEndian<std::uint32_t>(out + LifetimeOffset, response.lifetimeSeconds);
  StoreBigEndian<std::uint32_t>(out + EpochOffset, response.epochSeconds);
  std::size_t offset = PcpHeaderSize;
  if (response.mapPresent) {
    if (capacity - offset < PcpMapDataSize) return 0;
    std::uint8_t* part = out + offset;
    std::memset(part, 0, PcpMapDataSize);
    std::memcpy(part + NonceOffset, response.nonce, PcpNonceSize);
    part[ProtocolOffset] = response.protocol;
    StoreBigEndian<std::uint16_t>(part + InternalPortOffset, response.internalPort);
    StoreBigEndian<std::uint16_t>(part + ExternalPortOffset, response.assignedExternalPort);
    StorePcpAddress(response.assignedExternalAddress, part + ExternalAddressOffset);
    offset += PcpMapDataSize;
  }
  if (response.thirdPartyPresent) {
    std::uint8_t address[ThirdPartyLength];
    StorePcpAddress(response.thirdParty, address);
    if (!PutOption(pcp_option::ThirdParty, address, sizeof address, out, capacity, offset)) {
      return 0;
    }
  }
  if (response.preferFailure &&
      !PutOption(pcp_option::PreferFailure, nullptr, 0, out, capacity, offset)) {
    return 0;
  }
  const std::uint8_t filter[FilterLength] = {};
  for (std::size_t i = 0; i < response.filterCount; ++i) {
    if (!PutOption(pcp_option::Filter, filter, sizeof filter, out, capacity, offset)) return 0;
  }
  return offset;
}

}  // namespace natprobe
