// Serializer and deserializer of both wire formats. Both work in place on
// caller-owned records and buffers and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message.h"

namespace natprobe {

// The largest values the decoder takes. ERROR-CODE: the four fixed bytes and a
// reason of up to 255 bytes (the text area of ErrorValue); shorter than four
// bytes or longer than this fails. UNKNOWN-ATTRIBUTES: a multiple of four bytes,
// one entry per four, so 32 bytes fill the eight entries of UnknownList.
inline constexpr std::size_t MaxErrorCodeValueLength = 4 + MaxTextLength;
inline constexpr std::size_t MaxUnknownAttributesValueLength = 4 * MaxUnknownTypes;

// How many attributes take the address form and the text form.
inline constexpr std::size_t AddressAttributeCount = 7;
inline constexpr std::size_t TextAttributeCount = 3;

// The most the serializer can write: every attribute present, each length at
// its clamp, and MESSAGE-INTEGRITY. It must fit the datagram buffer, which the
// serializer therefore never has to test.
template <class Wire>
inline constexpr std::size_t LargestSerializedSize =
    Wire::HeaderSize + AddressAttributeCount*(2 * sizeof(typename Wire::Word) + AddressValueSize) +
    (2 * sizeof(typename Wire::Word) + sizeof(typename Wire::ChangeFlags)) +
    TextAttributeCount*(2 * sizeof(typename Wire::Word) + MaxTextLength) +
    (2 * sizeof(typename Wire::Word) + MaxErrorCodeValueLength) +
    (2 * sizeof(typename Wire::Word) + MaxUnknownAttributesValueLength) +
    (2 * sizeof(typename Wire::Word)) +  // XOR-ONLY, no value
    (2 * sizeof(typename Wire::Word) + IntegrityValueSize);
static_assert(LargestSerializedSize<ClassicWire> <= DatagramBufferSize);
static_assert(LargestSerializedSize<ExtendedWire> <= DatagramBufferSize);

// Writes record into out and returns the number of bytes written. Lengths are
// taken from the record but clamped to their value areas, so a hand-filled
// record can never make it read or write out of bounds. The message length in
// the record is not read; the real one is written. MESSAGE-INTEGRITY comes last
// and at most once: a non-empty password writes a fixed placeholder (no keyed
// digest is computed), and otherwise a MESSAGE-INTEGRITY present in the record
// is written with the record's 20 bytes. Every record the decoder accepts thus
// re-encodes to a datagram that decodes to the same record, apart from the
// message length where the original held skipped or repeated attributes.
template <class Wire>
std::size_t SerializeMessage(const MessageRecord<Wire>& record,
                             std::uint8_t (&out)[DatagramBufferSize],
                             const TextValue<Wire>& password);

// What DeserializeMessage made of a datagram. Both decoders answer with an enum
// (this one and ModernDecodeResult), so that a caller compares with a name and
// not with a number whose meaning differs by decoder; Accepted is 1 in both.
// The classic formats have no fingerprint and answer nothing, so unlike the
// modern decoder this one need not tell its refusals apart. Unscoped, with the
// type's name on each enumerator as NatType has, so that callers which still
// compare with 1 keep their meaning; the exports turn it into their 1/0.
enum MessageDecodeResult : int {
  // Shorter than a header, a length that does not match the datagram, an
  // attribute that runs past the end, a value that breaks its rule, or an
  // unknown type the sender marked as one to understand.
  MessageRefused = 0,
  MessageAccepted = 1,  // every attribute decoded
};

// Decodes length bytes into record, which the caller has zero-filled. After
// MessageRefused the record keeps the header (for datagrams of at least a
// header) and every attribute decoded so far, including the presence flag and
// partial value of the one that failed.
template <class Wire>
MessageDecodeResult DeserializeMessage(const std::uint8_t* bytes, std::uint32_t length,
                                       MessageRecord<Wire>& record);

extern template std::size_t SerializeMessage<ClassicWire>(const ClassicMessage&,
                                                          std::uint8_t (&)[DatagramBufferSize],
                                                          const TextValue<ClassicWire>&);
extern template std::size_t SerializeMessage<ExtendedWire>(const ExtendedMessage&,
                                                           std::uint8_t (&)[DatagramBufferSize],
                                                           const TextValue<ExtendedWire>&);
extern template MessageDecodeResult DeserializeMessage<ClassicWire>(const std::uint8_t*,
                                                                    std::uint32_t, ClassicMessage&);
extern template MessageDecodeResult DeserializeMessage<ExtendedWire>(const std::uint8_t*,
                                                                     std::uint32_t,
                                                                     ExtendedMessage&);

}  // namespace natprobe
