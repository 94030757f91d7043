#include "net/resolver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/ip_text.h"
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

namespace natprobe {
namespace {

constexpr std::size_t MaxNameLength = 253;
constexpr std::size_t MaxLabelLength = 63;
constexpr std::size_t MaxPortDigits = 5;

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The rule browsers use (the URL standard's "ends in a number"): a host whose
// last label, ignoring one final dot, is all decimal digits or 0x and hex digits
// is meant as an IPv4 address. The platform resolver reads such text with
// inet_aton's rules, where 1.2.3 is 1.2.0.3 and 127.1 is 127.0.0.1.
bool EndsInNumber(const char* host, std::size_t length) {
  if (length > 0 && host[length - 1] == '.') --length;
  std::size_t start = length;
  while (start > 0 && host[start - 1] != '.') --start;
  const char* label = host + start;
  const std::size_t labelLength = length - start;
  if (labelLength == 0) return false;
  bool decimal = true;
  for (std::size_t i = 0; i < labelLength; ++i)
    decimal = decimal && label[i] >= '0' && label[i] <= '9';
  if (decimal) return true;
  if (labelLength < 2 || label[0] != '0' || (label[1] != 'x' && label[1] != 'X')) return false;
  for (std::size_t i = 2; i < labelLength; ++i)
    if (!IsHexDigit(label[i])) return false;
  return true;
}

ServerTextError CheckName(const char* host, std::size_t length) {
  if (length > MaxNameLength + 1) return ServerTextError::BadName;
  const std::size_t nameLength = host[length - 1] == '.' ? length - 1 : length;
  if (nameLength == 0 || nameLength > MaxNameLength) return ServerTextError::BadName;
  std::size_t label = 0;
  for (std::size_t i = 0; i < nameLength; ++i) {
    if (!IsNameCharacter(host[i])) return ServerTextError::BadName;
    if (host[i] != '.') {
      if (++label > MaxLabelLength) return ServerTextError::BadName;
      continue;
    }
    if (label == 0) return ServerTextError::BadName;  // "a..b", ".a"
    label = 0;
  }
  return label == 0 ? ServerTextError::BadName : ServerTextError::None;
}

ServerTextError ReadPort(const char* text, std::uint16_t lowestPort, std::uint16_t highestPort,
                         std::uint16_t& port) {
  std::size_t digits = 0;
  unsigned long value = 0;
  for (; text[digits] != '\0'; ++digits) {
    if (digits == MaxPortDigits || text[digits] < '0' || text[digits] > '9')
      return ServerTextError::BadPort;
    value = value * 10 + static_cast<unsigned long>(text[digits] - '0');
  }
  if (digits == 0) return ServerTextError::BadPort;
  if (value < lowestPort || value > highestPort) return ServerTextError::PortOutOfRange;
  port = static_cast<std::uint16_t>(value);
  return ServerTextError::None;
}

bool CopyHost(const char* from, std::size_t length, char (&host)[ServerHostSize]) {
  if (length >= ServerHostSize) return false;
  for (std::size_t i = 0; i < length; ++i) host[i] = from[i];
  host[length] = '\0';
  return true;
}

}  // namespace

ServerTextError ParseServerText(const char* text, std::uint16_t lowestPort,
                                std::uint16_t highestPort, ServerText& result) {
  ServerText server{};
  std::size_t length = std::strlen(text);
  const char* colon = std::strchr(text, ':');
  const char* portText = nullptr;
  if (text[0] == '[') {
    const char* close = std::strchr(text, ']');
    if (close == nullptr) return ServerTextError::BadIpv6;
    const auto hostLength = static_cast<std::size_t>(close - text - 1);
    if (hostLength == 0) return ServerTextError::NoHost;
    if (close[1] == ':') {
      portText = close + 2;
    } else if (close[1] != '\0') {
      return ServerTextError::BadIpv6;
    }
    if (!CopyHost(text + 1, hostLength, server.host) ||
        !ParseIpLiteral(server.host, server.address) || server.address.family != IpFamily::V6)
      return ServerTextError::BadIpv6;
    server.literal = true;
  } else if (colon != nullptr && std::strchr(colon + 1, ':') != nullptr) {
    // More than one colon: a bare IPv6 literal, which leaves no room for a port.
    if (!CopyHost(text, length, server.host) || !ParseIpLiteral(server.host, server.address))
      return ServerTextError::BadIpv6;
    server.literal = true;
  } else {
    if (colon != nullptr) {
      portText = colon + 1;
      length = static_cast<std::size_t>(colon - text);
    }
    if (length == 0) return ServerTextError::NoHost;
    if (!CopyHost(text, length, server.host)) return ServerTextError::BadName;
    if (ParseIpLiteral(server.host, server.address)) {
      server.literal = true;
    } else if (EndsInNumber(server.host, length)) {
      return ServerTextError::BadIpv4;
    } else if (const ServerTextError name = CheckName(server.host, length);
               name != ServerTextError::None) {
      return name;
    }
  }
  if (portText != nullptr) {
    if (const ServerTextError port = ReadPort(portText, lowestPort, highestPort, server.port);
        port != ServerTextError::None)
      return port;
    server.hasPort = true;
  }
  result = server;
  return ServerTextError::None;
}

const char* DescribeServerTextError(ServerTextError error) {
  switch (error) {
    case ServerTextError::None:
      return "no error";
    case ServerTextError::NoHost:
      return "no host part";
    case ServerTextError::BadName:
      return "not a host name (letters, digits, '-', '_' and '.')";
    case ServerTextError::BadIpv4:
      return "not a four-part IPv4 address (a.b.c.d, each part 0-255 in decimal)";
    case ServerTextError::BadIpv6:
      return "not an IPv6 address (write [address]:port for a port; no zone)";
    case ServerTextError::BadPort:
      return "the port is not a decimal number";
    case ServerTextError::PortOutOfRange:
      return "the port is out of range";
  }
  return "unknown error";
}

int ResolveServerText(const ServerText& server, std::uint16_t defaultPort, LookupFamily family,
                      IpEndpoint* endpoints, int capacity) {
  if (capacity < 1) return 0;
  const std::uint16_t port = server.hasPort ? server.port : defaultPort;
  if (server.literal) {
    const bool wanted = family == LookupFamily::Both ||
                        (family == LookupFamily::V4Only && server.address.family == IpFamily::V4) ||
                        (family == LookupFamily::V6Only && server.address.family == IpFamily::V6);
    if (!wanted) return 0;
    endpoints[0] = IpEndpoint{server.address, port};
    return 1;
  }
  // No heap: the addresses land in the caller's array, then get their port.
  constexpr int MaxAddresses = 16;
  IpAddress addresses[MaxAddresses];
  const int found = LookUpHostAddresses(server.host, family, addresses,
                                        capacity < MaxAddresses ? capacity : MaxAddresses);
  for (int i = 0; i < found; ++i) endpoints[i] = IpEndpoint{addresses[i], port};
  return found;
}

}  // namespace natprobe
