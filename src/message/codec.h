// Serializer and deserializer of both wire formats. Both work in place on
// caller-owned records and buffers and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/message.h"

namespace natprobe {

// Writes record into out and returns the number of bytes written. Lengths are
// taken from the record but clamped to their value areas, so a hand-filled
// record can never make it read or write out of bounds. A non-empty password
// appends a MESSAGE-INTEGRITY placeholder (no keyed digest is computed).
template <class Wire>
std::size_t SerializeMessage(const MessageRecord<Wire>& record,
                             std::uint8_t (&out)[DatagramBufferSize],
                             const TextValue<Wire>& password);

// Decodes length bytes into record, which the caller has zero-filled. Returns 1
// when the whole datagram was accepted, 0 otherwise; after a 0 the record keeps
// the header (for datagrams of at least a header) and every attribute decoded so
// far, including the presence flag and partial value of the one that failed.
template <class Wire>
int DeserializeMessage(const std::uint8_t* bytes, std::uint32_t length,
                       MessageRecord<Wire>& record);

extern template std::size_t SerializeMessage<ClassicWire>(const ClassicMessage&,
                                                          std::uint8_t (&)[DatagramBufferSize],
                                                          const TextValue<ClassicWire>&);
extern template std::size_t SerializeMessage<ExtendedWire>(const ExtendedMessage&,
                                                           std::uint8_t (&)[DatagramBufferSize],
                                                           const TextValue<ExtendedWire>&);
extern template int DeserializeMessage<ClassicWire>(const std::uint8_t*, std::uint32_t,
                                                    ClassicMessage&);
extern template int DeserializeMessage<ExtendedWire>(const std::uint8_t*, std::uint32_t,
                                                     ExtendedMessage&);

}  // namespace natprobe
