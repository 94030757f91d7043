// Big-endian loads and stores of unsigned integers of any width. The codec reads
// and writes every wire integer through these two, so the width of a field is
// spelled only by the type it is loaded into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace natprobe {

template <class T>
constexpr T LoadBigEndian(const std::uint8_t* bytes) {
  static_assert(std::is_unsigned_v<T>);
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value = static_cast<T>((static_cast<std::uint64_t>(value) << 8) | bytes[i]);
  }
  return value;
}

template <class T>
constexpr void StoreBigEndian(std::uint8_t* bytes, T value) {
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * (sizeof(T) - 1 - i)));
  }
}

}  // namespace natprobe
