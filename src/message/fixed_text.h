// A text of bounded length in a fixed array, for the UPnP codecs: what they
// read from a LAN device is copied here whole or refused, never cut short (a
// shortened URL would point somewhere else) and never allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace natprobe {

template <std::size_t Capacity>
struct FixedText {
  static constexpr std::size_t MaxLength = Capacity;
  char text[Capacity + 1];  // always terminated
  std::uint16_t length;

  std::string_view View() const { return std::string_view(text, length); }
  void Clear() {
    length = 0;
    text[0] = '\0';
  }
  // False (and the text cleared) when value does not fit.
  bool Assign(std::string_view value) {
    Clear();
    return Append(value);
  }
  // False (and the text left as it was) when value does not fit behind it.
  bool Append(std::string_view value) {
    if (value.size() > Capacity - length) return false;
    if (!value.empty()) std::memcpy(text + length, value.data(), value.size());
    length = static_cast<std::uint16_t>(length + value.size());
    text[length] = '\0';
    return true;
  }
  friend bool operator==(const FixedText& a, const FixedText& b) { return a.View() == b.View(); }
};

// ASCII-only case-insensitive comparisons: header names, schemes and tag
// names are ASCII, and the locale must not change what matches.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view TrimAsciiSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number of at most max, digits only (no sign, no space); false
// for anything else, an empty text or more than ten digits.
constexpr bool ParseDecimal(std::string_view text, std::uint32_t max, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (number > max) return false;
  value = static_cast<std::uint32_t>(number);
  return true;
}

}  // namespace natprobe
