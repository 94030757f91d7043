// The serializer and the deserializer of both wire formats: one template per
// direction, written against the Wire traits; the two formats are the explicit
// instantiations at the end of the file.
#include "message/codec.h"

#include <cstring>
#include <iterator>

#include "message/byte_order.h"

namespace natprobe {
namespace {

// The attributes that share a value form share one encoder and one decoder;
// these tables are the only place that pairs a type number with its field.
template <class Wire>
struct AddressSlot {
  std::uint32_t classicType;
  Attribute<AddressValue> MessageRecord<Wire>::*member;
};

template <class Wire>
constexpr AddressSlot<Wire> AddressSlots[] = {
    {attribute::MappedAddress, &MessageRecord<Wire>::mappedAddress},
    {attribute::ResponseAddress, &MessageRecord<Wire>::responseAddress},
    {attribute::SourceAddress, &MessageRecord<Wire>::sourceAddress},
    {attribute::ChangedAddress, &MessageRecord<Wire>::changedAddress},
    {attribute::ReflectedFrom, &MessageRecord<Wire>::reflectedFrom},
    {attribute::XorMappedAddress, &MessageRecord<Wire>::xorMappedAddress},
    {attribute::AuxiliaryAddress, &MessageRecord<Wire>::auxiliaryAddress},
};

template <class Wire>
struct TextSlot {
  std::uint32_t classicType;
  Attribute<TextValue<Wire>> MessageRecord<Wire>::*member;
};

template <class Wire>
constexpr TextSlot<Wire> TextSlots[] = {
    {attribute::Username, &MessageRecord<Wire>::username},
    {attribute::Password, &MessageRecord<Wire>::password},
    {attribute::Server, &MessageRecord<Wire>::server},
};

static_assert(std::size(AddressSlots<ClassicWire>) == AddressAttributeCount);
static_assert(std::size(TextSlots<ClassicWire>) == TextAttributeCount);

// The order in which the serializer writes the attributes it finds present.
// MESSAGE-INTEGRITY is not listed: it always goes last (see SerializeMessage).
constexpr std::uint32_t EncodeOrder[] = {
    attribute::MappedAddress, attribute::ResponseAddress,  attribute::ChangeRequest,
    attribute::SourceAddress, attribute::ChangedAddress,   attribute::Username,
    attribute::Password,      attribute::ErrorCode,        attribute::UnknownAttributes,
    attribute::ReflectedFrom, attribute::XorMappedAddress, attribute::XorOnly,
    attribute::Server,        attribute::AuxiliaryAddress,
};

constexpr std::size_t ErrorCodeFixedSize = 4;  // reserved (2), class (1), number (1)
constexpr std::size_t UnknownEntrySize = 2;    // one attribute type in the list
constexpr std::size_t UnknownSlotSize = 4;     // value bytes the decoder counts per entry

// What a non-empty password appends in place of a keyed digest, which this
// library does not compute: exactly IntegrityValueSize bytes of ASCII.
constexpr char IntegrityPlaceholder[] = "hmac-not-implemented";
static_assert(sizeof IntegrityPlaceholder - 1 == IntegrityValueSize);

template <class Wire>
constexpr std::size_t AttributeHeaderSize = 2 * sizeof(typename Wire::Word);  // type, length

static_assert(ClassicWire::HeaderSize == 2 * sizeof(ClassicWire::Word) + TransactionIdSize);
static_assert(ExtendedWire::HeaderSize == 2 * sizeof(ExtendedWire::Word) + TransactionIdSize);

// ---------------------------------------------------------------------------
// Encoding

// A cursor into the 2048-byte output buffer. Every length it writes has been
// clamped to its value area first, so LargestSerializedSize bounds the offset.
struct Writer {
  std::uint8_t* out;
  std::size_t offset;

  template <class T>
  void Put(T value) {
    StoreBigEndian<T>(out + offset, value);
    offset += sizeof(T);
  }
  void PutBytes(const void* bytes, std::size_t count) {
    std::memcpy(out + offset, bytes, count);
    offset += count;
  }
};

// Every attribute is a type, a length and that many value bytes, with no
// padding; in the classic format type and length are 16 bits each:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Type (16)             |          Length (16)          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Value (Length bytes) ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// and in the extended format 32 bits each (Wire::Word), the type being the
// classic one with its top byte set to 0xFF:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                           Type (32)                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                          Length (32)                          |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Value (Length bytes) ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
template <class Wire>
void PutAttributeHeader(Writer& writer, std::uint32_t classicType, std::size_t valueLength) {
  using Word = typename Wire::Word;
  writer.Put<Word>(Wire::Type(classicType));
  writer.Put<Word>(static_cast<Word>(valueLength));
}

// The value of every address-form attribute (MAPPED-ADDRESS, CHANGED-ADDRESS
// and the rest), the same eight bytes in both formats; the first byte is kept
// as received (AddressValue::reserved):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |   Reserved    |  Family (1)   |           Port                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                        IPv4 address                           |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
template <class Wire>
void EncodeAddressValue(Writer& writer, std::uint32_t classicType, const AddressValue& value) {
  PutAttributeHeader<Wire>(writer, classicType, AddressValueSize);
  writer.Put<std::uint8_t>(value.reserved);
  writer.Put<std::uint8_t>(FamilyIpv4);  // the only family there is; a record's 0 is written as 1
  writer.Put<std::uint16_t>(value.endpoint.port);
  writer.Put<std::uint32_t>(value.endpoint.address);
}

template <class Wire>
void EncodeTextValue(Writer& writer, std::uint32_t classicType, const TextValue<Wire>& value) {
  const std::size_t length = value.length < MaxTextLength ? value.length : MaxTextLength;
  PutAttributeHeader<Wire>(writer, classicType, length);
  writer.PutBytes(value.text, length);  // no terminator, no padding
}

// The ERROR-CODE value, the same in both formats: sixteen reserved bits kept
// as received, the class (the hundreds of the code) and the number (the rest)
// a byte each, then a reason of any length with no terminator:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |          Reserved             |     Class     |    Number     |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Reason phrase (Length - 4 bytes) ...
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
template <class Wire>
void EncodeErrorValue(Writer& writer, const ErrorValue& value) {
  const std::size_t reasonLength =
      value.reasonLength < MaxTextLength ? value.reasonLength : MaxTextLength;
  PutAttributeHeader<Wire>(writer, attribute::ErrorCode, ErrorCodeFixedSize + reasonLength);
  writer.Put<std::uint16_t>(value.reserved);
  writer.Put<std::uint8_t>(value.errorClass);
  writer.Put<std::uint8_t>(value.number);
  writer.PutBytes(value.reason, reasonLength);
}

// The decoder counts one entry per four value bytes and reads the entries from
// the start of the value. Writing the list twice over fills exactly those four
// bytes per entry, so the count survives a round trip, and a reader that takes
// every two bytes as an entry still sees each type (twice) and no made-up 0.
template <class Wire>
void EncodeUnknownList(Writer& writer, const UnknownList& value) {
  const std::size_t count = value.count < MaxUnknownTypes ? value.count : MaxUnknownTypes;
  PutAttributeHeader<Wire>(writer, attribute::UnknownAttributes, count * UnknownSlotSize);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) writer.Put<std::uint16_t>(value.types[i]);
  }
}

template <class Wire>
void EncodeAttribute(Writer& writer, std::uint32_t classicType, const MessageRecord<Wire>& record) {
  for (const AddressSlot<Wire>& slot : AddressSlots<Wire>) {
    if (slot.classicType != classicType) continue;
    const Attribute<AddressValue>& field = record.*slot.member;
    if (field.present) EncodeAddressValue<Wire>(writer, classicType, field.value);
    return;
  }
  for (const TextSlot<Wire>& slot : TextSlots<Wire>) {
    if (slot.classicType != classicType) continue;
    const Attribute<TextValue<Wire>>& field = record.*slot.member;
    if (field.present) EncodeTextValue<Wire>(writer, classicType, field.value);
    return;
  }
  switch (classicType) {
    case attribute::ChangeRequest:
      if (!record.changeRequest.present) return;
      PutAttributeHeader<Wire>(writer, classicType, sizeof(typename Wire::ChangeFlags));
      writer.Put<typename Wire::ChangeFlags>(record.changeRequest.value);
      return;
    case attribute::ErrorCode:
      if (record.errorCode.present) EncodeErrorValue<Wire>(writer, record.errorCode.value);
      return;
    case attribute::UnknownAttributes:
      if (record.unknownAttributes.present) {
        EncodeUnknownList<Wire>(writer, record.unknownAttributes.value);
      }
      return;
    case attribute::XorOnly:
      if (record.xorOnly) PutAttributeHeader<Wire>(writer, classicType, 0);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Decoding. Each rule first marks its attribute present and clears its value,
// so that a repeated attribute fully replaces the earlier one and a failing one
// is left present with only what its rule stored before the failure.

template <class Value>
Value& ReplaceAttributeValue(Attribute<Value>& field) {
  field.present = 1;
  std::memset(&field.value, 0, sizeof field.value);
  return field.value;
}

bool DecodeAddressValue(const std::uint8_t* bytes, std::size_t length,
                        Attribute<AddressValue>& field) {
  AddressValue& value = ReplaceAttributeValue(field);
  if (length != AddressValueSize) return false;
  value.reserved = bytes[0];
  value.family = bytes[1];
  if (value.family != FamilyIpv4) return false;
  value.endpoint.port = LoadBigEndian<std::uint16_t>(bytes + 2);
  value.endpoint.address = LoadBigEndian<std::uint32_t>(bytes + 4);
  return true;
}

template <class Wire>
bool DecodeTextValue(const std::uint8_t* bytes, std::size_t length,
                     Attribute<TextValue<Wire>>& field) {
  TextValue<Wire>& value = ReplaceAttributeValue(field);
  if (length >= TextAreaSize || length % 4 != 0) return false;
  std::memcpy(value.text, bytes, length);  // the area was cleared: the zero byte follows
  value.length = static_cast<typename Wire::Word>(length);
  return true;
}

// The CHANGE-REQUEST value (Wire::ChangeFlags). Classic: 32 bits, A asks for
// the answer from the other address (change IP, 0x04), B from the other port
// (change port, 0x02):
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 A B 0|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Extended: 16 bits, with the same two flags four bits higher (0x40, 0x20):
//
//   0                   1
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |0 0 0 0 0 0 0 0 0 A B 0 0 0 0 0|
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
template <class Wire>
bool DecodeChangeFlags(const std::uint8_t* bytes, std::size_t length,
                       Attribute<typename Wire::ChangeFlags>& field) {
  using ChangeFlags = typename Wire::ChangeFlags;
  ChangeFlags& value = ReplaceAttributeValue(field);
  if (length != sizeof(ChangeFlags)) return false;
  value = LoadBigEndian<ChangeFlags>(bytes);
  return true;
}

template <class Wire>
bool DecodeIntegrityValue(const std::uint8_t* bytes, std::size_t length,
                          Attribute<IntegrityValue<Wire>>& field) {
  IntegrityValue<Wire>& value = ReplaceAttributeValue(field);
  if (length != IntegrityValueSize) return false;
  std::memcpy(value.bytes, bytes, IntegrityValueSize);  // carried, never verified
  return true;
}

// Values of 4..MaxErrorCodeValueLength bytes: the fixed four and a reason that
// fits the 255 text bytes of ErrorValue. Nothing but the flag is stored for
// any other length.
bool DecodeErrorValue(const std::uint8_t* bytes, std::size_t length, Attribute<ErrorValue>& field) {
  ErrorValue& value = ReplaceAttributeValue(field);
  if (length < ErrorCodeFixedSize || length > MaxErrorCodeValueLength) return false;
  value.reserved = LoadBigEndian<std::uint16_t>(bytes);
  value.errorClass = bytes[2];
  value.number = bytes[3];
  const std::size_t reasonLength = length - ErrorCodeFixedSize;
  std::memcpy(value.reason, bytes + ErrorCodeFixedSize, reasonLength);
  value.reasonLength = static_cast<std::uint16_t>(reasonLength);
  return true;
}

// Values that are a multiple of four bytes, up to MaxUnknownAttributesValueLength:
// one entry per four bytes, read as consecutive 2-byte types from the start.
bool DecodeUnknownList(const std::uint8_t* bytes, std::size_t length,
                       Attribute<UnknownList>& field) {
  UnknownList& value = ReplaceAttributeValue(field);
  if (length % UnknownSlotSize != 0 || length > MaxUnknownAttributesValueLength) return false;
  const std::size_t count = length / UnknownSlotSize;
  for (std::size_t i = 0; i < count; ++i) {
    value.types[i] = LoadBigEndian<std::uint16_t>(bytes + i * UnknownEntrySize);
  }
  value.count = static_cast<std::uint16_t>(count);
  return true;
}

template <class Wire>
bool DecodeAttribute(typename Wire::Word type, const std::uint8_t* bytes, std::size_t length,
                     MessageRecord<Wire>& record) {
  for (const AddressSlot<Wire>& slot : AddressSlots<Wire>) {
    if (Wire::Type(slot.classicType) == type) {
      return DecodeAddressValue(bytes, length, record.*slot.member);
    }
  }
  for (const TextSlot<Wire>& slot : TextSlots<Wire>) {
    if (Wire::Type(slot.classicType) == type) {
      return DecodeTextValue<Wire>(bytes, length, record.*slot.member);
    }
  }
  switch (type) {
    case Wire::Type(attribute::ChangeRequest):
      return DecodeChangeFlags<Wire>(bytes, length, record.changeRequest);
    case Wire::Type(attribute::MessageIntegrity):
      return DecodeIntegrityValue<Wire>(bytes, length, record.messageIntegrity);
    case Wire::Type(attribute::ErrorCode):
      return DecodeErrorValue(bytes, length, record.errorCode);
    case Wire::Type(attribute::UnknownAttributes):
      return DecodeUnknownList(bytes, length, record.unknownAttributes);
    case Wire::Type(attribute::XorOnly):
      record.xorOnly = 1;  // the value, of any length, means nothing
      return true;
    default:
      // An unknown type the sender marked as one we must understand fails the
      // whole datagram; any other unknown type is skipped.
      return !Wire::MustUnderstand(type);
  }
}

}  // namespace

// The message header. Classic, 20 bytes: type and length (of what follows the
// header) 16 bits each, then the transaction ID, whose first byte the probe
// uses for its TestId:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Message type (16)        |      Message length (16)      |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                                                               |
//  |                  Transaction ID (128 bits)                    |
//  |                                                               |
//  |                                                               |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Extended, 24 bytes: type and length 32 bits each, the same 16-byte ID:
//
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                      Message type (32)                        |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                     Message length (32)                       |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                  Transaction ID (128 bits) ...                |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
template <class Wire>
std::size_t SerializeMessage(const MessageRecord<Wire>& record,
                             std::uint8_t (&out)[DatagramBufferSize],
                             const TextValue<Wire>& password) {
  using Word = typename Wire::Word;
  Writer writer{out, 0};
  writer.Put<Word>(record.type);
  writer.Put<Word>(0);  // the length, filled in below
  writer.PutBytes(record.transactionId, TransactionIdSize);

  for (std::uint32_t classicType : EncodeOrder) EncodeAttribute<Wire>(writer, classicType, record);

  // At most one MESSAGE-INTEGRITY, always last, as a receiver that checks it
  // expects. A password asks for a fresh digest, which takes the place of the
  // one the record carries; without one, a carried value is passed on as it
  // was received, so that a decoded record re-encodes to the same record.
  if (password.length > 0) {
    PutAttributeHeader<Wire>(writer, attribute::MessageIntegrity, IntegrityValueSize);
    writer.PutBytes(IntegrityPlaceholder, IntegrityValueSize);
  } else if (record.messageIntegrity.present) {
    PutAttributeHeader<Wire>(writer, attribute::MessageIntegrity, IntegrityValueSize);
    writer.PutBytes(record.messageIntegrity.value.bytes, IntegrityValueSize);
  }

  StoreBigEndian<Word>(out + sizeof(Word), static_cast<Word>(writer.offset - Wire::HeaderSize));
  return writer.offset;
}

template <class Wire>
MessageDecodeResult DeserializeMessage(const std::uint8_t* bytes, std::uint32_t length,
                                       MessageRecord<Wire>& record) {
  using Word = typename Wire::Word;
  constexpr std::size_t AttrHeader = AttributeHeaderSize<Wire>;
  if (length < Wire::HeaderSize) return MessageRefused;

  // From here on the header stays in the record, whatever the result.
  record.type = LoadBigEndian<Word>(bytes);
  record.length = LoadBigEndian<Word>(bytes + sizeof(Word));
  std::memcpy(record.transactionId, bytes + 2 * sizeof(Word), TransactionIdSize);
  // 64-bit sum: an extended length near 2^32 must not wrap around.
  if (std::uint64_t{Wire::HeaderSize} + record.length != length) return MessageRefused;

  std::size_t offset = Wire::HeaderSize;
  while (offset < length) {
    const std::size_t remaining = length - offset;
    if (remaining < AttrHeader) return MessageRefused;
    const Word type = LoadBigEndian<Word>(bytes + offset);
    const Word valueLength = LoadBigEndian<Word>(bytes + offset + sizeof(Word));
    if (valueLength > remaining - AttrHeader) return MessageRefused;
    if (!DecodeAttribute<Wire>(type, bytes + offset + AttrHeader, valueLength, record))
      return MessageRefused;
    offset += AttrHeader + valueLength;
  }
  return MessageAccepted;
}

template std::size_t SerializeMessage<ClassicWire>(const ClassicMessage&,
                                                   std::uint8_t (&)[DatagramBufferSize],
                                                   const TextValue<ClassicWire>&);
template std::size_t SerializeMessage<ExtendedWire>(const ExtendedMessage&,
                                                    std::uint8_t (&)[DatagramBufferSize],
                                                    const TextValue<ExtendedWire>&);
template MessageDecodeResult DeserializeMessage<ClassicWire>(const std::uint8_t*, std::uint32_t,
                                                             ClassicMessage&);
template MessageDecodeResult DeserializeMessage<ExtendedWire>(const std::uint8_t*, std::uint32_t,
                                                              ExtendedMessage&);

}  // namespace natprobe
