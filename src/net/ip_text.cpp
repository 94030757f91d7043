#include "net/ip_text.h"

#include <cstdint>

namespace natprobe {
namespace {

constexpr int Ipv6Groups = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts of 0..255 from at up to end (exclusive). A leading zero is
// refused: inet_aton reads 010 as octal 8, so the text would mean different
// addresses to different readers.
bool ParseDottedQuad(const char* at, const char* end, std::uint8_t (&bytes)[Ipv4AddressSize]) {
  for (std::size_t part = 0; part < Ipv4AddressSize; ++part) {
    if (part > 0) {
      if (at == end || *at != '.') return false;
      ++at;
    }
    const char* first = at;
    unsigned value = 0;
    while (at != end && IsDigit(*at) && at - first < 3) value = value * 10 + unsigned(*at++ - '0');
    const auto digits = at - first;
    if (digits == 0 || value > 255 || (digits > 1 && *first == '0')) return false;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  return at == end;
}

const char* EndOf(const char* text) {
  while (*text != '\0') ++text;
  return text;
}

// RFC 4291 section 2.2 text, up to end.
bool ParseIpv6(const char* at, const char* end, std::uint8_t (&bytes)[Ipv6AddressSize]) {
  std::uint16_t groups[Ipv6Groups] = {};
  int count = 0;
  int gap = -1;  // where "::" stands, as a group index
  if (end - at >= 2 && at[0] == ':' && at[1] == ':') {
    gap = 0;
    at += 2;
  } else if (at != end && *at == ':') {
    return false;  // a lone leading colon
  }
  while (at != end) {
    if (count == Ipv6Groups) return false;
    // A final dotted part fills two groups: it needs room for them.
    const char* groupEnd = at;
    while (groupEnd != end && *groupEnd != ':') ++groupEnd;
    bool dotted = false;
    for (const char* c = at; c != groupEnd; ++c) dotted = dotted || *c == '.';
    if (dotted) {
      std::uint8_t quad[Ipv4AddressSize];
      if (groupEnd != end || count > Ipv6Groups - 2 || !ParseDottedQuad(at, end, quad))
        return false;
      groups[count++] = static_cast<std::uint16_t>(quad[0] << 8 | quad[1]);
      groups[count++] = static_cast<std::uint16_t>(quad[2] << 8 | quad[3]);
      at = end;
      break;
    }
    const auto digits = groupEnd - at;
    if (digits < 1 || digits > 4) return false;
    unsigned value = 0;
    for (; at != groupEnd; ++at) {
      const int digit = HexValue(*at);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (at == end) break;
    ++at;  // the colon
    if (at != end && *at == ':') {
      if (gap >= 0) return false;  // a second "::"
      gap = count;
      ++at;
    } else if (at == end) {
      return false;  // a trailing single colon
    }
  }
  if (gap < 0 && count != Ipv6Groups) return false;
  if (gap >= 0 && count == Ipv6Groups) return false;  // "::" must stand for a group
  std::uint16_t full[Ipv6Groups] = {};
  const int tail = gap < 0 ? 0 : count - gap;
  const int head = gap < 0 ? count : gap;
  for (int i = 0; i < head; ++i) full[i] = groups[i];
  for (int i = 0; i < tail; ++i) full[Ipv6Groups - tail + i] = groups[head + i];
  for (int i = 0; i < Ipv6Groups; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(full[i]);
  }
  return true;
}

// Appends text to out at position at; the caller's buffer is large enough.
void Append(char* out, std::size_t& at, const char* text) {
  while (*text != '\0') out[at++] = *text++;
}

void AppendDecimal(char* out, std::size_t& at, unsigned value) {
  char digits[5];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 5);
  while (count > 0) out[at++] = digits[--count];
}

void AppendQuad(char* out, std::size_t& at, const std::uint8_t* bytes) {
  for (std::size_t i = 0; i < Ipv4AddressSize; ++i) {
    if (i > 0) out[at++] = '.';
    AppendDecimal(out, at, bytes[i]);
  }
}

void AppendHexGroup(char* out, std::size_t& at, unsigned value) {
  constexpr char Digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xFu;
    if (digit != 0 || started || shift == 0) {
      out[at++] = Digits[digit];
      started = true;
    }
  }
}

bool IsIpv4Mapped(const std::uint8_t* bytes) {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// Writes address into out from at; returns nothing, out has room for
// IpAddressTextSize characters from at.
void AppendAddress(char* out, std::size_t& at, const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    AppendQuad(out, at, address.bytes);
    return;
  }
  if (address.family != IpFamily::V6) return;
  if (IsIpv4Mapped(address.bytes)) {  // RFC 5952 section 5
    Append(out, at, "::ffff:");
    AppendQuad(out, at, address.bytes + 12);
    return;
  }
  unsigned groups[Ipv6Groups];
  for (int i = 0; i < Ipv6Groups; ++i)
    groups[i] = static_cast<unsigned>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones, if at least two long
  // (RFC 5952 sections 4.2.2 and 4.2.3).
  int bestStart = -1;
  int bestLength = 1;
  for (int i = 0; i < Ipv6Groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < Ipv6Groups && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  for (int i = 0; i < Ipv6Groups; ++i) {
    if (i == bestStart) {
      Append(out, at, "::");
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out[at++] = ':';
    AppendHexGroup(out, at, groups[i]);
  }
}

}  // namespace

bool ParseIpLiteral(const char* text, IpAddress& address) {
  const char* end = EndOf(text);
  IpAddress parsed{};
  bool colon = false;
  for (const char* c = text; c != end; ++c) colon = colon || *c == ':';
  if (colon) {
    if (!ParseIpv6(text, end, parsed.bytes)) return false;
    parsed.family = IpFamily::V6;
  } else {
    std::uint8_t quad[Ipv4AddressSize];
    if (!ParseDottedQuad(text, end, quad)) return false;
    parsed.family = IpFamily::V4;
    for (std::size_t i = 0; i < Ipv4AddressSize; ++i) parsed.bytes[i] = quad[i];
  }
  address = parsed;
  return true;
}

void FormatIpAddress(const IpAddress& address, char (&text)[IpAddressTextSize]) {
  std::size_t at = 0;
  AppendAddress(text, at, address);
  text[at] = '\0';
}

void FormatIpEndpoint(const IpEndpoint& endpoint, char (&text)[IpEndpointTextSize]) {
  std::size_t at = 0;
  const bool v6 = endpoint.address.family == IpFamily::V6;
  if (endpoint.address.family != IpFamily::None) {
    if (v6) text[at++] = '[';
    AppendAddress(text, at, endpoint.address);
    if (v6) text[at++] = ']';
    text[at++] = ':';
    AppendDecimal(text, at, endpoint.port);
  }
  text[at] = '\0';
}

}  // namespace natprobe
