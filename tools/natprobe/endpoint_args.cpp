#include "endpoint_args.h"

#include <algorithm>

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

ArgumentResult Ok() { return {ArgumentStatus::Ok, {}}; }

ArgumentResult Malformed(std::string message) {
  return {ArgumentStatus::Malformed, std::move(message)};
}

}  // namespace

ArgumentResult ParseServerArgument(const std::string& text, std::uint16_t defaultPort,
                                   EndpointAddress& server) {
  std::string host;
  std::string portText;
  bool hasPort = false;
  SplitHostPort(text, host, portText, hasPort);
  if (host.empty()) return Malformed("server '" + text + "' has no host part");
  if (host.find_first_of(" \t") != std::string::npos) {
    return Malformed("server '" + text + "' is not a host name or IPv4 address");
  }
  // A host of digits and dots is meant as an address; the resolver would look an
  // invalid one such as 300.1.1.1 up as a name, which only delays the same error.
  std::uint32_t literal = 0;
  if (host.find_first_not_of("0123456789.") == std::string::npos &&
      !ParseDottedLiteral(host.c_str(), literal)) {
    return Malformed("server address '" + host + "' is not a valid IPv4 address");
  }
  if (hasPort) {
    long port = 0;
    if (!ReadPortDigits(portText, port)) {
      return Malformed("server port '" + portText + "' is not a decimal number");
    }
    if (port < LowestServerPort || port > HighestServerPort) {
      return Malformed("server port " + portText + " is out of range (" +
                       std::to_string(LowestServerPort) + "-" + std::to_string(HighestServerPort) +
                       ")");
    }
  }
  if (ResolveServerSpec(text.c_str(), defaultPort, server) != 1) {
    return {ArgumentStatus::Unresolved, "cannot resolve server '" + host + "'"};
  }
  return Ok();
}

ArgumentResult ParseLocalArgument(const std::string& text, EndpointAddress& local) {
  std::string host;
  std::string portText;
  bool hasPort = false;
  SplitHostPort(text, host, portText, hasPort);
  std::uint32_t address = 0;
  // Only the four-part form: "10.1" is a valid inet_addr literal, but as a local
  // address it is far more likely a typing error than 10.0.0.1.
  const bool fourParts = std::count(host.begin(), host.end(), '.') == 3;
  if (host.empty() || !fourParts || !ParseDottedLiteral(host.c_str(), address)) {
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

}  // namespace natprobe::cli
