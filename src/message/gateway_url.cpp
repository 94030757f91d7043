// URL resolution (RFC 3986 section 5.2) and the gateway check, on fixed
// buffers: every URL here came from a LAN device and is bounded before use.
#include "message/gateway_url.h"

#include "net/ip_text.h"

namespace natprobe {
namespace {

// The parts of a URI reference (RFC 3986 section 3):
//
//   scheme ":" [ "//" authority ] path [ "?" query ] [ "#" fragment ]
//
// A part that is absent differs from one that is empty ("http://h" has an
// empty path, "a" has no authority), which the resolution needs to know.
struct UrlParts {
  bool hasScheme = false;
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view authority;
  std::string_view path;
  bool hasQuery = false;
  std::string_view query;
};

constexpr bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  const std::size_t fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  // A scheme is letters, digits, + - . up to the first ':', before any / ? #.
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && url.find_first_of("/?") > colon) {
    bool valid = true;
    for (std::size_t i = 0; i < colon; ++i) valid = valid && IsSchemeChar(url[i], i == 0);
    if (valid) {
      parts.hasScheme = true;
      parts.scheme = url.substr(0, colon);
      url.remove_prefix(colon + 1);
    }
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const std::size_t end = url.find_first_of("/?");
    parts.hasAuthority = true;
    parts.authority = url.substr(0, end);
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  const std::size_t question = url.find('?');
  parts.path = url.substr(0, question);
  if (question != std::string_view::npos) {
    parts.hasQuery = true;
    parts.query = url.substr(question + 1);
  }
  return parts;
}

constexpr std::size_t PathBufferSize = 2 * MaxUrlLength + 2;

// RFC 3986 section 5.2.4: removes "." and ".." segments from path into out.
bool RemoveDotSegments(std::string_view input, FixedText<PathBufferSize>& out) {
  out.Clear();
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      // Drop the output's last segment and the "/" before it.
      std::size_t keep = out.length;
      while (keep > 0 && out.text[keep - 1] != '/') --keep;
      if (keep > 0) --keep;
      out.length = static_cast<std::uint16_t>(keep);
      out.text[keep] = '\0';
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      const std::size_t end = input.find('/', 1);
      const std::string_view segment = input.substr(0, end);
      if (!out.Append(segment)) return false;
      input.remove_prefix(segment.size());
    }
  }
  return true;
}

}  // namespace

bool ResolveUrlReference(std::string_view base, std::string_view reference, UrlText& out) {
  out.Clear();
  const UrlParts b = SplitUrl(base);
  if (!b.hasScheme || !b.hasAuthority) return false;
  const UrlParts r = SplitUrl(reference);

  std::string_view scheme = b.scheme;
  std::string_view authority = b.authority;
  std::string_view query = r.query;
  bool hasQuery = r.hasQuery;
  FixedText<PathBufferSize> merged;
  merged.Clear();
  FixedText<PathBufferSize> path;
  path.Clear();
  if (r.hasScheme || r.hasAuthority) {
    if (r.hasScheme) scheme = r.scheme;
    if (r.hasAuthority || r.hasScheme) authority = r.authority;
    if (r.hasScheme && !r.hasAuthority) return false;  // "http:path" names no host
    if (!RemoveDotSegments(r.path, path)) return false;
  } else if (r.path.empty()) {
    if (!path.Assign(b.path)) return false;
    if (!r.hasQuery) {
      query = b.query;
      hasQuery = b.hasQuery;
    }
  } else if (r.path.front() == '/') {
    if (!RemoveDotSegments(r.path, path)) return false;
  } else {
    // Merge: the base's path up to its last "/", then the reference.
    if (b.path.empty()) {
      if (!merged.Assign("/")) return false;
    } else {
      const std::size_t slash = b.path.rfind('/');
      if (slash != std::string_view::npos && !merged.Assign(b.path.substr(0, slash + 1))) {
        return false;
      }
    }
    if (!merged.Append(r.path) || !RemoveDotSegments(merged.View(), path)) return false;
  }
  return out.Append(scheme) && out.Append("://") && out.Append(authority) &&
         out.Append(path.View()) && (!hasQuery || (out.Append("?") && out.Append(query)));
}

GatewayUrlCheck CheckGatewayUrl(std::string_view url, const IpAddress& gateway, GatewayUrl& out) {
  if (url.size() > MaxUrlLength) return GatewayUrlCheck::TooLong;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Browsers read a backslash as a slash; we read neither it nor spaces.
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return GatewayUrlCheck::Malformed;
  }
  const UrlParts parts = SplitUrl(url);
  if (!parts.hasScheme) return GatewayUrlCheck::Malformed;
  if (!EqualsIgnoringCase(parts.scheme, "http")) return GatewayUrlCheck::NotHttp;
  if (!parts.hasAuthority) return GatewayUrlCheck::Malformed;
  if (parts.authority.find('@') != std::string_view::npos) return GatewayUrlCheck::UserInfo;

  std::string_view host;
  std::string_view rest;  // ":port" or empty
  const bool bracketed = !parts.authority.empty() && parts.authority.front() == '[';
  if (bracketed) {
    const std::size_t close = parts.authority.find(']');
    if (close == std::string_view::npos) return GatewayUrlCheck::Malformed;
    host = parts.authority.substr(1, close - 1);
    rest = parts.authority.substr(close + 1);
  } else {
    const std::size_t colon = parts.authority.find(':');
    host = parts.authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : parts.authority.substr(colon);
  }
  if (host.empty() || host.find('%') != std::string_view::npos) return GatewayUrlCheck::Malformed;
  if (!rest.empty() && rest.front() != ':') return GatewayUrlCheck::Malformed;

  char hostText[IpAddressTextSize] = {};
  IpAddress address{};
  if (host.size() >= sizeof hostText) {
    return bracketed ? GatewayUrlCheck::Malformed : GatewayUrlCheck::HostName;
  }
  for (std::size_t i = 0; i < host.size(); ++i) hostText[i] = host[i];
  if (!ParseIpLiteral(hostText, address)) {
    return bracketed ? GatewayUrlCheck::Malformed : GatewayUrlCheck::HostName;
  }
  if (bracketed != (address.family == IpFamily::V6)) return GatewayUrlCheck::Malformed;

  std::uint32_t port = 80;
  if (rest.size() > 1 && (!ParseDecimal(rest.substr(1), 65535, port) || port == 0)) {
    return GatewayUrlCheck::BadPort;
  }
  if (!(address == gateway)) return GatewayUrlCheck::NotGateway;

  GatewayUrl checked{};
  checked.endpoint = IpEndpoint{address, static_cast<std::uint16_t>(port)};
  checked.target.Clear();
  if (parts.path.empty() && !checked.target.Assign("/")) return GatewayUrlCheck::TooLong;
  if (!checked.target.Append(parts.path)) return GatewayUrlCheck::TooLong;
  if (parts.hasQuery && !(checked.target.Append("?") && checked.target.Append(parts.query))) {
    return GatewayUrlCheck::TooLong;
  }
  out = checked;
  return GatewayUrlCheck::Accepted;
}

const char* GatewayUrlCheckText(GatewayUrlCheck check) {
  switch (check) {
    case GatewayUrlCheck::Malformed:
      return "the URL is malformed";
    case GatewayUrlCheck::Accepted:
      return "the URL points at the gateway";
    case GatewayUrlCheck::NotHttp:
      return "the URL's scheme is not http";
    case GatewayUrlCheck::UserInfo:
      return "the URL carries user information";
    case GatewayUrlCheck::HostName:
      return "the URL names a host by name, not by the gateway's address";
    case GatewayUrlCheck::NotGateway:
      return "the URL names another host than the gateway";
    case GatewayUrlCheck::BadPort:
      return "the URL's port is not a number of 1 to 65535";
    case GatewayUrlCheck::TooLong:
      return "the URL is too long";
  }
  return "the URL is malformed";
}

}  // namespace natprobe
