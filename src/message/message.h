// The in-memory message record. Every datagram the library sends is built in
// one, and every datagram it receives is decoded into a zero-filled one.
// The fields keep the order and widths of the wire formats; integers are in
// host order.
#pragma once

#include <cstdint>

#include "message/wire_format.h"
#include "net/endpoint.h"

namespace natprobe {

inline constexpr std::size_t TextAreaSize = 256;  // at most 255 text bytes and a zero byte
inline constexpr std::size_t MaxTextLength = TextAreaSize - 1;
inline constexpr std::size_t MaxUnknownTypes = 8;

struct AddressValue {
  std::uint8_t reserved;     // first byte of the value, carried through unchanged
  std::uint8_t family;       // 1 = IPv4, the only family accepted or written
  EndpointAddress endpoint;  // port and IPv4 address
  friend constexpr bool operator==(const AddressValue&, const AddressValue&) = default;
};

template <class Wire>
struct TextValue {
  char text[TextAreaSize];     // text bytes followed by a zero byte
  typename Wire::Word length;  // number of text bytes, 0..MaxTextLength
  friend constexpr bool operator==(const TextValue&, const TextValue&) = default;
};

struct ErrorValue {
  std::uint16_t reserved;
  std::uint8_t errorClass;     // hundreds digit of the error code
  std::uint8_t number;         // the code modulo 100
  char reason[TextAreaSize];   // reason bytes followed by a zero byte
  std::uint16_t reasonLength;  // number of reason bytes, 0..MaxTextLength
  friend constexpr bool operator==(const ErrorValue&, const ErrorValue&) = default;
};

struct UnknownList {
  std::uint16_t types[MaxUnknownTypes];
  std::uint16_t count;  // number of types in use, 0..MaxUnknownTypes
  friend constexpr bool operator==(const UnknownList&, const UnknownList&) = default;
};

template <class Wire>
struct IntegrityValue {
  std::uint8_t bytes[Wire::IntegrityArea];  // only the first IntegrityValueSize are used
  friend constexpr bool operator==(const IntegrityValue&, const IntegrityValue&) = default;
};

// An attribute of the record: present is 0 or 1; an absent attribute's value is all zero.
template <class Value>
struct Attribute {
  std::int32_t present;
  Value value;
  friend constexpr bool operator==(const Attribute&, const Attribute&) = default;
};

template <class Wire>
struct MessageRecord {
  typename Wire::Word type;                             // message type
  typename Wire::Word length;                           // bytes after the header
  std::uint8_t transactionId[TransactionIdSize];        // byte 0 is the TestId
  Attribute<AddressValue> mappedAddress;                // MAPPED-ADDRESS
  Attribute<AddressValue> responseAddress;              // RESPONSE-ADDRESS
  Attribute<typename Wire::ChangeFlags> changeRequest;  // CHANGE-REQUEST
  Attribute<AddressValue> sourceAddress;                // SOURCE-ADDRESS
  Attribute<AddressValue> changedAddress;               // CHANGED-ADDRESS
  Attribute<TextValue<Wire>> username;                  // USERNAME
  Attribute<TextValue<Wire>> password;                  // PASSWORD
  Attribute<IntegrityValue<Wire>> messageIntegrity;     // MESSAGE-INTEGRITY
  Attribute<ErrorValue> errorCode;                      // ERROR-CODE
  Attribute<UnknownList> unknownAttributes;             // UNKNOWN-ATTRIBUTES
  Attribute<AddressValue> reflectedFrom;                // REFLECTED-FROM
  Attribute<AddressValue> xorMappedAddress;             // XOR-MAPPED-ADDRESS, stored as received
  std::int32_t xorOnly;                                 // XOR-ONLY: a flag, no value
  Attribute<TextValue<Wire>> server;                    // SERVER
  Attribute<AddressValue> auxiliaryAddress;             // AUXILIARY-ADDRESS
  // Field by field, so padding never takes part; the codec clears every text
  // and list area past its length, so equal contents mean equal records.
  friend constexpr bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

using ClassicMessage = MessageRecord<ClassicWire>;
using ExtendedMessage = MessageRecord<ExtendedWire>;

// Byte 0 of the transaction ID: the probe test a request belongs to.
template <class Wire>
constexpr std::uint8_t TestIdOf(const MessageRecord<Wire>& record) {
  return record.transactionId[0];
}

}  // namespace natprobe
