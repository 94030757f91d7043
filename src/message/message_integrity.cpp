#include "message/message_integrity.h"

#include "message/byte_order.h"
#include "message/modern_codec.h"
#include "message/modern_message.h"
#include "message/sha256.h"

namespace natprobe {
namespace {

constexpr std::size_t LengthOffset = 2;
constexpr std::size_t FingerprintAttributeSize = ModernAttributeHeaderSize + 4;

std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The HMAC of bytes[0..end) as RFC 8489 computes it: the header's length field
// counts up to the end of the integrity attribute (integrityEnd), whatever the
// message holds after it.
void IntegrityOver(const std::uint8_t* bytes, std::size_t end, std::size_t integrityEnd,
                   const std::uint8_t* key, std::size_t keyLength,
                   std::uint8_t (&mac)[Sha256DigestSize]) {
  std::uint8_t lengthField[2];
  StoreBigEndian<std::uint16_t>(lengthField,
                                static_cast<std::uint16_t>(integrityEnd - ModernHeaderSize));
  const ByteSpan pieces[] = {{bytes, LengthOffset},
                             {lengthField, sizeof lengthField},
                             {bytes + LengthOffset + 2, end - LengthOffset - 2}};
  HmacSha256(key, keyLength, pieces, 3, mac);
}

}  // namespace

bool IsFramedModernMessage(const std::uint8_t* bytes, std::size_t length) {
  if (length < ModernHeaderSize || length % 4 != 0) return false;
  if (LoadBigEndian<std::uint32_t>(bytes + 4) != MagicCookie) return false;
  return LoadBigEndian<std::uint16_t>(bytes + LengthOffset) + ModernHeaderSize == length;
}

std::size_t AppendIntegritySha256(std::uint8_t* bytes, std::size_t length, std::size_t capacity,
                                  const std::uint8_t* key, std::size_t keyLength,
                                  bool withFingerprint) {
  if (!IsFramedModernMessage(bytes, length)) return 0;
  const std::size_t integrityEnd = length + ModernAttributeHeaderSize + IntegritySha256Size;
  const std::size_t total = integrityEnd + (withFingerprint ? FingerprintAttributeSize : 0);
  if (total > capacity || total - ModernHeaderSize > 0xFFFF) return 0;
  std::uint8_t mac[Sha256DigestSize];
  IntegrityOver(bytes, length, integrityEnd, key, keyLength, mac);
  StoreBigEndian<std::uint16_t>(bytes + length, modern::MessageIntegritySha256);
  StoreBigEndian<std::uint16_t>(bytes + length + 2,
                                static_cast<std::uint16_t>(IntegritySha256Size));
  for (std::size_t i = 0; i < IntegritySha256Size; ++i) {
    bytes[length + ModernAttributeHeaderSize + i] = mac[i];
  }
  StoreBigEndian<std::uint16_t>(bytes + LengthOffset,
                                static_cast<std::uint16_t>(integrityEnd - ModernHeaderSize));
  if (!withFingerprint) return integrityEnd;
  StoreBigEndian<std::uint16_t>(bytes + LengthOffset,
                                static_cast<std::uint16_t>(total - ModernHeaderSize));
  StoreBigEndian<std::uint16_t>(bytes + integrityEnd, modern::Fingerprint);
  StoreBigEndian<std::uint16_t>(bytes + integrityEnd + 2, 4);
  StoreBigEndian<std::uint32_t>(bytes + integrityEnd + ModernAttributeHeaderSize,
                                Crc32(bytes, integrityEnd) ^ FingerprintXor);
  return total;
}

IntegrityCheck CheckIntegritySha256(const std::uint8_t* bytes, std::size_t length,
                                    const std::uint8_t* key, std::size_t keyLength) {
  if (!IsFramedModernMessage(bytes, length)) return IntegrityCheck::Malformed;
  std::size_t at = ModernHeaderSize;
  while (at + ModernAttributeHeaderSize <= length) {
    const std::uint16_t type = LoadBigEndian<std::uint16_t>(bytes + at);
    const std::size_t valueLength = LoadBigEndian<std::uint16_t>(bytes + at + 2);
    const std::size_t next = at + ModernAttributeHeaderSize + Padded(valueLength);
    if (next > length) return IntegrityCheck::Malformed;
    if (type != modern::MessageIntegritySha256) {
      at = next;
      continue;
    }
    if (valueLength < 16 || valueLength > IntegritySha256Size || valueLength % 4 != 0) {
      return IntegrityCheck::Malformed;
    }
    // Only FINGERPRINT may follow; anything else would be outside the HMAC
    // and so could be added by anyone.
    if (next != length) {
      if (next + FingerprintAttributeSize != length ||
          LoadBigEndian<std::uint16_t>(bytes + next) != modern::Fingerprint ||
          LoadBigEndian<std::uint16_t>(bytes + next + 2) != 4) {
        return IntegrityCheck::Malformed;
      }
    }
    std::uint8_t mac[Sha256DigestSize];
    IntegrityOver(bytes, at, next, key, keyLength, mac);
    return EqualInConstantTime(mac, bytes + at + ModernAttributeHeaderSize, valueLength)
               ? IntegrityCheck::Valid
               : IntegrityCheck::Mismatch;
  }
  return at == length ? IntegrityCheck::Missing : IntegrityCheck::Malformed;
}

}  // namespace natprobe
