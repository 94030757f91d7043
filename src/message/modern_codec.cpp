// The serializer and the deserializer of the modern format. The address-form
// attributes share one encoder and one decoder through a table, as in the
// classic codec; the rest have a rule each.
#include "message/modern_codec.h"

#include <array>
#include <cstring>
#include <iterator>

#include "message/byte_order.h"

namespace natprobe {
namespace {

// ---------------------------------------------------------------------------
// CRC-32, reflected polynomial 0xEDB88320, eight bytes a step ("slicing by
// 8"): table k holds the CRC of a byte followed by k zero bytes, so eight
// lookups that do not wait on each other replace eight that do. The tables
// (8 KiB) are built at compile time.

using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint32_t previous = tables[k - 1][i];
      tables[k][i] = tables[0][previous & 0xFFu] ^ (previous >> 8);
    }
  }
  return tables;
}

constexpr CrcTables Crc = MakeCrcTables();

// ---------------------------------------------------------------------------
// The address-form attributes; XOR marks the ones whose value is XORed.

struct AddressSlot {
  std::uint16_t type;
  bool xored;
  Attribute<IpEndpoint> ModernMessage::*member;
};

constexpr AddressSlot AddressSlots[] = {
    {modern::XorMappedAddress, true, &ModernMessage::xorMappedAddress},
    {modern::MappedAddress, false, &ModernMessage::mappedAddress},
    {modern::ResponseOrigin, false, &ModernMessage::responseOrigin},
    {modern::OtherAddress, false, &ModernMessage::otherAddress},
    {modern::SourceAddress, false, &ModernMessage::sourceAddress},
    {modern::ChangedAddress, false, &ModernMessage::changedAddress},
};

constexpr std::size_t AddressFixedSize = 4;  // reserved, family, port
constexpr std::size_t ErrorFixedSize = 4;    // 21 reserved bits, class (3 bits), number (8 bits)
constexpr std::size_t DigestLength = 20;     // MESSAGE-INTEGRITY (HMAC-SHA1)
constexpr std::size_t MinSha256DigestLength = 16;
constexpr std::size_t FingerprintAttributeSize = ModernAttributeHeaderSize + 4;

// Every attribute is a 16-bit type, a 16-bit length that counts the value
// only, and the value padded with up to three bytes to a multiple of four
// (the padding is not counted in Length and its bytes are ignored):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Type (16)             |          Length (16)          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |             Value (Length bytes), then padding to 4 ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
constexpr std::size_t Padded(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// The 16 bytes an address is XORed with: the cookie, then the transaction ID
// (an IPv4 address uses the first four).
void XorMask(const std::uint8_t (&transactionId)[ModernTransactionIdSize],
             std::uint8_t (&mask)[Ipv6AddressSize]) {
  StoreBigEndian<std::uint32_t>(mask, MagicCookie);
  std::memcpy(mask + 4, transactionId, ModernTransactionIdSize);
}

// ---------------------------------------------------------------------------
// Encoding

// A cursor that refuses to pass the end of its buffer: once a write would not
// fit, it stops writing and remembers the overflow.
struct Writer {
  std::uint8_t* out;
  std::size_t capacity;
  std::size_t offset;
  std::uint8_t padByte;
  bool overflow;

  bool Room(std::size_t count) {
    if (overflow || count > capacity - offset) overflow = true;
    return !overflow;
  }
  template <class T>
  void Put(T value) {
    if (!Room(sizeof(T))) return;
    StoreBigEndian<T>(out + offset, value);
    offset += sizeof(T);
  }
  void PutBytes(const void* bytes, std::size_t count) {
    if (!Room(count)) return;
    if (count > 0) std::memcpy(out + offset, bytes, count);
    offset += count;
  }
  void PutFill(std::uint8_t value, std::size_t count) {
    if (!Room(count)) return;
    std::memset(out + offset, value, count);
    offset += count;
  }
  // The attribute header; the caller writes valueLength bytes, then Pad.
  void Header(std::uint16_t type, std::size_t valueLength) {
    Put<std::uint16_t>(type);
    Put<std::uint16_t>(static_cast<std::uint16_t>(valueLength));
  }
  void Pad(std::size_t valueLength) { PutFill(padByte, Padded(valueLength) - valueLength); }
};

std::size_t ClampText(const ModernText& text) {
  return text.length < MaxModernTextLength ? text.length : MaxModernTextLength;
}

void EncodeText(Writer& writer, std::uint16_t type, const ModernText& text) {
  const std::size_t length = ClampText(text);
  writer.Header(type, length);
  writer.PutBytes(text.text, length);
  writer.Pad(length);
}

// The value of MAPPED-ADDRESS, XOR-MAPPED-ADDRESS and the other address-form
// attributes: family 0x01 with a 32-bit address or 0x02 with a 128-bit one.
// In the XOR form the port is XORed with the cookie's top 16 bits and the
// address with the cookie followed by the transaction ID (XorMask):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0|    Family     |         Port (or X-Port)      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |          Address (32 or 128 bits, or X-Address) ...           |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// A family other than IPv6 is written as IPv4, the way the classic codec writes
// its only family: a hand-filled record always encodes to something decodable.
void EncodeAddress(Writer& writer, const AddressSlot& slot, const IpEndpoint& endpoint,
                   const std::uint8_t (&transactionId)[ModernTransactionIdSize]) {
  const bool v6 = endpoint.address.family == IpFamily::V6;
  const std::size_t addressLength = v6 ? Ipv6AddressSize : Ipv4AddressSize;
  std::uint8_t mask[Ipv6AddressSize] = {};
  if (slot.xored) XorMask(transactionId, mask);
  // All sixteen bytes are masked whatever the family, and only addressLength of
  // them are written: a loop bounded by addressLength makes GCC 12 at -O3 warn
  // (-Wstringop-overflow) about a write past the array that cannot happen.
  std::uint8_t address[Ipv6AddressSize];
  for (std::size_t i = 0; i < Ipv6AddressSize; ++i) {
    address[i] = static_cast<std::uint8_t>(endpoint.address.bytes[i] ^ mask[i]);
  }
  const auto portMask = static_cast<std::uint16_t>(slot.xored ? MagicCookie >> 16 : 0);
  writer.Header(slot.type, AddressFixedSize + addressLength);
  writer.Put<std::uint8_t>(0);
  writer.Put<std::uint8_t>(static_cast<std::uint8_t>(v6 ? IpFamily::V6 : IpFamily::V4));
  writer.Put<std::uint16_t>(static_cast<std::uint16_t>(endpoint.port ^ portMask));
  writer.PutBytes(address, addressLength);
}

// The ERROR-CODE value: 21 reserved bits, the class (the hundreds of the code,
// 3 to 6) in three bits, the number (0 to 99) in eight, then a UTF-8 reason of
// up to 763 bytes, padded like any value:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Reserved, should be 0         |Class|     Number    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                Reason phrase (Length - 4 bytes) ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
void EncodeError(Writer& writer, const ModernError& error) {
  const std::size_t reasonLength = ClampText(error.reason);
  // A code outside 300..699 cannot be written: its class would not be 3..6.
  const std::uint16_t code = error.code >= 300 && error.code <= 699 ? error.code : 400;
  writer.Header(modern::ErrorCode, ErrorFixedSize + reasonLength);
  writer.Put<std::uint16_t>(0);
  writer.Put<std::uint8_t>(static_cast<std::uint8_t>(code / 100));
  writer.Put<std::uint8_t>(static_cast<std::uint8_t>(code % 100));
  writer.PutBytes(error.reason.text, reasonLength);
  writer.Pad(ErrorFixedSize + reasonLength);
}

void EncodeTypeList(Writer& writer, const ModernTypeList& list) {
  const std::size_t count = list.count < MaxModernUnknownTypes ? list.count : MaxModernUnknownTypes;
  writer.Header(modern::UnknownAttributes, 2 * count);
  for (std::size_t i = 0; i < count; ++i) writer.Put<std::uint16_t>(list.types[i]);
  writer.Pad(2 * count);
}

std::size_t DigestLengthOf(const OpaqueDigest& digest, bool sha256) {
  if (!sha256) return DigestLength;
  std::size_t length = digest.length & ~std::size_t{3};
  if (length < MinSha256DigestLength) length = MinSha256DigestLength;
  return length < MaxIntegrityLength ? length : MaxIntegrityLength;
}

void EncodeDigest(Writer& writer, std::uint16_t type, const OpaqueDigest& digest, bool sha256) {
  const std::size_t length = DigestLengthOf(digest, sha256);
  writer.Header(type, length);
  writer.PutBytes(digest.bytes, length);
}

// ---------------------------------------------------------------------------
// Decoding. Each rule marks its attribute present and then fills its value,
// so that a refused attribute is left present with what was read before the refusal.

template <class Value>
Value& MarkAttributePresent(Attribute<Value>& field) {
  field.present = 1;
  return field.value;
}

bool DecodeAddress(const AddressSlot& slot, const std::uint8_t* value, std::size_t length,
                   const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                   Attribute<IpEndpoint>& field) {
  IpEndpoint& endpoint = MarkAttributePresent(field);
  if (length < AddressFixedSize) return false;
  const std::uint8_t family = value[1];  // value[0] is reserved and ignored
  std::size_t addressLength = 0;
  if (family == static_cast<std::uint8_t>(IpFamily::V4)) {
    addressLength = Ipv4AddressSize;
  } else if (family == static_cast<std::uint8_t>(IpFamily::V6)) {
    addressLength = Ipv6AddressSize;
  } else {
    return false;
  }
  if (length != AddressFixedSize + addressLength) return false;
  std::uint8_t mask[Ipv6AddressSize] = {};
  if (slot.xored) XorMask(transactionId, mask);
  const auto portMask = static_cast<std::uint16_t>(slot.xored ? MagicCookie >> 16 : 0);
  endpoint.address.family = static_cast<IpFamily>(family);
  endpoint.port = static_cast<std::uint16_t>(LoadBigEndian<std::uint16_t>(value + 2) ^ portMask);
  for (std::size_t i = 0; i < addressLength; ++i) {
    endpoint.address.bytes[i] = static_cast<std::uint8_t>(value[AddressFixedSize + i] ^ mask[i]);
  }
  return true;
}

bool DecodeText(const std::uint8_t* value, std::size_t length, Attribute<ModernText>& field) {
  ModernText& text = MarkAttributePresent(field);
  if (length > MaxModernTextLength) return false;
  if (length > 0) std::memcpy(text.text, value, length);  // the area was cleared: a zero follows
  text.length = static_cast<std::uint16_t>(length);
  return true;
}

bool DecodeError(const std::uint8_t* value, std::size_t length, Attribute<ModernError>& field) {
  ModernError& error = MarkAttributePresent(field);
  if (length < ErrorFixedSize || length > ErrorFixedSize + MaxModernTextLength) return false;
  const unsigned errorClass = value[2] & 0x07u;  // the other 21 bits are reserved
  const unsigned number = value[3];
  if (errorClass < 3 || errorClass > 6 || number > 99) return false;
  error.code = static_cast<std::uint16_t>(errorClass * 100 + number);
  const std::size_t reasonLength = length - ErrorFixedSize;
  if (reasonLength > 0) std::memcpy(error.reason.text, value + ErrorFixedSize, reasonLength);
  error.reason.length = static_cast<std::uint16_t>(reasonLength);
  return true;
}

bool DecodeTypeList(const std::uint8_t* value, std::size_t length,
                    Attribute<ModernTypeList>& field) {
  ModernTypeList& list = MarkAttributePresent(field);
  if (length % 2 != 0 || length / 2 > MaxModernUnknownTypes) return false;
  for (std::size_t i = 0; i < length / 2; ++i) {
    list.types[i] = LoadBigEndian<std::uint16_t>(value + 2 * i);
  }
  list.count = static_cast<std::uint16_t>(length / 2);
  return true;
}

bool DecodeDigest(const std::uint8_t* value, std::size_t length, bool sha256,
                  Attribute<OpaqueDigest>& field) {
  OpaqueDigest& digest = MarkAttributePresent(field);
  const bool fits =
      sha256 ? length >= MinSha256DigestLength && length <= MaxIntegrityLength && length % 4 == 0
             : length == DigestLength;
  if (!fits) return false;
  std::memcpy(digest.bytes, value, length);  // carried, never verified
  digest.length = static_cast<std::uint8_t>(length);
  return true;
}

// Which attributes a message has already shown, so that only the first of each counts.
enum SeenBit : std::uint32_t {
  SeenSoftware = 1u << 0,
  SeenUsername = 1u << 1,
  SeenError = 1u << 2,
  SeenUnknownList = 1u << 3,
  SeenChange = 1u << 4,
  SeenResponsePort = 1u << 5,
  SeenPadding = 1u << 6,
  SeenAddressFirst = 1u << 7,  // one bit per AddressSlots entry from here
};

void NoteUnknown(std::uint16_t type, ModernTypeList& list) {
  for (std::size_t i = 0; i < list.count; ++i) {
    if (list.types[i] == type) return;
  }
  if (list.count < MaxModernUnknownTypes) list.types[list.count++] = type;
}

// The two fixed-size values of RFC 5780 read here. CHANGE-REQUEST: 32 bits,
// A asks for the answer from the other address (change IP, 0x04), B from the
// other port (change port, 0x02):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 A B 0|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// RESPONSE-PORT: the port the answer goes to, then 16 bits set aside:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |            Port               |           Reserved            |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// One attribute before MESSAGE-INTEGRITY. Returns false when its value breaks its rule.
bool DecodeAttribute(std::uint16_t type, const std::uint8_t* value, std::size_t length,
                     std::uint32_t& seen, ModernMessage& record) {
  for (std::size_t i = 0; i < std::size(AddressSlots); ++i) {
    const AddressSlot& slot = AddressSlots[i];
    if (slot.type != type) continue;
    const std::uint32_t bit = SeenAddressFirst << i;
    if (seen & bit) return true;
    seen |= bit;
    return DecodeAddress(slot, value, length, record.transactionId, record.*slot.member);
  }
  const auto first = [&seen](std::uint32_t bit) {
    const bool isFirst = (seen & bit) == 0;
    seen |= bit;
    return isFirst;
  };
  switch (type) {
    case modern::Software:
      return !first(SeenSoftware) || DecodeText(value, length, record.software);
    case modern::Username:
      return !first(SeenUsername) || DecodeText(value, length, record.username);
    case modern::ErrorCode:
      return !first(SeenError) || DecodeError(value, length, record.errorCode);
    case modern::UnknownAttributes:
      return !first(SeenUnknownList) || DecodeTypeList(value, length, record.unknownAttributes);
    case modern::ChangeRequest: {
      if (!first(SeenChange)) return true;
      std::uint32_t& flags = MarkAttributePresent(record.changeRequest);
      if (length != 4) return false;
      flags = LoadBigEndian<std::uint32_t>(value);
      return true;
    }
    case modern::ResponsePort: {
      if (!first(SeenResponsePort)) return true;
      std::uint16_t& port = MarkAttributePresent(record.responsePort);
      if (length != 4) return false;
      port = LoadBigEndian<std::uint16_t>(value);  // then two bytes reserved for future use
      return true;
    }
    case modern::Padding:
      if (first(SeenPadding))
        MarkAttributePresent(record.padding) = static_cast<std::uint16_t>(length);
      return true;
    default:
      if (modern::ComprehensionRequired(type)) NoteUnknown(type, record.unknownRequired);
      return true;
  }
}

}  // namespace

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const std::uint32_t low = crc ^ (static_cast<std::uint32_t>(bytes[i]) |
                                     static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                                     static_cast<std::uint32_t>(bytes[i + 2]) << 16 |
                                     static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    crc = Crc[7][low & 0xFFu] ^ Crc[6][low >> 8 & 0xFFu] ^ Crc[5][low >> 16 & 0xFFu] ^
          Crc[4][low >> 24] ^ Crc[3][bytes[i + 4]] ^ Crc[2][bytes[i + 5]] ^ Crc[1][bytes[i + 6]] ^
          Crc[0][bytes[i + 7]];
  }
  for (; i < count; ++i) crc = Crc[0][(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The message header, 20 bytes: the type's top two bits are zero (which tells
// the format from the classic one on a shared port), the length counts what
// follows the header and is a multiple of four, then the magic cookie and a
// 96-bit transaction ID:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0|     Message type (14)     |      Message length (16)      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Magic cookie (0x2112A442)                    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |                  Transaction ID (96 bits)                     |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
std::size_t SerializeModernMessage(const ModernMessage& record, std::uint8_t* out,
                                   std::size_t capacity, const ModernSerializeOptions& options) {
  Writer writer{out, capacity, 0, options.padByte, false};
  writer.Put<std::uint16_t>(static_cast<std::uint16_t>(record.type & 0x3FFFu));
  writer.Put<std::uint16_t>(0);  // the length, filled in below
  writer.Put<std::uint32_t>(MagicCookie);
  writer.PutBytes(record.transactionId, ModernTransactionIdSize);

  if (record.software.present) EncodeText(writer, modern::Software, record.software.value);
  if (record.username.present) EncodeText(writer, modern::Username, record.username.value);
  if (record.errorCode.present) EncodeError(writer, record.errorCode.value);
  if (record.unknownAttributes.present) EncodeTypeList(writer, record.unknownAttributes.value);
  for (const AddressSlot& slot : AddressSlots) {
    const Attribute<IpEndpoint>& field = record.*slot.member;
    if (field.present) EncodeAddress(writer, slot, field.value, record.transactionId);
  }
  if (record.changeRequest.present) {
    writer.Header(modern::ChangeRequest, 4);
    writer.Put<std::uint32_t>(record.changeRequest.value);
  }
  if (record.responsePort.present) {
    writer.Header(modern::ResponsePort, 4);
    writer.Put<std::uint16_t>(record.responsePort.value);
    writer.Put<std::uint16_t>(0);
  }
  if (record.padding.present) {
    writer.Header(modern::Padding, record.padding.value);
    writer.PutFill(0, Padded(record.padding.value));
  }
  // The digests and the fingerprint close the message, in this order, so
  // that a receiver that checks them finds nothing it has to ignore.
  if (record.messageIntegrity.present) {
    EncodeDigest(writer, modern::MessageIntegrity, record.messageIntegrity.value, false);
  }
  if (record.messageIntegritySha256.present) {
    EncodeDigest(writer, modern::MessageIntegritySha256, record.messageIntegritySha256.value, true);
  }
  if (writer.overflow) return 0;

  // The length counts FINGERPRINT before the CRC is taken over everything ahead of it.
  const std::size_t total = writer.offset + (record.fingerprint ? FingerprintAttributeSize : 0);
  if (total - ModernHeaderSize > 0xFFFF || total > capacity) return 0;
  StoreBigEndian<std::uint16_t>(out + 2, static_cast<std::uint16_t>(total - ModernHeaderSize));
  if (record.fingerprint) {
    const std::uint32_t crc = Crc32(out, writer.offset) ^ FingerprintXor;
    writer.Header(modern::Fingerprint, 4);
    writer.Put<std::uint32_t>(crc);
  }
  return writer.offset;
}

ModernDecodeResult DeserializeModernMessage(const std::uint8_t* bytes, std::size_t length,
                                            ModernMessage& record) {
  std::memset(&record, 0, sizeof record);
  if (length < ModernHeaderSize) return ModernDecodeResult::NotModern;
  record.type = LoadBigEndian<std::uint16_t>(bytes);
  record.length = LoadBigEndian<std::uint16_t>(bytes + 2);
  std::memcpy(record.transactionId, bytes + 8, ModernTransactionIdSize);
  if ((bytes[0] & 0xC0) != 0) return ModernDecodeResult::NotModern;
  if (LoadBigEndian<std::uint32_t>(bytes + 4) != MagicCookie) return ModernDecodeResult::NotModern;
  if (record.length % 4 != 0 || ModernHeaderSize + record.length != length) {
    return ModernDecodeResult::NotModern;
  }

  // The framing first, all of it: every attribute must end within the message.
  std::size_t last = 0;  // where the last attribute starts
  for (std::size_t offset = ModernHeaderSize; offset < length;) {
    // The header length is a multiple of 4, so at least four bytes remain.
    const std::size_t valueLength = LoadBigEndian<std::uint16_t>(bytes + offset + 2);
    const std::size_t valueOffset = offset + ModernAttributeHeaderSize;
    if (Padded(valueLength) > length - valueOffset) return ModernDecodeResult::NotModern;
    last = offset;
    offset = valueOffset + Padded(valueLength);
  }
  // Then FINGERPRINT, before any value is looked at: a datagram that fails it
  // was damaged or is not STUN at all, and nothing in it counts.
  const bool fingerprinted = last != 0 &&
                             LoadBigEndian<std::uint16_t>(bytes + last) == modern::Fingerprint &&
                             LoadBigEndian<std::uint16_t>(bytes + last + 2) == 4;
  if (fingerprinted && (Crc32(bytes, last) ^ FingerprintXor) !=
                           LoadBigEndian<std::uint32_t>(bytes + last + ModernAttributeHeaderSize)) {
    return ModernDecodeResult::BadFingerprint;
  }

  // Where the message stands with respect to the trailing attributes: after
  // MESSAGE-INTEGRITY only the SHA-256 variant and FINGERPRINT are read, after
  // that variant only FINGERPRINT.
  enum class Stage { Open, AfterIntegrity, AfterSha256 } stage = Stage::Open;
  record.fingerprint = fingerprinted ? 1 : 0;
  std::uint32_t seen = 0;
  for (std::size_t offset = ModernHeaderSize; offset < length;) {
    const std::uint16_t type = LoadBigEndian<std::uint16_t>(bytes + offset);
    const std::size_t valueLength = LoadBigEndian<std::uint16_t>(bytes + offset + 2);
    const std::uint8_t* value = bytes + offset + ModernAttributeHeaderSize;
    const bool isLast = offset == last;
    offset += ModernAttributeHeaderSize + Padded(valueLength);

    bool valid = true;
    if (type == modern::Fingerprint) {
      // Only as the last attribute, where it was verified above.
      valid = isLast && fingerprinted;
    } else if (type == modern::MessageIntegrity && stage == Stage::Open) {
      stage = Stage::AfterIntegrity;
      valid = DecodeDigest(value, valueLength, false, record.messageIntegrity);
    } else if (type == modern::MessageIntegritySha256 && stage != Stage::AfterSha256) {
      stage = Stage::AfterSha256;
      valid = DecodeDigest(value, valueLength, true, record.messageIntegritySha256);
    } else if (stage == Stage::Open) {
      valid = DecodeAttribute(type, value, valueLength, seen, record);
    }
    // Anything else after a digest is ignored, as RFC 8489 asks.
    if (!valid) return ModernDecodeResult::BadAttribute;
  }
  return ModernDecodeResult::Accepted;
}

void MakeModernBindingRequest(ModernMessage& record,
                              const std::uint8_t (&transactionId)[ModernTransactionIdSize],
                              const ModernRequestOptions& options) {
  std::memset(&record, 0, sizeof record);
  record.type = ModernBindingRequestType;
  std::memcpy(record.transactionId, transactionId, ModernTransactionIdSize);
  if (options.software != nullptr) {
    const std::size_t length =
        options.softwareLength < MaxModernTextLength ? options.softwareLength : MaxModernTextLength;
    record.software.present = 1;
    std::memcpy(record.software.value.text, options.software, length);
    record.software.value.length = static_cast<std::uint16_t>(length);
  }
  if (options.changeIp || options.changePort) {
    record.changeRequest.present = 1;
    record.changeRequest.value =
        (options.changeIp ? ModernChangeIp : 0u) | (options.changePort ? ModernChangePort : 0u);
  }
  if (options.responsePortPresent) {
    record.responsePort.present = 1;
    record.responsePort.value = options.responsePort;
  }
  if (options.paddingPresent) {
    record.padding.present = 1;
    record.padding.value = options.paddingLength;
  }
  record.fingerprint = options.fingerprint ? 1 : 0;
}

}  // namespace natprobe
