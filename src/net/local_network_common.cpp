// What both platforms share of local_network: the source address toward a
// destination (a connected UDP socket read back), the route-table line and the
// rule of which addresses are listed.
#include <cstring>

#include "net/local_network.h"
#include "net/local_network_parts.h"
#include "net/socket_platform.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// Reads a number in base 16 or 10 from text[at..] up to the next blank; false
// when there are no digits, a character that is none, or more than 32 bits.
bool ReadNumber(const char* text, std::size_t length, std::size_t& at, unsigned base,
                std::uint32_t& value) {
  while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
  const std::size_t first = at;
  std::uint64_t number = 0;
  for (; at < length && text[at] != ' ' && text[at] != '\t' && text[at] != '\n'; ++at) {
    const char c = text[at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    number = number * base + digit;
    if (number > 0xFFFFFFFFu) return false;
  }
  value = static_cast<std::uint32_t>(number);
  return at > first;
}

bool SkipField(const char* text, std::size_t length, std::size_t& at) {
  while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
  const std::size_t first = at;
  while (at < length && text[at] != ' ' && text[at] != '\t' && text[at] != '\n') ++at;
  return at > first;
}

bool IsLoopbackOrLinkLocal(const IpAddress& address) {
  const std::uint8_t* b = address.bytes;
  if (address.family == IpFamily::V4) return b[0] == 127 || (b[0] == 169 && b[1] == 254);
  if (address.family != IpFamily::V6) return false;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  for (std::size_t i = 0; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;  // ::1
}

}  // namespace

bool ParseDefaultRouteLine(const char* line, std::size_t length, DefaultRoute& route) {
  constexpr std::uint32_t RouteUp = 0x0001;       // RTF_UP
  constexpr std::uint32_t RouteGateway = 0x0002;  // RTF_GATEWAY
  std::size_t at = 0;
  std::uint32_t destination = 0;
  std::uint32_t gateway = 0;
  std::uint32_t flags = 0;
  std::uint32_t metric = 0;
  std::uint32_t mask = 0;
  std::uint32_t ignored = 0;
  if (!SkipField(line, length, at) ||  // Iface
      !ReadNumber(line, length, at, 16, destination) ||
      !ReadNumber(line, length, at, 16, gateway) || !ReadNumber(line, length, at, 16, flags) ||
      !ReadNumber(line, length, at, 10, ignored) ||  // RefCnt
      !ReadNumber(line, length, at, 10, ignored) ||  // Use
      !ReadNumber(line, length, at, 10, metric) || !ReadNumber(line, length, at, 16, mask))
    return false;
  if (destination != 0 || mask != 0 || gateway == 0) return false;
  if ((flags & (RouteUp | RouteGateway)) != (RouteUp | RouteGateway)) return false;
  route.gateway = IpAddress{IpFamily::V4, {}};
  std::memcpy(route.gateway.bytes, &gateway, Ipv4AddressSize);  // the kernel's own byte order
  route.metric = metric;
  return true;
}

bool KeepLocalAddress(IpFamily wanted, const IpAddress& address, const IpAddress* kept,
                      int keptCount) {
  if (address.family == IpFamily::None) return false;
  if (wanted != IpFamily::None && address.family != wanted) return false;
  if (IsUnspecifiedAddress(address) || IsLoopbackOrLinkLocal(address)) return false;
  for (int i = 0; i < keptCount; ++i) {
    if (kept[i] == address) return false;
  }
  return true;
}

bool FindSourceAddressToward(const IpEndpoint& destination, IpAddress& source) {
  // connect() on a UDP socket only chooses the route and the source address;
  // nothing goes out. Port 0 is no destination to either platform, so any other
  // port stands in for it: the route does not depend on the port.
  IpEndpoint target = destination;
  if (target.port == 0) target.port = 9;
  sockaddr_storage record{};
  std::size_t length = 0;
  if (!WriteSocketAddressRecord(target, &record, sizeof record, length)) return false;
  EnsureSocketLayer();
  UniqueSocket socket{platform::OpenDatagramSocket(record.ss_family)};
  if (!socket || !platform::ConnectTo(socket.get(), reinterpret_cast<const sockaddr*>(&record),
                                      static_cast<platform::AddressLength>(length)))
    return false;
  sockaddr_storage bound{};
  platform::AddressLength boundLength = sizeof bound;
  IpEndpoint local{};
  if (!platform::ReadBoundAddress(socket.get(), bound, boundLength) ||
      !ReadSocketAddressRecord(&bound, static_cast<std::size_t>(boundLength), local) ||
      IsUnspecifiedAddress(local.address))
    return false;
  source = local.address;
  return true;
}

}  // namespace natprobe
