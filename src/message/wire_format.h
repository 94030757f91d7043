// The two wire formats differ in exactly what these structs list: the width of
// types and lengths, the header size, the type numbering, the CHANGE-REQUEST
// value and the room set aside for MESSAGE-INTEGRITY. Everything else in the
// codec and the records is written once, against a Wire parameter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natprobe {

// Attribute and message type numbers of the classic format; the extended format
// sets the top byte of each to 0xFF (Wire::Type).
namespace attribute {
inline constexpr std::uint32_t MappedAddress = 0x0001;
inline constexpr std::uint32_t ResponseAddress = 0x0002;
inline constexpr std::uint32_t ChangeRequest = 0x0003;
inline constexpr std::uint32_t SourceAddress = 0x0004;
inline constexpr std::uint32_t ChangedAddress = 0x0005;
inline constexpr std::uint32_t Username = 0x0006;
inline constexpr std::uint32_t Password = 0x0007;
inline constexpr std::uint32_t MessageIntegrity = 0x0008;
inline constexpr std::uint32_t ErrorCode = 0x0009;
inline constexpr std::uint32_t UnknownAttributes = 0x000A;
inline constexpr std::uint32_t ReflectedFrom = 0x000B;
inline constexpr std::uint32_t XorMappedAddress = 0x8020;
inline constexpr std::uint32_t XorOnly = 0x0021;
inline constexpr std::uint32_t Server = 0x8022;
inline constexpr std::uint32_t AuxiliaryAddress = 0x8050;
}  // namespace attribute

inline constexpr std::uint32_t BindingRequestType = 0x0001;
inline constexpr std::uint32_t BindingResponseType = 0x0101;

inline constexpr std::size_t TransactionIdSize = 16;
inline constexpr std::size_t AddressValueSize = 8;  // reserved, family, port, IPv4 address
inline constexpr std::size_t IntegrityValueSize = 20;
inline constexpr std::uint8_t FamilyIpv4 = 1;

struct ClassicWire {
  using Word = std::uint16_t;         // message type and length, attribute type and length
  using ChangeFlags = std::uint32_t;  // CHANGE-REQUEST value
  static constexpr std::size_t HeaderSize = 20;
  static constexpr std::uint32_t TypeTag = 0;
  static constexpr ChangeFlags ChangeIp = 0x00000004;
  static constexpr ChangeFlags ChangePort = 0x00000002;
  static constexpr std::size_t IntegrityArea = 20;
  static constexpr Word Type(std::uint32_t classicType) {
    return static_cast<Word>(classicType | TypeTag);
  }
  // Types at or below 0x7FFF that the decoder does not know make it fail.
  static constexpr bool MustUnderstand(Word type) { return type <= 0x7FFF; }
};

struct ExtendedWire {
  using Word = std::uint32_t;
  using ChangeFlags = std::uint16_t;
  static constexpr std::size_t HeaderSize = 24;
  static constexpr std::uint32_t TypeTag = 0xFF000000;  // the classic type with its top byte set
  static constexpr ChangeFlags ChangeIp = 0x0040;
  static constexpr ChangeFlags ChangePort = 0x0020;
  static constexpr std::size_t IntegrityArea = 32;  // only the first 20 bytes are used
  static constexpr Word Type(std::uint32_t classicType) { return classicType | TypeTag; }
  // Signed on purpose: an unknown 0xFF... type must fail the decode, not be skipped.
  static constexpr bool MustUnderstand(Word type) {
    return static_cast<std::int32_t>(type) <= 0x7FFF;
  }
};

}  // namespace natprobe
