// What the codec fuzz targets check. A fault is reported by abort(), which
// libFuzzer and the replay main both treat as a failed input.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/codec.h"

namespace natprobe::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

template <class Wire>
typename Wire::Word DeclaredLength(const std::uint8_t* datagram) {
  typename Wire::Word length = 0;
  for (std::size_t i = 0; i < sizeof length; ++i) {
    length = static_cast<typename Wire::Word>(length << 8 | datagram[sizeof length + i]);
  }
  return length;
}

// Serializes record into a buffer with a guard area behind it: the size must
// stay within the bound the serializer promises, the guard untouched, and the
// length field must count the bytes after the header.
template <class Wire>
std::size_t SerializeChecked(const MessageRecord<Wire>& record, const TextValue<Wire>& password,
                             std::uint8_t (&out)[DatagramBufferSize]) {
  struct Guarded {
    std::uint8_t bytes[DatagramBufferSize];
    std::uint8_t guard[64];
  };
  static Guarded buffer;
  std::memset(buffer.guard, 0x5A, sizeof buffer.guard);
  const std::size_t size = SerializeMessage<Wire>(record, buffer.bytes, password);
  Check(size >= Wire::HeaderSize && size <= LargestSerializedSize<Wire>);
  for (std::uint8_t b : buffer.guard) Check(b == 0x5A);
  Check(DeclaredLength<Wire>(buffer.bytes) == size - Wire::HeaderSize);
  std::memcpy(out, buffer.bytes, size);
  return size;
}

// Decodes a datagram. An accepted one must re-encode to a datagram that
// decodes to the same record (the message length aside: the encoder drops what
// the decoder skipped), and encoding that again must give the same bytes. A
// refused one leaves a partial record, which callers read and may encode.
template <class Wire>
void FuzzDecode(const std::uint8_t* data, std::size_t size) {
  if (size > DatagramBufferSize) return;  // a receive never yields more
  static MessageRecord<Wire> first, second;
  std::memset(&first, 0, sizeof first);
  const MessageDecodeResult accepted =
      DeserializeMessage<Wire>(data, static_cast<std::uint32_t>(size), first);
  TextValue<Wire> noPassword;
  std::memset(&noPassword, 0, sizeof noPassword);
  static std::uint8_t encoded[DatagramBufferSize], again[DatagramBufferSize];
  const std::size_t encodedSize = SerializeChecked<Wire>(first, noPassword, encoded);
  if (accepted != MessageAccepted) return;

  std::memset(&second, 0, sizeof second);
  Check(DeserializeMessage<Wire>(encoded, static_cast<std::uint32_t>(encodedSize), second) ==
        MessageAccepted);
  second.length = first.length;
  Check(first == second);
  const std::size_t againSize = SerializeChecked<Wire>(second, noPassword, again);
  Check(againSize == encodedSize && std::memcmp(encoded, again, encodedSize) == 0);
}

}  // namespace natprobe::fuzz
