// The address type of the modern format and of IPv6: an IPv4 or IPv6 address
// and a port. EndpointAddress stays the IPv4-only type of the classic and
// extended formats and of the exports; these convert between the two.
#pragma once

#include <cstdint>

#include "net/endpoint.h"

namespace natprobe {

// The numbers are the address family codes of STUN address attributes.
enum class IpFamily : std::uint8_t {
  None = 0,  // no address: a zero-filled IpEndpoint
  V4 = 1,
  V6 = 2,
};

inline constexpr std::size_t Ipv4AddressSize = 4;
inline constexpr std::size_t Ipv6AddressSize = 16;

struct IpAddress {
  IpFamily family;                      // V4 uses bytes[0..3]; the other bytes stay 0
  std::uint8_t bytes[Ipv6AddressSize];  // network order, as on the wire
  friend constexpr bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpEndpoint {
  IpAddress address;
  std::uint16_t port;  // host order
  friend constexpr bool operator==(const IpEndpoint&, const IpEndpoint&) = default;
};

constexpr std::size_t IpAddressLength(IpFamily family) {
  return family == IpFamily::V4 ? Ipv4AddressSize : family == IpFamily::V6 ? Ipv6AddressSize : 0;
}

constexpr IpAddress MakeIpv4Address(std::uint32_t hostOrder) {
  IpAddress address{IpFamily::V4, {}};
  address.bytes[0] = static_cast<std::uint8_t>(hostOrder >> 24);
  address.bytes[1] = static_cast<std::uint8_t>(hostOrder >> 16);
  address.bytes[2] = static_cast<std::uint8_t>(hostOrder >> 8);
  address.bytes[3] = static_cast<std::uint8_t>(hostOrder);
  return address;
}

// The IPv4 address in host order; 0 for any other family.
constexpr std::uint32_t Ipv4HostOrder(const IpAddress& address) {
  if (address.family != IpFamily::V4) return 0;
  return static_cast<std::uint32_t>(address.bytes[0]) << 24 |
         static_cast<std::uint32_t>(address.bytes[1]) << 16 |
         static_cast<std::uint32_t>(address.bytes[2]) << 8 | address.bytes[3];
}

// Whether every byte of the address is zero (0.0.0.0, ::): the wildcard, never
// a host. The family is not looked at.
constexpr bool IsUnspecifiedAddress(const IpAddress& address) {
  for (const std::uint8_t byte : address.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

constexpr IpEndpoint FromEndpointAddress(EndpointAddress endpoint) {
  return IpEndpoint{MakeIpv4Address(endpoint.address), endpoint.port};
}

// False (and result untouched) when endpoint is not IPv4.
constexpr bool ToEndpointAddress(const IpEndpoint& endpoint, EndpointAddress& result) {
  if (endpoint.address.family != IpFamily::V4) return false;
  result = EndpointAddress{endpoint.port, Ipv4HostOrder(endpoint.address)};
  return true;
}

}  // namespace natprobe
