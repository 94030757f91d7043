#include "net/destination_rule.h"

namespace natprobe {
namespace {

// Ports below this are the well-known ones, where services listen.
constexpr std::uint16_t LowestUnprivilegedPort = 1024;

AddressScope ScopeOfIpv4(std::uint32_t a) {
  const auto in = [a](std::uint32_t prefix, int bits) {
    return (a >> (32 - bits)) == (prefix >> (32 - bits));
  };
  if (in(0x00000000, 8)) return AddressScope::Unusable;                 // 0/8: "this network"
  if (in(0xE0000000, 4)) return AddressScope::Unusable;                 // 224/4: multicast
  if (in(0xF0000000, 4)) return AddressScope::Unusable;                 // 240/4 and 255.255.255.255
  if (in(0x7F000000, 8)) return AddressScope::Loopback;                 // 127/8
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // RFC 1918
      in(0x64400000, 10) ||                                             // 100.64/10, shared
      in(0xA9FE0000, 16))                                               // 169.254/16
    return AddressScope::Local;
  return AddressScope::Global;
}

AddressScope ScopeOfIpv6(const std::uint8_t (&b)[Ipv6AddressSize]) {
  bool zeroTo10 = true;  // bytes 0..9 all zero
  for (int i = 0; i < 10; ++i) zeroTo10 = zeroTo10 && b[i] == 0;
  if (zeroTo10 && b[10] == 0xFF && b[11] == 0xFF) {
    // An IPv4-mapped address would leave an IPv6 socket as IPv4: another family.
    return AddressScope::Unusable;
  }
  if (zeroTo10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) {
    if (b[15] == 1) return AddressScope::Loopback;  // ::1
    if (b[15] == 0) return AddressScope::Unusable;  // ::
  }
  if (b[0] == 0xFF) return AddressScope::Unusable;                        // ff00::/8
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::Local;  // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressScope::Local;  // fec0::/10
  if ((b[0] & 0xFE) == 0xFC) return AddressScope::Local;                  // fc00::/7
  return AddressScope::Global;
}

}  // namespace

AddressScope ScopeOfAddress(const IpAddress& address) {
  switch (address.family) {
    case IpFamily::V4:
      return ScopeOfIpv4(Ipv4HostOrder(address));
    case IpFamily::V6:
      return ScopeOfIpv6(address.bytes);
    case IpFamily::None:
      break;
  }
  return AddressScope::Unusable;
}

bool MaySendOnServersWord(const IpEndpoint& named, const IpEndpoint& candidate) {
  if (candidate.address.family != named.address.family) return false;
  const AddressScope scope = ScopeOfAddress(candidate.address);
  if (scope == AddressScope::Unusable || scope != ScopeOfAddress(named.address)) return false;
  if (candidate.port == 0) return false;
  return candidate.port >= LowestUnprivilegedPort || candidate.port == named.port;
}

bool MaySendOnServersWord(EndpointAddress named, EndpointAddress candidate) {
  return MaySendOnServersWord(FromEndpointAddress(named), FromEndpointAddress(candidate));
}

}  // namespace natprobe
