#include "endpoint_args.h"

#include <algorithm>
#include <string_view>

#include "net/ip_text.h"
#include "net/resolver.h"

namespace natprobe::cli {
namespace {

constexpr std::size_t MaxPortDigits = 5;

// Splits "host:port" at its first colon, as the library's resolver does, so that
// both read the same text the same way.
void SplitHostPort(const std::string& text, std::string& host, std::string& port, bool& hasPort) {
  const std::size_t colon = text.find(':');
  hasPort = colon != std::string::npos;
  host = text.substr(0, colon);
  port = hasPort ? text.substr(colon + 1) : std::string();
}

// A decimal port of at most five digits, nothing else. The resolver itself
// would quietly fall back to the default port on "host:34x"; a command line
// should say that the text is wrong instead.
bool ReadPortDigits(const std::string& text, long& value) {
  if (text.empty() || text.size() > MaxPortDigits) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// a.b.c.d: four decimal parts of 0..255, without leading zeros. This is the only
// IPv4 form the command takes. The library also reads the shorthand and
// octal/hex forms of inet_addr, so "1.2.3" would reach 1.2.0.3 and "010.0.0.1"
// 8.0.0.1: a typing error would send traffic to another host, never fail.
enum class QuadCheck { Valid, NotFourDecimalParts, PartOver255, LeadingZero };

QuadCheck CheckFourPartDecimal(const std::string& text, std::uint32_t& address) {
  std::uint32_t value = 0;
  std::size_t at = 0;
  bool overRange = false;
  bool leadingZero = false;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return QuadCheck::NotFourDecimalParts;
      ++at;
    }
    const std::size_t begin = at;
    std::uint32_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Saturates above 255: the value only has to be known to be too large.
      number =
          std::min<std::uint32_t>(number * 10 + static_cast<std::uint32_t>(text[at] - '0'), 256);
      ++at;
    }
    const std::size_t digits = at - begin;
    if (digits == 0) return QuadCheck::NotFourDecimalParts;
    if (digits > 1 && text[begin] == '0') leadingZero = true;
    if (number > 255) overRange = true;
    value = (value << 8) | (number & 0xFF);
  }
  if (at != text.size()) return QuadCheck::NotFourDecimalParts;
  if (overRange) return QuadCheck::PartOver255;
  if (leadingZero) return QuadCheck::LeadingZero;
  address = value;
  return QuadCheck::Valid;
}

// Whether a host part is meant as an address: its last label (a trailing dot
// aside) begins with a digit. No top-level domain does, so "163.com" and
// "3com.example" stay names while "1.2.3", "0x7f000001" and "1.2.3.4.5" are
// address attempts.
bool LooksLikeAnAddress(const std::string& host) {
  std::string_view labels(host);
  if (!labels.empty() && labels.back() == '.') labels.remove_suffix(1);
  const std::size_t dot = labels.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? labels : labels.substr(dot + 1);
  return !last.empty() && last.front() >= '0' && last.front() <= '9';
}

// Every label decimal digits or 0x-hex, as in the forms inet_addr reads (a
// trailing dot aside): a number the user meant as an address, not a name.
bool AllLabelsNumeric(const std::string& host) {
  std::string_view rest(host);
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  for (;;) {
    const std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    const bool hex = label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
    if (hex) label.remove_prefix(2);
    if (label.empty()) return false;
    const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (label.find_first_not_of(digits) != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

const char* QuadProblem(QuadCheck check) {
  switch (check) {
    case QuadCheck::PartOver255:
      return "each part must be 0-255";
    case QuadCheck::LeadingZero:
      return "a part with a leading zero is read as octal by other tools; write it without";
    case QuadCheck::NotFourDecimalParts:
    case QuadCheck::Valid:
      break;
  }
  return "write all four parts in decimal, a.b.c.d (shorthand, octal and hex forms are not taken)";
}

ArgumentResult Ok() { return {ArgumentStatus::Ok, {}}; }

ArgumentResult Malformed(std::string message) {
  return {ArgumentStatus::Malformed, std::move(message)};
}

// Whether a server or local text is written in one of the IPv6 forms: in
// brackets, or with more than one colon (a bare literal, which has no port).
bool WrittenAsIpv6(const std::string& text) {
  const std::size_t colon = text.find(':');
  return (!text.empty() && text.front() == '[') ||
         (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos);
}

// Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for a
// literal prepended to a temporary string.
std::string PortRangeText() {
  std::string text = "(";
  text += std::to_string(LowestServerPort);
  text += '-';
  text += std::to_string(HighestServerPort);
  text += ')';
  return text;
}

// The checks of the IPv4 and name forms, each with its own line: they come
// before the shared reading so that every way of getting a.b.c.d wrong is named.
ArgumentResult CheckIpv4OrNameForm(const std::string& text) {
  std::string host;
  std::string portText;
  bool hasPort = false;
  SplitHostPort(text, host, portText, hasPort);
  if (host.empty()) return Malformed("server '" + text + "' has no host part");
  if (host.find_first_of(" \t") != std::string::npos) {
    return Malformed("server '" + text + "' is not a host name or IPv4 address");
  }
  // Each literal form the command takes is one branch here. A host that looks
  // like an address but is none of them is refused on its form: looking it up
  // as a name (as the library would) only delays the error, or finds a host
  // the user never meant.
  std::uint32_t literal = 0;
  const QuadCheck quad = CheckFourPartDecimal(host, literal);
  if (quad != QuadCheck::Valid && LooksLikeAnAddress(host)) {
    if (!AllLabelsNumeric(host)) {
      return Malformed("server '" + host +
                       "' is not a host name or IPv4 address: the last label of a name cannot "
                       "begin with a digit, and an address is four decimal parts, a.b.c.d");
    }
    return Malformed("server address '" + host +
                     "' is not a valid IPv4 address: " + QuadProblem(quad));
  }
  if (hasPort) {
    long port = 0;
    if (!ReadPortDigits(portText, port)) {
      return Malformed("server port '" + portText + "' is not a decimal number");
    }
    if (port < LowestServerPort || port > HighestServerPort) {
      return Malformed("server port " + portText + " is out of range " + PortRangeText());
    }
  }
  return Ok();
}

// The port part of a bracketed IPv6 text, for its error line.
std::string PortPartOf(const std::string& text) {
  const std::size_t close = text.find("]:");
  return close == std::string::npos ? std::string() : text.substr(close + 2);
}

const char* FamilyWord(IpFamily family) { return family == IpFamily::V6 ? "IPv6" : "IPv4"; }

}  // namespace

ArgumentResult ParseServerArgument(const std::string& text, std::uint16_t defaultPort,
                                   LookupFamily family, IpEndpoint& server) {
  const bool ipv6Form = WrittenAsIpv6(text);
  if (!ipv6Form) {
    if (ArgumentResult form = CheckIpv4OrNameForm(text); form.status != ArgumentStatus::Ok)
      return form;
  }
  ServerText parsed{};
  switch (ParseServerText(text.c_str(), LowestServerPort, HighestServerPort, parsed)) {
    case ServerTextError::None:
      break;
    case ServerTextError::NoHost:
      return Malformed("server '" + text + "' has no host part");
    case ServerTextError::BadPort:
      return Malformed("server port '" + PortPartOf(text) + "' is not a decimal number");
    case ServerTextError::PortOutOfRange:
      return Malformed("server port " + PortPartOf(text) + " is out of range " + PortRangeText());
    case ServerTextError::BadIpv6:
      return Malformed("server '" + text +
                       "' is not an IPv6 address (write [address]:port for a port; no zone)");
    case ServerTextError::BadName:
    case ServerTextError::BadIpv4:
      return Malformed("server '" + text + "' is not a host name or IPv4 address");
  }
  IpEndpoint found[16];
  const int count = ResolveServerText(parsed, defaultPort, family, found, 16);
  if (count > 0) {
    server = found[0];
    return Ok();
  }
  if (parsed.literal) {
    // Only the family filter can refuse a literal; the caller says why it chose it.
    return {ArgumentStatus::WrongFamily, std::string("server '") + parsed.host + "' is an " +
                                             FamilyWord(parsed.address.family) + " address"};
  }
  return {ArgumentStatus::Unresolved, "cannot resolve server '" + std::string(parsed.host) + "'"};
}

ArgumentResult ParseLocalArgument(const std::string& text, IpEndpoint& local) {
  if (WrittenAsIpv6(text)) {
    // [v6]:port, [v6] or a bare v6 literal; never looked up.
    std::string host = text;
    std::string portText;
    bool hasPort = false;
    if (text.front() == '[') {
      const std::size_t close = text.find(']');
      if (close == std::string::npos) return Malformed("local address '" + text + "' has no ']'");
      host = text.substr(1, close - 1);
      const std::string rest = text.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') {
          return Malformed("local address '" + text + "' is not [address] or [address]:port");
        }
        hasPort = true;
        portText = rest.substr(1);
      }
    }
    IpAddress address{};
    if (!ParseIpLiteral(host.c_str(), address) || address.family != IpFamily::V6) {
      return Malformed("local address '" + host + "' is not an IPv6 address");
    }
    long port = 0;
    if (hasPort) {
      if (!ReadPortDigits(portText, port)) {
        return Malformed("local port '" + portText + "' is not a decimal number");
      }
      if (port > 65535) return Malformed("local port " + portText + " is out of range (0-65535)");
    }
    local = IpEndpoint{address, static_cast<std::uint16_t>(port)};
    return Ok();
  }
  EndpointAddress ipv4{};
  ArgumentResult result = ParseLocalArgument(text, ipv4);
  if (result.status == ArgumentStatus::Ok) local = FromEndpointAddress(ipv4);
  return result;
}

ArgumentResult ParseLocalArgument(const std::string& text, EndpointAddress& local) {
  std::string host;
  std::string portText;
  bool hasPort = false;
  SplitHostPort(text, host, portText, hasPort);
  std::uint32_t address = 0;
  // Only the four-part decimal form, as for the server: "10.1" is a valid
  // inet_addr literal, but as a local address it is far more likely a typing
  // error than 10.0.0.1. A local address is never looked up.
  const QuadCheck quad = CheckFourPartDecimal(host, address);
  if (quad == QuadCheck::PartOver255 || quad == QuadCheck::LeadingZero) {
    return Malformed("local address '" + host +
                     "' is not a valid IPv4 address: " + QuadProblem(quad));
  }
  if (quad != QuadCheck::Valid) {
    return Malformed("local address '" + text + "' is not a dotted IPv4 address (a.b.c.d[:port])");
  }
  long port = 0;
  if (hasPort) {
    if (!ReadPortDigits(portText, port)) {
      return Malformed("local port '" + portText + "' is not a decimal number");
    }
    if (port > 65535) return Malformed("local port " + portText + " is out of range (0-65535)");
  }
  local.address = address;
  local.port = static_cast<std::uint16_t>(port);
  return Ok();
}

std::string FormatAddress(std::uint32_t address) {
  char text[DottedAddressSize];
  FormatDottedAddress(address, text);
  return text;
}

std::string FormatEndpoint(EndpointAddress endpoint) {
  return FormatAddress(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::string FormatEndpoint(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

std::string FormatAddress(const IpAddress& address) {
  char text[IpAddressTextSize];
  FormatIpAddress(address, text);
  return text;
}

}  // namespace natprobe::cli
