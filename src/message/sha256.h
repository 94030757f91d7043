// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), for MESSAGE-INTEGRITY-SHA256
// and the keys derived from a shared code. Pure code on fixed buffers; the
// platform's crypto libraries differ by system and would be a second source
// of truth for the same few hundred lines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natprobe {

inline constexpr std::size_t Sha256DigestSize = 32;
inline constexpr std::size_t Sha256BlockSize = 64;

class Sha256 {
 public:
  Sha256();
  void Update(const std::uint8_t* bytes, std::size_t length);
  // Writes the digest; the object is spent afterwards (construct a new one).
  void Finish(std::uint8_t (&digest)[Sha256DigestSize]);

 private:
  void Compress(const std::uint8_t* block);
  std::uint32_t state_[8];
  std::uint64_t totalBytes_ = 0;
  std::uint8_t block_[Sha256BlockSize] = {};
  std::size_t blockUsed_ = 0;
};

// HMAC-SHA256 of count pieces (bytes, length) taken as one message, so that a
// caller can leave out or replace parts of a buffer without copying it.
struct ByteSpan {
  const std::uint8_t* bytes;
  std::size_t length;
};
void HmacSha256(const std::uint8_t* key, std::size_t keyLength, const ByteSpan* pieces,
                std::size_t count, std::uint8_t (&mac)[Sha256DigestSize]);

// Compares two byte strings in time that depends on length only.
bool EqualInConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t length);

}  // namespace natprobe
