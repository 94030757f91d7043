// The record of the modern format (RFC 8489, with the attributes of RFC 5780 and
// the two RFC 3489 addresses that older servers still send). Unlike the classic
// record it holds IPv4 and IPv6 addresses, values of up to 763 bytes and the
// list of comprehension-required attributes the decoder did not know.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr std::uint32_t MagicCookie = 0x2112A442;
inline constexpr std::size_t ModernHeaderSize = 20;  // type, length, cookie, transaction ID
inline constexpr std::size_t ModernTransactionIdSize = 12;
inline constexpr std::size_t ModernAttributeHeaderSize = 4;  // type, length
inline constexpr std::uint32_t FingerprintXor = 0x5354554E;  // "STUN"

// Attribute type numbers of the modern format.
namespace modern {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t ChangeRequest = 0x0003;   // RFC 5780
inline constexpr std::uint16_t SourceAddress = 0x0004;   // RFC 3489, read in answers
inline constexpr std::uint16_t ChangedAddress = 0x0005;  // RFC 3489, read in answers
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t MessageIntegritySha256 = 0x001C;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Padding = 0x0026;       // RFC 5780
inline constexpr std::uint16_t ResponsePort = 0x0027;  // RFC 5780
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
inline constexpr std::uint16_t ResponseOrigin = 0x802B;  // RFC 5780
inline constexpr std::uint16_t OtherAddress = 0x802C;    // RFC 5780

// Types below 0x8000 must be understood by the receiver; the others may be skipped.
constexpr bool ComprehensionRequired(std::uint16_t type) { return type < 0x8000; }
}  // namespace modern

// The two class bits of a message type.
enum class ModernClass : std::uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3,
};

inline constexpr std::uint16_t BindingMethod = 0x001;

// The 14-bit type interleaves the class bits C1 (bit 8) and C0 (bit 4) with
// the 12 method bits: M11..M7 in bits 13..9, M6..M4 in bits 7..5, M3..M0 in 3..0.
constexpr std::uint16_t ModernMessageType(std::uint16_t method, ModernClass messageClass) {
  const auto c = static_cast<unsigned>(messageClass);
  const unsigned m = method & 0x0FFFu;
  return static_cast<std::uint16_t>((m & 0x000Fu) | (m & 0x0070u) << 1 | (m & 0x0F80u) << 2 |
                                    (c & 1u) << 4 | (c & 2u) << 7);
}

constexpr ModernClass ModernClassOf(std::uint16_t type) {
  return static_cast<ModernClass>((type >> 4 & 1u) | (type >> 7 & 2u));
}

constexpr std::uint16_t ModernMethodOf(std::uint16_t type) {
  return static_cast<std::uint16_t>((type & 0x000Fu) | (type >> 1 & 0x0070u) |
                                    (type >> 2 & 0x0F80u));
}

inline constexpr std::uint16_t ModernBindingRequestType =
    ModernMessageType(BindingMethod, ModernClass::Request);  // 0x0001
inline constexpr std::uint16_t ModernBindingSuccessType =
    ModernMessageType(BindingMethod, ModernClass::SuccessResponse);  // 0x0101
inline constexpr std::uint16_t ModernBindingErrorType =
    ModernMessageType(BindingMethod, ModernClass::ErrorResponse);  // 0x0111
inline constexpr std::uint16_t ModernBindingIndicationType =
    ModernMessageType(BindingMethod, ModernClass::Indication);  // 0x0011

// CHANGE-REQUEST flags (RFC 5780: the classic bit positions).
inline constexpr std::uint32_t ModernChangeIp = 0x00000004;
inline constexpr std::uint32_t ModernChangePort = 0x00000002;

// SOFTWARE, USERNAME and an error's reason: RFC 8489 lets a receiver meet up
// to 763 bytes (fewer than 128 characters of up to six bytes each, as once allowed).
inline constexpr std::size_t MaxModernTextLength = 763;
inline constexpr std::size_t MaxModernUnknownTypes = 16;
inline constexpr std::size_t MaxIntegrityLength = 32;  // MESSAGE-INTEGRITY-SHA256 at its longest

struct ModernText {
  char text[MaxModernTextLength + 1];  // the bytes, then a zero byte
  std::uint16_t length;                // 0..MaxModernTextLength
  friend constexpr bool operator==(const ModernText&, const ModernText&) = default;
};

struct ModernError {
  std::uint16_t code;  // 300..699: the class (3..6) times 100 plus the number (0..99)
  ModernText reason;
  friend constexpr bool operator==(const ModernError&, const ModernError&) = default;
};

struct ModernTypeList {
  std::uint16_t types[MaxModernUnknownTypes];
  std::uint16_t count;  // 0..MaxModernUnknownTypes
  friend constexpr bool operator==(const ModernTypeList&, const ModernTypeList&) = default;
};

// A keyed digest carried as it was received (no credentials are used here).
struct OpaqueDigest {
  std::uint8_t bytes[MaxIntegrityLength];
  std::uint8_t length;  // 20 for MESSAGE-INTEGRITY; 16..32, a multiple of 4, for -SHA256
  friend constexpr bool operator==(const OpaqueDigest&, const OpaqueDigest&) = default;
};

// Every attribute the modern codec knows, one field each; integers in host order.
// The decoder fills a record it clears itself; the serializer writes every
// present attribute in a fixed order, MESSAGE-INTEGRITY, its SHA-256 variant
// and FINGERPRINT last.
struct ModernMessage {
  std::uint16_t type;    // the 14-bit message type (class and method)
  std::uint16_t length;  // bytes after the header, as received
  std::uint8_t transactionId[ModernTransactionIdSize];
  Attribute<ModernText> software;                  // SOFTWARE
  Attribute<ModernText> username;                  // USERNAME, opaque
  Attribute<ModernError> errorCode;                // ERROR-CODE
  Attribute<ModernTypeList> unknownAttributes;     // UNKNOWN-ATTRIBUTES
  Attribute<IpEndpoint> xorMappedAddress;          // XOR-MAPPED-ADDRESS, held un-XORed
  Attribute<IpEndpoint> mappedAddress;             // MAPPED-ADDRESS
  Attribute<IpEndpoint> responseOrigin;            // RESPONSE-ORIGIN
  Attribute<IpEndpoint> otherAddress;              // OTHER-ADDRESS
  Attribute<IpEndpoint> sourceAddress;             // SOURCE-ADDRESS
  Attribute<IpEndpoint> changedAddress;            // CHANGED-ADDRESS
  Attribute<std::uint32_t> changeRequest;          // CHANGE-REQUEST flags, unknown bits kept
  Attribute<std::uint16_t> responsePort;           // RESPONSE-PORT
  Attribute<std::uint16_t> padding;                // PADDING: its length; the bytes mean nothing
  Attribute<OpaqueDigest> messageIntegrity;        // MESSAGE-INTEGRITY
  Attribute<OpaqueDigest> messageIntegritySha256;  // MESSAGE-INTEGRITY-SHA256
  std::int32_t
      fingerprint;  // FINGERPRINT: 1 when received and verified; the serializer computes it
  // Comprehension-required types the decoder did not know, in order of
  // appearance, each once, the first MaxModernUnknownTypes of them. Not an
  // attribute: the serializer does not write it.
  ModernTypeList unknownRequired;
  friend constexpr bool operator==(const ModernMessage&, const ModernMessage&) = default;
};

}  // namespace natprobe
