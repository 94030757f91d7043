// Helpers shared by the message tests: datagram framing for rows that hold in
// both formats, record builders, and a readable print of a record.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "message/message.h"

namespace natprobe {

using Bytes = std::vector<std::uint8_t>;

// The transaction ID every framed test datagram carries.
inline constexpr std::uint8_t TestTransactionId[TransactionIdSize] = {
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};

// An attribute by its classic type number; Frame writes it in either format.
// untagged writes the number as it stands, for extended types whose top byte
// is not 0xFF.
struct RawAttribute {
  std::uint32_t classicType;
  Bytes value;
  bool untagged = false;
};

// The vector grows by resize and the bytes are stored in place: with push_back
// or insert, GCC 12 at -O3 loses track of the buffer's size in the inlined
// reallocation and reports a false -Wstringop-overflow/-Wstringop-overread.
inline void PutBig(Bytes& out, std::uint64_t value, std::size_t width) {
  const std::size_t at = out.size();
  out.resize(at + width);
  for (std::size_t i = 0; i < width; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

// A binding response of the given format holding attributes in order. The
// golden vectors pin each format's layout byte by byte; this only spares the
// rows that test a value rule from spelling the same framing twice.
template <class Wire>
Bytes Frame(const std::vector<RawAttribute>& attributes) {
  const std::size_t word = sizeof(typename Wire::Word);
  Bytes body;
  for (const RawAttribute& a : attributes) {
    PutBig(body, a.untagged ? a.classicType : Wire::TypeTag | a.classicType, word);
    PutBig(body, a.value.size(), word);
    body.insert(body.end(), a.value.begin(), a.value.end());
  }
  Bytes out;
  PutBig(out, Wire::TypeTag | 0x0101, word);
  PutBig(out, body.size(), word);
  out.insert(out.end(), std::begin(TestTransactionId), std::end(TestTransactionId));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// n bytes of lower-case letters, a different letter at each position.
inline Bytes Pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// n bytes counting up from 0.
inline Bytes Sequence(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

inline Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class Wire>
void SetText(TextValue<Wire>& value, const Bytes& text) {
  std::memset(&value, 0, sizeof value);
  if (!text.empty()) std::memcpy(value.text, text.data(), text.size());
  value.length = static_cast<typename Wire::Word>(text.size());
}

template <class Wire>
void SetText(TextValue<Wire>& value, std::string_view text) {
  SetText(value, Text(text));
}

inline AddressValue Address(std::uint16_t port, std::uint32_t address, std::uint8_t reserved = 0) {
  AddressValue value{};
  value.reserved = reserved;
  value.family = FamilyIpv4;
  value.endpoint = {port, address};
  return value;
}

// A zero-filled record holding the header that Frame writes.
template <class Wire>
MessageRecord<Wire> FramedHeader(const Bytes& datagram) {
  MessageRecord<Wire> record;
  std::memset(&record, 0, sizeof record);
  record.type = static_cast<typename Wire::Word>(Wire::TypeTag | 0x0101);
  record.length = static_cast<typename Wire::Word>(datagram.size() - Wire::HeaderSize);
  std::memcpy(record.transactionId, TestTransactionId, TransactionIdSize);
  return record;
}

inline void PrintAddress(std::ostream& os, const char* name, const Attribute<AddressValue>& a) {
  if (!a.present) return;
  os << " " << name << "{res " << int{a.value.reserved} << " fam " << int{a.value.family}
     << " port " << a.value.endpoint.port << " addr 0x" << std::hex << a.value.endpoint.address
     << std::dec << "}";
}

template <class Wire>
void PrintText(std::ostream& os, const char* name, const Attribute<TextValue<Wire>>& a) {
  if (!a.present) return;
  os << " " << name << "{" << a.value.length << " \""
     << std::string_view(a.value.text, static_cast<std::size_t>(
                                           std::find(a.value.text, a.value.text + TextAreaSize, 0) -
                                           a.value.text))
     << "\"}";
}

// gtest prints records through this when an expectation fails.
template <class Wire>
void PrintTo(const MessageRecord<Wire>& r, std::ostream* out) {
  std::ostream& os = *out;
  os << "{type 0x" << std::hex << r.type << std::dec << " length " << r.length << " id0 "
     << int{r.transactionId[0]};
  PrintAddress(os, "MAPPED", r.mappedAddress);
  PrintAddress(os, "RESPONSE", r.responseAddress);
  if (r.changeRequest.present) os << " CHANGE{" << r.changeRequest.value << "}";
  PrintAddress(os, "SOURCE", r.sourceAddress);
  PrintAddress(os, "CHANGED", r.changedAddress);
  PrintText(os, "USERNAME", r.username);
  PrintText(os, "PASSWORD", r.password);
  if (r.messageIntegrity.present)
    os << " INTEGRITY{" << int{r.messageIntegrity.value.bytes[0]} << "..}";
  if (r.errorCode.present) {
    os << " ERROR{" << int{r.errorCode.value.errorClass} << " " << int{r.errorCode.value.number}
       << " reason " << r.errorCode.value.reasonLength << "}";
  }
  if (r.unknownAttributes.present) {
    os << " UNKNOWN{";
    for (std::size_t i = 0; i < MaxUnknownTypes; ++i)
      os << r.unknownAttributes.value.types[i] << ",";
    os << " count " << r.unknownAttributes.value.count << "}";
  }
  PrintAddress(os, "REFLECTED", r.reflectedFrom);
  PrintAddress(os, "XOR-MAPPED", r.xorMappedAddress);
  if (r.xorOnly) os << " XOR-ONLY";
  PrintText(os, "SERVER", r.server);
  PrintAddress(os, "AUXILIARY", r.auxiliaryAddress);
  os << "}";
}

}  // namespace natprobe
