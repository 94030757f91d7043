#include "net/resolver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

constexpr std::size_t WorkAreaSize = 512;  // longer server texts are cut to 511 characters

// One part of a numbers-and-dots literal, in C notation: 0x1F hex, 017 octal,
// otherwise decimal. Returns false for an empty part or a stray character.
bool ParseLiteralPart(const char*& at, std::uint64_t& value) {
  unsigned base = 10;
  if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X')) {
    base = 16;
    at += 2;
  } else if (at[0] == '0' && std::isdigit(static_cast<unsigned char>(at[1]))) {
    base = 8;
    at += 1;
  }
  value = 0;
  int digits = 0;
  for (;; ++at, ++digits) {
    const unsigned char c = static_cast<unsigned char>(*at);
    unsigned digit = 0;
    if (std::isdigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && std::isxdigit(c)) {
      digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
    } else {
      break;
    }
    if (digit >= base) return false;
    value = value * base + digit;
    if (value > 0xFFFFFFFFu) return false;
  }
  // An octal part has consumed its leading 0 as a prefix, so "0" and "00" still
  // count a digit here; an empty part ("1..2", "1.2.3.") has none.
  return digits > 0;
}

}  // namespace

bool ParseDottedLiteral(const char* text, std::uint32_t& address) {
  // The forms inet_addr takes: a.b.c.d, a.b.c (c fills 16 bits), a.b (b fills
  // 24 bits) and a (32 bits), each part in decimal, octal or hex.
  std::uint64_t parts[4] = {};
  int count = 0;
  const char* at = text;
  for (;;) {
    if (count == 4 || !ParseLiteralPart(at, parts[count])) return false;
    ++count;
    if (*at == '\0') break;
    if (*at != '.') return false;
    ++at;
  }
  std::uint64_t value = 0;
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return false;
    value |= parts[i] << (24 - 8 * i);
  }
  const std::uint64_t lastLimit = 0xFFFFFFFFu >> (8 * (count - 1));
  if (parts[count - 1] > lastLimit) return false;
  address = static_cast<std::uint32_t>(value | parts[count - 1]);
  return true;
}

int ResolveServerSpec(const char* text, std::uint16_t defaultPort, EndpointAddress& result) {
  char work[WorkAreaSize];
  std::size_t length = 0;
  while (length < WorkAreaSize - 1 && text[length] != '\0') {
    work[length] = text[length];
    ++length;
  }
  work[length] = '\0';

  long port = defaultPort;
  if (char* colon = std::strchr(work, ':')) {
    *colon = '\0';
    const char* rest = colon + 1;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(rest, &end, 10);
    // A port part with anything after the number falls back to the default;
    // a bare colon reads as 0 and is refused below.
    if (*end == '\0') port = errno == ERANGE ? -1 : value;
  }
  if (port < LowestServerPort || port > HighestServerPort) return 0;

  std::uint32_t address = 0;
  const bool literal =
      std::isdigit(static_cast<unsigned char>(work[0])) && ParseDottedLiteral(work, address);
  // Anything else, including a name that merely begins with a digit, is looked
  // up by name: an invalid literal must fail, not turn into 255.255.255.255.
  if (!literal && !LookUpHostName(work, address)) return 0;

  result.address = address;
  result.port = static_cast<std::uint16_t>(port);
  return 1;
}

}  // namespace natprobe
