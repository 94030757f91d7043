// Which of the three wire formats a datagram is in, from its first bytes. The
// reflector and the command use this one rule, so that they always agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message/byte_order.h"
#include "message/modern_message.h"

namespace natprobe {

enum class MessageFormat : std::uint8_t {
  Classic = 0,   // RFC 3489: 16-bit fields, 16-byte transaction ID
  Extended = 1,  // 32-bit fields; every type starts with 0xFF
  Modern = 2,    // RFC 8489: the magic cookie after type and length
};

// The extended format's lead byte (the top byte of its 32-bit type) comes first.
// A modern message has the top two bits of its type clear and the magic cookie
// in bytes 4..7. Anything else, datagrams too short to tell included, is
// classic; a classic transaction ID that starts with the cookie (one in 2^32)
// is read as modern and then fails or is answered in that format.
constexpr MessageFormat DetectMessageFormat(const std::uint8_t* bytes, std::size_t length) {
  if (length >= 1 && bytes[0] == 0xFF) return MessageFormat::Extended;
  if (length >= 8 && (bytes[0] & 0xC0) == 0 &&
      LoadBigEndian<std::uint32_t>(bytes + 4) == MagicCookie) {
    return MessageFormat::Modern;
  }
  return MessageFormat::Classic;
}

}  // namespace natprobe
