// Serializer and deserializer of the modern format, the builder of a modern
// binding request, and the CRC-32 of FINGERPRINT. All of it works in place on
// caller-owned records and buffers, allocates nothing and calls nothing of the
// operating system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/modern_message.h"

namespace natprobe {

enum class ModernDecodeResult : int {
  // Not a modern message at all: shorter than a header, top bits of the type
  // set, no magic cookie, a length that is not a multiple of 4 or does not match
  // the datagram, or attributes that run past the end. A server drops these silently.
  NotModern = 0,
  Accepted = 1,
  // The last attribute is a FINGERPRINT whose CRC does not match. It is checked
  // before any value is read, so nothing else counts: dropped silently as well.
  BadFingerprint = 2,
  // Framed correctly, but an attribute's value breaks its rule (a wrong length,
  // an unknown address family, an ERROR-CODE class outside 3..6, an attribute
  // after FINGERPRINT). A server answers such a request with 400.
  BadAttribute = 3,
};

// Decodes length bytes into record, which it clears first. Beyond the header
// checks of NotModern: an attribute that appears again is ignored (the first
// one counts); after MESSAGE-INTEGRITY only MESSAGE-INTEGRITY-SHA256 and
// FINGERPRINT are read, after MESSAGE-INTEGRITY-SHA256 only FINGERPRINT, and
// whatever else follows is ignored; FINGERPRINT must be last. An unknown
// comprehension-required type is listed in record.unknownRequired and the
// message is still accepted: what that means is the caller's decision
// (RFC 8489: a request gets 420, a response is discarded). After a refusal the
// record keeps the header (once there were 20 bytes), record.fingerprint (set
// when the last attribute is a FINGERPRINT that matched, so that an error
// response can carry one too) and what was decoded so far.
ModernDecodeResult DeserializeModernMessage(const std::uint8_t* bytes, std::size_t length,
                                            ModernMessage& record);

struct ModernSerializeOptions {
  // The bytes that pad a value to a multiple of four. Receivers ignore them; 0
  // is the usual choice, and RFC 5769's samples pad with spaces (0x20).
  std::uint8_t padByte = 0;
};

// Writes every present attribute of record into out (capacity bytes) and
// returns the size written, or 0 when it would not fit (out is then left
// partly written). Lengths are clamped to their value areas, so a hand-filled
// record cannot make it read out of bounds. The type is written with its top
// two bits cleared; the real length is written, not record.length; PADDING
// writes record.padding.value zero bytes; FINGERPRINT, when record.fingerprint
// is set, is computed over what precedes it. record.unknownRequired is not
// written. Every record the decoder accepts re-encodes to a datagram that
// decodes to the same record, apart from length and unknownRequired where the
// original held skipped, repeated or unknown attributes.
std::size_t SerializeModernMessage(const ModernMessage& record, std::uint8_t* out,
                                   std::size_t capacity,
                                   const ModernSerializeOptions& options = {});

// The largest message SerializeModernMessage can write for a record that
// holds everything (texts at 763 bytes) except PADDING.
inline constexpr std::size_t LargestUnpaddedModernSize =
    ModernHeaderSize + 2 * (ModernAttributeHeaderSize + MaxModernTextLength + 1) +  // texts
    (ModernAttributeHeaderSize + 4 + MaxModernTextLength + 1) +                     // ERROR-CODE
    (ModernAttributeHeaderSize + 2 * MaxModernUnknownTypes) +  // UNKNOWN-ATTRIBUTES
    6 * (ModernAttributeHeaderSize + 4 + Ipv6AddressSize) +    // the addresses
    2 * (ModernAttributeHeaderSize + 4) +                      // CHANGE-REQUEST, RESPONSE-PORT
    (ModernAttributeHeaderSize + 20) + (ModernAttributeHeaderSize + MaxIntegrityLength) +
    (ModernAttributeHeaderSize + 4);  // FINGERPRINT

// What a client puts into a modern binding request.
struct ModernRequestOptions {
  bool changeIp = false;  // CHANGE-REQUEST is present when either change is asked
  bool changePort = false;
  bool responsePortPresent = false;
  std::uint16_t responsePort = 0;
  bool paddingPresent = false;
  std::uint16_t paddingLength = 0;
  const char* software = nullptr;  // SOFTWARE when not null; clamped to 763 bytes
  std::size_t softwareLength = 0;
  bool fingerprint = true;
};

// Clears record and builds a binding request in it with the caller's
// transaction ID (the caller draws it: this layer has no random source).
void MakeModernBindingRequest(ModernMessage& record,
                              const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                              const ModernRequestOptions& options);

// The CRC-32 of ISO-HDLC (the one of zlib and Ethernet) over count bytes.
std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count);

}  // namespace natprobe
