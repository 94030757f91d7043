// MESSAGE-INTEGRITY-SHA256 (RFC 8489 section 14.6) over a modern message as
// it travels: added to a message the codec wrote, and checked on one that
// arrived, before its attributes are believed. The key is the caller's (a
// short-term credential or a key derived from a shared secret); it is never
// written anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natprobe {

inline constexpr std::size_t IntegritySha256Size =
    32;  // the full HMAC; senders here write all of it

// Appends MESSAGE-INTEGRITY-SHA256 to the length bytes of a modern message
// (as SerializeModernMessage wrote it, without FINGERPRINT), and then
// FINGERPRINT when withFingerprint is set, fixing the header's length for
// each. Returns the new length, or 0 when capacity is too small or the bytes
// are not a message whose header length matches length.
std::size_t AppendIntegritySha256(std::uint8_t* bytes, std::size_t length, std::size_t capacity,
                                  const std::uint8_t* key, std::size_t keyLength,
                                  bool withFingerprint);

// Whether bytes hold one modern message whose header names exactly them: at
// least a header, the magic cookie, a length that is a multiple of 4 and
// matches. (Its attributes are not walked.)
bool IsFramedModernMessage(const std::uint8_t* bytes, std::size_t length);

enum class IntegrityCheck : int {
  Valid = 0,
  Missing = 1,    // no MESSAGE-INTEGRITY-SHA256 attribute
  Mismatch = 2,   // the value does not match the key: forged, altered or another key
  Malformed = 3,  // not a framed modern message, a value length outside 16..32 or
                  // not a multiple of 4, or an attribute other than FINGERPRINT after it
};

// Checks the first MESSAGE-INTEGRITY-SHA256 of a received modern message.
// The comparison takes the same time whatever bytes differ.
IntegrityCheck CheckIntegritySha256(const std::uint8_t* bytes, std::size_t length,
                                    const std::uint8_t* key, std::size_t keyLength);

}  // namespace natprobe
